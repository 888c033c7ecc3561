// The T-tree of a field: an AVL tree of pages of up to 125 row ids (stored format:
// engine/index/format.h). It answers range, equality and prefix lookups and walks the rows
// in key order.
//
// Items are ordered by key and, among equal keys, by row id: every item has one place, so a
// removal finds its row by a search, however many rows share its key.
//
// Requires, for every operation that changes the tree: the calling thread holds the write
// lock; for lookups and walks: a transaction of the calling thread. Rows are read in place;
// callers remove a row before its key changes and insert it again afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/index/key.h"

class dbDatabase;

// A range of keys; a null bound is no bound. Bounds are keys of the field's form (key.h).
struct dbKeyRange {
  const void* low = nullptr;
  bool lowInclusive = true;
  const void* high = nullptr;
  bool highInclusive = true;
};

// How often the trees of this process changed shape, for tests that must see each kind of
// change happen. Relaxed counters: they order nothing.
struct dbTTreeEvents {
  std::atomic<std::uint64_t> insertSingleRotations{0};
  std::atomic<std::uint64_t> insertDoubleRotations{0};
  std::atomic<std::uint64_t> removeSingleRotations{0};
  std::atomic<std::uint64_t> removeDoubleRotations{0};
  std::atomic<std::uint64_t> pushedOut{0};  // an item of a full page went on into a subtree
  std::atomic<std::uint64_t> borrowed{0};   // a removal refilled a page from a subtree
  std::atomic<std::uint64_t> pagesFreed{0};
};

class dbTTreeIndex {
 public:
  static dbTTreeEvents& events();

  // A new, empty tree; returns its header's id.
  static oid_t create(dbDatabase& db);

  // Puts row at its place.
  static void insert(dbDatabase& db, oid_t header, oid_t row, const dbIndexKeyField& field);

  // Takes row out, found by its key as the row holds it now. A row the tree does not hold is
  // an internal invariant violation.
  static void remove(dbDatabase& db, oid_t header, oid_t row, const dbIndexKeyField& field);

  // Gives visit the rows whose keys lie in range, in ascending key order, until visit returns
  // false (a false result then). Real keys that are NaN lie in no range.
  static bool find(dbDatabase& db, oid_t header, const dbIndexKeyField& field,
                   const dbKeyRange& range, dbRowVisitor visit);

  // Gives visit every row, in ascending or descending key order, until it returns false.
  static bool visitAscending(dbDatabase& db, oid_t header, dbRowVisitor visit);
  static bool visitDescending(dbDatabase& db, oid_t header, dbRowVisitor visit);

  // Frees every page; the tree is empty afterwards.
  static void clear(dbDatabase& db, oid_t header);
  // Frees every page and the header.
  static void destroy(dbDatabase& db, oid_t header);
};
