/*
 * Turns a stamp of seconds into local calendar parts, and a moment into the local midnight that
 * began its day. The part methods share toLocal, which refuses noDate before it asks the C
 * library, so each answers -1 when there is nothing to convert.
 */
#include "engine/schema/datetime.h"

DB_DESCRIBE(dbDateTime,
            DB_KEY(stamp, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed),
            DB_METHOD(year), DB_METHOD(month), DB_METHOD(day), DB_METHOD(dayOfYear),
            DB_METHOD(dayOfWeek), DB_METHOD(hour), DB_METHOD(minute), DB_METHOD(second));

dbDateTime dbDateTime::startOfDay(std::time_t time) {
  // localtime_r need not reread TZ itself, so a zone changed since the last read is picked up
  // here.
  tzset();
  std::tm local;
  if (localtime_r(&time, &local) == nullptr) return dbDateTime();
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Midnight may lie on the other side of a change of summer time: let the library decide.
  local.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&local);
  // -1 is an error here: a midnight is never one second before 1970.
  if (midnight == -1) return dbDateTime();
  return dbDateTime(midnight);
}

bool dbDateTime::toLocal(std::tm& out) const {
  if (stamp == noDate) return false;
  const std::time_t time = stamp;
  return localtime_r(&time, &out) != nullptr;
}

int dbDateTime::year() const {
  std::tm t;
  // tm_year counts from 1900: 104 gives 2004.
  return toLocal(t) ? t.tm_year + 1900 : -1;
}
int dbDateTime::month() const {
  std::tm t;
  return toLocal(t) ? t.tm_mon + 1 : -1;
}
int dbDateTime::day() const {
  std::tm t;
  return toLocal(t) ? t.tm_mday : -1;
}
int dbDateTime::dayOfYear() const {
  std::tm t;
  return toLocal(t) ? t.tm_yday + 1 : -1;
}
int dbDateTime::dayOfWeek() const {
  std::tm t;
  // tm_wday starts at 0 for Sunday, so Saturday's 6 becomes 7.
  return toLocal(t) ? t.tm_wday + 1 : -1;
}
int dbDateTime::hour() const {
  std::tm t;
  return toLocal(t) ? t.tm_hour : -1;
}
int dbDateTime::minute() const {
  std::tm t;
  return toLocal(t) ? t.tm_min : -1;
}
int dbDateTime::second() const {
  std::tm t;
  return toLocal(t) ? t.tm_sec : -1;
}
