#include "engine/index/key.h"

#include <cmath>

#include "engine/base/fatal.h"

namespace {

template <class T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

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
    case tpBool: return int(load<std::uint8_t>(a)) - int(load<std::uint8_t>(b));
    case tpInt1: return int(load<std::int8_t>(a)) - int(load<std::int8_t>(b));
    case tpInt2: return int(load<std::int16_t>(a)) - int(load<std::int16_t>(b));
    case tpInt4: return threeWay(load<std::int32_t>(a), load<std::int32_t>(b));
    case tpInt8: return threeWay(load<std::int64_t>(a), load<std::int64_t>(b));
    case tpReal4: return dbCompareReals(load<float>(a), load<float>(b));
    case tpReal8: return dbCompareReals(load<double>(a), load<double>(b));
    case tpReference: return threeWay(load<std::uint32_t>(a), load<std::uint32_t>(b));
    case tpString: return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    case tpRaw: return field.comparator(a, b, field.size);
    default: dbAssert(false);
  }
  return 0;
}

bool dbKeyIsNaN(const void* key, const dbIndexKeyField& field) {
  if (field.type == tpReal4) return std::isnan(load<float>(key));
  if (field.type == tpReal8) return std::isnan(load<double>(key));
  return false;
}
