#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "engine/base/l2list.h"
#include "engine/base/sync.h"
#include "engine/query/compiler.h"
#include "engine/storage/file.h"
#include "engine/storage/layout.h"
#include "engine/storage/monitor.h"
#include "engine/storage/seams.h"

class dbTableDescriptor;
class dbFieldDescriptor;
class dbAnyReference;

// An object id: the index of its slot in the object index; 0 is the null reference.
using oid_t = std::uint32_t;
class dbThreadPool;

// How a database is opened. The read-only types are dbReadOnly and dbConcurrentRead.
enum dbAccessType : std::uint8_t {
  dbReadOnly = 0,          // the file is opened read-only; any change ends the program (code 12)
  dbReadWrite = 1,         // what the program uses
  dbConcurrentRead = 2,    // read-only; transactions read the committed state
  dbConcurrentUpdate = 3,  // writers serialise on a second section, "%s.mcs"
};

// Codes of dbDatabase::reportError. Which of them end the program: see reportError.
enum dbErrorCode : std::uint8_t {
  dbNoError = 0,
  dbQueryError = 1,
  dbArithmeticError = 2,
  dbIndexOutOfRangeError = 3,
  dbDatabaseOpenError = 4,
  dbFileError = 5,
  dbNotEnoughMemory = 6,
  dbDeadlock = 7,
  dbNullReferenceError = 8,
  dbLockRevoked = 9,
  dbFileLimitExceeded = 10,
  dbInconsistentInverseReference = 11,
  dbDatabaseReadOnly = 12,
};

// Flags of dbDatabase::detach.
enum : int {
  dbDetachCommit = 1,          // commit the thread's transaction
  dbDetachDestroyContext = 2,  // delete the thread's context
};

// The state of one thread attached to one database. Each context is private to its thread
// (reached through dbDatabase::threadContext); only close and the delayed-commit thread
// touch another thread's context. The base is the context's link in dbDatabase::contexts,
// guarded by dbDatabase::contextsMutex.
class dbDatabaseThreadContext : public dbL2List {
 public:
  int readAccess = 0;                   // the thread holds the shared lock
  int writeAccess = 0;                  // the thread holds the write lock
  std::uint32_t pausedCommitCount = 0;  // the monitor's commitCount when the thread paused
  int concurrentSectionHeld = 0;        // the thread holds "%s.mcs" (dbConcurrentUpdate)
  dbL2List cursors;                     // the thread's open cursors
  dbSyncThreadId threadId;              // the thread that made the context
  // Guarded by dbDatabase::handOverMutex once a commit delay is configured.
  bool commitDelayed = false;  // handed to the commit thread, not committed yet
  bool removeContext = false;  // the commit thread deletes the context after committing it
  dbQueryCompiler compiler;    // the thread's query compiler state

  dbDatabaseThreadContext();
  dbDatabaseThreadContext(const dbDatabaseThreadContext&) = delete;
  dbDatabaseThreadContext& operator=(const dbDatabaseThreadContext&) = delete;
};

// A pointer to an object index that threads of one process read while another thread of it
// may select a new one (a reader beginning after a commit switched the roots). Loads and
// stores are atomic; what it points to is ordered by the lock protocol.
class dbIndexPointer {
 public:
  dbIndexPointer() = default;
  dbIndexPointer(const dbIndexPointer& other) : pointer(static_cast<std::uint32_t*>(other)) {}
  dbIndexPointer& operator=(const dbIndexPointer& other) {
    return *this = static_cast<std::uint32_t*>(other);
  }
  dbIndexPointer& operator=(std::uint32_t* index) {
    pointer.store(index, std::memory_order_relaxed);
    return *this;
  }
  operator std::uint32_t*() const { return pointer.load(std::memory_order_relaxed); }
  std::uint32_t& operator[](std::size_t id) const {
    return pointer.load(std::memory_order_relaxed)[id];
  }

 private:
  std::atomic<std::uint32_t*> pointer{nullptr};
};

// One opened database: the mapped file, the shared monitor and named objects through which
// several processes share it, the allocator state, the bound tables, one context per
// attached thread and the delayed-commit thread.
//
// Lock order: "%s.mcs" before "%s.cs"; handOverMutex before contextsMutex; no thread waits
// on a semaphore or event while inside "%s.cs".
class dbDatabase {
 public:
  dbDatabase(dbAccessType type = dbReadWrite, std::uint32_t initialFileSize = 0,
             std::uint32_t extensionQuantum = 0x400000, std::uint32_t initialIndexSize = 0,
             unsigned scanThreads = 1);

  // Writes at most one line to standard error. Codes 0, 1, 4, 10, 11 and unknown codes
  // return; every other code ends the program (exit code 3). Texts of 7, 9 and 12 have no
  // line end.
  virtual void reportError(std::uint8_t code, const char* message = nullptr,
                           std::int32_t argument = 0);

  // Does not close an open database.
  virtual ~dbDatabase();

  dbDatabase(const dbDatabase&) = delete;
  dbDatabase& operator=(const dbDatabase&) = delete;

  // Opens (creating, laying out or recovering the file as needed) and attaches the calling
  // thread. fileName null: name + ".db". lockTimeout in ms, 0xFFFFFFFF = wait for ever;
  // commitDelay in s, 0 = commit at once. On failure reports code 4, releases whatever it
  // took and returns false.
  bool open(const char* name, const char* fileName = nullptr,
            std::uint32_t lockTimeout = 0xFFFFFFFF, std::uint32_t commitDelay = 0);

  // Commits and detaches the calling thread, stops the commit thread, deletes every context
  // and releases the file and the named objects. Requires: the database is open.
  void close();

  // Makes a context for the calling thread unless it has one.
  void attach();

  // flags: dbDetachCommit, dbDetachDestroyContext. Without dbDetachCommit the changes stay
  // in the working state and the next commit of any thread commits them.
  void detach(int flags = dbDetachCommit | dbDetachDestroyContext);

  bool isOpen() const { return opened; }
  void setFieldRemovalAllowed(bool allowed) { fieldRemovalAllowed = allowed; }
  void setScanThreads(unsigned n);
  bool beginWriteTransaction();

  // Address of a row for reading. Requires: a transaction of the calling thread; the slot
  // is neither free nor an internal object.
  char* rowAddress(oid_t oid) const;

  // The bound descriptor that is desc or was cloned from it; null when none.
  dbTableDescriptor* findTableByDescriptor(dbTableDescriptor* desc) const;

  // The calling thread's context, null when it is not attached.
  dbDatabaseThreadContext* getThreadContext() { return threadContext.get(); }

  // ---- commit, rollback and recovery (commit.cpp) ----

  // Commits the calling thread's transaction; only releases the locks when nothing needs
  // committing. With a commit delay hands the transaction to the commit thread.
  void commit();

  // The commit proper: switches committedRoot between two flushes. Requires: ctx holds the
  // write lock. A failed flush ends the program (code 5).
  void commitContext(dbDatabaseThreadContext* ctx);

  // Discards the working state of the transaction and releases the calling thread's locks.
  void rollback();

  // Restores the working state from the committed one. Requires: the file is mapped and
  // nobody else changes the working state (the first opener at open, or a waiter that took
  // over from a dead writer, holding the write lock).
  void recoverIndex();

  // Writes 0 into the next link of every table's last row (linked in place by insert).
  void truncateLastRowLinks();

  // Brings the calling thread's cursors positioned on row id up to date.
  void refreshCursors(oid_t id, bool removed);

  static void commitThreadEntry(void* db);

  // The context handed to the commit thread, null when none. Guarded by handOverMutex. The
  // monitor's 32-bit delayedCommitContext cannot hold an address here: this member is the
  // context, and the monitor's word is the handing thread's id while one is handed over.
  dbDatabaseThreadContext* delayedCommitContext = nullptr;

  // Flushes the mapped file; a failure ends the program (code 5).
  void flushFile();

  // ---- members (owned by this object) ----

  dbAccessType accessType;
  std::uint32_t initialFileSize;   // 0 = 1 MiB when a file is created
  std::uint32_t extensionQuantum;  // least address space added with new bitmap pages
  std::uint32_t initialIndexSize;  // slots of a new file's object indices

  dbThreadPool* threadPool = nullptr;  // built and torn down through dbSeams()
  dbThreadContext<dbDatabaseThreadContext> threadContext;

  // The mapping never moves (one reserved range per database), so these stay valid for the
  // life of an open; they change only in open, close and syncFileMapping.
  char* baseAddress = nullptr;
  dbFileHeader* header = nullptr;
  // The object index of the running transaction; set by beginTransaction and index growth.
  // Requires: a transaction of the calling thread.
  dbIndexPointer currIndex;
  dbIndexPointer indexAddress[2];  // indices of root[0] and root[1]

  unsigned scanThreadCount;  // threads of a parallel scan, 1 to 64

  std::string nameBuffer;  // scratch: the database name followed by a suffix
  int nameLength = 0;      // length of the database name at the start of nameBuffer
  std::string fileName;

  // Version of the file mapping this process has mapped; 0 = not mapped yet.
  std::uint32_t fileVersion = 0;
  std::uint32_t reopenSize = 0;  // size passed when a later opener first maps the file

  oid_t updatedRowId = 0;  // rows

  // ---- stored schema (schema.cpp) and rows (rows.cpp) ----
  // Requires, for all of them: the calling thread holds the write lock (reconcileSchema,
  // insert, update and clearTable take it themselves).

  // A row whose inverse references are being dropped; lives in the frame of
  // dropInverseReferencesOf. The list is a stack; dropInverseReference leaves its rows alone.
  struct dbRemovalStackNode {
    dbRemovalStackNode* next;
    oid_t oid;
  };
  dbRemovalStackNode* removalStack = nullptr;

  // Binds every table descriptor to its stored table, storing new tables and converting
  // changed ones (first opener only), and commits. False (open fails) after reporting code 4;
  // the transaction is then rolled back and no descriptor stays bound.
  bool reconcileSchema(bool firstOpener);
  void convertRecords(oid_t tableId, dbTableDescriptor* desc);
  void rewriteTableDefinition(dbTableDescriptor* desc, oid_t tableId);
  oid_t storeNewTable(dbTableDescriptor* desc);
  bool adjustIndices(bool mayAlter, dbTableDescriptor* desc);
  // Removes every row of the table (taking the write lock).
  void clearTable(dbTableDescriptor* desc);
  // A new row of size bytes at the end of the table whose Metatable row is tableId.
  oid_t createRow(oid_t tableId, std::uint32_t size);

  // Inserts record (an object of desc's class) as a new row; *ref becomes its id.
  void insert(dbTableDescriptor* desc, dbAnyReference* ref, const void* record);
  // Replaces row id by record. On return record has been unpacked from the new row, so its
  // texts point into live space.
  void update(oid_t id, dbTableDescriptor* desc, void* record);
  void remove(dbTableDescriptor* desc, oid_t id);
  void linkNewRow(oid_t tableId, oid_t id, std::uint32_t size);
  void unlinkRow(oid_t tableId, oid_t id);
  void bindTable(dbTableDescriptor* desc, oid_t tableId);
  void addInverseReference(dbFieldDescriptor* fd, oid_t owner, oid_t target);
  void dropInverseReferencesOf(dbTableDescriptor* desc, oid_t id);
  void dropInverseReference(dbFieldDescriptor* fd, oid_t owner, oid_t target);

  std::uint32_t lockTimeout = 0xFFFFFFFF;  // ms; 0xFFFFFFFF = wait for ever

  dbFile file;
  dbSyncSharedRegion monitorRegion;             // "%s.dm"
  dbSyncGlobalSection globalSection;            // "%s.cs": guards the shared monitor
  dbSyncGlobalSection concurrentUpdateSection;  // "%s.mcs", dbConcurrentUpdate only
  dbSyncInitMutex initMutex;                    // "%s.in"
  dbSyncSemaphore writersSemaphore;             // "%s.ws"
  dbSyncSemaphore readersSemaphore;             // "%s.rs"
  dbSyncSemaphore upgradeSemaphore;             // "%s.us"
  dbSyncEvent backupCompletedEvent;             // "%s.bce"
  dbSharedMonitor* monitor = nullptr;           // the mapped "%s.dm"

  // Descriptors bound to this database, linked through their nextInDatabase.
  dbTableDescriptor* boundTables = nullptr;

  bool opened = false;

  // Delayed commit. commitDelay, commitTimerDelay and commitTimerStart are guarded by
  // handOverMutex once the commit thread runs.
  std::uint32_t commitDelay = 0;         // s; 0 = commits are written at once
  std::int32_t commitTimerDelay = 0;     // s left of the running delay
  std::time_t commitTimerStart = 0;      // when the commit thread began to wait
  dbMutex commitThreadMutex;             // held by the commit thread except while it waits
  dbMutex handOverMutex;                 // guards the hand-over of a context to the commit thread
  dbSyncEvent commitThreadWakeEvent;     // unnamed: a context was handed over, or stop
  dbSyncEvent delayedCommitEvent;        // "%s.dce": ends a running delay early
  dbSyncEvent commitThreadStartedEvent;  // unnamed: the commit thread runs
  bool commitThreadStop = false;         // guarded by commitThreadMutex
  dbThread commitThread;

  dbL2List contexts;      // every thread context of this database
  dbMutex contextsMutex;  // guards contexts

  std::uint32_t schemaVersion = 0;
  bool fieldRemovalAllowed = false;

  // Builds nameBuffer = database name + suffix and returns it.
  const char* objectName(const char* suffix);

  // ---- space allocation (space.cpp) ----
  // Everything here runs with the write lock of the calling thread held; the allocator has
  // no lock of its own. Positions are byte offsets from the start of the file.

  struct dbSearchPosition {
    std::uint32_t page;    // bitmap page id
    std::uint32_t offset;  // byte offset in that page
  };
  // A range being handed out whose bitmap bits are not set yet. Lives in the frame of the
  // allocation that owns it; the list is a stack (allocations nest).
  struct dbPendingAllocation {
    std::uint32_t position;
    std::uint32_t size;  // rounded
    dbPendingAllocation* next;
  };

  dbSearchPosition objectSearchPosition = {2, 0};  // next search for sizes not a page multiple
  dbSearchPosition pageSearchPosition = {2, 0};    // next search for page multiples
  // 8194 entries by bitmap page id. 0x7FFFFFFF nothing known; 0 full; v a search for v
  // quanta failed.
  std::unique_ptr<std::int32_t[]> bitmapHoleCache;
  dbPendingAllocation* pendingAllocations = nullptr;
  // Atomic: every beginning thread of the process stores them (unchanged values included).
  std::atomic<std::uint32_t> committedIdCount = 0;  // committed root's usedIdCount at begin
  std::atomic<std::uint32_t> workingIdCount = 0;    // mirror of the working root's usedIdCount
  std::uint32_t fileSizeLimit = 0;                  // bytes, 0 = none
  // The running transaction has changed something. Written by the writer; read by any
  // thread of the process deciding whether a commit is needed.
  std::atomic<bool> modified = false;

  std::uint32_t allocate(std::uint32_t size, oid_t id = 0);
  void deallocate(std::uint32_t position, std::uint32_t size);
  void extendFile(std::uint64_t neededSize);
  void makeBitmapWritable(std::uint32_t position, std::uint32_t size);
  void markModified();
  oid_t takeObjectIds(std::uint32_t n);
  void releaseObjectIds(oid_t id, std::uint32_t n);
  char* getObject(oid_t id) const;
  char* getObjectForUpdate(oid_t id);
  char* rowAddressForUpdate(oid_t id);
  char* reallocateRowForUpdate(oid_t id, std::uint32_t newSize);
  oid_t allocateInternalObject(int kind);
  void freeInternalObject(oid_t id);
  bool overlapsPendingAllocation(std::uint32_t position, std::uint32_t size) const;
  void pushPendingAllocation(dbPendingAllocation* node, std::uint32_t position, std::uint32_t size);
  void popPendingAllocation();
  void createMetatableRow();

 private:
  // Where a scan of the bitmap found space: its first quantum, and the page and byte offset
  // at which the scan stood.
  struct dbBitmapCandidate {
    std::uint64_t quantum;
    std::uint32_t page;
    std::uint32_t offset;
  };
  bool isSharedWithCommitted(oid_t id) const;
  void growWorkingIndex(std::uint32_t n);
  void setBitmapBits(std::uint64_t quantum, std::uint64_t count);
  bool scanBitmapPage(std::uint32_t pageId, std::uint32_t offset, std::uint32_t need, bool pageMode,
                      std::uint32_t& carried, dbBitmapCandidate& found);
  std::uint32_t takeCandidate(const dbBitmapCandidate& found, std::uint32_t rounded, oid_t id,
                              dbSearchPosition& search);
  void moveObject(oid_t id, std::uint32_t position, std::uint32_t rounded);
  std::uint32_t allocateInNewBitmapPages(std::uint32_t pageId, std::uint32_t freeRun,
                                         std::uint32_t rounded, oid_t id, dbSearchPosition& search);

 public:
  // ---- lock protocol (locks.cpp) ----
  // The shared state lives in *monitor and is changed only inside globalSection.

  // Modes of beginTransaction.
  enum : int {
    dbSharedLock = 0,         // shared
    dbExclusiveLock = 1,      // exclusive
    dbExclusiveLockOnly = 2,  // the lock without mapping sync and index selection
  };

  // Takes the lock of mode for the calling thread (which must be attached), brings the
  // mapping up to date and selects the index. False only when the file cannot be mapped.
  bool beginTransaction(int mode);
  // Resets ctx's cursors and releases its locks.
  void endTransaction(dbDatabaseThreadContext* ctx);
  void releaseThreadLocks();
  void pauseTransaction();
  // Maps the file version named in the monitor when another process grew the file. On
  // failure reports it, releases the calling thread's locks and returns false.
  bool syncFileMapping();

  // Guards fileVersion, and file, baseAddress and header while a remap changes them: two
  // threads of one process may find a new file version at once.
  dbMutex mappingMutex;

 private:
  void takeBackDelayedCommit(dbDatabaseThreadContext* ctx);
  void wakeDelayedCommit();
  bool lockExclusive(dbDatabaseThreadContext* ctx);
  bool lockShared(dbDatabaseThreadContext* ctx);
  bool upgradeOrWait();
  bool writeOrWait();
  bool recoveryDue();
  bool takeOverFromDeadWriter();
  bool mapCurrentVersion();
  void selectIndex();

 private:
  bool openFailed(const char* text);
  bool openFirst();
  bool openLater();
  void releaseNamedObjects();
  void deleteContexts();
  void unbindTables();
  void startCommitThread(std::uint32_t delay);
  void resetMonitor();
  void stopCommitThread();
  void runCommitThread();
  void freeSupersededObjects(std::uint32_t committedIds);
  void releaseContext(dbDatabaseThreadContext* ctx);

  bool initMutexOwned = false;  // this open created "%s.in" and has not finished it yet
  bool delayedCommitEventOpen = false;
};
