// The database object: one opened database file shared by the threads of this process and by
// other processes, and the state of each attached thread.
//
// The members are grouped by the unit that implements them. The public part is what the
// layers above storage (schema, index, query, the application) and the tests may call; each
// declaration says what it requires and guarantees. The data and the helpers of the
// implementing units are private.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "engine/base/l2list.h"
#include "engine/base/sync.h"
#include "engine/storage/file.h"
#include "engine/storage/layout.h"
#include "engine/storage/monitor.h"
#include "engine/storage/seams.h"

class dbAnyCursor;
class dbAnyReference;
class dbExprNode;
class dbFieldDescriptor;
class dbInheritedAttribute;
class dbQuery;
class dbQueryCompiler;
union dbExprValue;
class dbTableDescriptor;
class dbThreadPool;
class dbDatabaseTestPeer;  // white-box access for the tests (tests/common/databasepeer.h)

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
// (reached through dbDatabase::getThreadContext); only close and the delayed-commit thread
// touch another thread's context. The base is the context's link in the database's list of
// contexts, guarded by its contexts mutex.
class dbDatabaseThreadContext : public dbL2List {
 public:
  dbDatabaseThreadContext();
  dbDatabaseThreadContext(const dbDatabaseThreadContext&) = delete;
  dbDatabaseThreadContext& operator=(const dbDatabaseThreadContext&) = delete;

  // The locks the thread holds in its transaction (changed only by the lock protocol).
  bool holdsSharedLock() const { return readAccess != 0; }
  bool holdsWriteLock() const { return writeAccess != 0; }
  bool holdsConcurrentSection() const { return concurrentSectionHeld != 0; }

  // ---- cursors (engine/query) ----
  // The ring of the thread's open cursors. A cursor links itself in when it selects; when
  // the transaction ends (commit, rollback, detach) the database empties every cursor through
  // dbStorageSeams::cursors.resetCursor, which unlinks it. Only the owning thread touches it.
  dbL2List cursors;

  // ---- query compiler (engine/query) ----
  // The thread's compiler state; null until the thread first compiles a query, when
  // dbThreadCompiler (engine/query/compiler.h) makes it, with the deleter that frees it.
  std::unique_ptr<dbQueryCompiler, void (*)(dbQueryCompiler*)> compiler{nullptr, nullptr};

 private:
  friend class dbDatabase;
  friend class dbDatabaseTestPeer;

  int readAccess = 0;                   // the thread holds the shared lock
  int writeAccess = 0;                  // the thread holds the write lock
  std::uint32_t pausedCommitCount = 0;  // the monitor's commitCount when the thread paused
  int concurrentSectionHeld = 0;        // the thread holds "%s.mcs" (dbConcurrentUpdate)
  dbSyncThreadId threadId;              // the thread that made the context
  // Guarded by the database's handOverMutex once a commit delay is configured.
  bool commitDelayed = false;  // handed to the commit thread, not committed yet
  bool removeContext = false;  // the commit thread deletes the context after committing it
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
  // =====================================================================================
  // Opening, closing and attaching threads (database.cpp)

  // Stores the settings; opens nothing. scanThreads as for setScanThreads.
  dbDatabase(dbAccessType type = dbReadWrite, std::uint32_t initialFileSize = 0,
             std::uint32_t extensionQuantum = 0x400000, std::uint32_t initialIndexSize = 0,
             unsigned scanThreads = 1);

  // Writes at most one line to standard error. Codes 0, 1, 4, 10, 11 and unknown codes
  // return; every other code ends the program (exit code 3). Texts of 7, 9 and 12 have no
  // line end. A derived class may replace it (tests record the codes).
  virtual void reportError(std::uint8_t code, const char* message = nullptr,
                           std::int32_t argument = 0);

  // Does not close an open database.
  virtual ~dbDatabase();

  dbDatabase(const dbDatabase&) = delete;
  dbDatabase& operator=(const dbDatabase&) = delete;

  // Opens (creating, laying out or recovering the file as needed) and attaches the calling
  // thread. fileName null: name + ".db". lockTimeout in ms, 0xFFFFFFFF = wait for ever;
  // commitDelay in s, 0 = commit at once.
  // Requires: the database is not open.
  // Guarantees: true, and the calling thread is attached; or false after reporting code 4,
  // with everything the open took given back (other openers waiting for it give up).
  bool open(const char* name, const char* fileName = nullptr,
            std::uint32_t lockTimeout = 0xFFFFFFFF, std::uint32_t commitDelay = 0);

  // Commits and detaches the calling thread, stops the commit thread, deletes every context
  // and releases the file and the named objects; the bound tables are unbound.
  // Requires: the database is open; no other thread of this process uses it any more.
  void close();

  // Makes a context for the calling thread unless it has one. Requires: the database is open.
  void attach();

  // flags: dbDetachCommit, dbDetachDestroyContext. Without dbDetachCommit the changes stay
  // in the working state and the next commit of any thread commits them. A thread that is
  // not attached: nothing.
  void detach(int flags = dbDetachCommit | dbDetachDestroyContext);

  // Removes the named objects (shared memory) that databases of fileName left behind: a
  // process killed while it had a database open leaves them, and a file nobody opens again
  // never reuses them. Objects that some process has open stay. True when none is left.
  static bool removeUnusedNamedObjects(const char* fileName) {
    return dbSyncRemoveUnusedObjects(fileName);
  }

  bool isOpen() const { return opened; }
  // The file name of the open database ("" when not open).
  const std::string& getFileName() const { return fileName; }
  // Lets the next open drop stored fields of non-empty tables. Requires: not open.
  void setFieldRemovalAllowed(bool allowed) { fieldRemovalAllowed = allowed; }

  // The calling thread's context, null when it is not attached.
  dbDatabaseThreadContext* getThreadContext() { return threadContext.get(); }

  // =====================================================================================
  // Transactions: locks (locks.cpp), commit and rollback (commit.cpp)

  // Modes of beginTransaction.
  enum : int {
    dbSharedLock = 0,         // shared
    dbExclusiveLock = 1,      // exclusive
    dbExclusiveLockOnly = 2,  // the lock without mapping sync and index selection
  };

  // Takes the lock of mode for the calling thread, brings the mapping up to date and selects
  // the object index the transaction reads (the working one; the committed one under
  // dbConcurrentRead). A thread that holds the write lock keeps it in a shared begin; a
  // reader upgrades in an exclusive one. Requires: the calling thread is attached.
  // Guarantees: true with the lock held; false only when the file cannot be mapped, and then
  // the thread holds no lock.
  bool beginTransaction(int mode);
  // beginTransaction(dbExclusiveLock).
  bool beginWriteTransaction();

  // Commits the calling thread's transaction and releases its locks; only releases them when
  // nothing needs committing. With a commit delay hands the transaction to the commit thread
  // (the thread keeps the write lock until it is committed). A thread that is not attached:
  // nothing. Guarantees: on return without a delay the commit is on disk; a failed flush
  // ends the program (code 5).
  void commit();

  // Discards the working state of the transaction (back to the last commit) and releases the
  // calling thread's locks. Requires: the calling thread is attached.
  void rollback();

  // Releases the calling thread's locks and empties its cursors; the changes stay in the
  // working state. Requires: no commit delay.
  void releaseThreadLocks();
  // releaseThreadLocks, remembering the commit count so that the next commit of any thread
  // commits the paused changes. Requires: not dbConcurrentUpdate.
  void pauseTransaction();

  // =====================================================================================
  // Rows (engine/schema/rows.cpp) and the stored schema (engine/schema/schema.cpp)

  // Inserts record (an object of desc's class) as a new row of desc's table; *ref becomes its
  // id. Takes the write lock of the calling thread's transaction.
  // Requires: the database is open and desc is bound to it.
  void insert(dbTableDescriptor* desc, dbAnyReference* ref, const void* record);
  // Replaces row id by record (taking the write lock). Guarantees: on return record has been
  // unpacked from the new row, so its texts point into live space of this transaction.
  // Requires: id is a row of desc's table.
  void update(oid_t id, dbTableDescriptor* desc, void* record);
  // Removes row id of desc's table with its inverse references and owned rows (taking the
  // write lock). Requires: id is a row of desc's table.
  void remove(dbTableDescriptor* desc, oid_t id);
  // Removes every row of the table (taking the write lock).
  void clearTable(dbTableDescriptor* desc);

  // The bound descriptor that is desc or was cloned from it; null when none.
  dbTableDescriptor* findTableByDescriptor(dbTableDescriptor* desc) const;

  // =====================================================================================
  // Index upkeep (engine/index): the hash index and T-tree units add their per-database
  // state here; rows reach them through dbIndexSeams (engine/schema/indexseam.h).

  // =====================================================================================
  // Query execution (engine/query): selection, parallel scans; the execution seams go here.

  // Fills cursor (just reset by its select) with the rows of its table that pass query, in
  // the query's order, compiling the query when it is not compiled for the cursor's table
  // and the current schema. Begins the thread's transaction (exclusive for a cursor for
  // update, shared otherwise) and links the cursor into the thread's ring of open cursors;
  // a query that does not compile does neither (its error is reported, code 1).
  // Requires: the database is open; the calling thread is attached.
  void select(dbAnyCursor* cursor, dbQuery& query);
  // Every row of the cursor's table in all-records mode: no id is copied. Begins the
  // transaction and links the cursor as select does. Requires: as select.
  void selectAll(dbAnyCursor* cursor);
  // Whether row id passes condition. tableRow is the Metatable row of the row's table (for
  // FIRST and LAST); parameters are read at the cursor's parameter base (cursor may be null:
  // absolute). Requires: a transaction of the calling thread; id is a row.
  bool testCondition(const dbExprNode* condition, oid_t id, const char* tableRow,
                     const dbAnyCursor* cursor);
  // The value of node for the record of state (engine/query/evaluator.h). Keeps no state of
  // its own: threads may evaluate one tree at once, each with its own state.
  static void interpret(const dbExprNode* node, dbInheritedAttribute& state, dbExprValue& result);

  // Whether id names a row of the state the calling thread's transaction reads: inside its
  // object index, neither free nor an internal object. Requires: a transaction.
  bool isLiveRow(oid_t id) const;
  // Ids the object index of the transaction holds: each id below is in use or free.
  // Requires: a transaction of the calling thread.
  std::uint32_t getIdCount() const { return workingIdCount; }
  std::uint32_t getSchemaVersion() const { return schemaVersion; }

  // The threads a parallel scan uses: n, or the number of processors when n is 0; 1 to 64.
  void setScanThreads(unsigned n);
  unsigned getScanThreads() const { return scanThreadCount; }
  // The pool that runs the parts of parallel scans; it lives as long as this object, and
  // close stops its threads.
  dbThreadPool& getThreadPool() { return *threadPool; }

  // =====================================================================================
  // Objects and space (space.cpp), for the layers above storage.
  // Requires, for every call below that allocates, frees or writes: the calling thread holds
  // the write lock (with dbConcurrentUpdate the concurrent-update section); the allocator has
  // no lock of its own. The reading calls say what they require. Positions are byte offsets
  // from the start of the file; ids are object index slots.

  // Space of size bytes (size > 0), its allocation bits set. With an id, the object of id is
  // copied there (the rounded size) and id's slot points there, kind bits kept.
  // Guarantees: a position aligned to 16 bytes, 4096 when size is a multiple of 4096; the
  // file grows when needed. No space at all ends the program (code 6).
  std::uint32_t allocate(std::uint32_t size, oid_t id = 0);
  // Clears the allocation bits of [position, position + size). Requires: the range is not
  // also used by the committed state (see isSharedWithCommitted and makeBitmapWritable).
  void deallocate(std::uint32_t position, std::uint32_t size);
  // Makes every bitmap page that covers the range private to the transaction; what the
  // committed state uses of the range is freed by the commit.
  void makeBitmapWritable(std::uint32_t position, std::uint32_t size);
  // Marks the transaction as changing the database; the first change marks the file dirty.
  // Under a read-only access type it ends the program (code 12).
  void markModified();

  // n consecutive new ids (n = 1 may reuse a free one); their slots are to be set by the
  // caller (allocateRow and allocateInternalObject do it). The index grows when needed.
  oid_t takeObjectIds(std::uint32_t n);
  // Puts ids [id, id + n) on the free list. Requires: their objects have been freed.
  void releaseObjectIds(oid_t id, std::uint32_t n);

  // A new row (kind 0) in no table: a fresh id and size bytes whose header reads {size, 0,
  // 0}; the bytes behind the header are not set. Requires: size >= sizeof(dbRowHeader).
  oid_t allocateRow(std::uint32_t size);
  // A new internal object of kind (1 to 5) with the kind's size; its bytes are not set.
  oid_t allocateInternalObject(int kind);
  // n consecutive new ids of page objects (kind 1) that lie one behind the other in one
  // page-aligned run of n * 4096 bytes (the bucket array of a hash index); their bytes are not
  // set. Each page is an object of its own afterwards. Requires: n > 0.
  oid_t allocatePageRun(std::uint32_t n);
  // Frees an internal object (its committed version is freed by the commit) and its id.
  void freeInternalObject(oid_t id);
  // Frees the object of id, a row that is in no table's list or an internal object, and its
  // id; a version the committed state still uses is freed by the commit.
  void freeObject(oid_t id);

  // Whether the working version of id is also the committed one (so it may not change in
  // place). Requires: a transaction of the calling thread.
  bool isSharedWithCommitted(oid_t id) const;

  // Address of the object of id, for reading. Requires: a transaction of the calling thread;
  // id names an object. Valid until the transaction ends or the object changes.
  char* getObject(oid_t id) const;
  // Address of a row for reading. Requires: a transaction of the calling thread; the slot
  // is neither free nor an internal object.
  char* rowAddress(oid_t oid) const;
  // Address of the internal object of id for writing: a version private to the transaction
  // (copied on the first write after a commit).
  char* getObjectForUpdate(oid_t id);
  // Address of row id for writing: a version private to the transaction, its contents kept.
  char* rowAddressForUpdate(oid_t id);
  // A private place of newSize bytes for row id, its header {newSize, next, prev} kept from
  // the old row. The contents are not copied: the old bytes stay readable at their old
  // address until the next allocation, so the caller copies from there.
  // Requires: newSize >= sizeof(dbRowHeader).
  char* reallocateRowForUpdate(oid_t id, std::uint32_t newSize);

 private:
  friend class dbDatabaseTestPeer;

  // =====================================================================================
  // Opening and closing (database.cpp)

  bool openFailed(const char* text);
  bool openFirst();
  bool openLater();
  void resetMonitor();
  void releaseNamedObjects();
  // The teardown of a failed open and of close: the contexts, the file and the named objects.
  void releaseFileAndNamedObjects();
  void deleteContexts();
  void releaseContext(dbDatabaseThreadContext* ctx);
  // Builds nameBuffer = database name + suffix and returns it.
  const char* objectName(const char* suffix);

  dbAccessType accessType;
  std::uint32_t initialFileSize;           // 0 = 1 MiB when a file is created
  std::uint32_t extensionQuantum;          // least address space added with new bitmap pages
  std::uint32_t initialIndexSize;          // slots of a new file's object indices
  std::uint32_t lockTimeout = 0xFFFFFFFF;  // ms; 0xFFFFFFFF = wait for ever
  bool opened = false;
  bool fieldRemovalAllowed = false;
  std::uint32_t schemaVersion = 0;  // queries compiled under another value compile again

  std::string nameBuffer;  // scratch: the database key followed by a suffix
  int nameLength = 0;      // length of the database key at the start of nameBuffer
  std::string fileName;

  dbThreadContext<dbDatabaseThreadContext> threadContext;
  dbL2List contexts;      // every thread context of this database
  dbMutex contextsMutex;  // guards contexts

  // The named objects shared with other processes.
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
  bool initMutexOwned = false;  // this open created "%s.in" and has not finished it yet
  bool delayedCommitEventOpen = false;

  // The mapping never moves (one reserved range per database), so these stay valid for the
  // life of an open; they change only in open, close and mapCurrentVersion.
  char* baseAddress = nullptr;
  dbFileHeader* header = nullptr;
  // Version of the file mapping this process has mapped; 0 = not mapped yet. Stored (under
  // mappingMutex) once the mapping of that version is complete; read without the mutex by
  // beginning threads, which then know that the mapping is current.
  std::atomic<std::uint32_t> fileVersion = 0;
  std::uint32_t reopenSize = 0;  // size passed when a later opener first maps the file
  // Guards fileVersion, and file, baseAddress and header while a remap changes them: two
  // threads of one process may find a new file version at once.
  dbMutex mappingMutex;

  // The object index of the running transaction; set by beginTransaction and index growth.
  // Read only inside a transaction of the calling thread.
  dbIndexPointer currIndex;
  dbIndexPointer indexAddress[2];  // indices of root[0] and root[1]
  // Whether this process selected the index (selectIndex) since the roots last moved, and the
  // monitor's commitCount then. Read and written inside globalSection, or while no other
  // thread of the process uses the database (open, recovery at open, close).
  bool indexSelected = false;
  std::uint32_t indexSelectedAt = 0;

  // =====================================================================================
  // Locks (locks.cpp). The shared state lives in *monitor and is changed only inside
  // globalSection.

  void endTransaction(dbDatabaseThreadContext* ctx);  // empties the cursors, releases locks
  void takeBackDelayedCommit(dbDatabaseThreadContext* ctx);
  void wakeDelayedCommit();
  // The grants set selected when they also selected the index (see selectIndexIfMapped).
  bool lockExclusive(dbDatabaseThreadContext* ctx, bool& selected);
  bool lockShared(dbDatabaseThreadContext* ctx, bool& selected);
  bool upgradeOrWait(dbDatabaseThreadContext* ctx, bool& selected);
  bool writeOrWait(dbDatabaseThreadContext* ctx, bool& selected);
  void grantWriteAndLeave(dbDatabaseThreadContext* ctx, bool& selected);
  void recordWriter(dbDatabaseThreadContext* ctx);
  bool recoveryDue();
  bool takeOverFromDeadWriter();
  // Maps the file version named in the monitor when another process grew the file. On
  // failure reports it, releases the calling thread's locks and returns false.
  bool syncFileMapping();
  bool mapCurrentVersion();
  bool selectIndexIfMapped();
  void selectIndex();

  // =====================================================================================
  // Commit, rollback, recovery and the delayed-commit thread (commit.cpp)

  // The commit proper: switches committedRoot between two flushes. Requires: ctx holds the
  // write lock. A failed flush ends the program (code 5).
  void commitContext(dbDatabaseThreadContext* ctx);
  void freeSupersededObjects(std::uint32_t committedIds);
  // Restores the working state from the committed one. Requires: the file is mapped and
  // nobody else changes the working state (the first opener at open, or a waiter that took
  // over from a dead writer, holding the write lock).
  void recoverIndex();
  // Writes 0 into the next link of every table's last row (linked in place by insert).
  void truncateLastRowLinks();
  // Brings the calling thread's cursors positioned on row id up to date.
  void refreshCursors(oid_t id, bool removed);
  // Flushes the mapped file from byte `from` to its end; a failure ends the program (code 5).
  void flushFile(std::uint32_t from = 0);
  void startCommitThread(std::uint32_t delay);
  void stopCommitThread();
  static void commitThreadEntry(void* db);
  void runCommitThread();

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
  // The context handed to the commit thread, null when none. Guarded by handOverMutex. The
  // monitor's 32-bit delayedCommitContext cannot hold an address here: this member is the
  // context, and the monitor's word is the handing thread's id while one is handed over.
  dbDatabaseThreadContext* delayedCommitContext = nullptr;

  // =====================================================================================
  // Space allocation (space.cpp). Everything here runs with the write lock of the calling
  // thread held.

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
  // Where a scan of the bitmap found space: its first quantum, and the page and byte offset
  // at which the scan stood.
  struct dbBitmapCandidate {
    std::uint64_t quantum;
    std::uint32_t page;
    std::uint32_t offset;
  };

  void extendFile(std::uint64_t neededSize);
  void createMetatableRow();
  bool overlapsPendingAllocation(std::uint32_t position, std::uint32_t size) const;
  void pushPendingAllocation(dbPendingAllocation* node, std::uint32_t position, std::uint32_t size);
  void popPendingAllocation();
  void growWorkingIndex(std::uint32_t n);
  void setBitmapBits(std::uint64_t quantum, std::uint64_t count);
  bool scanBitmapPage(std::uint32_t pageId, std::uint32_t offset, std::uint32_t need, bool pageMode,
                      std::uint32_t& carried, dbBitmapCandidate& found);
  std::uint32_t takeCandidate(const dbBitmapCandidate& found, std::uint32_t rounded, oid_t id,
                              dbSearchPosition& search);
  void moveObject(oid_t id, std::uint32_t position, std::uint32_t rounded);
  // Copy-on-write: id moves to a private place of size bytes (its object copied there with
  // copy), and its old version is released. Returns the new position.
  std::uint32_t moveToPrivatePlace(oid_t id, std::uint32_t size, bool copy);
  // Frees [position, size), the old version of an object: at once, or, when shared (the
  // committed state uses it), by the commit. Requires: shared was read before the id moved.
  void releaseVersion(bool shared, std::uint32_t position, std::uint32_t size);

  std::uint32_t allocateInNewBitmapPages(std::uint32_t pageId, std::uint32_t freeRun,
                                         std::uint32_t rounded, oid_t id, dbSearchPosition& search);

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

  // =====================================================================================
  // Stored schema (engine/schema/schema.cpp) and rows (engine/schema/rows.cpp).
  // Requires, for the row operations: the calling thread holds the write lock.

  friend void dbInstallSchemaSeams();  // open and close call the two below through the seams

  // Binds every table descriptor to its stored table, storing new tables and converting
  // changed ones (first opener only), and commits.
  // Guarantees: true with every descriptor bound; or false after reporting code 4, with the
  // transaction rolled back and no descriptor bound.
  bool reconcileSchema(bool firstOpener);
  // Every bound descriptor forgets its table: clones made for this database are deleted, a
  // descriptor not given a database at construction may bind to another one.
  void unbindTables();
  void convertRecords(oid_t tableId, dbTableDescriptor* desc);
  void rewriteTableDefinition(dbTableDescriptor* desc, oid_t tableId);
  oid_t storeNewTable(dbTableDescriptor* desc);
  bool adjustIndices(bool mayAlter, dbTableDescriptor* desc);
  void bindTable(dbTableDescriptor* desc, oid_t tableId);
  // A new row of size bytes at the end of the table whose Metatable row is tableId.
  oid_t createRow(oid_t tableId, std::uint32_t size);
  void linkNewRow(oid_t tableId, oid_t id, std::uint32_t size);
  void unlinkRow(oid_t tableId, oid_t id);
  void addInverseReference(dbFieldDescriptor* fd, oid_t owner, oid_t target);
  void dropInverseReferencesOf(dbTableDescriptor* desc, oid_t id);
  void dropInverseReference(dbFieldDescriptor* fd, oid_t owner, oid_t target);

  // Descriptors bound to this database, linked through their nextInDatabase.
  dbTableDescriptor* boundTables = nullptr;
  // A row whose inverse references are being dropped; lives in the frame of
  // dropInverseReferencesOf. The list is a stack; dropInverseReference leaves its rows alone.
  struct dbRemovalStackNode {
    dbRemovalStackNode* next;
    oid_t oid;
  };
  dbRemovalStackNode* removalStack = nullptr;
  oid_t updatedRowId = 0;  // the row update is writing, 0 when none

  // =====================================================================================
  // Query execution (engine/query)

  // The START FROM ... FOLLOW BY walk of select.
  void selectByFollowing(dbAnyCursor* cursor, dbQuery& query);
  // The sequential scan of select: every row of the table along its row list that passes
  // condition is added until the cursor refuses one.
  void scanTable(dbAnyCursor* cursor, const dbExprNode* condition, oid_t tableId);

  unsigned scanThreadCount;                  // threads of a parallel scan, 1 to 64
  std::unique_ptr<dbThreadPool> threadPool;  // the pool of parallel scans
};
