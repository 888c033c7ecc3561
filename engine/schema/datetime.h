// A point in time for table records: one signed 32-bit count of seconds since 1970-01-01
// 00:00:00 UTC, -1 meaning "no date". Its calendar parts are method fields, so a query can
// use them like stored fields (when.year = 2004, order by when.month).
//
// Local time is the C library's: the time zone named by TZ (the system's zone when TZ is
// unset), as the library last read it (tzset; today() reads it afresh).
#pragma once

#include <cstdint>
#include <ctime>

#include "engine/schema/class.h"

class dbDateTime {
 public:
  static constexpr std::int32_t noDate = -1;

  dbDateTime() : stamp(noDate) {}
  // A time beyond the 32-bit stamp is no date (never wrapped around).
  explicit dbDateTime(std::time_t time) : stamp(fits(time) ? std::int32_t(time) : noDate) {}

  // 00:00:00 local time of the current day.
  static dbDateTime today() { return startOfDay(std::time(nullptr)); }
  // 00:00:00 local time of the day that holds time; no date when it cannot be converted.
  static dbDateTime startOfDay(std::time_t time);

  bool isValid() const { return stamp != noDate; }

  // The calendar parts of the stamp in local time, converted on every call. Each is -1 for
  // no date and for a stamp the C library cannot convert.
  int year() const;       // e.g. 2004
  int month() const;      // 1 to 12
  int day() const;        // 1 to 31
  int dayOfYear() const;  // 1 to 366
  int dayOfWeek() const;  // 1 (Sunday) to 7 (Saturday)
  int hour() const;       // 0 to 23
  int minute() const;     // 0 to 59
  int second() const;     // 0 to 59, 60 on a leap second

  std::int32_t stamp;

  // stamp (indexed both ways where the enclosing field allows it), then the eight parts.
  DB_STRUCT_CLASS();

 private:
  static bool fits(std::time_t time) { return time >= INT32_MIN && time <= INT32_MAX; }
  // Local calendar time of the stamp; false for no date or a failed conversion.
  bool toLocal(std::tm& out) const;
};
