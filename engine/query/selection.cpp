/*
 * Keeps the chain of id segments and its nRows total in step; joining two selections relinks whole
 * blocks instead of copying ids.
 */
#include "engine/query/selection.h"

#include <algorithm>

#include "engine/base/heap.h"

void dbSelection::addSegment() {
  auto* s = static_cast<segment*>(dbHeapAllocate(sizeof(segment)));
  s->prev = last;
  s->next = nullptr;
  s->nRows = 0;
  if (last == nullptr) {
    first = s;
  } else {
    last->next = s;
  }
  last = s;
}

void dbSelection::reset() {
  for (segment* s = first; s != nullptr;) {
    segment* next = s->next;
    dbHeapFree(s);
    s = next;
  }
  first = last = curr = nullptr;
  nRows = 0;
  pos = 0;
}

void dbSelection::reverse() {
  for (segment* s = first; s != nullptr;) {
    segment* next = s->next;
    std::swap(s->prev, s->next);
    // Only the used ids are reversed, so segments of 1024 and 10 ids become 10 and 1024.
    std::reverse(s->ids, s->ids + s->nRows);
    s = next;
  }
  std::swap(first, last);
}

void dbSelection::append(dbSelection& part) {
  if (part.first == nullptr) return;
  if (last == nullptr) {
    first = part.first;
  } else {
    last->next = part.first;
    part.first->prev = last;
  }
  last = part.last;
  nRows += part.nRows;
  // Ownership has moved; otherwise part's destructor would free the same blocks again.
  part.first = part.last = part.curr = nullptr;
  part.nRows = 0;
  part.pos = 0;
}
