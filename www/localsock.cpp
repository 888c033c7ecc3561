// Local shared-memory sockets.
//
// Handshake, over the listener's named block "<name>.shr":
//   accept:  writes its identity (token at 8208, pid at 8212), signals "ready" (its event 1)
//   connect: consumes "ready", reads the listener's identity, writes its own at offset 16
//            (token) and 20 (pid), signals "ask" (the listener's event 0)
//   accept:  makes the accepted end with a private block, writes the event slots (8208..8223)
//            and the private block's number (8224), signals "ready-block" (its event 2)
//   connect: maps the private block, signals the acknowledgement (the listener's event 0)
//   accept:  unlinks the private block's name and returns the accepted end.
// The client's event k is the accepted end's event (k + 2) mod 4, so each end waits on its own
// events 0 (data) and 3 (room) and signals the peer's through 2 and 1.
#include "www/localsock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int sliceMs = 20;                           // how often a wait looks at the peer's lock
// Each half starts with a 16-byte ring header, so the handshake reuses the first data bytes of the
// listener's rings: 8192 + 16 = 8208 for what the listener writes, 16 for what the client writes.
constexpr std::size_t handshakeListener = 8192 + 16;  // half 1's data area
constexpr std::size_t handshakeClient = 16;           // half 0's data area

long elapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Sleeps while *word still equals expected, for at most ms milliseconds (20 gives 0 s and
// 20,000,000 ns). It may also return early, on a wake, a changed word or a system signal, so the
// caller has to test the word again. The private futex flag is left out because the word is shared
// between processes.
void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr,
            0);
}

void futexWakeAll(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

// Shared-memory object names: "/orvl.<name>.shr" for a listener, "/orva.<pid>.<n>" for an
// accepted end, "/orvp.<pid>" for a process's lock. A '/' in a name becomes '_'.
bool listenerObjectName(const char* name, char (&out)[80]) {
  // With 59 characters the result takes 6 + 59 + 4 bytes and a zero, 70 of the 80 in out, so a
  // name that passes this test is never truncated.
  std::size_t n = std::strlen(name);
  if (n > 59) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::snprintf(out, sizeof out, "/orvl.%s.shr", name);
  // Starts behind the leading '/', which a shared-memory object name needs.
  for (char* p = out + 1; *p; ++p)
    if (*p == '/') *p = '_';
  return true;
}

// The mapping outlives the descriptor, so callers close fd straight after this. On null, errno
// holds the reason, and they save it before that close.
void* mapObject(int fd) {
  void* base = ::mmap(nullptr, localBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? nullptr : base;
}

// ---------------------------------------------------------------------------------------------
// This process's lock. Created on first use; a forked child drops the inherited descriptor (the
// parent's lock must end with the parent) and makes its own when it needs one.

struct ProcessLock {
  std::mutex mutex;
  int fd = -1;
  local_process_identity identity{};
  char objectName[32] = {};

  ~ProcessLock() {
    // The pid comparison keeps a forked process from removing the name that belongs to its parent.
    if (fd >= 0 && identity.pid == static_cast<std::uint32_t>(::getpid())) {
      ::shm_unlink(objectName);
      ::close(fd);
    }
  }
};

ProcessLock& processLock() {
  static ProcessLock lock;
  static std::once_flag registered;
  std::call_once(registered, [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      // An open-file-description lock lasts until the last copy of its descriptor is closed. If
      // the child kept its copy, the parent would still look alive to its peers after its death.
      ProcessLock& l = processLock();
      if (l.fd >= 0) ::close(l.fd);
      l.fd = -1;
      // Another thread of the parent may have held the mutex at the fork; that thread does not
      // exist in the child, so the copied mutex would stay locked for ever.
      new (&l.mutex) std::mutex();  // the child has one thread; no one holds it
    });
  });
  return lock;
}

bool lockObjectName(std::uint32_t pid, char (&out)[32]) {
  std::snprintf(out, sizeof out, "/orvp.%u", pid);
  return true;
}

}  // namespace

// Gives the token and pid by which peers recognise this process, creating and locking its object
// at the first call and returning the stored identity afterwards. On false, errno holds the reason
// and nothing is stored, so a later call tries again.
bool localProcessIdentity(local_process_identity& identity) {
  ProcessLock& lock = processLock();
  std::lock_guard<std::mutex> guard(lock.mutex);
  if (lock.fd < 0) {
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    lockObjectName(pid, lock.objectName);
    int fd = ::shm_open(lock.objectName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The zero initialisation matters: the F_OFD commands require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    std::uint32_t token = 0;
    // Zero is never used as a token. If the random source fails, the clock mixed with the pid
    // serves instead.
    while (token == 0) {
      if (::getrandom(&token, sizeof token, 0) != sizeof token)
        token = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()) ^ pid;
    }
    // An object left by a dead process with the same pid is taken over: its lock is free.
    if (::ftruncate(fd, sizeof token) != 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0 ||
        ::pwrite(fd, &token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    lock.fd = fd;
    lock.identity = {token, pid};
  }
  identity = lock.identity;
  return true;
}

// Starts watching the process with this identity, dropping an earlier watch. The token is just
// stored here; alive() compares it. False, with errno set, when the lock object cannot be opened.
bool local_peer_watch::watch(local_process_identity peerIdentity) {
  reset();
  char objectName[32];
  lockObjectName(peerIdentity.pid, objectName);
  fd = ::shm_open(objectName, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  token = peerIdentity.token;
  pid = peerIdentity.pid;
  return true;
}

// The peer counts as alive while its object still holds the expected token and someone holds the
// lock on byte 0. The token catches a pid that was reused by a new process; the lock catches a
// process that ended, since the kernel frees it then. Without a watch the answer is true, so waits
// of an unwatched socket end by signal or time-out alone.
bool local_peer_watch::alive() const {
  if (fd < 0) return true;
  std::uint32_t current = 0;
  if (::pread(fd, &current, sizeof current, 0) != static_cast<ssize_t>(sizeof current) ||
      current != token)
    return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: assume alive
  // F_OFD_GETLK changes l_type to F_UNLCK when the lock could be taken, which means that its
  // holder is gone.
  return fl.l_type != F_UNLCK;
}

void local_peer_watch::unlinkIfDead() {
  // A killed peer leaves its lock object behind; once it is seen dead nobody needs the name.
  // The descriptor stays open, so this end goes on seeing the peer dead.
  if (fd < 0 || alive()) return;
  char objectName[32];
  lockObjectName(pid, objectName);
  ::shm_unlink(objectName);
}

void local_peer_watch::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---------------------------------------------------------------------------------------------
// local_win_socket

local_win_socket::local_win_socket(const char* name_) {
  std::size_t n = std::strlen(name_) + 1;
  name = std::make_unique<char[]>(n);
  std::memcpy(name.get(), name_, n);
}

// Makes the accepted end of a connection: a new private block under "/orva.<pid>.<n>", half 0 for
// receiving and the events in their own order. The name stays in privateName until accept or close
// unlinks it. The outcome is in error, which accept tests through hasNoError().
local_win_socket::local_win_socket() {
  // Shared by all sockets of the process, so that two accepts running at once get different block
  // numbers.
  static std::atomic<std::uint32_t> counter{0};
  local_process_identity self;
  if (!localProcessIdentity(self)) {
    error = errno;
    return;
  }
  for (int tries = 0; tries < 2; ++tries) {
    std::snprintf(privateName, sizeof privateName, "/orva.%u.%u", self.pid,
                  counter.fetch_add(1) + 1);
    int fd = ::shm_open(privateName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {  // left by a dead process that had this pid
      ::shm_unlink(privateName);
      fd = ::shm_open(privateName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
      error = errno;
      privateName[0] = '\0';
      return;
    }
    void* base = ::ftruncate(fd, localBlockSize) == 0 ? mapObject(fd) : nullptr;
    int saved = errno;
    ::close(fd);
    if (base == nullptr) {
      error = saved;
      ::shm_unlink(privateName);
      privateName[0] = '\0';
      return;
    }
    const int own[4] = {0, 1, 2, 3};
    attachBlock(base, 0, own);
    error = ok;
    state.store(sockOpen, std::memory_order_release);
    return;
  }
}

local_win_socket::~local_win_socket() {
  close();
}

local_socket_control* local_win_socket::control() const {
  return reinterpret_cast<local_socket_control*>(static_cast<char*>(block) + localRingsSize);
}

// Points this end at its rings and events inside base. The two ends pass opposite halves, so the
// receive ring of one is the send ring of the other, and eventSlots translates this end's event
// numbers into positions in the block.
bool local_win_socket::attachBlock(void* base, int receiveHalf_, const int (&eventSlots)[4]) {
  block = base;
  receiveHalf = receiveHalf_;
  auto* halves = static_cast<local_socket_ring*>(base);
  receiveRing = &halves[receiveHalf];
  sendRing = &halves[1 - receiveHalf];
  for (int k = 0; k < 4; ++k) events[k] = &control()->events[eventSlots[k]];
  return true;
}

void local_win_socket::detachBlock() {
  if (block != nullptr) ::munmap(block, localBlockSize);
  block = nullptr;
  receiveRing = sendRing = nullptr;
  for (auto& e : events) e = nullptr;
}

// The word is set before the wake. A waiter that has tested it but not yet gone to sleep then
// finds 1 instead of the expected 0, and its futex call returns at once.
void local_win_socket::signalEvent(int index) {
  events[index]->store(1, std::memory_order_seq_cst);
  futexWakeAll(events[index]);
}

// Waits for event index (auto-reset: the signal is consumed), at most timeoutMs (-1: no limit),
// ending early when the watched peer has died.
local_win_socket::Wait local_win_socket::waitEvent(int index, int timeoutMs) {
  WaitScope counted(*this);
  Clock::time_point start = Clock::now();
  std::atomic<std::uint32_t>* word = events[index];
  while (true) {
    // Exchanging 1 for 0 lets a single waiter take the signal. It is tried before the peer and the
    // clock are looked at, so a signal already pending wins over a dead peer and over a time-out
    // of 0.
    std::uint32_t one = 1;
    if (word->compare_exchange_strong(one, 0)) return Wait::signalled;
    if (!peer.alive()) {
      peer.unlinkIfDead();
      return Wait::peerDied;
    }
    // Sleeps are cut into slices because a killed peer sends no signal. A time-out of 50 ms is
    // slept as about 20, 20 and 10 ms, with the peer's lock tested before each.
    int slice = sliceMs;
    if (timeoutMs >= 0) {
      long left = timeoutMs - elapsedMs(start);
      if (left <= 0) return Wait::timeout;
      if (left < slice) slice = static_cast<int>(left);
    }
    futexWait(word, 0, slice);
  }
}

// The peer's close sets the flag at 1 minus its own receive half, which is this end's receive
// half.
bool local_win_socket::peerClosed() const {
  return peer.watching() && control()->closed[receiveHalf].load() != 0;
}

// Creates the listener's block, or takes over one left under the same name, and becomes the
// listener on half 0. The block gets its full size before it is mapped; connect treats a smaller
// one as not there yet.
bool local_win_socket::open() {
  char objectName[80];
  local_process_identity self;
  if (!listenerObjectName(name.get(), objectName) || !localProcessIdentity(self)) {
    error = errno;
    return false;
  }
  int fd = ::shm_open(objectName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    return false;
  }
  void* base = ::ftruncate(fd, localBlockSize) == 0 ? mapObject(fd) : nullptr;
  int saved = errno;
  ::close(fd);
  if (base == nullptr) {
    error = saved;
    return false;
  }
  const int own[4] = {0, 1, 2, 3};
  attachBlock(base, 0, own);
  // A block left by an earlier listener starts afresh: no pending signals, empty rings.
  for (auto& e : control()->events) e.store(0);
  for (auto& c : control()->closed) c.store(0);
  receiveRing->put = receiveRing->get = 0;
  sendRing->put = sendRing->get = 0;
  listening = true;
  error = ok;
  state.store(sockOpen, std::memory_order_release);
  return true;
}

// Runs the listener's side of one handshake and returns the connected end, or null with error set.
// The named block carries one handshake at a time; the data of the connection goes through the
// private block. Leaving early destroys the accepted end, whose close unlinks the private block.
std::unique_ptr<socket_t> local_win_socket::accept() {
  if (currentState() != sockOpen) {
    error = notOpened;
    return nullptr;
  }
  local_process_identity self;
  if (!localProcessIdentity(self)) {
    error = errno;
    return nullptr;
  }
  auto* base = static_cast<unsigned char*>(block);
  // Written anew for each accept, because the event slots of the previous handshake were stored
  // over these same bytes.
  std::memcpy(base + handshakeListener, &self.token, 4);
  std::memcpy(base + handshakeListener + 4, &self.pid, 4);
  socketFence();
  while (true) {
    // Announced again after every 30 seconds without a client. Setting an event that is already
    // set changes nothing, so repeating it is harmless.
    signalEvent(1);
    Wait w = waitEvent(0, 30000);
    if (w == Wait::signalled) break;
    if (w != Wait::timeout) {
      error = EIO;
      return nullptr;
    }
    if (currentState() != sockOpen) break;
  }
  // abortAccept and shutdown signal event 0 as well, so a signal alone does not prove that a
  // client asked; the state decides.
  if (currentState() != sockOpen) {
    error = notOpened;
    return nullptr;
  }
  error = ok;
  auto accepted = std::make_unique<local_win_socket>();
  if (!accepted->hasNoError()) {
    error = accepted->error;
    return nullptr;
  }
  local_process_identity client;
  std::memcpy(&client.token, base + handshakeClient, 4);
  std::memcpy(&client.pid, base + handshakeClient + 4, 4);
  // Watched before the block is handed over, so that the accepted end can notice the client's
  // death from its first wait on.
  if (!accepted->peer.watch(client)) {
    error = errno;
    return nullptr;
  }
  // Slot k names the accepted end's event (k + 2) mod 4; then the private block's number.
  std::uint32_t slots[4];
  for (int k = 0; k < 4; ++k) slots[k] = static_cast<std::uint32_t>((k + 2) % 4);
  std::uint32_t number = 0;
  // Skips the pid and takes the last number: "/orva.4211.7" gives 7. The client rebuilds the name
  // from it and the listener's pid, which it already has.
  std::sscanf(accepted->privateName, "/orva.%*u.%u", &number);
  // This overwrites the token and pid at 8208. The client copied them before it signalled "ask",
  // so they are no longer needed.
  std::memcpy(base + handshakeListener, slots, sizeof slots);
  std::memcpy(base + handshakeListener + 16, &number, 4);
  socketFence();
  signalEvent(2);
  // The client's acknowledgement, or its death (watched through this end while it waits).
  peer.watch(client);
  Wait w = waitEvent(0, -1);
  // The listener serves many clients in turn, so its next wait must not end because this one died.
  peer.reset();
  if (w != Wait::signalled) {
    error = w == Wait::peerDied ? broken : EIO;
    return nullptr;
  }
  if (currentState() != sockOpen) {
    error = notOpened;
    return nullptr;
  }
  ::shm_unlink(accepted->privateName);
  // Cleared so that close does not unlink the name a second time. Both ends have the block mapped
  // by now and go on using it without a name.
  accepted->privateName[0] = '\0';
  return accepted;
}

// Runs the client's side of the handshake. attempts times timeout is one common limit for finding
// the block and for "ready": 3 attempts of 10 seconds give 30,000 ms. The later wait for the
// private block has no limit and ends by a signal or by the listener's death.
bool local_win_socket::connect(int attempts, time_t timeout) {
  char objectName[80];
  local_process_identity self;
  if (!listenerObjectName(name.get(), objectName) || !localProcessIdentity(self)) {
    error = errno;
    return false;
  }
  long limitMs = static_cast<long>(attempts) * static_cast<long>(timeout) * 1000;
  Clock::time_point start = Clock::now();
  // The listener's block; wait for it to appear within the limit.
  void* named = nullptr;
  while (named == nullptr) {
    int fd = ::shm_open(objectName, O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      struct stat st {};
      // A block that the listener has created but not yet sized is treated like a missing one and
      // tried again. Mapping it too early would make the first access beyond its end fail with a
      // bus error.
      if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= localBlockSize)
        named = mapObject(fd);
      int saved = errno;
      ::close(fd);
      if (named == nullptr && st.st_size >= static_cast<off_t>(localBlockSize)) {
        error = saved;
        return false;
      }
    } else if (errno != ENOENT) {
      error = errno;
      return false;
    }
    if (named == nullptr) {
      // Tested after an attempt, so even a limit of 0 looks for the block once.
      if (elapsedMs(start) >= limitMs) {
        error = timeoutExpired;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
    }
  }
  // On the listener's block, this end's event 3 is the listener's event 1 ("ready"), its event 0
  // is the listener's 2 ("ready-block"), and signalling its event 2 sets the listener's 0. The
  // waits and signals below use this end's numbers.
  const int shifted[4] = {2, 3, 0, 1};
  attachBlock(named, 1, shifted);
  // Not open yet, so reads and writes are refused during the handshake, but not closed either, so
  // close would still release the block.
  state.store(sockShutdown, std::memory_order_release);
  auto fail = [&](int code) {
    error = code;
    peer.reset();
    detachBlock();
    state.store(sockClosed, std::memory_order_release);
    return false;
  };
  long left = limitMs - elapsedMs(start);
  // A limit already used up is passed as 0, because a negative value would mean waiting without
  // end.
  Wait w = waitEvent(3, left > 0 ? static_cast<int>(left) : 0);
  if (w != Wait::signalled) return fail(w == Wait::timeout ? timeoutExpired : EIO);

  auto* base = static_cast<unsigned char*>(named);
  local_process_identity listener;
  std::memcpy(&listener.token, base + handshakeListener, 4);
  std::memcpy(&listener.pid, base + handshakeListener + 4, 4);
  // The watch must stand before the unlimited wait below, which could otherwise not notice that
  // the listener died.
  if (!peer.watch(listener)) return fail(errno);
  std::memcpy(base + handshakeClient, &self.token, 4);
  std::memcpy(base + handshakeClient + 4, &self.pid, 4);
  socketFence();
  signalEvent(2);
  w = waitEvent(0, -1);
  if (w != Wait::signalled) return fail(w == Wait::peerDied ? broken : EIO);

  std::uint32_t slots[4];
  std::uint32_t number;
  // Copied before the acknowledgement: after it, the listener may start its next accept and write
  // its identity over them.
  std::memcpy(slots, base + handshakeListener, sizeof slots);
  std::memcpy(&number, base + handshakeListener + 16, 4);
  char privateObject[64];
  std::snprintf(privateObject, sizeof privateObject, "/orva.%u.%u", listener.pid, number);
  // Opened before the acknowledgement too, since accept unlinks the name as soon as that arrives.
  int fd = ::shm_open(privateObject, O_RDWR | O_CLOEXEC, 0);
  void* priv = fd >= 0 ? mapObject(fd) : nullptr;
  int saved = errno;
  if (fd >= 0) ::close(fd);
  // Acknowledge in every case: the listener must not wait for a client that gave up.
  signalEvent(2);
  detachBlock();
  if (priv == nullptr) return fail(saved);
  int eventSlots[4];
  // The mask keeps each index within the four events, whatever number stands in the shared block.
  for (int k = 0; k < 4; ++k) eventSlots[k] = static_cast<int>(slots[k] & 3);
  attachBlock(priv, 1, eventSlots);
  error = ok;
  state.store(sockOpen, std::memory_order_release);
  return true;
}

int local_win_socket::read(void* buffer, std::size_t minimum, std::size_t maximum, time_t timeout) {
  return readUntil(buffer, minimum, maximum, deadlineAfter(timeout));
}

// Returns once at least minimum bytes are there, taking up to maximum if they have arrived. When
// the deadline passes it returns the smaller count, possibly 0, and error stays ok; -1 means that
// the connection failed or the socket is not open. A minimum of 0 returns 0 without looking at the
// ring.
int local_win_socket::readUntil(void* buffer, std::size_t minimum, std::size_t maximum,
                                Deadline deadline) {
  error = ok;
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t count = 0;
  while (count < minimum && currentState() == sockOpen) {
    // The flag is raised before put is read, while the writer stores put before it reads the flag.
    // With a fence between the two steps on both sides, either this end sees the new bytes or the
    // writer sees the flag and signals.
    receiveRing->readerWaiting.store(1);
    socketFence();
    std::uint32_t get = receiveRing->get.load(std::memory_order_acquire);
    std::uint32_t put = receiveRing->put.load(std::memory_order_acquire);
    if (get != put) {
      receiveRing->readerWaiting.store(0);
      // Takes the unbroken stretch up to put or up to the ring's end. In a ring of 100 bytes with
      // get 90 and put 5 this pass offers 10 bytes; get then returns to 0 and the next pass offers
      // 5.
      std::size_t available = get <= put ? put - get : localRingDataSize - get;
      std::size_t n = std::min(available, maximum - count);
      std::memcpy(out + count, receiveRing->data + get, n);
      get += static_cast<std::uint32_t>(n);
      if (get == localRingDataSize) get = 0;
      // Stored after the copy, with release order, because from here on the writer may overwrite
      // these bytes.
      receiveRing->get.store(get, std::memory_order_release);
      count += n;
      socketFence();
      if (receiveRing->writerWaiting.load()) signalEvent(1);
      continue;
    }
    // Looked at when the ring is empty, so bytes that the peer wrote before closing are still
    // delivered.
    if (peerClosed()) {
      receiveRing->readerWaiting.store(0);
      error = broken;
      return -1;
    }
    Wait w = waitEvent(0, socketWaitMs(deadline));
    receiveRing->readerWaiting.store(0);
    if (w == Wait::timeout) return static_cast<int>(count);
    if (w == Wait::peerDied) {
      error = broken;
      return -1;
    }
    if (w == Wait::failed) {
      error = EIO;
      return -1;
    }
  }
  if (count < minimum) {
    error = notOpened;
    return -1;
  }
  return static_cast<int>(count);
}

bool local_win_socket::write(const void* buffer, std::size_t size) {
  return writeUntil(buffer, size, noDeadline);
}

// Copies the data into the send ring piece by piece, waiting for room when it is full. True means
// that everything is in the ring, not that the peer has read it. After false, a first part may
// already have been passed on.
bool local_win_socket::writeUntil(const void* buffer, std::size_t size, Deadline deadline) {
  error = ok;
  auto* in = static_cast<const unsigned char*>(buffer);
  while (size != 0 && currentState() == sockOpen) {
    if (peerClosed()) {
      error = broken;
      return false;
    }
    sendRing->writerWaiting.store(1);
    socketFence();
    std::uint32_t get = sendRing->get.load(std::memory_order_acquire);
    std::uint32_t put = sendRing->put.load(std::memory_order_acquire);
    // One byte stays unused, since put equal to get means empty. In a ring of 100 bytes with put
    // 90, get 0 leaves 9 bytes, as a tenth would bring put round to get; get 5 leaves 10 now and 4
    // after the wrap.
    std::size_t room = get > put ? get - put - 1 : localRingDataSize - put - (get == 0 ? 1 : 0);
    if (room != 0) {
      sendRing->writerWaiting.store(0);
      std::size_t n = std::min(room, size);
      std::memcpy(sendRing->data + put, in, n);
      put += static_cast<std::uint32_t>(n);
      if (put == localRingDataSize) put = 0;
      // Release order makes the copied bytes visible before the new put that announces them.
      sendRing->put.store(put, std::memory_order_release);
      in += n;
      size -= n;
      socketFence();
      if (sendRing->readerWaiting.load()) signalEvent(2);
      continue;
    }
    Wait w = waitEvent(3, socketWaitMs(deadline));
    sendRing->writerWaiting.store(0);
    if (w == Wait::peerDied) {
      error = broken;
      return false;
    }
    if (w == Wait::timeout) {
      // Unlike a read, a write that runs out of time is an error.
      error = timeoutExpired;
      return false;
    }
    if (w != Wait::signalled) {
      error = EIO;
      return false;
    }
  }
  if (size != 0) {
    error = notOpened;
    return false;
  }
  return true;
}

void local_win_socket::describeError(char* buffer, std::size_t size) {
  if (size == 0) return;
  switch (error) {
    case ok: std::snprintf(buffer, size, "ok"); break;
    case notOpened: std::snprintf(buffer, size, "socket not opened"); break;
    case broken: std::snprintf(buffer, size, "connection is broken"); break;
    case timeoutExpired: std::snprintf(buffer, size, "connection timeout expired"); break;
    default: socketDescribeSystemError(error, buffer, size); break;
  }
}

bool local_win_socket::abortAccept() {
  if (block == nullptr) return true;
  SockState expected = sockOpen;
  state.compare_exchange_strong(expected, sockShutdown);
  // Signalled even when the state was not open, so a thread waiting in accept wakes in either case
  // and then tests the state.
  signalEvent(0);
  signalEvent(3);
  return true;
}

bool local_win_socket::shutdown() {
  SockState expected = sockOpen;
  // The exchange succeeds from the open state alone, so a closed socket stays closed and its
  // events, null after detachBlock, are not touched. The block stays mapped until close.
  if (state.compare_exchange_strong(expected, sockShutdown)) {
    signalEvent(0);
    signalEvent(3);
  }
  return true;
}

bool local_win_socket::close() {
  // The exchange lets one caller do the release; a second close, or the destructor after a close,
  // returns at once.
  SockState previous = state.exchange(sockClosed);
  if (previous == sockClosed) return true;
  if (block != nullptr && !listening && peer.watching()) {
    // Tell the peer: its reads and writes end with "connection is broken" instead of waiting.
    control()->closed[1 - receiveHalf].store(1);
    // These reach the peer's events 0 and 3, where its reads and writes wait. The flag is set
    // first, so a woken peer finds it, and both steps come before detachBlock, which unmaps flag
    // and events.
    signalEvent(2);
    signalEvent(1);
  }
  peer.reset();
  detachBlock();
  // A name is still set here when an accepted end is dropped before its handshake was completed.
  if (privateName[0] != '\0') ::shm_unlink(privateName);
  privateName[0] = '\0';
  if (listening) {
    char objectName[80];
    // Stops new clients from finding the listener. Established connections are unaffected, as they
    // run over their private blocks.
    if (listenerObjectName(name.get(), objectName)) ::shm_unlink(objectName);
    listening = false;
  }
  error = notOpened;
  return true;
}

std::unique_ptr<char[]> local_win_socket::peerAddressText() {
  if (currentState() != sockOpen) {
    error = notOpened;
    return nullptr;
  }
  // Both ends are on the same machine, so the text is fixed: nine characters and the zero byte.
  auto text = std::make_unique<char[]>(10);
  std::memcpy(text.get(), "127.0.0.1", 10);
  error = ok;
  return text;
}
