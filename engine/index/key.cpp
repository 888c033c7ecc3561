#include "engine/index/key.h"

#include <cmath>

#include "engine/base/fatal.h"

namespace {

template <class T>
int threeWay(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

int dbCompareReals(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;  // also -0.0 against 0.0
  const bool nanA = std::isnan(a), nanB = std::isnan(b);
  return nanA == nanB ? 0 : nanA ? 1 : -1;
}

int dbCompareKeys(const void* a, const void* b, const dbIndexKeyField& field) {
  switch (field.type) {
    case tpBool: return int(dbLoadAs<std::uint8_t>(a)) - int(dbLoadAs<std::uint8_t>(b));
    case tpInt1: return int(dbLoadAs<std::int8_t>(a)) - int(dbLoadAs<std::int8_t>(b));
    case tpInt2: return int(dbLoadAs<std::int16_t>(a)) - int(dbLoadAs<std::int16_t>(b));
    case tpInt4: return threeWay(dbLoadAs<std::int32_t>(a), dbLoadAs<std::int32_t>(b));
    case tpInt8: return threeWay(dbLoadAs<std::int64_t>(a), dbLoadAs<std::int64_t>(b));
    case tpReal4: return dbCompareReals(dbLoadAs<float>(a), dbLoadAs<float>(b));
    case tpReal8: return dbCompareReals(dbLoadAs<double>(a), dbLoadAs<double>(b));
    case tpReference: return threeWay(dbLoadAs<std::uint32_t>(a), dbLoadAs<std::uint32_t>(b));
    case tpString: return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    case tpRaw: return field.comparator(a, b, field.size);
    default: dbAssert(false);
  }
  return 0;
}

bool dbKeyIsNaN(const void* key, const dbIndexKeyField& field) {
  if (field.type == tpReal4) return std::isnan(dbLoadAs<float>(key));
  if (field.type == tpReal8) return std::isnan(dbLoadAs<double>(key));
  return false;
}
