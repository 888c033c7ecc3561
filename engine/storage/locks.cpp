// The lock protocol shared by every thread of every process that uses one database: many
// readers or one writer, writers first, the upgrade of a reader, hand-over by the releasing
// thread, and take-over from a holder that seems dead after lockTimeout.
//
// The state is in *monitor and changes only inside globalSection. Threads wait on the
// semaphores outside the section. A releaser that hands the lock over sets nWriters or
// readerCount for the waiters it chose and then signals one unit per waiter, still inside the
// section: a unit in a semaphore is a grant. So a waiter that got a unit holds the lock, and a
// waiter whose wait timed out first looks (inside the section) for a unit that came meanwhile
// before it takes anybody for dead.

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string>

#include "engine/base/fatal.h"
#include "engine/storage/database.h"
#include "engine/storage/monitor.h"

namespace {

bool isReadOnlyType(dbAccessType type) {
  return type == dbReadOnly || type == dbConcurrentRead;
}

}  // namespace

// Requires: inside globalSection. True when lockTimeout ms have passed since the last
// recovery by anyone; then this caller is the one that recovers now.
bool dbDatabase::recoveryDue() {
  std::uint32_t now = dbMillisecondClock();
  if (now - monitor->lastRecoveryTime < lockTimeout) return false;
  monitor->lastRecoveryTime = now;
  return true;
}

// The first thing beginTransaction does under a commit delay: a thread whose transaction waits
// in the commit thread takes it back and goes on with it (it still holds the write lock).
void dbDatabase::takeBackDelayedCommit(dbDatabaseThreadContext* ctx) {
  dbCriticalSection handOver(handOverMutex);
  std::atomic_ref<std::int32_t>(monitor->beginningThreads).fetch_add(1);
  if (delayedCommitContext == ctx && ctx->commitDelayed) {
    delayedCommitContext = nullptr;
    std::atomic_ref<std::uint32_t>(monitor->delayedCommitContext).store(0);
    ctx->commitDelayed = false;
    if (commitTimerStart != 0) {
      std::int32_t passed = static_cast<std::int32_t>(std::time(nullptr) - commitTimerStart);
      commitTimerDelay = std::max(0, commitTimerDelay - passed);
    }
    delayedCommitEvent.signal();
  }
}

void dbDatabase::wakeDelayedCommit() {
  if (commitDelay != 0) delayedCommitEvent.signal();
}

bool dbDatabase::beginTransaction(int mode) {
  dbDatabaseThreadContext* ctx = threadContext.get();
  dbAssert(ctx != nullptr);
  const bool delayed = commitDelay != 0 && mode != dbExclusiveLockOnly;
  if (delayed) takeBackDelayedCommit(ctx);

  bool locked = true;
  // Whether the lock was granted together with the index selection (in one visit of the
  // global section), or there is nothing to select.
  bool selected = false;
  if (accessType == dbConcurrentUpdate && mode != dbExclusiveLockOnly) {
    // Writers serialise on "%s.mcs" alone; it is entered before "%s.cs".
    if (!ctx->concurrentSectionHeld) {
      concurrentUpdateSection.enter();
      ctx->concurrentSectionHeld = 1;
    }
  } else if (mode != dbSharedLock && ctx->writeAccess) {
    // The writer goes on with its transaction. Nobody else can have moved the roots or grown
    // the file meanwhile (its own changes keep the index and the mapping current), unless a
    // waiter took the lock over after a time-out, which revoked it.
    if (dbSyncThreadId(dbWriterThreadId(monitor).load(std::memory_order_relaxed))
            .differs(ctx->threadId))
      reportError(dbLockRevoked);
    selected = true;
  } else if (mode != dbSharedLock) {
    locked = lockExclusive(ctx, selected);
  } else if (!ctx->readAccess && !ctx->writeAccess) {
    locked = lockShared(ctx, selected);
  }
  if (mode == dbExclusiveLockOnly) return locked;

  if (delayed) {
    dbCriticalSection handOver(handOverMutex);
    std::atomic_ref<std::int32_t>(monitor->beginningThreads).fetch_sub(1);
  }
  if (!locked) return false;
  if (selected) return true;
  if (!syncFileMapping()) return false;
  globalSection.enter();
  selectIndex();
  globalSection.leave();
  return true;
}

// Requires: inside globalSection; the calling thread holds a lock. True, with the index of
// the transaction selected, when this process maps the file version the monitor names (else
// the caller maps it first and selects then).
bool dbDatabase::selectIndexIfMapped() {
  if (fileVersion.load(std::memory_order_acquire) != monitor->fileVersion) return false;
  // The roots move only by commit, rollback and recovery: the first two count in commitCount,
  // and a commit (while it moves them) and recovery clear indexSelected.
  if (!indexSelected || indexSelectedAt != monitor->commitCount) selectIndex();
  return true;
}

// Requires: inside globalSection; the calling thread holds a lock and its process maps the
// current file version.
void dbDatabase::selectIndex() {
  // Other threads of this process read these while their transactions run; they change only
  // when a commit or a growth moved them, so unchanged values are not written again.
  auto set = [](auto& member, auto value) {
    if (member != value) member = value;
  };
  for (int k = 0; k < 2; k++)
    set(indexAddress[k], reinterpret_cast<std::uint32_t*>(baseAddress + header->root[k].index));
  const int c = monitor->committedRoot;
  const int read = accessType == dbConcurrentRead ? c : 1 - c;
  set(currIndex, indexAddress[read]);
  set(workingIdCount, header->root[read].usedIdCount);
  set(committedIdCount, header->root[c].usedIdCount);
  indexSelectedAt = monitor->commitCount;
  indexSelected = true;
}

// Takes the write lock for a thread that does not hold it: a reader upgrades, another thread
// waits until the holders release it, or takes over from one that seems dead. Uncontended,
// the grant, the writer's id and the index selection take one visit of the global section.
// False only when a take-over from a dead writer could not map the file; then the thread
// holds no lock.
bool dbDatabase::lockExclusive(dbDatabaseThreadContext* ctx, bool& selected) {
  dbAssert(accessType != dbReadOnly && accessType != dbConcurrentRead);
  globalSection.enter();
  const bool granted = ctx->readAccess ? upgradeOrWait(ctx, selected) : writeOrWait(ctx, selected);
  if (!granted) return false;
  ctx->readAccess = 0;
  ctx->writeAccess = 1;
  return true;
}

// Requires: inside globalSection, which it leaves; the calling thread has just been granted
// the write lock there. Records it as the writer and selects the index when it can.
void dbDatabase::grantWriteAndLeave(dbDatabaseThreadContext* ctx, bool& selected) {
  dbWriterThreadId(monitor).store(ctx->threadId.get(), std::memory_order_relaxed);
  selected = selectIndexIfMapped();
  globalSection.leave();
}

// The calling thread was granted the write lock after a wait: records it as the writer.
void dbDatabase::recordWriter(dbDatabaseThreadContext* ctx) {
  globalSection.enter();
  dbWriterThreadId(monitor).store(ctx->threadId.get(), std::memory_order_relaxed);
  globalSection.leave();
}

// The upgrade of the calling thread's shared lock. Requires: inside globalSection, which
// it leaves.
bool dbDatabase::upgradeOrWait(dbDatabaseThreadContext* ctx, bool& selected) {
  dbAssert(monitor->nWriters == 0);
  if (monitor->readerCount == 1) {
    monitor->nWriters = 1;
    monitor->readerCount = 0;
    grantWriteAndLeave(ctx, selected);
    return true;
  }
  if (monitor->waitForUpgrade) {
    globalSection.leave();
    reportError(dbDeadlock);
    return false;
  }
  monitor->waitForUpgrade = 1;
  monitor->waitingWriters += 1;
  globalSection.leave();
  wakeDelayedCommit();
  for (;;) {
    if (upgradeSemaphore.waitFor(lockTimeout)) {
      recordWriter(ctx);
      return true;
    }
    globalSection.enter();
    if (upgradeSemaphore.waitFor(0)) {  // handed over while the wait timed out
      grantWriteAndLeave(ctx, selected);
      return true;
    }
    if (recoveryDue()) {
      monitor->readerCount -= 1;  // one reader is taken for dead
      if (monitor->readerCount <= 1) {
        monitor->nWriters = 1;
        monitor->readerCount = 0;
        monitor->waitingWriters -= 1;
        monitor->waitForUpgrade = 0;
        grantWriteAndLeave(ctx, selected);
        return true;
      }
    }
    globalSection.leave();
  }
}

// The write lock for a thread that holds no lock. Requires: inside globalSection, which it
// leaves.
bool dbDatabase::writeOrWait(dbDatabaseThreadContext* ctx, bool& selected) {
  if (monitor->nWriters == 0 && monitor->readerCount == 0) {
    monitor->nWriters = 1;
    grantWriteAndLeave(ctx, selected);
    return true;
  }
  monitor->waitingWriters += 1;
  globalSection.leave();
  wakeDelayedCommit();
  for (;;) {
    if (writersSemaphore.waitFor(lockTimeout)) {
      recordWriter(ctx);
      return true;
    }
    globalSection.enter();
    if (writersSemaphore.waitFor(0)) {
      grantWriteAndLeave(ctx, selected);
      return true;
    }
    if (recoveryDue()) {
      if (monitor->nWriters != 0) {
        // The writer is taken for dead: its working state is discarded.
        monitor->waitingWriters -= 1;
        if (!takeOverFromDeadWriter()) {
          globalSection.leave();
          return false;
        }
        monitor->nWriters = 1;
        grantWriteAndLeave(ctx, selected);
        return true;
      }
      monitor->readerCount -= 1;  // one reader is taken for dead
      if (monitor->readerCount <= 0) {
        monitor->readerCount = 0;
        monitor->nWriters = 1;
        monitor->waitingWriters -= 1;
        grantWriteAndLeave(ctx, selected);
        return true;
      }
    }
    globalSection.leave();
  }
}

// A waiter found a writer that seems dead: brings the mapping up to date and restores the
// working state from the last commit. Requires: inside globalSection, which stays held (so
// nothing here may enter it). False when the file cannot be mapped.
bool dbDatabase::takeOverFromDeadWriter() {
  if (!mapCurrentVersion()) return false;
  recoverIndex();
  dbWriterThreadId(monitor).store(0, std::memory_order_relaxed);
  return true;
}

// Takes the shared lock, waiting while a writer holds the database or waits for it (writers
// come first), or taking over from one that seems dead. Uncontended, the grant and the index
// selection take one visit of the global section. False only when a take-over from a dead
// writer could not map the file; then the thread holds no lock.
bool dbDatabase::lockShared(dbDatabaseThreadContext* ctx, bool& selected) {
  globalSection.enter();
  if (monitor->nWriters + monitor->waitingWriters == 0) {
    monitor->readerCount += 1;
    selected = selectIndexIfMapped();
    globalSection.leave();
    ctx->readAccess = 1;
    return true;
  }
  monitor->waitingReaders += 1;
  globalSection.leave();
  wakeDelayedCommit();
  for (;;) {
    if (readersSemaphore.waitFor(lockTimeout)) break;
    globalSection.enter();
    if (readersSemaphore.waitFor(0)) {
      globalSection.leave();
      break;
    }
    if (recoveryDue()) {
      if (monitor->nWriters != 0) {
        if (!takeOverFromDeadWriter()) {
          monitor->waitingReaders -= 1;
          globalSection.leave();
          return false;
        }
        monitor->nWriters = 0;
      } else if (monitor->waitingWriters > 0) {
        monitor->waitingWriters -= 1;  // a waiting writer is taken for dead
      }
      monitor->readerCount += 1;
      monitor->waitingReaders -= 1;
      globalSection.leave();
      break;
    }
    globalSection.leave();
  }
  ctx->readAccess = 1;
  return true;
}

void dbDatabase::endTransaction(dbDatabaseThreadContext* ctx) {
  while (!ctx->cursors.isEmpty()) dbStorageSeamsInUse().cursors.resetCursor(ctx->cursors.next);
  if (ctx->writeAccess) {
    globalSection.enter();
    monitor->nWriters -= 1;
    dbWriterThreadId(monitor).store(0, std::memory_order_relaxed);
    dbAssert(monitor->nWriters == 0 && !monitor->waitForUpgrade);
    if (monitor->waitingWriters > 0) {
      monitor->waitingWriters -= 1;
      monitor->nWriters = 1;
      writersSemaphore.signal(1);
    } else if (monitor->waitingReaders > 0) {
      std::uint32_t waiting = static_cast<std::uint32_t>(monitor->waitingReaders);
      monitor->readerCount = monitor->waitingReaders;
      monitor->waitingReaders = 0;
      readersSemaphore.signal(waiting);
    }
    globalSection.leave();
  } else if (ctx->readAccess) {
    globalSection.enter();
    monitor->readerCount -= 1;
    if (monitor->readerCount == 1 && monitor->waitForUpgrade) {
      // The one reader left is the upgrader.
      dbAssert(monitor->nWriters == 0);
      monitor->waitForUpgrade = 0;
      monitor->waitingWriters -= 1;
      monitor->nWriters = 1;
      monitor->readerCount = 0;
      upgradeSemaphore.signal(1);
    } else if (monitor->readerCount == 0 && monitor->waitingWriters > 0) {
      dbAssert(monitor->nWriters == 0 && !monitor->waitForUpgrade);
      monitor->waitingWriters -= 1;
      monitor->nWriters = 1;
      writersSemaphore.signal(1);
    }
    globalSection.leave();
  }
  ctx->writeAccess = 0;
  ctx->readAccess = 0;
  if (ctx->concurrentSectionHeld) {
    ctx->concurrentSectionHeld = 0;
    concurrentUpdateSection.leave();
  }
}

void dbDatabase::releaseThreadLocks() {
  if (dbDatabaseThreadContext* ctx = threadContext.get()) endTransaction(ctx);
}

void dbDatabase::pauseTransaction() {
  dbAssert(accessType != dbConcurrentUpdate);
  dbDatabaseThreadContext* ctx = threadContext.get();
  if (ctx == nullptr || (!ctx->readAccess && !ctx->writeAccess)) return;
  globalSection.enter();
  ctx->pausedCommitCount = monitor->commitCount;
  globalSection.leave();
  endTransaction(ctx);
}

bool dbDatabase::syncFileMapping() {
  if (mapCurrentVersion()) return true;
  releaseThreadLocks();
  return false;
}

// Maps the file version that the monitor names, when this process maps another one. Reports
// a failure (code 4 for the first mapping of a later opener, code 5, which ends the program,
// for a remap after growth) and returns false. Enters no section, so a waiter inside
// globalSection may call it. Requires: the calling thread holds a lock, so that the version
// does not move (or is about to take one over).
bool dbDatabase::mapCurrentVersion() {
  int rc = 0;
  bool first = false;
  {
    dbCriticalSection guard(mappingMutex);
    const std::uint32_t version =
        std::atomic_ref<std::uint32_t>(monitor->fileVersion).load(std::memory_order_acquire);
    if (version == fileVersion) return true;
    const std::string mapping =
        nameBuffer.substr(0, static_cast<std::size_t>(nameLength)) + "." + std::to_string(version);
    first = fileVersion == 0;
    if (first) {
      rc = file.open(fileName.c_str(), mapping.c_str(), isReadOnlyType(accessType), reopenSize);
    } else {
      rc = file.setSize(header->size, mapping.c_str(), false);
    }
    if (rc == 0) {
      // The base never moves once mapped; other threads read it while this one remaps.
      if (baseAddress != file.getAddress()) {
        baseAddress = file.getAddress();
        header = reinterpret_cast<dbFileHeader*>(baseAddress);
      }
      dbAssert(file.getSize() == header->size);
      fileVersion = version;
      return true;
    }
  }
  if (first) {
    reportError(dbDatabaseOpenError, "Failed to open database file");
  } else {
    reportError(dbFileError, "Failed to reopen database file", rc);
  }
  return false;
}
