#include "app/tables.h"

DB_DESCRIBE(Config, DB_FIELD(id), DB_FIELD(port), DB_FIELD(autoStart), DB_FIELD(start),
            DB_FIELD(end));
DB_DESCRIBE(Survey, DB_FIELD(id), DB_FIELD(name), DB_FIELD(value));

dbFieldDescriptor* describeConfigTable() {
  return Config::describeFields();
}

dbFieldDescriptor* describeSurveyTable() {
  return Survey::describeFields();
}

// Both in this one unit, so that Config's descriptor is built before Survey's and destroyed
// after it.
dbTableDescriptor Config::dbDescriptor("Config", nullptr, sizeof(Config), &describeConfigTable);
dbTableDescriptor Survey::dbDescriptor("Survey", nullptr, sizeof(Survey), &describeSurveyTable);

dbTableDescriptor& configDescriptor = Config::dbDescriptor;
dbTableDescriptor& surveyDescriptor = Survey::dbDescriptor;
