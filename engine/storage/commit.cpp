// Commit by switching roots, rollback, recovery and the delayed-commit thread.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "engine/base/failpoint.h"
#include "engine/base/fatal.h"
#include "engine/base/words.h"
#include "engine/storage/database.h"
#include "engine/storage/monitor.h"

namespace {

constexpr std::uint32_t dbIdsPerDirtyWord = 32 * dbIdsPerIndexPage;  // 32,768

void clearIndexPageDirty(dbSharedMonitor* monitor, std::uint32_t page) {
  monitor->dirtyIndexPages[page >> 5] &= ~(1u << (page & 31));
}

// Clears the words of dirtyIndexPages from word `from` up to the words covering idCount ids.
void clearDirtyWords(dbSharedMonitor* monitor, std::uint32_t from, std::uint32_t idCount) {
  std::uint32_t to = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(idCount) + dbIdsPerDirtyWord - 1) / dbIdsPerDirtyWord);
  for (std::uint32_t i = from; i < to; i++) monitor->dirtyIndexPages[i] = 0;
}

std::uint32_t* indexAt(char* base, std::uint32_t position) {
  return reinterpret_cast<std::uint32_t*>(base + position);
}

// Calls f(page) for every index page below `pages` whose bit in dirtyIndexPages is set (f may
// clear it), skipping words without a bit.
template <class F>
void forEachDirtyIndexPage(const dbSharedMonitor* monitor, std::uint32_t pages, F f) {
  for (std::uint32_t word = 0; word * 32 < pages; word++) {
    for (std::uint32_t bits = monitor->dirtyIndexPages[word]; bits != 0; bits &= bits - 1) {
      const std::uint32_t page = word * 32 + std::uint32_t(std::countr_zero(bits));
      if (page >= pages) return;
      f(page);
    }
  }
}

// Calls f(id) for every id in [from, to) whose slots in the two indices differ. Most slots of
// a changed index page are unchanged, so blocks of slots are compared first.
template <class F>
void forEachChangedSlot(const std::uint32_t* committed, const std::uint32_t* working, oid_t from,
                        oid_t to, F f) {
  constexpr oid_t block = 64;
  for (oid_t id = from; id < to;) {
    const oid_t end = std::min<oid_t>(to, (id / block + 1) * block);
    if (std::memcmp(committed + id, working + id, (end - id) * sizeof(std::uint32_t)) != 0) {
      for (oid_t k = id; k < end; k++)
        if (committed[k] != working[k]) f(k);
    }
    id = end;
  }
}

}  // namespace

void dbDatabase::flushFile(std::uint32_t from) {
  int rc = dbStorageSeamsInUse().file.flushFile(file, from, file.getSize());
  if (rc != 0) reportError(dbFileError, "Failed to flush database file", rc);
}

void dbDatabase::commit() {
  dbDatabaseThreadContext* ctx = threadContext.get();
  if (ctx == nullptr || ctx->commitDelayed) return;
  if (ctx->writeAccess &&
      dbWriterThreadId(monitor).load(std::memory_order_relaxed) != ctx->threadId.get())
    reportError(dbLockRevoked);
  if (!modified) {
    // Nothing to commit, whatever the monitor says: only the locks go.
    if (ctx->readAccess || ctx->writeAccess) endTransaction(ctx);
    return;
  }

  globalSection.enter();
  bool needed = modified && monitor->commitInProgress == 0 &&
                (monitor->uncommittedChanges != 0 || ctx->writeAccess ||
                 ctx->concurrentSectionHeld || ctx->pausedCommitCount == monitor->commitCount);
  globalSection.leave();
  if (!needed) {
    if (ctx->readAccess || ctx->writeAccess) endTransaction(ctx);
    return;
  }
  if (!ctx->writeAccess)
    beginTransaction(ctx->concurrentSectionHeld ? dbExclusiveLockOnly : dbExclusiveLock);
  if (commitDelay != 0) {
    dbCriticalSection commitThreadLock(commitThreadMutex);
    dbCriticalSection handOver(handOverMutex);
    delayedCommitContext = ctx;
    std::atomic_ref<std::uint32_t>(monitor->delayedCommitContext).store(ctx->threadId.get());
    ctx->commitDelayed = true;
    commitThreadWakeEvent.signal();
    return;  // the thread keeps the write lock until the commit thread has committed
  }
  commitContext(ctx);
}

// Collects the committed versions that the working state no longer uses, so that commit can
// free them. Freeing may copy a bitmap page that the transaction had not touched yet, which
// supersedes that page's committed version too; so every range is first made writable in
// the bitmap, again until no bitmap page moves, and only then freed.
namespace {

struct dbSupersededRanges {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // position, size
  std::vector<bool> bitmapSeen = std::vector<bool>(dbFirstUserId, false);
};

}  // namespace

void dbDatabase::commitContext(dbDatabaseThreadContext* ctx) {
  dbFileHeader* h = header;
  const std::uint32_t c = h->committedRoot, w = 1 - c;
  const std::uint32_t a = h->root[c].indexCapacity, b = h->root[w].indexCapacity;
  // Taken while this thread is the only writer: from step 2 on readers of this process may
  // begin and reselect the index.
  const std::uint32_t m = committedIdCount;
  const std::uint32_t used = workingIdCount;

  // 1. The working index grew: a fresh array becomes the next working index, and the old
  // committed index is free in the state being committed (intact until the switch).
  if (b > a) {
    std::uint32_t spare = allocate(b * sizeof(std::uint32_t));
    h = header;
    h->root[w].spareIndexOffset = spare;
    h->root[w].spareIndexCapacity = b;
    makeBitmapWritable(h->root[c].index, a * sizeof(std::uint32_t));
    deallocate(h->root[c].index, a * sizeof(std::uint32_t));
  }
  dbFailpoint("commit.grown");

  // 2. The writer becomes a reader for the rest of the commit.
  globalSection.enter();
  dbAssert(ctx->writeAccess);
  monitor->commitInProgress = 1;
  monitor->nWriters -= 1;
  monitor->readerCount += 1;
  dbWriterThreadId(monitor).store(0, std::memory_order_relaxed);
  if (accessType == dbConcurrentUpdate) monitor->committedRoot = w;
  if (monitor->waitingReaders > 0) {
    std::uint32_t waiting = monitor->waitingReaders;
    monitor->readerCount += waiting;
    monitor->waitingReaders = 0;
    readersSemaphore.signal(waiting);
  }
  ctx->writeAccess = 0;
  ctx->readAccess = 1;
  globalSection.leave();

  // 3. Free the superseded committed versions in the working bitmap.
  freeSupersededObjects(m);
  dbFailpoint("commit.freed");

  // 4. Everything new is written; the header still names the old root. The header page is
  // left to the second flush: what the transaction changed in it (the working root, the size
  // after growth) matters only together with the switch, which lies in the same sector (a
  // power cut does not tear a sector), and recovery rebuilds the working root from the
  // committed one. A write-back of the page that the kernel makes meanwhile carries the old
  // root and so does no harm either.
  static_assert(sizeof(dbFileHeader) <= 512);
  flushFile(dbPageSize);
  dbFailpoint("commit.flushed");

  // 5. Switch the root and write it.
  globalSection.enter();
  while (monitor->backupInProgress) {
    globalSection.leave();
    backupCompletedEvent.waitFor(0xFFFFFFFF);
    globalSection.enter();
  }
  h = header;
  h->committedRoot = w;
  file.noteChangedRange(0, sizeof(dbFileHeader));
  globalSection.leave();
  dbFailpoint("commit.switched");
  flushFile();
  dbFailpoint("commit.durable");

  // 6. Prepare the next working state: c is the working root now. Readers of every process
  // read root[w] and its index; the roots are changed inside the section, since beginTransaction
  // reads them there.
  std::uint32_t* committed = indexAt(baseAddress, h->root[w].index);
  globalSection.enter();
  h->root[c].usedIdCount = used;
  h->root[c].freeIdHead = h->root[w].freeIdHead;
  if (b != a) {
    h->root[c].index = h->root[w].spareIndexOffset;
    h->root[c].indexCapacity = h->root[w].spareIndexCapacity;
    h->root[c].spareIndexOffset = h->root[w].index;
    h->root[c].spareIndexCapacity = h->root[w].indexCapacity;
  }
  std::uint32_t* working = indexAt(baseAddress, h->root[c].index);
  indexSelected = false;  // the roots moved: every begin selects again
  globalSection.leave();
  if (b != a) {
    std::memcpy(working, committed, used * sizeof(std::uint32_t));
    clearDirtyWords(monitor, 0, used);
  } else {
    const std::uint32_t pages = m / dbIdsPerIndexPage;
    forEachDirtyIndexPage(monitor, pages, [&](std::uint32_t i) {
      clearIndexPageDirty(monitor, i);
      std::memcpy(working + i * dbIdsPerIndexPage, committed + i * dbIdsPerIndexPage, dbPageSize);
    });
    const std::uint32_t tail = pages * dbIdsPerIndexPage;
    if (tail < used) {
      std::memcpy(working + tail, committed + tail, (used - tail) * sizeof(std::uint32_t));
      clearDirtyWords(monitor, pages / 32, used);
    }
  }

  // 7. The commit is complete for every process.
  globalSection.enter();
  indexAddress[0] = indexAt(baseAddress, h->root[0].index);
  indexAddress[1] = indexAt(baseAddress, h->root[1].index);
  modified = false;
  monitor->uncommittedChanges = 0;
  monitor->commitInProgress = 0;
  if (accessType != dbConcurrentUpdate) monitor->committedRoot = w;
  monitor->commitCount += 1;
  globalSection.leave();

  // 8. Release the shared lock the committer holds since step 2.
  if (ctx->readAccess || ctx->writeAccess) endTransaction(ctx);
}

void dbDatabase::freeSupersededObjects(std::uint32_t m) {
  const dbFileHeader* h = header;
  const std::uint32_t c = h->committedRoot, w = 1 - c;
  const std::uint32_t* committed = indexAt(baseAddress, h->root[c].index);
  const std::uint32_t* working = indexAt(baseAddress, h->root[w].index);
  dbSupersededRanges found;

  // Requires: the slots of id differ.
  auto examine = [&](oid_t id) {
    std::uint32_t slot = committed[id];
    if (slot & dbFreeHandleMarker) return;
    std::uint32_t kind = slot & dbInternalObjectMarker;
    std::uint32_t position = slot - kind;
    std::uint32_t size =
        kind == dbRowKind ? dbLoad32(baseAddress + position) : dbInternalObjectSize[kind];
    found.ranges.emplace_back(position, size);
    if (id < dbFirstUserId) found.bitmapSeen[id] = true;
  };

  const std::uint32_t pages = m / dbIdsPerIndexPage;
  forEachDirtyIndexPage(monitor, pages, [&](std::uint32_t i) {
    forEachChangedSlot(committed, working, i * dbIdsPerIndexPage, (i + 1) * dbIdsPerIndexPage,
                       examine);
  });
  forEachChangedSlot(committed, working, pages * dbIdsPerIndexPage, m, examine);

  // Making ranges writable may copy bitmap pages; their old versions are superseded too.
  std::size_t done = 0;
  while (done < found.ranges.size()) {
    for (; done < found.ranges.size(); done++)
      makeBitmapWritable(found.ranges[done].first, found.ranges[done].second);
    committed = indexAt(baseAddress, header->root[c].index);
    working = indexAt(baseAddress, header->root[w].index);
    // A copied bitmap page marked its index page dirty; only those pages are looked at.
    const oid_t bitmapEnd = std::min(dbFirstUserId, m);
    forEachDirtyIndexPage(
        monitor, (bitmapEnd + dbIdsPerIndexPage - 1) / dbIdsPerIndexPage, [&](std::uint32_t page) {
          const oid_t end = std::min((page + 1) * dbIdsPerIndexPage, bitmapEnd);
          forEachChangedSlot(committed, working, std::max(page * dbIdsPerIndexPage, dbBitmapId),
                             end, [&](oid_t id) {
                               if (!found.bitmapSeen[id]) examine(id);
                             });
        });
  }
  for (const auto& [position, size] : found.ranges) deallocate(position, size);
}

void dbDatabase::rollback() {
  dbDatabaseThreadContext* ctx = threadContext.get();
  if (ctx == nullptr) return;
  globalSection.enter();
  bool needed =
      modified && (monitor->uncommittedChanges != 0 || ctx->writeAccess ||
                   ctx->concurrentSectionHeld || ctx->pausedCommitCount == monitor->commitCount);
  globalSection.leave();
  if (needed) {
    if (!ctx->writeAccess && !ctx->concurrentSectionHeld) beginTransaction(dbExclusiveLock);
    dbFileHeader* h = header;
    const std::uint32_t c = h->committedRoot, w = 1 - c;
    objectSearchPosition = {2, 0};
    pageSearchPosition = {2, 0};
    const std::uint32_t m = committedIdCount;
    const std::uint32_t k = (m + dbIdsPerIndexPage - 1) / dbIdsPerIndexPage;
    std::uint32_t* committed = indexAt(baseAddress, h->root[c].index);
    std::uint32_t* restored = indexAt(baseAddress, h->root[c].spareIndexOffset);
    if (h->root[w].index != h->root[c].spareIndexOffset) {
      std::memcpy(restored, committed, static_cast<std::size_t>(k) * dbPageSize);
    } else {
      forEachDirtyIndexPage(monitor, k, [&](std::uint32_t i) {
        std::memcpy(restored + i * dbIdsPerIndexPage, committed + i * dbIdsPerIndexPage,
                    dbPageSize);
      });
    }
    h->root[w].indexCapacity = h->root[c].spareIndexCapacity;
    h->root[w].usedIdCount = h->root[c].usedIdCount;
    h->root[w].freeIdHead = h->root[c].freeIdHead;
    h->root[w].index = h->root[c].spareIndexOffset;
    clearDirtyWords(monitor, 0, std::max<std::uint32_t>(workingIdCount, m));
    // The working index and its id count follow the restored root before anything reads
    // through them (the index may have moved during the transaction).
    indexAddress[w] = restored;
    currIndex = restored;
    workingIdCount = h->root[w].usedIdCount;
    modified = false;
    globalSection.enter();
    monitor->uncommittedChanges = 0;
    monitor->commitCount += 1;
    globalSection.leave();
    truncateLastRowLinks();
  }
  globalSection.enter();
  bool inUse = monitor->users != 0;
  globalSection.leave();
  if (inUse) endTransaction(ctx);
}

void dbDatabase::recoverIndex() {
  dbFileHeader* h = header;
  h->size = static_cast<std::uint32_t>(file.getSize());
  const std::uint32_t c = h->committedRoot, w = 1 - c;
  h->root[w].usedIdCount = h->root[c].usedIdCount;
  h->root[w].freeIdHead = h->root[c].freeIdHead;
  h->root[w].index = h->root[c].spareIndexOffset;
  h->root[w].indexCapacity = h->root[c].spareIndexCapacity;
  h->root[w].spareIndexOffset = h->root[c].index;
  h->root[w].spareIndexCapacity = h->root[c].indexCapacity;

  indexAddress[c] = indexAt(baseAddress, h->root[c].index);
  indexAddress[w] = indexAt(baseAddress, h->root[w].index);
  indexSelected = false;
  currIndex = indexAddress[w];
  const std::uint32_t* committed = indexAddress[c];
  const std::uint32_t used = h->root[c].usedIdCount;
  for (oid_t id = 0; id < used; id++)
    if (currIndex[id] != committed[id]) currIndex[id] = committed[id];
  committedIdCount = used;
  workingIdCount = used;
  std::memset(monitor->dirtyIndexPages, 0, sizeof monitor->dirtyIndexPages);
  modified = false;
  objectSearchPosition = {2, 0};
  pageSearchPosition = {2, 0};
  truncateLastRowLinks();
}

void dbDatabase::truncateLastRowLinks() {
  const std::uint32_t fileSize = header->size;
  const std::uint32_t used = workingIdCount;
  // The address of row id, or null when its slot cannot name a row of this file.
  auto row = [&](oid_t id) -> char* {
    if (id == 0 || id >= used) return nullptr;
    std::uint32_t slot = currIndex[id];
    if (slot & (dbFreeHandleMarker | dbInternalObjectMarker)) return nullptr;
    if (slot == 0 || slot > fileSize - sizeof(dbRowHeader)) return nullptr;
    return baseAddress + slot;
  };
  auto cutLastRow = [&](char* table) {
    char* last = row(dbLoad32(table + offsetof(dbTable, lastRow)));
    if (last == nullptr) return;
    auto* rowHeader = reinterpret_cast<dbRowHeader*>(last);
    if (rowHeader->next != 0) {
      rowHeader->next = 0;
      file.noteChangedRange(static_cast<std::uint32_t>(last - baseAddress), sizeof(dbRowHeader));
    }
  };
  char* metatable = row(dbMetatableId);
  if (metatable == nullptr) return;
  cutLastRow(metatable);
  oid_t table = dbLoad32(metatable + offsetof(dbTable, firstRow));
  for (std::uint32_t steps = 0; table != 0 && steps < used; steps++) {
    char* record = row(table);
    if (record == nullptr) break;
    cutLastRow(record);
    table = reinterpret_cast<dbRowHeader*>(record)->next;
  }
}

void dbDatabase::refreshCursors(oid_t id, bool removed) {
  dbDatabaseThreadContext* ctx = threadContext.get();
  if (ctx == nullptr) return;
  for (dbL2List* cursor = ctx->cursors.next; cursor != &ctx->cursors;) {
    dbL2List* next = cursor->next;
    dbStorageSeamsInUse().cursors.refreshCursor(cursor, id, removed);
    cursor = next;
  }
}

void dbDatabase::commitThreadEntry(void* db) {
  static_cast<dbDatabase*>(db)->runCommitThread();
}

void dbDatabase::runCommitThread() {
  commitThreadMutex.lock();
  commitThreadStartedEvent.signal();
  while (!commitThreadStop) {
    commitThreadWakeEvent.wait(commitThreadMutex);
    commitThreadWakeEvent.reset();
    bool delay = false;
    std::int32_t seconds = 0;
    {
      dbCriticalSection handOver(handOverMutex);
      if (!commitThreadStop && monitor->beginningThreads == 0) {
        commitTimerStart = std::time(nullptr);
        delay = true;
        seconds = commitTimerDelay;
      }
    }
    if (delay) {
      delayedCommitEvent.waitFor(static_cast<std::uint32_t>(seconds) * 1000);
      delayedCommitEvent.reset();
    }
    dbCriticalSection handOver(handOverMutex);
    dbDatabaseThreadContext* ctx = delayedCommitContext;
    if (ctx == nullptr) continue;
    commitTimerDelay = static_cast<std::int32_t>(commitDelay);
    delayedCommitContext = nullptr;
    std::atomic_ref<std::uint32_t>(monitor->delayedCommitContext).store(0);
    threadContext.set(ctx);
    commitContext(ctx);
    ctx->commitDelayed = false;
    threadContext.set(nullptr);
    if (ctx->removeContext) releaseContext(ctx);
  }
  commitThreadMutex.unlock();
}
