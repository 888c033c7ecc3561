// White-box access to the storage state of a database, for the tests of the storage layer
// (allocator, locks, commit) that must see or set what no other unit may touch: slots of the
// object index, the file header, the shared monitor, the allocator's search state. Tests of
// everything else use dbDatabase's public interface.
#pragma once

#include <cstdint>

#include "engine/storage/database.h"

class dbDatabaseTestPeer {
 public:
  using PendingAllocation = dbDatabase::dbPendingAllocation;
  using SearchPosition = dbDatabase::dbSearchPosition;

  explicit dbDatabaseTestPeer(dbDatabase& db) : db(db) {}

  // ---- the mapped file. Requires: the database is open and mapped ----
  char* base() const { return db.baseAddress; }
  dbFileHeader& header() const { return *db.header; }
  dbIndexRoot& committedRoot() const { return db.header->root[db.header->committedRoot]; }
  dbFile& file() const { return db.file; }
  std::uint32_t fileVersion() const { return db.fileVersion; }

  // ---- object indices. Requires: a transaction of the calling thread ----
  // The index the transaction reads, and its slot of id.
  std::uint32_t* transactionIndex() const { return db.currIndex; }
  std::uint32_t& slot(oid_t id) const { return db.currIndex[id]; }
  // The index of root r (0 or 1) as this process selected it at the last begin.
  std::uint32_t* rootIndex(int r) const { return db.indexAddress[r]; }
  // The committed index as the header names it, and its slot of id.
  std::uint32_t* committedIndex() const {
    return reinterpret_cast<std::uint32_t*>(db.baseAddress +
                                            db.header->root[db.header->committedRoot].index);
  }
  std::uint32_t workingIdCount() const { return db.workingIdCount; }
  std::uint32_t committedIdCount() const { return db.committedIdCount; }
  bool modified() const { return db.modified; }

  // ---- the shared monitor ----
  dbSharedMonitor* monitor() const { return db.monitor; }
  // Runs read(monitor) inside the global section and returns its result.
  template <class F>
  auto readMonitor(F read) const {
    db.globalSection.enter();
    auto result = read(static_cast<const dbSharedMonitor&>(*db.monitor));
    db.globalSection.leave();
    return result;
  }
  // Enters the global section and never leaves it (a process about to be killed inside it).
  void enterGlobalSection() const { db.globalSection.enter(); }

  // ---- the allocator. Requires: the write lock ----
  SearchPosition& objectSearchPosition() const { return db.objectSearchPosition; }
  SearchPosition& pageSearchPosition() const { return db.pageSearchPosition; }
  std::int32_t& holeCache(std::uint32_t pageId) const { return db.bitmapHoleCache[pageId]; }
  bool pendingAllocationsEmpty() const { return db.pendingAllocations == nullptr; }
  void pushPendingAllocation(PendingAllocation* node, std::uint32_t position,
                             std::uint32_t size) const {
    db.pushPendingAllocation(node, position, size);
  }
  void popPendingAllocation() const { db.popPendingAllocation(); }
  bool overlapsPendingAllocation(std::uint32_t position, std::uint32_t size) const {
    return db.overlapsPendingAllocation(position, size);
  }
  void setFileSizeLimit(std::uint32_t bytes) const { db.fileSizeLimit = bytes; }
  void extendFile(std::uint64_t neededSize) const { db.extendFile(neededSize); }

  // ---- thread contexts ----
  int contextCount() const {
    dbCriticalSection cs(db.contextsMutex);
    int n = 0;
    for (dbL2List* p = db.contexts.next; p != &db.contexts; p = p->next) n++;
    return n;
  }
  // Whether ctx's transaction waits in the commit thread (read under the hand-over mutex).
  bool commitDelayed(const dbDatabaseThreadContext& ctx) const {
    dbCriticalSection handOver(db.handOverMutex);
    return ctx.commitDelayed;
  }

 private:
  dbDatabase& db;
};
