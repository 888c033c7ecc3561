// Tables the query tests compile against: QRec has a field of every type code.
#pragma once

#include <cstdint>

#include "engine/schema/class.h"

// Two table classes and a struct nested in one of them, with their fields listed by hand for the
// query compiler. Each describeFields builds the list for its own class, and the tests reach the
// result through the class's dbDescriptor.
class QOther {
 public:
  int32_t x;
  DB_TABLE_CLASS();
};

struct QStamp {
  int32_t year;
  int32_t month;
  int32_t total() const { return year + month; }
  DB_STRUCT_CLASS();
};

class QRec {
 public:
  bool flag;
  int8_t i1;
  int16_t i2;
  int32_t id;
  int64_t i8;
  float r4;
  double r8;
  const char* name;
  const char* value;
  dbReference<QRec> next;
  dbReference<QOther> other;
  dbArray<int32_t> ints;
  dbArray<dbReference<QRec>> refs;
  QStamp stamp;
  char key[8];
  DB_TABLE_CLASS();
};

inline dbFieldDescriptor* QOther::describeFields() {
  using dbSelf = QOther;
  // The alias above serves the field macros, which are given a member's name but not its class.
  return dbFieldRing({DB_FIELD(x)});
}

inline dbFieldDescriptor* QStamp::describeFields() {
  using dbSelf = QStamp;
  // total takes no storage: it is computed from the two stored fields at each call.
  return dbFieldRing({DB_FIELD(year), DB_FIELD(month), DB_METHOD(total)});
}

inline dbFieldDescriptor* QRec::describeFields() {
  using dbSelf = QRec;
  return dbFieldRing({DB_FIELD(flag), DB_FIELD(i1), DB_FIELD(i2), DB_FIELD(id), DB_FIELD(i8),
                      DB_FIELD(r4), DB_FIELD(r8), DB_FIELD(name), DB_FIELD(value), DB_FIELD(next),
                      DB_FIELD(other), DB_FIELD(ints), DB_FIELD(refs), DB_FIELD(stamp),
                      DB_RAW(key)});
}

// Each test program that includes this header defines the descriptors once.
#define QUERY_TEST_TABLES() \
  DB_TABLE(QOther);         \
  DB_TABLE(QRec)
