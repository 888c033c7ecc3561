#include "engine/base/sync.h"

#include "engine/base/fatal.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Futex waits with an absolute deadline on the monotonic clock

class Deadline {
 public:
  explicit Deadline(std::uint32_t ms) : forever(ms == dbWaitForever) {
    if (!forever) {
      clock_gettime(CLOCK_MONOTONIC, &at);
      at.tv_sec += ms / 1000;
      at.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
      if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
      }
    }
  }
  const timespec* get() const { return forever ? nullptr : &at; }

 private:
  bool forever;
  timespec at{};
};

enum class WaitResult { woken, timedOut };

// Sleeps while *word == expected, until woken or the deadline passes. Spurious returns are
// reported as woken: callers check their condition again.
WaitResult futexWait(std::uint32_t* word, std::uint32_t expected, bool shared,
                     const Deadline& deadline) {
  int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  long rc = syscall(SYS_futex, word, op, expected, deadline.get(), nullptr, FUTEX_BITSET_MATCH_ANY);
  if (rc == -1 && errno == ETIMEDOUT) return WaitResult::timedOut;
  return WaitResult::woken;
}

void futexWake(std::uint32_t* word, std::uint32_t n, bool shared) {
  int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  int count = n > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  syscall(SYS_futex, word, op, count, nullptr, nullptr, 0);
}

using AtomicWord = std::atomic_ref<std::uint32_t>;

// ---------------------------------------------------------------------------------------------
// Names

// 64-bit FNV-1a, then a final mix; seed selects one of two independent digests.
std::uint64_t digest(const std::string& text, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string canonicalPath(const char* fileName) {
  char buf[PATH_MAX];
  if (realpath(fileName, buf) != nullptr) return buf;
  // The file does not exist yet: resolve its folder.
  std::string path = fileName;
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (realpath(folder.c_str(), buf) != nullptr) {
    std::string dir = buf;
    return dir == "/" ? dir + base : dir + "/" + base;
  }
  if (!path.empty() && path[0] == '/') return path;
  if (getcwd(buf, sizeof buf) != nullptr) return std::string(buf) + "/" + path;
  return path;
}

// The shared memory object of a named block: readable text of the name, then digests of the
// whole name, so that long names or names with slashes stay distinct. The user id keeps
// other users from taking (or blocking) our names.
std::string shmNameOf(const char* name) {
  std::string text = name;
  std::string readable;
  for (char c : text.substr(text.size() > 96 ? text.size() - 96 : 0)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_' || c == '@';
    readable += plain ? c : '_';
  }
  return "/orv." + std::to_string(geteuid()) + "." + readable + "." + hex(digest(text, 0)) +
         hex(digest(text, 0x9e3779b97f4a7c15ULL));
}

// True unless the process is gone (or a zombie, which holds nothing any more).
bool processAlive(std::uint32_t pid) {
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return true;
  char buf[512];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* paren = std::strrchr(buf, ')');
  if (paren == nullptr || paren[1] == '\0') return true;
  char state = paren[2];
  return state != 'Z' && state != 'X';
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void dbSyncAssertFailed(const char* expression, const char* file, int line) {
  dbAssertionFailed(expression, file, line);
}

std::uint32_t dbMillisecondClock() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000);
}

// ---------------------------------------------------------------------------------------------
// dbThread

dbThread::~dbThread() {
  detach();
}

void dbThread::create(dbThreadProc f, void* arg) {
  detach();  // a thread still held runs on without its holder
  try {
    thread = std::thread(f, arg);
  } catch (const std::system_error&) {
    // Not reported: the holder stays empty.
  }
}

void dbThread::join() {
  if (thread.joinable()) thread.join();
}

void dbThread::detach() {
  if (thread.joinable()) thread.detach();
}

unsigned dbThread::processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// ---------------------------------------------------------------------------------------------
// dbMutex

dbMutex::dbMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs, &attr);
  pthread_mutexattr_destroy(&attr);
  initialized = 1;
}

dbMutex::~dbMutex() {
  if (initialized) {
    initialized = 0;
    pthread_mutex_destroy(&cs);
  }
}

void dbMutex::lock() {
  if (initialized) pthread_mutex_lock(&cs);
}

void dbMutex::unlock() {
  if (initialized) pthread_mutex_unlock(&cs);
}

// ---------------------------------------------------------------------------------------------
// dbSyncThreadId

std::uint32_t dbSyncThreadId::self() {
  return static_cast<std::uint32_t>(gettid());
}

void dbSyncThreadId::current() {
  id = self();
}

// ---------------------------------------------------------------------------------------------
// Names of the objects of a database

std::string dbSyncDatabaseKey(const char* databaseName, const char* fileName) {
  return std::string(databaseName) + "@" + hex(digest(canonicalPath(fileName), 0));
}

bool dbSyncRemoveUnusedObjects(const char* fileName) {
  // The names of the file's objects hold "@" and the digest of its path, then the suffix
  // (shmNameOf keeps the end of a name readable); shm_open keeps them in /dev/shm.
  const std::string prefix = "orv." + std::to_string(geteuid()) + ".";
  const std::string marker = "@" + hex(digest(canonicalPath(fileName), 0)) + ".";
  DIR* folder = opendir("/dev/shm");
  if (folder == nullptr) return true;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0 && name.find(marker) != std::string::npos)
      names.push_back("/" + name);
  }
  closedir(folder);
  bool allRemoved = true;
  for (const std::string& name : names)
    allRemoved = dbSyncBlock::removeUnused(name.c_str()) && allRemoved;
  return allRemoved;
}

// ---------------------------------------------------------------------------------------------
// The open blocks of the process. A child made by fork shares the open file descriptions of its
// parent, and with them the parent's OFD locks. So the child closes its copies of the
// descriptors at once and never changes the parent's locks; its mappings stay usable, but it
// is no user: the object lives while its users (the processes that opened it) live.

struct dbSyncBlockRegistry {
  static pthread_mutex_t mutex;
  static dbSyncBlock* first;  // guarded by mutex
  static pthread_once_t once;

  static void prepare() { pthread_mutex_lock(&mutex); }
  static void parent() { pthread_mutex_unlock(&mutex); }
  static void child() {
    for (dbSyncBlock* b = first; b != nullptr;) {
      dbSyncBlock* next = b->nextOpen;
      ::close(b->fd);
      b->fd = -1;
      b->nextOpen = b->prevOpen = nullptr;
      b = next;
    }
    first = nullptr;
    pthread_mutex_unlock(&mutex);
  }
  static void install() { pthread_atfork(prepare, parent, child); }

  static void add(dbSyncBlock* b) {
    pthread_once(&once, install);
    pthread_mutex_lock(&mutex);
    b->prevOpen = nullptr;
    b->nextOpen = first;
    if (first != nullptr) first->prevOpen = b;
    first = b;
    pthread_mutex_unlock(&mutex);
  }
  static void remove(dbSyncBlock* b) {
    pthread_mutex_lock(&mutex);
    if (b->prevOpen != nullptr) {
      b->prevOpen->nextOpen = b->nextOpen;
    } else if (first == b) {
      first = b->nextOpen;
    }
    if (b->nextOpen != nullptr) b->nextOpen->prevOpen = b->prevOpen;
    b->nextOpen = b->prevOpen = nullptr;
    pthread_mutex_unlock(&mutex);
  }
};

pthread_mutex_t dbSyncBlockRegistry::mutex = PTHREAD_MUTEX_INITIALIZER;
dbSyncBlock* dbSyncBlockRegistry::first = nullptr;
pthread_once_t dbSyncBlockRegistry::once = PTHREAD_ONCE_INIT;

// ---------------------------------------------------------------------------------------------
// dbSyncBlock
//
// Open and close run under the exclusive gate lock of the block, so that the test "nobody
// else holds the users lock" and the initialisation or removal that follows it are one step.

namespace {

// An OFD lock (type F_RDLCK or F_WRLCK) on one byte of fd's file, or its release (F_UNLCK).
bool lockFileByte(int fd, off_t byte, short type, bool wait) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool dbSyncBlock::lockByte(off_t byte, short type, bool wait) {
  return lockFileByte(fd, byte, type, wait);
}

// The removal that the last user's close makes, for a block that nobody has open: under the
// gate, so that an opener waiting for it finds the name gone and makes a new block.
bool dbSyncBlock::removeUnused(const char* shm) {
  int fd = shm_open(shm, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT;
  bool removed = false;
  struct stat st;
  if (lockFileByte(fd, gateByte, F_WRLCK, true) && fstat(fd, &st) == 0) {
    removed = st.st_nlink == 0 ||  // its last user removed it meanwhile
              (lockFileByte(fd, usersByte, F_WRLCK, false) && shm_unlink(shm) == 0);
  }
  ::close(fd);  // the only descriptor of its description: the locks go with it
  return removed;
}

// Maps the block through an open file description of its own, closed at once, which never
// carries a lock. A mapping keeps its description alive until the kernel has torn down the
// address space, which for a killed process can be well after it was reaped; were the users
// lock on it, the next opener would take the dead process for alive.
void* dbSyncBlock::mapBlock(const char* shm, ino_t inode, std::size_t size) {
  int mapFd = shm_open(shm, O_RDWR | O_CLOEXEC, 0);
  if (mapFd < 0) return MAP_FAILED;
  struct stat st;
  void* view = MAP_FAILED;
  if (fstat(mapFd, &st) == 0 && st.st_ino == inode)
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mapFd, 0);
  ::close(mapFd);
  return view;
}

dbSyncBlock::OpenResult dbSyncBlock::open(const char* name, std::size_t size, Initializer init,
                                          void* arg, bool mustExist) {
  close();
  std::string shm = shmNameOf(name);
  for (;;) {
    fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failed;
    auto fail = [this] {
      closeDescriptor();
      return failed;
    };
    if (!lockByte(gateByte, F_WRLCK, true)) return fail();
    struct stat st;
    if (fstat(fd, &st) != 0) return fail();
    if (st.st_nlink == 0) {  // its last user removed it while we waited: take the new one
      closeDescriptor();
      continue;
    }
    bool first = lockByte(usersByte, F_WRLCK, false);
    if (first && mustExist) {
      shm_unlink(shm.c_str());
      return fail();
    }
    if (first) {
      // Nobody alive has it open: whatever it holds is left over; start from zeros.
      if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        shm_unlink(shm.c_str());
        return fail();
      }
    } else if (static_cast<std::size_t>(st.st_size) != size) {
      return fail();  // not an object of this kind
    }
    void* view = mapBlock(shm.c_str(), st.st_ino, size);
    if (view == MAP_FAILED) {
      if (first) shm_unlink(shm.c_str());
      return fail();
    }
    if (first && init != nullptr) init(view, arg);
    // Shared users lock: for a first opener this downgrades its exclusive lock. Without it
    // the next opener would take the block for unused.
    if (!lockByte(usersByte, F_RDLCK, false)) {
      munmap(view, size);
      if (first) shm_unlink(shm.c_str());
      return fail();
    }
    lockByte(gateByte, F_UNLCK, false);
    addr = view;
    length = size;
    shmName = shm;
    dbSyncBlockRegistry::add(this);
    return first ? created : existed;
  }
}

void dbSyncBlock::close() {
  if (addr == nullptr) return;
  dbSyncBlockRegistry::remove(this);
  munmap(addr, length);
  addr = nullptr;
  if (fd < 0) return;  // inherited through fork: not a user
  lockByte(gateByte, F_WRLCK, true);
  if (lockByte(usersByte, F_WRLCK, false)) shm_unlink(shmName.c_str());
  closeDescriptor();
}

// Unlocks everything before closing: a forked child that got the descriptor in the middle of
// an open keeps this open file description, and with it any lock left on it, alive.
void dbSyncBlock::closeDescriptor() {
  struct flock all;
  std::memset(&all, 0, sizeof all);
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;
  fcntl(fd, F_OFD_SETLK, &all);
  ::close(fd);
  fd = -1;
}

// ---------------------------------------------------------------------------------------------
// dbSyncSemaphore

namespace {

void initCount(void* block, void* arg) {
  AtomicWord(*static_cast<std::uint32_t*>(block)).store(*static_cast<std::uint32_t*>(arg));
}

bool takeUnit(std::uint32_t* count) {
  AtomicWord c(*count);
  std::uint32_t n = c.load(std::memory_order_relaxed);
  while (n > 0) {
    if (c.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

}  // namespace

bool dbSyncSemaphore::open(const char* name, std::uint32_t initCount) {
  close();
  if (initCount > maxCount) return false;
  if (name == nullptr) {
    AtomicWord(localCount).store(initCount);
    count = &localCount;
    return true;
  }
  if (block.open(name, sizeof(std::uint32_t), ::initCount, &initCount) == dbSyncBlock::failed)
    return false;
  count = static_cast<std::uint32_t*>(block.address());
  return true;
}

void dbSyncSemaphore::wait(dbMutex& m) {
  m.unlock();
  bool rc = waitFor(dbWaitForever);
  dbSyncAssert(rc);
  m.lock();
}

bool dbSyncSemaphore::waitFor(std::uint32_t ms) {
  Deadline deadline(ms);
  for (;;) {
    if (takeUnit(count)) return true;
    if (ms == 0) return false;
    if (futexWait(count, 0, block.isOpen(), deadline) == WaitResult::timedOut)
      return takeUnit(count);
  }
}

bool dbSyncSemaphore::signal(std::uint32_t n) {
  if (n == 0) return true;
  // A waiter may close this object as soon as it has its unit: touch no member after the
  // exchange (a wake on a word that is gone wakes nobody).
  std::uint32_t* word = count;
  const bool shared = block.isOpen();
  AtomicWord c(*word);
  std::uint32_t old = c.load(std::memory_order_relaxed);
  do {
    if (old > maxCount || n > maxCount - old) return false;
  } while (
      !c.compare_exchange_weak(old, old + n, std::memory_order_release, std::memory_order_relaxed));
  futexWake(word, n, shared);
  return true;
}

void dbSyncSemaphore::drain() {
  while (takeUnit(count)) {}
}

void dbSyncSemaphore::close() {
  block.close();
  count = nullptr;
}

// ---------------------------------------------------------------------------------------------
// dbSyncEvent

namespace {

void initEvent(void* block, void* arg) {
  AtomicWord(*static_cast<std::uint32_t*>(block)).store(*static_cast<bool*>(arg) ? 1 : 0);
}

}  // namespace

bool dbSyncEvent::open(const char* name, bool initState) {
  close();
  if (name == nullptr) {
    AtomicWord(localState).store(initState ? 1 : 0);
    AtomicWord(localWaiters).store(0);
    state = &localState;
    waiting = &localWaiters;
    return true;
  }
  if (block.open(name, 2 * sizeof(std::uint32_t), initEvent, &initState) == dbSyncBlock::failed)
    return false;
  state = static_cast<std::uint32_t*>(block.address());
  waiting = state + 1;
  return true;
}

void dbSyncEvent::wait(dbMutex& m) {
  m.unlock();
  bool rc = waitFor(dbWaitForever);
  dbSyncAssert(rc);
  m.lock();
}

bool dbSyncEvent::waitFor(std::uint32_t ms) {
  AtomicWord s(*state);
  std::uint32_t seen = s.load(std::memory_order_acquire);
  if (seen & 1) return true;
  if (ms == 0) return false;
  Deadline deadline(ms);
  const std::uint32_t signals = seen >> 1;
  // Counted from here on: the state is read, so a signal from now on is seen.
  struct Counted {
    AtomicWord count;
    explicit Counted(std::uint32_t* word) : count(*word) { count.fetch_add(1); }
    ~Counted() { count.fetch_sub(1); }
  } counted(waiting);
  for (;;) {
    WaitResult r = futexWait(state, seen, block.isOpen(), deadline);
    seen = s.load(std::memory_order_acquire);
    if ((seen & 1) || (seen >> 1) != signals) return true;
    if (r == WaitResult::timedOut) return false;
  }
}

void dbSyncEvent::signal() {
  std::uint32_t* word = state;  // as in the semaphore's signal: no member after the exchange
  const bool shared = block.isOpen();
  AtomicWord s(*word);
  std::uint32_t old = s.load(std::memory_order_relaxed);
  while (!s.compare_exchange_weak(old, ((old >> 1) + 1) << 1 | 1, std::memory_order_release,
                                  std::memory_order_relaxed)) {}
  futexWake(word, INT_MAX, shared);
}

void dbSyncEvent::reset() {
  AtomicWord(*state).fetch_and(~1u, std::memory_order_relaxed);
}

std::uint32_t dbSyncEvent::waiters() const {
  return AtomicWord(*waiting).load();
}

void dbSyncEvent::close() {
  block.close();
  state = nullptr;
  waiting = nullptr;
}

// ---------------------------------------------------------------------------------------------
// dbSyncInitMutex
//
// The creator holds an exclusive OFD lock on the owner byte of the block from its open (taken
// while the block's gate is still closed) until finish. A later opener waits for a shared lock
// on that byte, which it gets when the creator finished, gave up or died, and then reads the
// state word to tell which.

namespace {

enum InitState : std::uint32_t { initRunning = 0, initFinished = 1, initGivenUp = 2 };

struct InitMutexOpen {
  dbSyncBlock* block;
};

void initInitMutex(void* block, void* arg) {
  AtomicWord(*static_cast<std::uint32_t*>(block)).store(initRunning);
  static_cast<InitMutexOpen*>(arg)->block->lockByte(dbSyncBlock::ownerByte, F_WRLCK, false);
}

}  // namespace

int dbSyncInitMutex::open(const char* name) {
  close();
  InitMutexOpen arg{&block};
  dbSyncBlock::OpenResult r = block.open(name, 2 * sizeof(std::uint32_t), initInitMutex, &arg);
  if (r == dbSyncBlock::failed) return 0;
  state = static_cast<std::uint32_t*>(block.address());
  waiting = state + 1;
  if (r == dbSyncBlock::created) {
    owner = true;
    return 2;
  }
  AtomicWord(*waiting).fetch_add(1);
  block.lockByte(dbSyncBlock::ownerByte, F_RDLCK, true);
  AtomicWord(*waiting).fetch_sub(1);
  block.lockByte(dbSyncBlock::ownerByte, F_UNLCK, false);
  return AtomicWord(*state).load(std::memory_order_acquire) == initFinished ? 1 : 0;
}

void dbSyncInitMutex::finish() {
  dbSyncAssert(owner);
  AtomicWord(*state).store(initFinished, std::memory_order_release);
  block.lockByte(dbSyncBlock::ownerByte, F_UNLCK, false);
  owner = false;
}

std::uint32_t dbSyncInitMutex::waiters() const {
  return AtomicWord(*waiting).load();
}

void dbSyncInitMutex::close() {
  if (owner && block.isUser()) {
    AtomicWord(*state).store(initGivenUp, std::memory_order_release);
    block.lockByte(dbSyncBlock::ownerByte, F_UNLCK, false);
    owner = false;
  }
  block.close();
  state = nullptr;
  waiting = nullptr;
}

// ---------------------------------------------------------------------------------------------
// dbSyncSharedRegion

bool dbSyncSharedRegion::open(const char* name, std::size_t size) {
  close();
  dbSyncBlock::OpenResult r = block.open(name, size, nullptr, nullptr);
  created = r == dbSyncBlock::created;
  return r != dbSyncBlock::failed;
}

void dbSyncSharedRegion::close() {
  block.close();
  created = false;
}

// ---------------------------------------------------------------------------------------------
// dbSyncGlobalSection
//
// The holder writes its process id into the event's block after it got the section and clears
// it before it leaves. A waiter that has slept for holderCheckMs looks at that id; when the
// process is gone, the waiter claims the id (so that only one waiter does so) and leaves the
// section on the dead holder's behalf.

struct dbSyncGlobalSection::Shared {
  std::uint32_t event;   // the auto-reset event: 1 set
  std::uint32_t holder;  // process id of the holder, 0 when none or not yet known
};

namespace {
constexpr std::uint32_t holderCheckMs = 200;
}

namespace {

// The process id, read once per process: getpid is a system call, and enter runs on every
// access to the monitor. A child made by fork reads its own at once.
std::atomic<std::uint32_t> cachedProcessId{0};
pthread_once_t processIdOnce = PTHREAD_ONCE_INIT;

void readProcessId() {
  cachedProcessId.store(static_cast<std::uint32_t>(getpid()));
}
void installProcessId() {
  pthread_atfork(nullptr, nullptr, readProcessId);
  readProcessId();
}

std::uint32_t currentProcessId() {
  // Known once a section was attached (which registers the fork handler); enter runs often.
  if (std::uint32_t pid = cachedProcessId.load(std::memory_order_relaxed)) return pid;
  pthread_once(&processIdOnce, installProcessId);
  return cachedProcessId.load(std::memory_order_relaxed);
}

}  // namespace

bool dbSyncGlobalSection::attach(const char* name, std::int32_t* counterAddress, bool mustExist) {
  close();
  if (block.open(name, sizeof(Shared), nullptr, nullptr, mustExist) == dbSyncBlock::failed)
    return false;
  event = static_cast<Shared*>(block.address());
  counter = counterAddress;
  currentProcessId();  // registers the fork handler before the first enter
  return true;
}

bool dbSyncGlobalSection::create(const char* name, std::int32_t* counterAddress) {
  std::atomic_ref<std::int32_t>(*counterAddress).store(1);
  return attach(name, counterAddress, false);
}

bool dbSyncGlobalSection::open(const char* name, std::int32_t* counterAddress) {
  return attach(name, counterAddress, true);
}

bool dbSyncGlobalSection::waitForEvent(std::uint32_t ms) {
  AtomicWord e(event->event);
  Deadline deadline(ms);
  for (;;) {
    std::uint32_t set = 1;
    if (e.compare_exchange_strong(set, 0, std::memory_order_acquire)) return true;
    if (futexWait(&event->event, 0, true, deadline) == WaitResult::timedOut) {
      set = 1;
      return e.compare_exchange_strong(set, 0, std::memory_order_acquire);
    }
  }
}

void dbSyncGlobalSection::takeOverFromDeadHolder() {
  AtomicWord holder(event->holder);
  std::uint32_t pid = holder.load(std::memory_order_relaxed);
  if (pid == 0 || processAlive(pid)) return;
  if (!holder.compare_exchange_strong(pid, 0)) return;
  // Leave on behalf of the dead holder; one waiter (perhaps this one) gets the section.
  if (std::atomic_ref<std::int32_t>(*counter).fetch_add(1, std::memory_order_acq_rel) + 1 <= 0) {
    AtomicWord(event->event).store(1, std::memory_order_release);
    futexWake(&event->event, 1, true);
  }
}

void dbSyncGlobalSection::enter() {
  if (std::atomic_ref<std::int32_t>(*counter).fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) {
    while (!waitForEvent(holderCheckMs)) takeOverFromDeadHolder();
  }
  AtomicWord(event->holder).store(currentProcessId(), std::memory_order_relaxed);
}

void dbSyncGlobalSection::leave() {
  Shared* shared = event;
  AtomicWord(shared->holder).store(0, std::memory_order_relaxed);
  if (std::atomic_ref<std::int32_t>(*counter).fetch_add(1, std::memory_order_acq_rel) + 1 <= 0) {
    AtomicWord(shared->event).store(1, std::memory_order_release);
    futexWake(&shared->event, 1, true);
  }
}

void dbSyncGlobalSection::close() {
  block.close();
  event = nullptr;
  counter = nullptr;
}
