/*
 * Opens and closes a database that several processes may share, and manages the per-thread
 * contexts its transactions run in. open() derives the key of the named objects, maps the shared
 * monitor and then takes one of two paths: the first process resets the monitor and maps, checks,
 * recovers or lays out the file, while later ones join what is there. close() commits, ends the
 * commit thread, marks the file as not dirty if nothing is pending, and releases what open() took.
 * The monitor's user count changes under globalSection, the context list under contextsMutex, and
 * the hand-over of a delayed commit under handOverMutex.
 */
#include "engine/storage/database.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/base/fatal.h"
#include "engine/base/threadpool.h"
#include "engine/storage/monitor.h"

namespace {

constexpr int dbBitmapHoleCacheSize = 8194;
// The largest 32-bit signed value. It fills bitmapHoleCache at construction and again on open, so
// that nothing learned about an earlier file is applied to the next one.
constexpr std::int32_t dbNothingKnown = 0x7FFFFFFF;
constexpr unsigned dbMaxScanThreads = 64;

}  // namespace

// The table is a single object for the process and is returned by a non-const reference, so
// replacing a function in it affects all databases of the process. The defaults let storage work
// without a schema or cursor layer: schemas are accepted as they are, a reset cursor is only
// unlinked, and flushes go straight to the file.
dbStorageSeams& dbStorageSeamsInUse() {
  static dbStorageSeams seams = {
      .schema = {.reconcileSchema = [](dbDatabase&, bool) { return true; },
                 .unbindTables = [](dbDatabase&) {}},
      .cursors = {.resetCursor = [](dbL2List* cursor) { cursor->unlink(); },
                  .refreshCursor = [](dbL2List*, oid_t, bool) {}},
      .file = {.flushFile = [](dbFile& file, std::uint32_t from,
                               std::uint32_t to) { return file.flush(from, to); }},
  };
  return seams;
}

// commit() compares this thread id with the writer id in the monitor and reports a revoked lock
// when a context with write access no longer matches.
dbDatabaseThreadContext::dbDatabaseThreadContext() {
  threadId.current();
}

dbDatabase::dbDatabase(dbAccessType type, std::uint32_t initialFileSize,
                       std::uint32_t extensionQuantum, std::uint32_t initialIndexSize,
                       unsigned scanThreads)
    : accessType(type),
      initialFileSize(initialFileSize),
      extensionQuantum(extensionQuantum),
      initialIndexSize(initialIndexSize),
      bitmapHoleCache(std::make_unique<std::int32_t[]>(dbBitmapHoleCacheSize)),
      threadPool(std::make_unique<dbThreadPool>()) {
  setScanThreads(scanThreads);
  std::fill_n(bitmapHoleCache.get(), dbBitmapHoleCacheSize, dbNothingKnown);
}

dbDatabase::~dbDatabase() = default;

void dbDatabase::setScanThreads(unsigned n) {
  // Zero asks for one thread per hardware thread. hardware_concurrency() may itself return 0 when
  // the number is unknown, hence the lower bound of 1; on a machine with 128 the result is 64.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  scanThreadCount = std::min(n, dbMaxScanThreads);
}

// Query, open and inverse-reference errors are printed and return to the caller, which openFailed
// needs in order to clean up. The other known codes build a line that goes to dbFatalError.
void dbDatabase::reportError(std::uint8_t code, const char* message, std::int32_t argument) {
  const char* text = message ? message : "";
  char line[512];
  switch (code) {
    case dbQueryError: std::fprintf(stderr, "%s in position %d\n", text, argument); return;
    case dbDatabaseOpenError:
    case dbInconsistentInverseReference: std::fprintf(stderr, "%s\n", text); return;
    case dbArithmeticError: std::snprintf(line, sizeof line, "%s\n", text); break;
    case dbIndexOutOfRangeError:
      std::snprintf(line, sizeof line, "Index %d is out of range\n", argument);
      break;
    // For file errors the argument is the result code of the failed file call, which describeError
    // turns into text.
    case dbFileError: {
      char system[256];
      std::snprintf(line, sizeof line, "%s: %s\n", text,
                    dbFile::describeError(argument, system, sizeof system));
      break;
    }
    case dbNotEnoughMemory:
      std::snprintf(line, sizeof line, "Not enough memory: failed to allocate %d bytes\n",
                    argument);
      break;
    case dbDeadlock:
      std::snprintf(line, sizeof line, "Deadlock is caused by upgrading shared locks to exclusive");
      break;
    case dbNullReferenceError:
      std::snprintf(line, sizeof line, "Null object reference is accessed\n");
      break;
    case dbLockRevoked:
      std::snprintf(line, sizeof line, "Lock is revoked by some other client");
      break;
    case dbDatabaseReadOnly:
      std::snprintf(line, sizeof line, "Attempt to modify readonly database");
      break;
    default:  // 0, 10 and unknown codes write nothing and return
      return;
  }
  dbFatalError(line);
}

// Cutting the buffer back to nameLength removes the suffix of the previous call: with a key of 5
// characters, ".in" makes 8, and the next call returns to 5 before adding ".dm". The result points
// into nameBuffer and is valid only until the next call.
const char* dbDatabase::objectName(const char* suffix) {
  nameBuffer.resize(static_cast<std::size_t>(nameLength));
  nameBuffer += suffix;
  return nameBuffer.c_str();
}

bool dbDatabase::open(const char* name, const char* givenFileName, std::uint32_t timeout,
                      std::uint32_t delay) {
  lockTimeout = timeout;
  nameBuffer.clear();
  fileName.clear();
  // Stays 0 until startCommitThread, so a commit made while opening runs directly instead of being
  // handed to a thread that does not exist yet.
  commitDelay = 0;
  commitTimerDelay = 0;
  commitTimerStart = 0;
  opened = false;
  commitThreadStop = false;

  fileName = givenFileName ? std::string(givenFileName) : std::string(name) + ".db";
  // Named objects are the key (name and file identity) followed by a suffix.
  nameBuffer = dbSyncDatabaseKey(name, fileName.c_str());
  nameLength = static_cast<int>(nameBuffer.size());

  // 0 is a failure and 2 makes this process the initialiser, which takes the openFirst path; other
  // results lead to openLater.
  int init = initMutex.open(objectName(".in"));
  if (init == 0) return openFailed("Failed to start database initialization");
  initMutexOwned = init == 2;
  if (!monitorRegion.open(objectName(".dm"))) return openFailed("Failed to open database monitor");
  monitor = static_cast<dbSharedMonitor*>(monitorRegion.address());
  if (!writersSemaphore.open(objectName(".ws"), 0))
    return openFailed("Failed to initialize database writers semaphore");
  if (!readersSemaphore.open(objectName(".rs"), 0))
    return openFailed("Failed to initialize database readers semaphore");
  if (!upgradeSemaphore.open(objectName(".us"), 0))
    return openFailed("Failed to initialize database upgrade semaphore");
  if (!backupCompletedEvent.open(objectName(".bce"), false))
    return openFailed("Failed to initialize database backup completed event");
  // commitDelay is still 0 here, so the parameter decides. delayedCommitEventOpen records that
  // these events exist and tells releaseNamedObjects to close them.
  if (delay != 0) {
    if (!delayedCommitEvent.open(objectName(".dce"), false))
      return openFailed("Failed to initialize delayed commit event");
    delayedCommitEventOpen = true;
    commitThreadWakeEvent.openUnnamed(false);
    commitThreadStartedEvent.openUnnamed(false);
  }

  reopenSize = 0;
  std::fill_n(bitmapHoleCache.get(), dbBitmapHoleCacheSize, dbNothingKnown);
  objectSearchPosition = {2, 0};
  pageSearchPosition = {2, 0};
  pendingAllocations = nullptr;
  boundTables = nullptr;
  modified = false;
  // Contexts of an earlier open go first. This also empties the thread's slot; otherwise attach()
  // would return early and leave this thread without a new context.
  deleteContexts();
  attach();

  if (!(initMutexOwned ? openFirst() : openLater())) return false;

  // The user is counted only once opening has succeeded, so openFailed has no count to take back.
  globalSection.enter();
  monitor->users += 1;
  globalSection.leave();
  opened = true;
  // Started last, because openFailed does not stop a commit thread.
  if (delay != 0) startCommitThread(delay);
  return true;
}

bool dbDatabase::openFailed(const char* text) {
  if (text) reportError(dbDatabaseOpenError, text);
  // Give back everything this open took, so that neither this process nor another that
  // waits for the initialisation is left blocked.
  initMutexOwned = false;  // closing it unfinished tells the waiting openers to give up
  releaseFileAndNamedObjects();
  return false;
}

// Also serves an open that failed halfway. The pointers into the mapping are cleared together with
// closing the file, since they are meaningless afterwards.
void dbDatabase::releaseFileAndNamedObjects() {
  deleteContexts();
  file.close();
  baseAddress = nullptr;
  header = nullptr;
  currIndex = nullptr;
  indexSelected = false;
  indexAddress[0] = nullptr;
  indexAddress[1] = nullptr;
  fileVersion = 0;
  releaseNamedObjects();
  nameBuffer.clear();
  fileName.clear();
}

// Runs while this process owns initMutex. The other openers wait until finish(), so they find a
// reset monitor and a reconciled schema.
bool dbDatabase::openFirst() {
  if (!globalSection.create(objectName(".cs"), &monitor->sectionCounter))
    return openFailed("Failed to initialize database monitor");
  if (accessType == dbConcurrentUpdate &&
      !concurrentUpdateSection.create(objectName(".mcs"), &monitor->concurrentSectionCounter))
    return openFailed("Failed to initialize database monitor");
  // The lock counts in the monitor restart at zero, so a signal left over in a semaphore would
  // wake a waiter that nobody has granted a lock.
  writersSemaphore.drain();
  readersSemaphore.drain();
  upgradeSemaphore.drain();
  resetMonitor();
  fileVersion = 1;

  bool readOnly = accessType == dbReadOnly || accessType == dbConcurrentRead;
  dbNewFilePlan plan = dbPlanNewFile(initialFileSize, initialIndexSize);
  // A file of 4 GiB or more cannot be mapped (EFBIG) and fails here too.
  int rc = file.open(fileName.c_str(), objectName(".1"), readOnly, plan.requestedSize);
  if (rc != 0) return openFailed("Failed to create database file");
  baseAddress = file.getAddress();
  header = reinterpret_cast<dbFileHeader*>(baseAddress);
  std::uint64_t mappedSize = file.getSize();

  // The value selects one of two roots and the other is computed as 1 - committedRoot, so a stored
  // 2 would wrap to 4294967295 as an index. An uninitialized file is checked as well.
  if (header->committedRoot > 1)
    return openFailed("Database file was corrupted: invalid root index");
  if (header->initialized == 1) {
    // A corrupt or foreign file is refused before anything is read through its roots.
    std::string fault = dbValidateHeader(*header, mappedSize, header->dirty != 1);
    if (!fault.empty()) return openFailed(("Database file was corrupted: " + fault).c_str());
    monitor->committedRoot = header->committedRoot;
    // The file was not closed completely, so the working root is rebuilt from the committed one.
    // That writes to the file, which is why read-only access is refused. The size comparison
    // applies only to the other case, because recoverIndex takes the size from the file: with 8
    // MiB in the header and 12 MiB mapped, a dirty file continues with 12 MiB and another is
    // refused.
    if (header->dirty == 1) {
      if (readOnly) return openFailed("Can not open dirty file in read only moode");
      recoverIndex();
    } else if (mappedSize != header->size) {
      return openFailed(
          "Database file was corrupted: file size in header differs from actual file size");
    }
  } else {
    if (readOnly) return openFailed("Can not open uninitialized file in read only mode");
    if (dbLayOutNewFile(file, plan) != 0) return openFailed("Failed to create database file");
    header = reinterpret_cast<dbFileHeader*>(baseAddress);
    monitor->committedRoot = 0;
  }
  // Comes before finish(), so that later openers do not meet a half-reconciled schema. The null
  // text makes openFailed clean up without printing anything.
  if (!dbStorageSeamsInUse().schema.reconcileSchema(*this, true)) return openFailed(nullptr);
  initMutex.finish();
  initMutexOwned = false;
  return true;
}

// Neither resets the monitor nor drains the semaphores, since other processes may hold locks
// through them. It maps no file itself and leaves fileVersion at 0, while resetMonitor starts the
// shared one at 1.
bool dbDatabase::openLater() {
  if (!globalSection.open(objectName(".cs"), &monitor->sectionCounter))
    return openFailed("Failed to open shared semaphore");
  if (accessType == dbConcurrentUpdate &&
      !concurrentUpdateSection.open(objectName(".mcs"), &monitor->concurrentSectionCounter))
    return openFailed("Failed to open shared semaphore");
  fileVersion = 0;
  if (!dbStorageSeamsInUse().schema.reconcileSchema(*this, false)) return openFailed(nullptr);
  return true;
}

// Requires: this process opens the database first (owns "%s.in").
void dbDatabase::resetMonitor() {
  monitor->readerCount = 0;
  monitor->nWriters = 0;
  monitor->waitingReaders = 0;
  monitor->waitingWriters = 0;
  monitor->waitForUpgrade = 0;
  monitor->beginningThreads = 0;
  monitor->backupInProgress = 0;
  monitor->uncommittedChanges = 0;
  // Provisional: openFirst replaces it with the root named in the header once that has been
  // checked.
  monitor->committedRoot = 0;
  monitor->commitInProgress = 0;
  // commit() and rollback() compare this counter with a context's pausedCommitCount to tell
  // whether its paused transaction is still the current one.
  monitor->commitCount = 1;
  monitor->lastRecoveryTime = 0;
  monitor->fileVersion = 1;
  monitor->users = 0;
  monitor->writerThreadId = 0;
  monitor->delayedCommitContext = 0;
  std::memset(monitor->dirtyIndexPages, 0, sizeof monitor->dirtyIndexPages);
}

// openFailed can lead here after any step of open(), so close() is also called on objects that
// have not been opened.
void dbDatabase::releaseNamedObjects() {
  initMutex.close();
  globalSection.close();
  if (monitor) monitorRegion.close();
  monitor = nullptr;
  writersSemaphore.close();
  readersSemaphore.close();
  upgradeSemaphore.close();
  backupCompletedEvent.close();
  if (delayedCommitEventOpen) {
    delayedCommitEvent.close();
    commitThreadStartedEvent.close();
    commitThreadWakeEvent.close();
    delayedCommitEventOpen = false;
  }
  if (accessType == dbConcurrentUpdate) concurrentUpdateSection.close();
}

void dbDatabase::close() {
  detach(dbDetachCommit | dbDetachDestroyContext);
  // With a delay, the commit in detach() was only handed over. The thread must be joined before
  // the contexts are deleted and the pending changes are tested below.
  if (commitDelay != 0) stopCommitThread();
  deleteContexts();
  opened = false;
  threadPool = std::make_unique<dbThreadPool>();  // the old pool stops and joins its threads

  globalSection.enter();
  monitor->users -= 1;
  bool writable = accessType == dbReadWrite || accessType == dbConcurrentUpdate;
  // Paused changes of another thread or process (uncommittedChanges) still live in the
  // working state: the file then stays dirty so that the next open restores it.
  if (header != nullptr && header->dirty == 1 && writable && monitor->nWriters == 0 &&
      monitor->uncommittedChanges == 0) {
    // The data is flushed while dirty is still 1. Were the flag cleared first, a crash in between
    // could leave a file that the next open accepts without recovery.
    flushFile();
    header->dirty = 0;
  }
  globalSection.leave();

  dbStorageSeamsInUse().schema.unbindTables(*this);
  releaseFileAndNamedObjects();
}

// Does nothing for a thread that already has a context, so it may be called repeatedly.
void dbDatabase::attach() {
  if (threadContext.get() != nullptr) return;
  auto ctx = std::make_unique<dbDatabaseThreadContext>();
  {
    dbCriticalSection cs(contextsMutex);
    dbL2List::link(&contexts, ctx.get());
  }
  threadContext.set(ctx.release());  // owned by contexts from here on
}

// The lock is declared after the owner and is therefore released first: the context is unlinked
// under contextsMutex but deleted outside it. The thread's slot is left to the caller.
void dbDatabase::releaseContext(dbDatabaseThreadContext* ctx) {
  std::unique_ptr<dbDatabaseThreadContext> owned(ctx);
  dbCriticalSection cs(contextsMutex);
  owned->unlink();
}

// Only the calling thread's slot is cleared at the end, so no other thread may still be using its
// context.
void dbDatabase::deleteContexts() {
  dbCriticalSection cs(contextsMutex);
  while (!contexts.isEmpty()) {
    std::unique_ptr<dbDatabaseThreadContext> ctx(
        static_cast<dbDatabaseThreadContext*>(contexts.next));
    ctx->unlink();
  }
  threadContext.set(nullptr);
}

void dbDatabase::detach(int flags) {
  dbDatabaseThreadContext* ctx = threadContext.get();
  if (ctx == nullptr) return;
  if (monitor != nullptr) {
    if (flags & dbDetachCommit) {
      commit();
    } else {
      // Without a commit the changes stay in the working state. The mark in the monitor lets a
      // later commit or rollback find them, and keeps close() from clearing dirty.
      globalSection.enter();
      monitor->uncommittedChanges = 1;
      globalSection.leave();
      pauseTransaction();
    }
  }
  if (flags & dbDetachDestroyContext) {
    if (commitDelay != 0) {
      // The commit thread holds handOverMutex from picking up a context until it is done with it.
      // So either the context is still waiting and removeContext will be seen, or the commit is
      // over and it can be released here.
      dbCriticalSection handOver(handOverMutex);
      if (delayedCommitContext == ctx && ctx->commitDelayed)
        ctx->removeContext = true;  // the commit thread deletes it after committing
      else
        releaseContext(ctx);
    } else {
      releaseContext(ctx);
    }
    // Cleared in both cases, as the context may be gone at any moment and attach() would otherwise
    // keep the old pointer.
    threadContext.set(nullptr);
  }
}

bool dbDatabase::beginWriteTransaction() {
  return beginTransaction(dbExclusiveLock);
}

// The slot is added to the base unchanged, which is right only if its marker bits are clear: slot
// 0x5000 gives baseAddress + 0x5000. The id must be below workingIdCount, and the pointer does not
// follow a later change of the slot.
char* dbDatabase::rowAddress(oid_t oid) const {
  dbAssert(oid < workingIdCount &&
           !(currIndex[oid] & (dbFreeHandleMarker | dbInternalObjectMarker)));
  return baseAddress + currIndex[oid];
}

void dbDatabase::startCommitThread(std::uint32_t delay) {
  // The new thread locks this mutex before it signals its start, so the signal cannot come before
  // the wait below, which gives the mutex up meanwhile.
  dbCriticalSection cs(commitThreadMutex);
  commitDelay = delay;
  commitTimerDelay = static_cast<std::int32_t>(delay);
  commitThread.create(commitThreadEntry, this);
  commitThreadStartedEvent.wait(commitThreadMutex);
}

void dbDatabase::stopCommitThread() {
  // During its delay the commit thread sleeps on this event while holding commitThreadMutex.
  // Without the signal, a delay of 30 seconds could block the lock below for that long.
  delayedCommitEvent.signal();
  {
    dbCriticalSection cs(commitThreadMutex);
    // Set under the mutex, so the change cannot slip between the thread's test of the flag and its
    // wait for the wake event.
    commitThreadStop = true;
    commitThreadWakeEvent.signal();
  }
  commitThread.join();
  // Reset only after the join; from then on commits run directly and detach() releases contexts
  // itself.
  commitDelay = 0;
}
