// Sorting of selections by ORDER BY items: an introspective sort over an array of object ids
// with a comparison that reads the rows, which first recognises input that is already in
// order or in reverse order. The sort is not stable.
//
// Reals have one total order wherever rows are ordered: -0.0 equals 0.0, NaN equals NaN and
// follows every number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/layout.h"

class dbDatabase;
class dbOrderByItem;

// What the comparison of two rows needs besides the rows: the ORDER BY items and, for
// expression keys, the database and the selecting cursor's parameter base.
struct dbSortContext {
  dbDatabase* db = nullptr;
  const dbOrderByItem* items = nullptr;  // the first item
  const void* paramBase = nullptr;
};

// The total order of two reals: negative, 0 or positive.
inline int dbRealOrder(double a, double b) {
  const bool nanA = a != a, nanB = b != b;
  if (nanA || nanB) return int(nanA) - int(nanB);
  return a < b ? -1 : a > b ? 1 : 0;
}

// The order of rows a and b (their ids and the addresses of their stored records) under the
// items of ctx: negative when a comes first, 0 when level, positive when b comes first.
// Requires: a transaction of the calling thread.
int dbOrderByCompare(const dbSortContext& ctx, oid_t idA, const char* a, oid_t idB, const char* b);
// The same for two ids (their rows looked up).
int dbOrderByCompareIds(const dbSortContext& ctx, oid_t a, oid_t b);

// The comparison of the sort running in the calling thread (its context set by the sort).
int dbSortCompareIds(const oid_t* a, const oid_t* b);
bool dbSortIdGreater(const oid_t* a, const oid_t* b);

// The steps of the sort over ids, with dbSortIdGreater as the only comparison.
// Requires: the calling thread's sort context is set (dbSortOidsWith sets it).
void dbSortOids(oid_t* a, std::size_t n);
bool dbOidsInAscendingOrder(const oid_t* a, std::size_t n);
bool dbOidsInDescendingOrder(const oid_t* a, std::size_t n);
void dbIntroSortOids(oid_t* a, std::size_t n, int budget);
void dbChoosePivotOid(oid_t* a, std::size_t n);
void dbHeapSortOids(oid_t* a, std::size_t n);
void dbInsertionSortOids(oid_t* a, std::size_t n);
void dbReverseOids(oid_t* a, std::size_t n);

// Sorts the ids under ctx in the calling thread (its sort context := ctx).
void dbSortOidsWith(const dbSortContext& ctx, oid_t* a, std::size_t n);

// The depth budget of the quicksort part for n ids: 2 x (2 + binary digits of n / 4).
int dbSortDepthBudget(std::size_t n);
