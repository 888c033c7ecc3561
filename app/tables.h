// The program's two tables: Config, the one row of settings that also holds the number of
// stored surveys, and Survey, one row per stored form variable of every submission. Their table
// and field names are part of the database file.
#pragma once

#include <cstdint>

#include "engine/schema/class.h"

// The settings row. Written by the main window when it is built (a default row) and when it
// closes (port, autoStart, start, end); id by every handler that stores, deletes or clears
// surveys.
class Config {
 public:
  int32_t id;         // surveys stored so far; also the highest survey number in use
  int32_t port;       // TCP port of the web server
  bool autoStart;     // start the server when the program starts
  const char* start;  // path of the start page file
  const char* end;    // path of the end page file (the template of every reply)

  DB_TABLE_CLASS();
};

// One stored form variable. Survey numbers are dense: every number from 1 to Config.id was
// given to exactly one submission, and all rows of a submission carry its number.
class Survey {
 public:
  int32_t id;         // survey number, from 1
  const char* name;   // name of the form variable
  const char* value;  // its value as decoded from the request

  DB_TABLE_CLASS();
};

// The field lists of the two tables, in the stored order.
dbFieldDescriptor* describeConfigTable();
dbFieldDescriptor* describeSurveyTable();

// The descriptors of "Config" and "Survey" (Config::dbDescriptor, Survey::dbDescriptor),
// built during static construction, Config first.
extern dbTableDescriptor& configDescriptor;
extern dbTableDescriptor& surveyDescriptor;
