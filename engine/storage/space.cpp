// Object ids and space allocation: the allocation bitmap, copy-on-write of stored objects,
// id allocation with index growth, and file extension.
//
// Everything here runs with the write lock of the calling thread held (the concurrent-update
// section with dbConcurrentUpdate); the allocator has no lock of its own. The mapping never
// moves, so addresses into the file stay valid across growth.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "engine/base/failpoint.h"
#include "engine/base/fatal.h"
#include "engine/base/words.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"

namespace {

constexpr std::int32_t holeCacheUnknown = 0x7FFFFFFF;
constexpr std::uint32_t bytesPerBitmapPage = dbPageSize;  // 4096 bitmap bytes per page

// The run tables: for a bitmap byte b, the free (0) bits at its start (from bit 0 up), at its
// end (from bit 7 down), the length of its longest free run and the bit where that run begins.
struct dbRunTables {
  std::uint8_t freeAtStart[256];
  std::uint8_t freeAtEnd[256];
  std::uint8_t longestRun[256];
  std::uint8_t runStart[256];
};

constexpr dbRunTables makeRunTables() {
  dbRunTables t{};
  for (int b = 0; b < 256; b++) {
    int start = 0;
    while (start < 8 && !(b & (1 << start))) start++;
    int end = 0;
    while (end < 8 && !(b & (0x80 >> end))) end++;
    int best = 0, bestAt = 0;
    for (int bit = 0; bit < 8;) {
      if (b & (1 << bit)) {
        bit++;
        continue;
      }
      int from = bit;
      while (bit < 8 && !(b & (1 << bit))) bit++;
      if (bit - from > best) {
        best = bit - from;
        bestAt = from;
      }
    }
    t.freeAtStart[b] = std::uint8_t(start);
    t.freeAtEnd[b] = std::uint8_t(end);
    t.longestRun[b] = std::uint8_t(best);
    t.runStart[b] = std::uint8_t(bestAt);
  }
  return t;
}

constexpr dbRunTables runTables = makeRunTables();
static_assert(runTables.freeAtStart[0x66] == 1 && runTables.freeAtEnd[0x66] == 1 &&
              runTables.longestRun[0x66] == 2 && runTables.runStart[0x66] == 3);
static_assert(runTables.freeAtStart[0x00] == 8 && runTables.freeAtEnd[0x00] == 8 &&
              runTables.longestRun[0x00] == 8 && runTables.runStart[0x00] == 0);
static_assert(runTables.longestRun[0xFF] == 0 && runTables.runStart[0xFF] == 0);

// First global quantum described by bitmap page id.
constexpr std::uint64_t firstQuantumOf(std::uint32_t pageId) {
  return std::uint64_t(pageId - dbBitmapId) * dbQuantaPerBitmapPage;
}

// Sets (or clears) bits [from, from + count) of one bitmap page, count > 0.
void changeBits(std::uint8_t* page, std::uint32_t from, std::uint32_t count, bool set) {
  std::uint32_t to = from + count;
  while (from < to && (from & 7) != 0) {
    std::uint8_t mask = std::uint8_t(1u << (from & 7));
    page[from >> 3] = set ? page[from >> 3] | mask : page[from >> 3] & ~mask;
    from++;
  }
  if (to - from >= 8) {
    std::memset(page + (from >> 3), set ? 0xFF : 0, (to - from) >> 3);
    from += (to - from) & ~7u;
  }
  while (from < to) {
    std::uint8_t mask = std::uint8_t(1u << (from & 7));
    page[from >> 3] = set ? page[from >> 3] | mask : page[from >> 3] & ~mask;
    from++;
  }
}

}  // namespace

// ---- helpers ----

// Marks the index page of id dirty in the shared monitor: commit examines only marked pages.
static inline void markIndexPageDirty(dbSharedMonitor* monitor, oid_t id) {
  monitor->dirtyIndexPages[id >> 15] |= 1u << ((id >> 10) & 31);
}

static inline std::uint32_t objectSizeAt(const char* base, std::uint32_t slot) {
  std::uint32_t kind = dbSlotKind(slot);
  if (kind != dbRowKind) {
    return dbInternalObjectSize[kind];
  }
  return dbLoad32(base + dbSlotPosition(slot));
}

// ---- pending allocations ----

bool dbDatabase::overlapsPendingAllocation(std::uint32_t position, std::uint32_t size) const {
  for (const dbPendingAllocation* node = pendingAllocations; node != nullptr; node = node->next) {
    // Unsigned differences: [position, position + size) meets [node->position, + node->size).
    if (position - node->position < node->size || node->position - position < size) {
      return true;
    }
  }
  return false;
}

void dbDatabase::pushPendingAllocation(dbPendingAllocation* node, std::uint32_t position,
                                       std::uint32_t size) {
  node->position = position;
  node->size = size;
  node->next = pendingAllocations;
  pendingAllocations = node;
}

void dbDatabase::popPendingAllocation() {
  dbAssert(pendingAllocations != nullptr);
  pendingAllocations = pendingAllocations->next;
}

// ---- marking the database changed ----

void dbDatabase::markModified() {
  if (header->dirty == 0) {
    // Both read-only types map the file read-only: a write would fault.
    if (accessType == dbReadOnly || accessType == dbConcurrentRead) {
      reportError(dbDatabaseReadOnly, "Attempt to modify readonly database");
    }
    header->dirty = 1;
    file.noteChangedRange(0, sizeof(dbFileHeader));
    flushFile();
  }
  modified = true;
}

// ---- ids ----

oid_t dbDatabase::takeObjectIds(std::uint32_t n) {
  markModified();
  dbIndexRoot& root = header->root[1 - header->committedRoot];
  if (n == 1 && root.freeIdHead != 0) {
    oid_t id = root.freeIdHead;
    root.freeIdHead = currIndex[id] & ~dbFreeHandleMarker;
    markIndexPageDirty(monitor, id);
    return id;
  }
  if (std::uint64_t(root.indexCapacity) < std::uint64_t(workingIdCount) + n) {
    growWorkingIndex(n);
  }
  oid_t id = workingIdCount;
  workingIdCount += n;
  root.usedIdCount = workingIdCount;
  return id;
}

// The working index grows to twice its capacity (doubled again while that is not enough);
// the used slots move to the new array and the old one is freed.
void dbDatabase::growWorkingIndex(std::uint32_t n) {
  const std::uint32_t w = 1 - header->committedRoot;
  const std::uint32_t oldCapacity = header->root[w].indexCapacity;
  const std::uint32_t oldPosition = header->root[w].index;
  std::uint64_t capacity = std::uint64_t(oldCapacity) * 2;
  while (capacity < std::uint64_t(oldCapacity) + n) {
    capacity *= 2;
  }
  // Ids keep bit 31 clear, and the array must fit the file.
  if (capacity > (std::uint64_t(1) << 31) || capacity * 4 > dbMaxFileSize) {
    reportError(dbNotEnoughMemory, nullptr,
                std::int32_t(std::min<std::uint64_t>(capacity * 4, 0x7FFFFFFF)));
    return;
  }
  std::uint32_t position = allocate(std::uint32_t(capacity * 4));
  dbFailpoint("index.grow.allocated");
  // Copied only now: allocating may have moved bitmap pages, changing their slots.
  std::memcpy(baseAddress + position, currIndex, std::size_t(workingIdCount) * 4);
  file.noteChangedRange(position, workingIdCount * 4);
  currIndex = reinterpret_cast<std::uint32_t*>(baseAddress + position);
  indexAddress[w] = currIndex;
  header->root[w].index = position;
  header->root[w].indexCapacity = std::uint32_t(capacity);
  dbFailpoint("index.grow.switched");
  deallocate(oldPosition, oldCapacity * 4);
}

void dbDatabase::releaseObjectIds(oid_t id, std::uint32_t n) {
  dbIndexRoot& root = header->root[1 - header->committedRoot];
  for (oid_t i = id; i < id + n; i++) {
    markIndexPageDirty(monitor, i);
    currIndex[i] = root.freeIdHead | dbFreeHandleMarker;
    root.freeIdHead = i;
  }
}

// ---- reading and copy-on-write ----

char* dbDatabase::getObject(oid_t id) const {
  return baseAddress + dbSlotPosition(currIndex[id]);
}

// Shared: the committed state uses the same version of the object.
bool dbDatabase::isSharedWithCommitted(oid_t id) const {
  if (id >= committedIdCount) {
    return false;
  }
  const auto* committed = reinterpret_cast<const std::uint32_t*>(
      baseAddress + header->root[header->committedRoot].index);
  return committed[id] == currIndex[id];
}

// The one copy-on-write step. id moves to a new place of size bytes; with copy its object is
// copied there (size is then the object's size), otherwise the caller fills the place. Then
// its old version is released.
// The move comes first: the object may be the bitmap page that describes its own old place,
// and releasing the old version changes the bitmap page of that place, which must be private
// by then (made so the other way round, it would copy itself again without end).
std::uint32_t dbDatabase::moveToPrivatePlace(oid_t id, std::uint32_t size, bool copy) {
  const std::uint32_t slot = currIndex[id];
  const std::uint32_t oldSize = objectSizeAt(baseAddress, slot);
  const bool shared = isSharedWithCommitted(id);
  if (shared) {
    markIndexPageDirty(monitor, id);  // the slot leaves the committed one: commit looks here
  }
  const std::uint32_t position = allocate(size, copy ? id : 0);
  currIndex[id] = position + dbSlotKind(slot);
  releaseVersion(shared, dbSlotPosition(slot), oldSize);
  return position;
}

// The one way to release a version of an object whose id lives on (moved) or goes: a version
// the committed state still uses stays in use until the commit frees it, and only the bitmap
// pages of its place are made private now, so that the commit copies none; any other version
// is freed at once. Requires: shared tells whether the version is the committed one.
void dbDatabase::releaseVersion(bool shared, std::uint32_t position, std::uint32_t size) {
  if (shared) {
    makeBitmapWritable(position, size);
  } else {
    deallocate(position, size);
  }
}

void dbDatabase::freeObject(oid_t id) {
  const std::uint32_t slot = currIndex[id];
  dbAssert(!dbSlotIsFree(slot));
  releaseVersion(isSharedWithCommitted(id), dbSlotPosition(slot), objectSizeAt(baseAddress, slot));
  releaseObjectIds(id, 1);
}

char* dbDatabase::getObjectForUpdate(oid_t id) {
  if (isSharedWithCommitted(id)) {
    moveToPrivatePlace(id, objectSizeAt(baseAddress, currIndex[id]), true);
  }
  return baseAddress + dbSlotPosition(currIndex[id]);
}

char* dbDatabase::rowAddressForUpdate(oid_t id) {
  dbAssert(!(currIndex[id] & (dbFreeHandleMarker | dbInternalObjectMarker)));
  return getObjectForUpdate(id);
}

char* dbDatabase::reallocateRowForUpdate(oid_t id, std::uint32_t newSize) {
  dbAssert(!(currIndex[id] & (dbFreeHandleMarker | dbInternalObjectMarker)));
  dbAssert(newSize >= sizeof(dbRowHeader));
  dbRowHeader old;
  std::memcpy(&old, baseAddress + currIndex[id], sizeof old);
  // A new place also when the size changes but the quanta would suffice: callers read the old
  // contents from the old place while they fill the new one.
  if (newSize != old.size || isSharedWithCommitted(id)) {
    moveToPrivatePlace(id, newSize, false);
  }
  char* row = baseAddress + currIndex[id];
  dbRowHeader fresh = {newSize, old.next, old.prev};
  std::memcpy(row, &fresh, sizeof fresh);
  return row;
}

oid_t dbDatabase::allocateInternalObject(int kind) {
  dbAssert(kind > int(dbRowKind) && kind < int(dbUnusedKind));
  oid_t id = takeObjectIds(1);
  std::uint32_t position = allocate(dbInternalObjectSize[kind]);
  currIndex[id] = position + std::uint32_t(kind);
  return id;
}

oid_t dbDatabase::allocateRow(std::uint32_t size) {
  dbAssert(size >= sizeof(dbRowHeader));
  oid_t id = takeObjectIds(1);
  std::uint32_t position = allocate(size);
  currIndex[id] = position + dbRowKind;
  const dbRowHeader header = {size, 0, 0};
  std::memcpy(baseAddress + position, &header, sizeof header);
  file.noteChangedRange(position, sizeof header);
  return id;
}

oid_t dbDatabase::allocatePageRun(std::uint32_t n) {
  dbAssert(n > 0 && n <= dbMaxFileSize / dbPageSize);
  const oid_t first = takeObjectIds(n);
  const std::uint32_t position = allocate(n * dbPageSize);
  dbAssert(position % dbPageSize == 0);
  for (std::uint32_t k = 0; k < n; k++) {
    currIndex[first + k] = position + k * dbPageSize + dbPageKind;
  }
  return first;
}

void dbDatabase::freeInternalObject(oid_t id) {
  dbAssert(dbSlotKind(currIndex[id]) != dbRowKind);
  freeObject(id);
}

void dbDatabase::createMetatableRow() {
  std::uint32_t position = allocate(dbMetatableRowSize);
  currIndex[dbMetatableId] = position + dbRowKind;
  dbWriteMetatableRow(baseAddress + position);
  file.noteChangedRange(position, dbMetatableRowSize);
}

// ---- the bitmap ----

// Sets bits of count quanta from quantum on, across bitmap pages, each taken for writing.
// Pages filled whole by it are known to be full.
void dbDatabase::setBitmapBits(std::uint64_t quantum, std::uint64_t count) {
  while (count > 0) {
    std::uint32_t pageId = dbBitmapPageId(std::uint32_t(quantum));
    std::uint32_t inPage = std::uint32_t(quantum & (dbQuantaPerBitmapPage - 1));
    std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(count, dbQuantaPerBitmapPage - inPage));
    auto* page = reinterpret_cast<std::uint8_t*>(getObjectForUpdate(pageId));
    changeBits(page, inPage, n, true);
    if (n == dbQuantaPerBitmapPage) {
      bitmapHoleCache[pageId] = 0;
    }
    quantum += n;
    count -= n;
  }
}

void dbDatabase::deallocate(std::uint32_t position, std::uint32_t size) {
  dbAssert(position != 0 && (position & (dbAllocationQuantum - 1)) == 0);
  std::uint64_t quantum = position / dbAllocationQuantum;
  std::uint64_t count = dbRoundUp(size, dbAllocationQuantum) / dbAllocationQuantum;
  std::uint32_t pageId = dbBitmapPageId(std::uint32_t(quantum));
  std::uint32_t offset = dbBitmapByte(std::uint32_t(quantum));
  // The search of the freed size's mode may begin at the freed byte again.
  dbSearchPosition& search = (position % dbPageSize == 0 && size >= dbPageSize)
                                 ? pageSearchPosition
                                 : objectSearchPosition;
  if (search.page == pageId && search.offset > offset) {
    search.offset = offset;
  }
  while (count > 0) {
    pageId = dbBitmapPageId(std::uint32_t(quantum));
    std::uint32_t inPage = std::uint32_t(quantum & (dbQuantaPerBitmapPage - 1));
    std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(count, dbQuantaPerBitmapPage - inPage));
    auto* page = reinterpret_cast<std::uint8_t*>(getObjectForUpdate(pageId));
    changeBits(page, inPage, n, false);
    bitmapHoleCache[pageId] = holeCacheUnknown;
    quantum += n;
    count -= n;
  }
}

void dbDatabase::makeBitmapWritable(std::uint32_t position, std::uint32_t size) {
  std::uint64_t first = position / dbAllocationQuantum;
  std::uint64_t last = first + dbRoundUp(size, dbAllocationQuantum) / dbAllocationQuantum - 1;
  for (std::uint32_t pageId = dbBitmapPageId(std::uint32_t(first));
       pageId <= dbBitmapPageId(std::uint32_t(last)); pageId++) {
    getObjectForUpdate(pageId);
  }
}

// Scans bitmap page pageId from byte offset for need quanta; carried is the free run that
// reaches the start of the page (updated to the run at its end). True with a candidate.
bool dbDatabase::scanBitmapPage(std::uint32_t pageId, std::uint32_t offset, std::uint32_t need,
                                bool pageMode, std::uint32_t& carried, dbBitmapCandidate& found) {
  const std::uint32_t m = std::min<std::uint32_t>(need - carried, dbQuantaPerBitmapPage);
  if (bitmapHoleCache[pageId] <= std::int32_t(m)) {
    carried = 0;
    return false;
  }
  const auto* page = reinterpret_cast<const std::uint8_t*>(getObject(pageId));
  const std::uint64_t pageByte = std::uint64_t(pageId - dbBitmapId) * bytesPerBitmapPage;
  const std::uint32_t size = need * dbAllocationQuantum;
  const bool fromStart = offset == 0;
  bool passedOver = false;
  std::uint32_t o = offset;
  if (!pageMode) {
    while (o < bytesPerBitmapPage) {
      std::uint8_t b = page[o];
      std::uint64_t quantum;
      if (runTables.freeAtStart[b] + carried >= need) {
        quantum = (pageByte + o) * 8 - carried;
      } else if (runTables.longestRun[b] >= need) {
        quantum = (pageByte + o) * 8 + runTables.runStart[b];
      } else {
        o++;
        carried = runTables.freeAtEnd[b] == 8 ? carried + 8 : runTables.freeAtEnd[b];
        continue;
      }
      if (overlapsPendingAllocation(std::uint32_t(quantum * dbAllocationQuantum), size)) {
        passedOver = true;
        o += (need + 7) / 8;
        carried = 0;
        continue;
      }
      found = {quantum, pageId, o};
      return true;
    }
  } else {
    while (o < bytesPerBitmapPage) {
      std::uint8_t b = page[o++];
      if (b != 0) {
        o = std::uint32_t(dbRoundUp(o, 32));
        carried = 0;
        continue;
      }
      carried += 8;
      if (carried == need) {
        std::uint64_t quantum = (pageByte + o) * 8 - carried;
        if (overlapsPendingAllocation(std::uint32_t(quantum * dbAllocationQuantum), size)) {
          passedOver = true;
          o = std::uint32_t(dbRoundUp(o + need / 8, 32));
          carried = 0;
          continue;
        }
        found = {quantum, pageId, o};
        return true;
      }
    }
  }
  if (fromStart && !passedOver && carried == 0 && bitmapHoleCache[pageId] > std::int32_t(m)) {
    bitmapHoleCache[pageId] = std::int32_t(m);
  }
  return false;
}

std::uint32_t dbDatabase::allocate(std::uint32_t size, oid_t id) {
  markModified();
  const std::uint64_t rounded = dbRoundUp(std::max<std::uint32_t>(size, 1), dbAllocationQuantum);
  if (rounded > dbMaxFileSize) {
    reportError(dbNotEnoughMemory, nullptr,
                std::int32_t(std::min<std::uint64_t>(rounded, 0x7FFFFFFF)));
  }
  const std::uint32_t need = std::uint32_t(rounded / dbAllocationQuantum);
  const bool pageMode = rounded % dbPageSize == 0;
  dbSearchPosition& search = pageMode ? pageSearchPosition : objectSearchPosition;
  std::uint32_t start = search.page;
  std::uint32_t offset = pageMode ? std::uint32_t(dbRoundUp(search.offset, 32)) : search.offset;
  if (start < dbBitmapId || start >= dbFirstUserId || currIndex[start] == dbFreeHandleMarker) {
    start = dbBitmapId;
    offset = 0;
  }

  dbBitmapCandidate found;
  std::uint32_t carried = 0;
  std::uint32_t i = start;
  for (; i < dbFirstUserId && currIndex[i] != dbFreeHandleMarker; i++) {
    if (scanBitmapPage(i, i == start ? offset : 0, need, pageMode, carried, found)) {
      return takeCandidate(found, std::uint32_t(rounded), id, search);
    }
  }
  std::uint32_t stopPage = i, stopRun = carried;
  if (start != dbBitmapId) {
    // Wrap around: from the first page up to and including the page where the search began.
    std::uint32_t firstStop = stopPage, firstRun = stopRun;
    carried = 0;
    for (i = dbBitmapId; i <= start && i < dbFirstUserId && currIndex[i] != dbFreeHandleMarker;
         i++) {
      if (scanBitmapPage(i, 0, need, pageMode, carried, found)) {
        return takeCandidate(found, std::uint32_t(rounded), id, search);
      }
    }
    stopPage = i;
    stopRun = carried;
    if (firstStop > stopPage) {
      stopPage = firstStop;
      stopRun = firstRun;
    }
  }
  if (stopPage == dbFirstUserId) {
    reportError(dbNotEnoughMemory, nullptr, std::int32_t(rounded));
  }
  dbAssert(currIndex[stopPage] == dbFreeHandleMarker);
  return allocateInNewBitmapPages(stopPage, stopRun, std::uint32_t(rounded), id, search);
}

std::uint32_t dbDatabase::takeCandidate(const dbBitmapCandidate& found, std::uint32_t rounded,
                                        oid_t id, dbSearchPosition& search) {
  const std::uint32_t position = std::uint32_t(found.quantum * dbAllocationQuantum);
  dbPendingAllocation node;
  pushPendingAllocation(&node, position, rounded);
  search = {found.page, found.offset};
  extendFile(std::uint64_t(position) + rounded);
  if (id != 0) {
    moveObject(id, position, rounded);
  }
  setBitmapBits(found.quantum, rounded / dbAllocationQuantum);
  file.noteChangedRange(position, rounded);
  popPendingAllocation();
  return position;
}

// Copies the object of id to position (rounded bytes) and points its slot there.
void dbDatabase::moveObject(oid_t id, std::uint32_t position, std::uint32_t rounded) {
  std::uint32_t slot = currIndex[id];
  std::memmove(baseAddress + position, baseAddress + dbSlotPosition(slot), rounded);
  currIndex[id] = position + dbSlotKind(slot);
}

// No free space fits in the existing bitmap pages: new bitmap pages are added at the free
// slot pageId, placed right behind the object's part in the new area; the object begins in
// the freeRun quanta at the end of the last existing page.
std::uint32_t dbDatabase::allocateInNewBitmapPages(std::uint32_t pageId, std::uint32_t freeRun,
                                                   std::uint32_t rounded, oid_t id,
                                                   dbSearchPosition& search) {
  const std::uint32_t need = rounded / dbAllocationQuantum;
  std::uint64_t n = dbRoundUp(std::max(rounded, extensionQuantum), dbBitmapPageNetCoverage) /
                    dbBitmapPageNetCoverage;
  if (pageId + n > dbFirstUserId) {
    n = dbRoundUp(rounded, dbBitmapPageNetCoverage) / dbBitmapPageNetCoverage;
    if (pageId + n > dbFirstUserId) {
      reportError(dbNotEnoughMemory, nullptr, std::int32_t(rounded));
    }
  }
  const std::uint32_t r = need - freeRun;                    // the object's quanta in the new area
  const std::uint32_t R = std::uint32_t(dbRoundUp(r, 256));  // whole pages
  const std::uint64_t areaStart = firstQuantumOf(pageId) * dbAllocationQuantum;
  const std::uint64_t pagesAt = areaStart + std::uint64_t(R) * dbAllocationQuantum;
  extendFile(pagesAt + n * dbPageSize);
  dbFailpoint("bitmap.extended");

  // The new pages as one bit string: the object's part, then the pages themselves.
  auto* pages = reinterpret_cast<std::uint8_t*>(baseAddress + pagesAt);
  std::memset(pages, 0, n * dbPageSize);
  for (std::uint64_t q = 0; q < r;) {
    std::uint32_t inPage = std::uint32_t(q % dbQuantaPerBitmapPage);
    std::uint32_t count =
        std::uint32_t(std::min<std::uint64_t>(r - q, dbQuantaPerBitmapPage - inPage));
    changeBits(pages + q / dbQuantaPerBitmapPage * dbPageSize, inPage, count, true);
    q += count;
  }
  for (std::uint64_t q = R; q < R + 256 * n;) {
    std::uint32_t inPage = std::uint32_t(q % dbQuantaPerBitmapPage);
    std::uint32_t count =
        std::uint32_t(std::min<std::uint64_t>(R + 256 * n - q, dbQuantaPerBitmapPage - inPage));
    changeBits(pages + q / dbQuantaPerBitmapPage * dbPageSize, inPage, count, true);
    q += count;
  }
  file.noteChangedRange(std::uint32_t(pagesAt), std::uint32_t(n * dbPageSize));
  for (std::uint32_t j = pageId; j < pageId + n; j++) {
    markIndexPageDirty(monitor, j);
    currIndex[j] = std::uint32_t(pagesAt + dbPageSize * (j - pageId)) + dbPageKind;
    // An id may have held a page that a rollback discarded: nothing is known of the new one.
    bitmapHoleCache[j] = holeCacheUnknown;
  }
  dbFailpoint("bitmap.pagesAdded");
  const std::uint32_t k = pageId + r / dbQuantaPerBitmapPage;
  search = {k, 0};
  for (std::uint32_t j = pageId; j < k; j++) {
    bitmapHoleCache[j] = 0;
  }
  const std::uint32_t position =
      std::uint32_t(areaStart - std::uint64_t(freeRun) * dbAllocationQuantum);
  if (id != 0) {
    moveObject(id, position, rounded);
  }
  if (freeRun > 0) {
    dbPendingAllocation node;
    pushPendingAllocation(&node, position, rounded);
    setBitmapBits(position / dbAllocationQuantum, freeRun);
    popPendingAllocation();
  }
  file.noteChangedRange(position, rounded);
  return position;
}

// ---- file extension ----

void dbDatabase::extendFile(std::uint64_t neededSize) {
  const std::uint64_t old = header->size;
  if (neededSize <= old) {
    return;
  }
  if (fileSizeLimit != 0 && neededSize > fileSizeLimit) {
    reportError(dbFileLimitExceeded);  // silent by default; the file grows all the same
  }
  dbDatabaseThreadContext* ctx = threadContext.get();
  dbAssert(ctx != NULL);
  if (ctx->concurrentSectionHeld && !ctx->writeAccess) {
    beginTransaction(dbExclusiveLockOnly);
  }
  std::uint64_t newSize;
  if (neededSize >= 2 * old) {
    newSize = neededSize;
  } else if (fileSizeLimit == 0 || 2 * old <= fileSizeLimit) {
    newSize = 2 * old;
  } else {
    newSize = std::max<std::uint64_t>(fileSizeLimit, neededSize);
  }
  if (neededSize > dbMaxFileSize) {
    // Positions are 32-bit: the file cannot hold this allocation at all.
    reportError(dbFileLimitExceeded);
    reportError(dbFileError, "Failed to extend file", EFBIG);
    return;
  }
  newSize = std::min<std::uint64_t>(newSize, dbMaxFileSize);

  // Readers of this process admitted during a commit may remap at the same time.
  dbCriticalSection remap(mappingMutex);
  // Only the writer changes the version.
  const std::uint32_t version =
      std::atomic_ref<std::uint32_t>(monitor->fileVersion).load(std::memory_order_relaxed) + 1;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%u", version);
  dbFailpoint("extend.beforeGrow");
  // The file grows before the header names the new size: a failure leaves the header true.
  int rc = file.setSize(std::uint32_t(newSize), objectName(suffix), true);
  if (rc != 0) {
    reportError(dbFileError, "Failed to extend file", rc);
    return;
  }
  dbFailpoint("extend.grown");
  dbAssert(file.getAddress() == baseAddress);
  header->size = std::uint32_t(newSize);
  // The new version is named only now: whoever maps it finds the file grown and its size in
  // the header.
  globalSection.enter();
  std::atomic_ref<std::uint32_t>(monitor->fileVersion).store(version, std::memory_order_release);
  globalSection.leave();
  fileVersion.store(version, std::memory_order_release);
  file.noteChangedRange(0, sizeof(dbFileHeader));
}
