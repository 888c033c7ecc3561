/*
 * Orders index keys and detects NaN; dbCompareKeys picks a policy by type, whose real keys come
 * back to dbCompareReals.
 */
#include "engine/index/key.h"

#include <cmath>

#include "engine/base/fatal.h"

int dbCompareReals(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;  // also -0.0 against 0.0
  // Reached only with a NaN involved: (NaN, 5) gives 1, (5, NaN) gives -1.
  const bool nanA = std::isnan(a), nanB = std::isnan(b);
  return nanA == nanB ? 0 : nanA ? 1 : -1;
}

int dbCompareKeys(const void* a, const void* b, const dbIndexKeyField& field) {
  return dbWithKeyType(field, [&](auto key) { return key.compare(a, b, field); });
}

bool dbKeyIsNaN(const void* key, const dbIndexKeyField& field) {
  if (field.type == tpReal4) return std::isnan(dbLoadAs<float>(key));
  if (field.type == tpReal8) return std::isnan(dbLoadAs<double>(key));
  return false;
}
