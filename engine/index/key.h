// Keys of indexed fields: where a row holds its key, how keys of a type compare and hash.
//
// A key is given by an address: for a string field the text itself (zero-terminated), for
// every other type the field's stored bytes (a search key in the same form: the value
// converted to the field's type). Keys are read in place from the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/base/fatal.h"
#include "engine/base/words.h"
#include "engine/schema/class.h"
#include "engine/storage/layout.h"

// The indexed field as a row stores it.
struct dbIndexKeyField {
  std::int32_t type;                         // stored type code: tpBool to tpReference, tpRaw
  std::uint32_t size;                        // stored size (8 for a string's {size, offs} pair)
  std::uint32_t offset;                      // stored offset from the row start
  dbFieldDescriptor::Comparator comparator;  // for raw keys

  // The key of a row (row points at its header).
  const char* keyOf(const char* row) const {
    if (type != tpString) return row + offset;
    return row + dbLoad32(row + offset + offsetof(dbVarying, offs));
  }
  // Bytes of the key of a row that are hashed and compared: a text without its zero byte.
  std::uint32_t keyLengthOf(const char* row) const {
    if (type != tpString) return size;
    return dbLoad32(row + offset + offsetof(dbVarying, size)) - 1;
  }
};

// The hash of bytes: h := h * 31 + byte over unsigned bytes, wrapping at 32 bits; 0 for none.
// Texts are hashed without their zero byte.
inline std::uint32_t dbHashKeyBytes(const void* bytes, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < n; i++) h = h * 31 + p[i];
  return h;
}
inline std::uint32_t dbHashStringKey(const char* text, std::size_t n) {
  return dbHashKeyBytes(text, n);
}

// The order of two keys of one field: negative, 0 or positive. Texts compare as strcmp;
// booleans as unsigned bytes; integers and references by value (references unsigned); reals
// in the engine's total order: -0.0 equals 0.0, NaN equals NaN and follows every number; raw
// keys by the field's comparator. Any other type is an internal invariant violation.
int dbCompareKeys(const void* a, const void* b, const dbIndexKeyField& field);

// The same order for two reals.
int dbCompareReals(double a, double b);

// Whether a stored real key is NaN, which no comparison of a condition is true for.
bool dbKeyIsNaN(const void* key, const dbIndexKeyField& field);

// The keys of one stored type as code compiled once per type sees them (the T-tree's
// searches): compare is dbCompareKeys's order, isNaN tells a NaN real key.
template <class T>
struct dbScalarKey {
  static int compare(const void* a, const void* b, const dbIndexKeyField&) {
    const T x = dbLoadAs<T>(a), y = dbLoadAs<T>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  static bool isNaN(const void*) { return false; }
};
template <class T>
struct dbRealKey {
  static int compare(const void* a, const void* b, const dbIndexKeyField&) {
    return dbCompareReals(dbLoadAs<T>(a), dbLoadAs<T>(b));
  }
  static bool isNaN(const void* key) {
    const T v = dbLoadAs<T>(key);
    return v != v;
  }
};
struct dbTextKey {
  static int compare(const void* a, const void* b, const dbIndexKeyField&) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
  }
  static bool isNaN(const void*) { return false; }
};
struct dbRawKey {
  static int compare(const void* a, const void* b, const dbIndexKeyField& field) {
    return field.comparator(a, b, field.size);
  }
  static bool isNaN(const void*) { return false; }
};

// Calls fn with a key policy object of field's type. Any other type is an internal invariant
// violation (assertion "false").
template <class F>
decltype(auto) dbWithKeyType(const dbIndexKeyField& field, F&& fn) {
  switch (field.type) {
    case tpBool: return fn(dbScalarKey<std::uint8_t>());
    case tpInt1: return fn(dbScalarKey<std::int8_t>());
    case tpInt2: return fn(dbScalarKey<std::int16_t>());
    case tpInt4: return fn(dbScalarKey<std::int32_t>());
    case tpInt8: return fn(dbScalarKey<std::int64_t>());
    case tpReal4: return fn(dbRealKey<float>());
    case tpReal8: return fn(dbRealKey<double>());
    case tpReference: return fn(dbScalarKey<std::uint32_t>());
    case tpString: return fn(dbTextKey());
    case tpRaw: return fn(dbRawKey());
    default: dbAssertionFailed("false", __FILE__, __LINE__);
  }
}

// Receives the rows of an index lookup or walk, in the index's order; false ends it. Refers
// to a callable (bool (oid_t)) that must outlive it.
class dbRowVisitor {
 public:
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, dbRowVisitor>)
      dbRowVisitor(F&& f)  // NOLINT: converts from any callable
      : context(const_cast<void*>(static_cast<const void*>(&f))),
        call([](void* c, oid_t row) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(c))(row);
        }) {}
  bool operator()(oid_t row) const { return call(context, row); }

 private:
  void* context;
  bool (*call)(void* context, oid_t row);
};
