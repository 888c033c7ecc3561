// The object ids a select found, in selection order, in chained segments of 1024 ids.
#pragma once

#include <cstdint>

#include "engine/storage/layout.h"

class dbDatabase;
class dbOrderByItem;

class dbSelection {
 public:
  static constexpr std::uint32_t segmentSize = 1024;

  // Segments are heap blocks owned by the selection. No segment is empty, but a reversed
  // selection and one joined from the parts of a parallel scan have partly filled segments
  // in other places than the end, so a walk always uses each segment's own nRows.
  struct segment {
    segment* prev;
    segment* next;
    std::uint32_t nRows;  // ids used, 1 to 1024
    oid_t ids[segmentSize];
  };

  segment* first = nullptr;  // null when nothing was ever added
  segment* last = nullptr;   // the one that receives additions
  segment* curr = nullptr;   // segment of the current id during a walk
  // Ids in all segments; in a cursor's all-records mode the table's row count instead.
  std::uint32_t nRows = 0;
  std::int32_t pos = 0;  // index of the current id within curr

  dbSelection() = default;
  ~dbSelection() { reset(); }
  dbSelection(const dbSelection&) = delete;
  dbSelection& operator=(const dbSelection&) = delete;

  // Appends id. Constant time: segments are chained, never reallocated.
  void add(oid_t id) {
    if (last == nullptr || last->nRows == segmentSize) addSegment();
    last->ids[last->nRows++] = id;
    nRows += 1;
  }
  // Deletes every segment and zeroes all five fields.
  void reset();
  // Puts the ids in the reverse order (segments and the ids inside each). Runs before a walk
  // starts: nRows, curr and pos are untouched.
  void reverse();
  // Chains every segment of part after the last segment (part order is kept, segments are not
  // copied); part is left empty. The join of a parallel scan's parts.
  void append(dbSelection& part);
  // Sorts the ids by the ORDER BY items from first on (engine/query/sort.cpp). paramBase is
  // the selecting cursor's parameter base, for expression keys. Requires: a transaction of
  // the calling thread in which every id names a row.
  void sort(dbDatabase& db, const dbOrderByItem* first, const void* paramBase = nullptr);

  // Calls f(id) for every id in selection order.
  template <class F>
  void forEach(F&& f) const {
    for (const segment* s = first; s != nullptr; s = s->next) {
      for (std::uint32_t i = 0; i < s->nRows; i++) f(s->ids[i]);
    }
  }

 private:
  void addSegment();
};
