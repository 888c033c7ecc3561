#pragma once

// Threads and synchronisation objects of the engine and the web server.
//
// In-process: dbThread, dbMutex (re-entrant for its owner), dbCriticalSection, dbThreadContext<T>
// and the unnamed forms of dbSyncSemaphore and dbSyncEvent.
//
// Across processes, shared by name: dbSyncSemaphore, dbSyncEvent, dbSyncInitMutex,
// dbSyncSharedRegion and dbSyncGlobalSection. A named object is a block of POSIX shared memory
// (shm_open). Every process that has the object open holds a shared OFD lock on the block; an
// opener that finds no such lock is the first one alive and initialises the block afresh, so
// an object lives, as far as anyone can tell, exactly while some process has it open, also
// when its last users were killed. Names of the objects of one database are built from
// dbSyncDatabaseKey, which includes the file's canonical path: databases of one name in
// different folders share nothing.
//
// Semaphores, events and the global section wait with futexes on words of their blocks; the
// counts and states are atomics, so a process killed at any moment leaves no half-changed
// object behind. The initialisation mutex is an OFD lock, which the kernel drops when its
// holder dies.

#include <pthread.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

// Time-out value of the waits that never time out.
constexpr std::uint32_t dbWaitForever = 0xFFFFFFFF;

// Reports a failed assertion of this unit ("Assertion failed: ...") and ends the process.
[[noreturn]] void dbSyncAssertFailed(const char* expression, const char* file, int line);

#define dbSyncAssert(expr) ((expr) ? (void)0 : dbSyncAssertFailed(#expr, __FILE__, __LINE__))

// Milliseconds since an arbitrary start (the monotonic clock), wrapping modulo 2^32;
// differences of two readings are taken modulo 2^32.
std::uint32_t dbMillisecondClock();

// ---------------------------------------------------------------------------------------------
// In-process objects

using dbThreadProc = void (*)(void* arg);

// Holder of one thread. The thread runs from create until it returns; the holder may wait for
// it (join) or let it go (detach, or destruction, which does not wait).
class dbThread {
 public:
  dbThread() = default;
  ~dbThread();  // detaches a thread still held

  dbThread(const dbThread&) = delete;
  dbThread& operator=(const dbThread&) = delete;

  // Starts f(arg) on a new thread. On failure the holder stays empty (nothing is reported).
  // A thread the holder still held runs on, detached.
  void create(dbThreadProc f, void* arg);

  // Waits for the thread to end, then the holder is empty. Nothing when it is empty.
  void join();

  // Lets the thread run on without a holder; the holder is empty afterwards.
  void detach();

  bool isCreated() const { return thread.joinable(); }

  // Number of processors of the machine (at least 1).
  static unsigned processorCount();

 private:
  std::thread thread;  // joinable exactly while a thread is held
};

// Mutex for the threads of one process, re-entrant for its owner thread. lock and unlock do
// nothing while the object is not initialised: before its constructor ran (zero-filled static
// storage) and after its destructor.
class dbMutex {
 public:
  dbMutex();
  ~dbMutex();

  dbMutex(const dbMutex&) = delete;
  dbMutex& operator=(const dbMutex&) = delete;

  void lock();
  void unlock();
  bool isInitialized() const { return initialized != 0; }

 private:
  pthread_mutex_t cs;
  int initialized;  // 1 from construction to destruction
};

// Holds a dbMutex for its scope.
class dbCriticalSection {
 public:
  explicit dbCriticalSection(dbMutex& m) : mutex(&m) { mutex->lock(); }
  ~dbCriticalSection() { mutex->unlock(); }

  dbCriticalSection(const dbCriticalSection&) = delete;
  dbCriticalSection& operator=(const dbCriticalSection&) = delete;

 private:
  dbMutex* mutex;
};

// A thread-local slot: each thread sees its own pointer, null until it sets one.
template <class T>
class dbThreadContext {
 public:
  dbThreadContext() {
    int rc = pthread_key_create(&key, nullptr);
    dbSyncAssert(rc == 0);
  }
  ~dbThreadContext() { pthread_key_delete(key); }

  dbThreadContext(const dbThreadContext&) = delete;
  dbThreadContext& operator=(const dbThreadContext&) = delete;

  T* get() const { return static_cast<T*>(pthread_getspecific(key)); }
  void set(T* value) { pthread_setspecific(key, value); }

 private:
  pthread_key_t key;
};

// A 32-bit thread id (the kernel's thread id, unique on the machine while the thread lives),
// 0 = none.
class dbSyncThreadId {
 public:
  dbSyncThreadId() = default;
  explicit dbSyncThreadId(std::uint32_t value) : id(value) {}

  void current();  // := the calling thread's id
  void clear() { id = 0; }
  bool differs(const dbSyncThreadId& other) const { return id != other.id; }
  std::uint32_t get() const { return id; }

  static std::uint32_t self();  // the calling thread's id

 private:
  std::uint32_t id = 0;
};

// ---------------------------------------------------------------------------------------------
// Named objects

// The prefix of the names of every named object of one database: the database name, then a
// digest of the canonical path of its file (which need not exist yet). The objects are this
// prefix followed by ".in", ".dm", ".ws" and so on.
std::string dbSyncDatabaseKey(const char* databaseName, const char* fileName);

// Removes the named objects of every database of the file fileName (whatever its name) that
// no process has open, as a process killed while it had the database open leaves them; the
// objects in use stay. True when none of the file's objects is left. The file need not exist.
bool dbSyncRemoveUnusedObjects(const char* fileName);

// One named block of shared memory that backs a synchronisation object, with the lifetime
// described at the top of this header. Used by the objects below; not meant for other code.
class dbSyncBlock {
 public:
  enum OpenResult { failed = 0, existed = 1, created = 2 };

  // Called on a zero-filled block by its first opener alive, before any other opener can
  // see the block.
  using Initializer = void (*)(void* block, void* arg);

  dbSyncBlock() = default;
  ~dbSyncBlock() { close(); }

  dbSyncBlock(const dbSyncBlock&) = delete;
  dbSyncBlock& operator=(const dbSyncBlock&) = delete;

  // Opens the block called name (created when nobody has it open) of size bytes. With
  // mustExist, a block that nobody has open is not created: the result is failed.
  OpenResult open(const char* name, std::size_t size, Initializer init, void* arg,
                  bool mustExist = false);

  // Releases the block; the last process alive that closes a named block removes its name.
  void close();

  bool isOpen() const { return addr != nullptr; }
  // False in a child made by fork for the blocks it inherited: it may use them but does not
  // keep them alive.
  bool isUser() const { return fd >= 0; }
  void* address() const { return addr; }

  // Byte ranges of the OFD locks on a named block.
  static constexpr off_t usersByte = 0;  // shared by every user; exclusive = nobody else alive
  static constexpr off_t gateByte = 1;   // exclusive while a process opens or closes the block
  static constexpr off_t ownerByte = 2;  // free for the object's own use (init mutex)

  // Locks (type F_RDLCK or F_WRLCK) or unlocks (F_UNLCK) one byte of this block's file with
  // an OFD lock; wait: block until granted. Returns false when not granted.
  bool lockByte(off_t byte, short type, bool wait);

  // Removes the block whose shared memory object is shm (as shm_open names it) when nobody
  // has it open. True when it is gone.
  static bool removeUnused(const char* shm);

 private:
  void* addr = nullptr;
  std::size_t length = 0;
  friend struct dbSyncBlockRegistry;
  void closeDescriptor();
  static void* mapBlock(const char* shm, ino_t inode, std::size_t size);

  int fd = -1;                      // the shared memory object; -1 in a forked child (see sync.cpp)
  std::string shmName;              // its name, for the removal by the last closer
  dbSyncBlock* nextOpen = nullptr;  // ring of the open blocks of the process
  dbSyncBlock* prevOpen = nullptr;
};

// Counting semaphore, maximum count 1000000.
class dbSyncSemaphore {
 public:
  static constexpr std::uint32_t maxCount = 1000000;

  dbSyncSemaphore() = default;

  dbSyncSemaphore(const dbSyncSemaphore&) = delete;
  dbSyncSemaphore& operator=(const dbSyncSemaphore&) = delete;

  // Opens the semaphore called name, or a private one when name is null. A named semaphore
  // that is open elsewhere keeps its count; a new one starts at initCount.
  bool open(const char* name, std::uint32_t initCount);
  bool openUnnamed(std::uint32_t initCount) { return open(nullptr, initCount); }

  // Unlocks m (once), waits for a unit, locks m again. Requires: the caller holds m.
  void wait(dbMutex& m);

  // Takes a unit, waiting at most ms milliseconds (dbWaitForever: no limit); true when taken.
  bool waitFor(std::uint32_t ms);

  // Adds n units and wakes up to n waiters; n = 0 does nothing. False, and no unit added,
  // when the count would pass maxCount.
  bool signal(std::uint32_t n = 1);

  // Takes every unit without waiting: the count is 0 afterwards.
  void drain();

  // Releases the semaphore. The object does not close itself: its owner closes it.
  void close();

  bool isOpen() const { return count != nullptr; }

 private:
  dbSyncBlock block;               // open for a named semaphore
  std::uint32_t localCount = 0;    // the count of an unnamed one
  std::uint32_t* count = nullptr;  // units available, in block or localCount; atomic access only
};

// Manual-reset event: stays set from signal until reset, and every wait passes while it is set.
class dbSyncEvent {
 public:
  dbSyncEvent() = default;

  dbSyncEvent(const dbSyncEvent&) = delete;
  dbSyncEvent& operator=(const dbSyncEvent&) = delete;

  // Opens the event called name, or a private one when name is null. A named event that is
  // open elsewhere keeps its state; a new one starts in initState.
  bool open(const char* name, bool initState);
  bool openUnnamed(bool initState) { return open(nullptr, initState); }

  // Unlocks m (once), waits until the event is set, locks m again. Requires: the caller holds m.
  void wait(dbMutex& m);

  // Waits at most ms milliseconds (dbWaitForever: no limit) for the event; true when it is set.
  bool waitFor(std::uint32_t ms);

  void signal();  // sets the event and wakes every waiter
  void reset();   // clears the event

  // The threads (of every process using the event) in a wait that has not returned. Each of
  // them has read the state: a signal from now on lets it pass. Requires: open.
  std::uint32_t waiters() const;

  // Releases the event. The object does not close itself: its owner closes it.
  void close();

  bool isOpen() const { return state != nullptr; }

 private:
  dbSyncBlock block;                 // open for a named event: the state, then the waiters
  std::uint32_t localState = 0;      // the state of an unnamed one
  std::uint32_t localWaiters = 0;    // the waiters of an unnamed one
  std::uint32_t* state = nullptr;    // in block or localState; atomic access only: bit 0 set,
                                     // bits 1-31 count the signals (so a wait sees a signal
                                     // that a reset followed at once)
  std::uint32_t* waiting = nullptr;  // in block or localWaiters; atomic access only
};

// The initialisation mutex of a database ("<key>.in"): the first process to open a database
// initialises its shared state while every later opener waits for it.
class dbSyncInitMutex {
 public:
  dbSyncInitMutex() = default;
  ~dbSyncInitMutex() { close(); }

  dbSyncInitMutex(const dbSyncInitMutex&) = delete;
  dbSyncInitMutex& operator=(const dbSyncInitMutex&) = delete;

  // 2: nobody had the database open; the caller owns the mutex, must initialise the shared
  //    state and then call finish.
  // 1: the database was open elsewhere; its first opener has finished.
  // 0: failure, among others when the first opener died or gave up before it finished.
  int open(const char* name);

  // Lets the waiting and later openers in. Requires: open returned 2.
  void finish();

  // The openers (of every process) waiting in open for the first opener to finish; one
  // killed while it waits stays counted. Requires: open.
  std::uint32_t waiters() const;

  // Releases the mutex. An owner that did not finish gives up: its waiters get 0.
  void close();

 private:
  dbSyncBlock block;                 // the state, then the waiters
  std::uint32_t* state = nullptr;    // in block; 0 initialising, 1 finished, 2 given up
  std::uint32_t* waiting = nullptr;  // in block; atomic access only
  bool owner = false;  // this object holds the mutex (open returned 2, finish not yet called)
};

// A block of shared memory called name, zero-filled when nobody had it open.
class dbSyncSharedRegion {
 public:
  static constexpr std::size_t monitorSize = 524360;  // the database's shared monitor

  dbSyncSharedRegion() = default;
  ~dbSyncSharedRegion() { close(); }

  dbSyncSharedRegion(const dbSyncSharedRegion&) = delete;
  dbSyncSharedRegion& operator=(const dbSyncSharedRegion&) = delete;

  bool open(const char* name, std::size_t size = monitorSize);
  void* address() const { return block.address(); }

  // True when the last open created the region (nobody had it open).
  bool wasCreated() const { return created; }

  void close();

 private:
  dbSyncBlock block;
  bool created = false;
};

// A critical section across processes: a 32-bit counter in shared memory (1 free, 0 held,
// -k held with k waiting) and a named auto-reset event that hands the section to one waiter.
// Not re-entrant: a thread that enters a section it holds waits for ever.
// A waiter notices a holder whose process died and takes the section over from it.
class dbSyncGlobalSection {
 public:
  dbSyncGlobalSection() = default;

  dbSyncGlobalSection(const dbSyncGlobalSection&) = delete;
  dbSyncGlobalSection& operator=(const dbSyncGlobalSection&) = delete;

  // First opener: counter := 1 (free) and opens (or creates) the event called name.
  // Requires: *counter stays mapped until close.
  bool create(const char* name, std::int32_t* counter);

  // Later opener: opens the event called name, which must be open elsewhere; the counter is
  // not touched.
  bool open(const char* name, std::int32_t* counter);

  void enter();
  void leave();  // Requires: the calling thread holds the section.

  // Releases the event. The object does not close itself: its owner closes it.
  void close();

  bool isOpen() const { return event != nullptr; }

 private:
  struct Shared;
  bool attach(const char* name, std::int32_t* counter, bool mustExist);
  bool waitForEvent(std::uint32_t ms);
  void takeOverFromDeadHolder();

  dbSyncBlock block;
  Shared* event = nullptr;          // in block: the event word and the holder's process
  std::int32_t* counter = nullptr;  // in the shared monitor
};
