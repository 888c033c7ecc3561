#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/base/sync.h"

// Index pages tracked by the dirty-page bitmap of the monitor: 1024 ids per page.
constexpr std::uint32_t dbIdsPerIndexPage = 1024;
constexpr std::uint32_t dbDirtyIndexPageWords = 524288 / 4;

// The shared memory block "<key>.dm" through which every process that uses one database runs
// the lock protocol. Zero-filled when created, reset by the first opener.
//
// Every member is read and changed only inside the global section "<key>.cs", whose counter is
// sectionCounter, except: sectionCounter and concurrentSectionCounter themselves (atomic
// operations of dbSyncGlobalSection only), dirtyIndexPages (the writer's),
// delayedCommitContext (under the database's handOverMutex) and writerThreadId, which is
// changed inside the section but may be read outside it (dbWriterThreadId).
struct dbSharedMonitor {
  std::int32_t sectionCounter;            // "<key>.cs": 1 free, 0 held, -k held with k waiting
  std::int32_t concurrentSectionCounter;  // "<key>.mcs" (dbConcurrentUpdate only)
  std::int32_t readerCount;         // readers holding the shared lock, including readers counted
                                    // in by a releasing writer
  std::int32_t nWriters;            // 1 while a writer holds the database, else 0
  std::int32_t waitingReaders;      // readers waiting on "<key>.rs"
  std::int32_t waitingWriters;      // writers waiting on "<key>.ws", and an upgrader on "<key>.us"
  std::int32_t waitForUpgrade;      // 1 while a reader waits to become the writer
  std::int32_t beginningThreads;    // threads inside beginTransaction under a commit delay
  std::int32_t backupInProgress;    // nonzero while a backup copies the file
  std::int32_t uncommittedChanges;  // a thread detached without committing
  std::int32_t committedRoot;       // the header's committedRoot as the processes see it
  std::int32_t commitInProgress;    // a commit is between its first step and its end
  std::uint32_t commitCount;        // 1 after reset; + 1 at every commit and rollback
  std::uint32_t lastRecoveryTime;   // dbMillisecondClock of the last dead-holder recovery
  std::uint32_t fileVersion;        // version of the file mapping; + 1 at every growth
  std::int32_t users;               // open database objects of all processes
  std::uint32_t writerThreadId;     // dbSyncThreadId of the writer, 0 when none
  std::uint32_t delayedCommitContext;  // tag of the context handed to a commit thread, 0 = none
  // Bit i (word i >> 5, bit i & 31): index page i (ids 1024 * i to 1024 * i + 1023) changed in
  // the working index since the last commit or rollback.
  std::uint32_t dirtyIndexPages[dbDirtyIndexPageWords];
};

// The writer's id is also read outside the global section (a writer that goes on with its
// transaction checks that the lock was not taken over), so every access to it is atomic.
inline std::atomic_ref<std::uint32_t> dbWriterThreadId(dbSharedMonitor* monitor) {
  return std::atomic_ref<std::uint32_t>(monitor->writerThreadId);
}

static_assert(offsetof(dbSharedMonitor, sectionCounter) == 0);
static_assert(offsetof(dbSharedMonitor, concurrentSectionCounter) == 4);
static_assert(offsetof(dbSharedMonitor, readerCount) == 8);
static_assert(offsetof(dbSharedMonitor, nWriters) == 12);
static_assert(offsetof(dbSharedMonitor, waitingReaders) == 16);
static_assert(offsetof(dbSharedMonitor, waitingWriters) == 20);
static_assert(offsetof(dbSharedMonitor, waitForUpgrade) == 24);
static_assert(offsetof(dbSharedMonitor, beginningThreads) == 28);
static_assert(offsetof(dbSharedMonitor, backupInProgress) == 32);
static_assert(offsetof(dbSharedMonitor, uncommittedChanges) == 36);
static_assert(offsetof(dbSharedMonitor, committedRoot) == 40);
static_assert(offsetof(dbSharedMonitor, commitInProgress) == 44);
static_assert(offsetof(dbSharedMonitor, commitCount) == 48);
static_assert(offsetof(dbSharedMonitor, lastRecoveryTime) == 52);
static_assert(offsetof(dbSharedMonitor, fileVersion) == 56);
static_assert(offsetof(dbSharedMonitor, users) == 60);
static_assert(offsetof(dbSharedMonitor, writerThreadId) == 64);
static_assert(offsetof(dbSharedMonitor, delayedCommitContext) == 68);
static_assert(offsetof(dbSharedMonitor, dirtyIndexPages) == 72);
static_assert(sizeof(dbSharedMonitor) == 524360);
static_assert(sizeof(dbSharedMonitor) == dbSyncSharedRegion::monitorSize);
