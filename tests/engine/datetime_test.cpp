// The date-time type: calendar parts in local time (TZ fixed by each test), the start of a
// day across changes of summer time, stamps beyond 32 bits, and its method fields through
// the fast and the general trampoline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/base/symbol.h"
#include "engine/index/indexes.h"
#include "engine/query/cursor.h"
#include "engine/schema/class.h"
#include "engine/schema/datetime.h"
#include "engine/storage/database.h"
#include "querycases.h"
#include "tests/common/databasedir.h"
#include "tests/common/tempdir.h"

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    hadZone = old != nullptr;
    if (hadZone) saved = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (hadZone) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadZone;
  std::string saved;
};

// Central European time with its summer time, written out so that no zone file is needed.
constexpr const char* europe = "CET-1CEST,M3.5.0,M10.5.0/3";

// The stamp of a local calendar time.
std::time_t localStamp(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

struct Parts {
  int year, month, day, dayOfYear, dayOfWeek, hour, minute, second;
  bool operator==(const Parts&) const = default;
};

Parts partsOf(const dbDateTime& d) {
  return {d.year(),      d.month(), d.day(),    d.dayOfYear(),
          d.dayOfWeek(), d.hour(),  d.minute(), d.second()};
}

TEST(DateTime, CalendarPartsInLocalTime) {
  struct Case {
    const char* zone;
    std::time_t stamp;
    Parts parts;
  };
  const std::vector<Case> cases = {
      // 2004-02-29 12:00:00 UTC: a Sunday, the 60th day of a leap year.
      {"UTC0", 1078056000, {2004, 2, 29, 60, 1, 12, 0, 0}},
      {europe, 1078056000, {2004, 2, 29, 60, 1, 13, 0, 0}},
      // Summer time: two hours ahead of UTC.
      {europe, 1090000000, {2004, 7, 16, 198, 6, 19, 46, 40}},
      // A day change through the zone: 23:30 UTC on New Year's Eve is next year in CET.
      {europe, 1104535800, {2005, 1, 1, 1, 7, 0, 30, 0}},
      {"UTC0", 0, {1970, 1, 1, 1, 5, 0, 0, 0}},
      {"UTC0", INT32_MAX, {2038, 1, 19, 19, 3, 3, 14, 7}},
      {"UTC0", INT32_MIN, {1901, 12, 13, 347, 6, 20, 45, 52}},
      // No date: every part is -1.
      {"UTC0", -1, {-1, -1, -1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    dbDateTime d(c.stamp);
    EXPECT_EQ(d.stamp, std::int32_t(c.stamp));
    EXPECT_TRUE(partsOf(d) == c.parts)
        << c.zone << " " << c.stamp << ": " << d.year() << "-" << d.month() << "-" << d.day() << " "
        << d.hour() << ":" << d.minute() << ":" << d.second();
  }
}

TEST(DateTime, DefaultIsNoDateAndWideTimesAreNoDate) {
  EXPECT_EQ(dbDateTime().stamp, -1);
  EXPECT_FALSE(dbDateTime().isValid());
  EXPECT_EQ(dbDateTime(std::time_t(INT32_MAX) + 1).stamp, -1);
  EXPECT_EQ(dbDateTime(std::time_t(INT32_MIN) - 1).stamp, -1);
  EXPECT_EQ(dbDateTime(std::time_t(1) << 40).stamp, -1);  // never wrapped to 1901
}

TEST(DateTime, StartOfDayIsLocalMidnightAlsoOnChangesOfSummerTime) {
  ZoneScope zone(europe);
  struct Case {
    int year, month, day, hour, minute, second;
  };
  const std::vector<Case> cases = {
      {2004, 2, 29, 15, 42, 10},
      // Summer time began at 02:00 that night: midnight was still winter time.
      {2004, 3, 28, 15, 42, 10},
      // It ended at 03:00: midnight was summer time, the afternoon is winter time.
      {2004, 10, 31, 15, 42, 10},
      {2004, 10, 31, 0, 0, 0},
      {2004, 7, 1, 23, 59, 59},
  };
  for (const Case& c : cases) {
    const std::time_t at = localStamp(c.year, c.month, c.day, c.hour, c.minute, c.second);
    const dbDateTime midnight = dbDateTime::startOfDay(at);
    EXPECT_EQ(midnight.stamp, localStamp(c.year, c.month, c.day, 0, 0, 0))
        << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(midnight.hour(), 0);
    EXPECT_EQ(midnight.minute(), 0);
    EXPECT_EQ(midnight.day(), c.day);
  }
  // The day of 2004-03-28 had 23 hours, that of 2004-10-31 had 25.
  EXPECT_EQ(localStamp(2004, 3, 29, 0, 0, 0) -
                dbDateTime::startOfDay(localStamp(2004, 3, 28, 12, 0, 0)).stamp,
            23 * 3600);
  EXPECT_EQ(localStamp(2004, 11, 1, 0, 0, 0) -
                dbDateTime::startOfDay(localStamp(2004, 10, 31, 12, 0, 0)).stamp,
            25 * 3600);
}

TEST(DateTime, StartOfDayBeyondTheStampIsNoDate) {
  ZoneScope zone("UTC0");
  EXPECT_EQ(dbDateTime::startOfDay(std::time_t(INT32_MAX) + 86400 * 2).stamp, -1);
  EXPECT_EQ(dbDateTime::startOfDay(std::time_t(INT32_MAX)).stamp, 2147472000);  // 2038-01-19
}

TEST(DateTime, TodayIsTheStartOfTheCurrentDay) {
  ZoneScope zone(europe);
  const std::time_t before = std::time(nullptr);
  const dbDateTime today = dbDateTime::today();
  const std::time_t after = std::time(nullptr);
  // Unless the day changed between the two readings, today is the start of before's day.
  if (dbDateTime::startOfDay(before).stamp == dbDateTime::startOfDay(after).stamp) {
    EXPECT_EQ(today.stamp, dbDateTime::startOfDay(before).stamp);
  }
  EXPECT_LE(today.stamp, after);
  EXPECT_GT(today.stamp + 25 * 3600, before);
  EXPECT_EQ(today.hour(), 0);
  EXPECT_EQ(today.minute(), 0);
  EXPECT_EQ(today.second(), 0);
}

// A date member where its stored bytes equal its memory (fast trampolines), and one behind a
// string field that makes the stored offset differ from the memory offset (general
// trampolines: the 8-byte pointer is aligned to 8 in memory, its stored pair to 4).
class DatedFirst {
 public:
  dbDateTime when;
  std::int32_t n;
  DB_TABLE_CLASS();
};
class DatedLater {
 public:
  std::int32_t n;
  const char* name;
  dbDateTime when;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(DatedFirst, DB_FIELD(when), DB_FIELD(n));
DB_TABLE(DatedFirst);
DB_DESCRIBE(DatedLater, DB_FIELD(n), DB_FIELD(name), DB_FIELD(when));
DB_TABLE(DatedLater);

namespace {

const char* interned(const char* text) {
  dbSymbolTable::intern(text, 0, true);
  return text;
}

dbFieldDescriptor* member(dbTableDescriptor& t, const char* field, const char* part) {
  dbFieldDescriptor* fd = t.findField(interned(field));
  return fd == nullptr ? nullptr : fd->findComponent(interned(part));
}

std::vector<uint8_t> pack(dbTableDescriptor& t, const void* obj) {
  std::vector<uint8_t> row(dbFieldDescriptor::packedSize(t.fieldRing, obj, t.fixedSize), 0);
  dbFieldDescriptor::packObject(t.fieldRing, row.data(), obj, t.fixedSize);
  return row;
}

TEST(DateTime, MethodFieldsThroughFastAndGeneralTrampolines) {
  using Fast = dbMethodFastTrampoline<dbDateTime, int>;
  const char* partNames[] = {"year",      "month", "day",    "dayOfYear",
                             "dayOfWeek", "hour",  "minute", "second"};
  dbFieldDescriptor* stamp = member(DatedFirst::dbDescriptor, "when", "stamp");
  ASSERT_NE(stamp, nullptr);
  EXPECT_EQ(stamp->type, tpInt4);
  EXPECT_EQ(stamp->storedOffset, 12u);
  // The member's own index bits are dropped: the structure field asks for none.
  EXPECT_EQ(DatedFirst::dbDescriptor.hashFields, nullptr);
  EXPECT_EQ(DatedFirst::dbDescriptor.treeFields, nullptr);

  ZoneScope zone("UTC0");
  DatedFirst first{dbDateTime(1078056000), 7};
  DatedLater later{7, "a name", dbDateTime(1078056000)};
  std::vector<uint8_t> firstRow = pack(DatedFirst::dbDescriptor, &first);
  std::vector<uint8_t> laterRow = pack(DatedLater::dbDescriptor, &later);
  const int expected[] = {2004, 2, 29, 60, 1, 12, 0, 0};
  for (int i = 0; i < 8; i++) {
    dbFieldDescriptor* fast = member(DatedFirst::dbDescriptor, "when", partNames[i]);
    dbFieldDescriptor* general = member(DatedLater::dbDescriptor, "when", partNames[i]);
    ASSERT_NE(fast, nullptr) << partNames[i];
    ASSERT_NE(general, nullptr) << partNames[i];
    EXPECT_EQ(fast->type, tpInt4 + 10);
    EXPECT_NE(dynamic_cast<Fast*>(fast->method), nullptr) << partNames[i];
    EXPECT_EQ(dynamic_cast<Fast*>(general->method), nullptr) << partNames[i];
    int a = 0, b = 0;
    fast->method->invoke(firstRow.data(), &a);
    general->method->invoke(laterRow.data(), &b);
    EXPECT_EQ(a, expected[i]) << partNames[i];
    EXPECT_EQ(b, expected[i]) << partNames[i];
  }
}

}  // namespace

// ---- in queries ----

namespace {

class Event {
 public:
  std::int32_t id;
  dbDateTime when;  // both indexes on its stamp
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Event, DB_FIELD(id),
            DB_KEY(when, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed));
DB_TABLE(Event);

namespace {

using querycases::RecordingDatabase;

TEST(DateTimeQueries, CalendarPartsAndTheIndexedStampInConditions) {
  dbInstallIndexes();
  ZoneScope zone("UTC0");
  orvtest::DatabaseDir dir;
  RecordingDatabase db;
  ASSERT_TRUE(db.open("events", dir.file("events.dbs").c_str()));
  const std::time_t stamps[] = {1078056000,  // 1: 2004-02-29 12:00:00, a Sunday
                                1078099200,  // 2: 2004-03-01 00:00:00
                                1072915199,  // 3: 2003-12-31 23:59:59
                                931077015,   // 4: 1999-07-04 08:30:15, a Sunday
                                -1,          // 5: no date
                                INT32_MAX};  // 6: 2038-01-19 03:14:07
  for (int i = 0; i < 6; i++) {
    Event e{i + 1, dbDateTime(stamps[i])};
    dbAnyReference ref;
    db.insert(&Event::dbDescriptor, &ref, &e);
  }
  db.commit();
  struct Case {
    const char* query;
    std::vector<std::int32_t> ids;  // in selection order when the query orders
    const char* error;              // "message @ position", or null
  };
  const std::vector<Case> cases = {
      {"when.year = 2004", {1, 2}, nullptr},
      {"when.month = 2 and when.day = 29", {1}, nullptr},
      {"when.dayOfYear = 60", {1}, nullptr},
      {"when.dayOfWeek = 1", {1, 4}, nullptr},
      {"when.hour = 23 and when.minute = 59 and when.second = 59", {3}, nullptr},
      {"when.year = -1", {5}, nullptr},
      {"when.stamp = 1078056000", {1}, nullptr},
      {"when.stamp > 1078056000", {2, 6}, nullptr},
      {"when.stamp between 0 and 1078056000", {1, 3, 4}, nullptr},
      {"when.year > 2000 order by when.stamp", {3, 1, 2, 6}, nullptr},
      {"order by when.stamp desc", {6, 2, 1, 3, 4, 5}, nullptr},
      {"when.year >= 1999 order by when.dayOfYear", {6, 1, 2, 4, 3}, nullptr},
      {"when.yaer = 1", {}, "Field not found @ 8"},
      {"when = 1", {}, "'.' expected @ 5"},
      {"when.year = 'x'",
       {},
       "operands of relation operator should be of integer, real or string type @ 11"},
  };
  for (const Case& c : cases) {
    db.error.clear();
    const bool ordered = std::string(c.query).find("order by") != std::string::npos;
    const std::vector<std::int32_t> ids = querycases::selectedIds<Event>(db, c.query, !ordered);
    if (c.error != nullptr) {
      EXPECT_EQ(db.error, c.error) << c.query;
    } else {
      EXPECT_EQ(db.error, "") << c.query;
      EXPECT_EQ(ids, c.ids) << c.query;
    }
  }
  db.close();
}

}  // namespace
