// The hash index of a field: a bucket array in page objects and one chain item per row
// (stored format: engine/index/format.h). It answers equality lookups.
//
// Requires, for every operation that changes the index: the calling thread holds the write
// lock; for find: a transaction of the calling thread. Rows are read in place; callers remove
// a row before its key changes and insert it again afterwards.
#pragma once

#include <cstdint>

#include "engine/index/key.h"

class dbDatabase;

class dbHashIndex {
 public:
  // A new, empty index sized for expectedRows: 16383 buckets, doubled (2^k - 1) while that is
  // not more than expectedRows. Returns the header's id.
  static oid_t create(dbDatabase& db, std::uint32_t expectedRows);

  // Links row into the chain of its key's bucket. When nRows (the table's rows; 0 = never)
  // is above the bucket count and more than 1/64 of the buckets are in use, the index first
  // grows to twice as many buckets. (The threshold is low because the key hash spreads
  // integers poorly over 2^k - 1 buckets: a used count far below the row count does not
  // mean that the keys are few.)
  static void insert(dbDatabase& db, oid_t header, oid_t row, const dbIndexKeyField& field,
                     std::uint32_t nRows);

  // Unlinks row, found by its key as the row holds it now. A row the index does not hold is
  // an internal invariant violation.
  static void remove(dbDatabase& db, oid_t header, oid_t row, const dbIndexKeyField& field);

  // Gives visit every row whose key equals key (a key of field's form, see key.h), in chain
  // order, until visit returns false. Returns false when visit stopped it.
  static bool find(dbDatabase& db, oid_t header, const dbIndexKeyField& field, const void* key,
                   dbRowVisitor visit);

  // Frees every chain item; the buckets stay (empty).
  static void clear(dbDatabase& db, oid_t header);

  // Frees every object of the index, the header last.
  static void destroy(dbDatabase& db, oid_t header);

  // The bucket count create chooses for expectedRows.
  static std::uint32_t sizeFor(std::uint32_t expectedRows);
};
