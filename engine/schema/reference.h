// References to rows: an object id, 0 being the null reference.
#pragma once

#include <cstdint>

#include "engine/storage/layout.h"

class dbAnyReference {
 public:
  oid_t oid = 0;

  constexpr dbAnyReference() = default;
  constexpr explicit dbAnyReference(oid_t id) : oid(id) {}

  constexpr oid_t getOid() const { return oid; }
  constexpr bool isNull() const { return oid == 0; }
  friend constexpr bool operator==(dbAnyReference a, dbAnyReference b) { return a.oid == b.oid; }
};
static_assert(sizeof(dbAnyReference) == 4, "a reference is stored as one 32-bit object id");

// A reference to a row of the table whose record class is T.
template <class T>
class dbReference : public dbAnyReference {
 public:
  typedef T Record;

  constexpr dbReference() = default;
  constexpr explicit dbReference(oid_t id) : dbAnyReference(id) {}
};
