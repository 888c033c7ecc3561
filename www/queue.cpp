// QueueManager: the accept loop, the idle watcher, the workers and stop.
#include "www/queue.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "engine/base/fatal.h"
#include "www/wwwdb.h"

namespace {

// True when a byte (or the end of the stream) can be read from fd without waiting.
bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

enum class Arrival { none, request, gone };

// What a readable idle connection holds: the start of a request, or only its end.
Arrival peekArrival(int fd) {
  char c;
  ssize_t n;
  do {
    n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return Arrival::request;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Arrival::none;
  return Arrival::gone;
}

bool pollable(const WWWconnection& con) {
  return con.sock->nativeHandle() >= 0;
}

// Closes the connection without a reply and forgets what arrived of a request. No reply is in
// flight, so unread request bytes are not drained first (a drain may take its whole budget).
void closeConnection(WWWconnection& con) {
  if (con.sock != nullptr) con.sock->shutdown();
  con.sock.reset();
  con.dropReceiving();
}

}  // namespace

// The parameter nThreads hides the member so that the assertion reads as its text says.
QueueManager::QueueManager(WWWapi& server_, dbDatabase* db_, int nThreads, int connectionQueueLen)
    : nThreads(nThreads), slots(connectionQueueLen), server(nullptr), db(db_) {
  dbAssert(nThreads >= 1 && connectionQueueLen >= 1);
  semaphore.openUnnamed(0);
  event.openUnnamed(false);
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  dbAssert(wakeFd >= 0);
  watchFd = ::epoll_create1(EPOLL_CLOEXEC);
  dbAssert(watchFd >= 0);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;  // the one event without a connection
  int added = ::epoll_ctl(watchFd, EPOLL_CTL_ADD, wakeFd, &wake);
  dbAssert(added == 0);
  // The pool and lists exist before any worker runs; slots are used in index order first.
  pool = std::make_unique<WWWconnection[]>(static_cast<std::size_t>(connectionQueueLen));
  for (int i = 0; i + 1 < connectionQueueLen; ++i) pool[i].next = &pool[i + 1];
  freeList = &pool[0];
  parked.reserve(static_cast<std::size_t>(connectionQueueLen));
  server.store(&server_);
  threads = std::make_unique<dbThread[]>(static_cast<std::size_t>(this->nThreads));
  for (int i = this->nThreads - 1; i >= 0; --i) threads[i].create(workerThreadProc, this);
}

QueueManager::~QueueManager() {
  stop();
  join();
  semaphore.close();
  event.close();
  ::close(watchFd);
  ::close(wakeFd);
}

void QueueManager::enqueue(WWWconnection* con) {
  con->next = nullptr;
  if (waitListTail == nullptr)
    waitListHead = con;
  else
    waitListTail->next = con;
  waitListTail = con;
  semaphore.signal();
}

bool QueueManager::park(WWWconnection* con, socket_t::Deadline deadline) {
  if (!watching) return false;
  parked.push_back({con, deadline});
  wakeIdleWatcher();
  return true;
}

void QueueManager::release(WWWconnection* con) {
  if (freeList == nullptr) event.signal();
  con->next = freeList;
  freeList = con;
}

void QueueManager::wakeIdleWatcher() {
  std::uint64_t one = 1;
  while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {}
}

void QueueManager::runAcceptLoop() {
  mutex.lock();
  watching = true;
  mutex.unlock();
  dbThread watcher;
  watcher.create(idleThreadProc, this);
  if (!watcher.isCreated()) {
    dbCriticalSection guard(mutex);
    watching = false;  // every connection then goes to the workers at once
  }

  mutex.lock();
  while (server.load() != nullptr) {
    while (freeList == nullptr && server.load() != nullptr) {
      event.reset();
      event.wait(mutex);
    }
    WWWapi* s = server.load();
    if (s == nullptr) break;
    WWWconnection* con = freeList;
    freeList = con->next;
    mutex.unlock();

    bool accepted = s->connect(*con);  // outside the lock
    // Most clients send their request with the connection: no need to watch those.
    bool begun = accepted && (!pollable(*con) || readableNow(con->sock->nativeHandle()));

    mutex.lock();
    if (!accepted || server.load() == nullptr) {
      // Stopped (or accept failed for good): a connection accepted meanwhile is closed.
      closeConnection(*con);
      release(con);
      break;
    }
    if (begun || !park(con, socket_t::deadlineAfter(s->readTimeout()))) enqueue(con);
  }
  watching = false;
  wakeIdleWatcher();
  mutex.unlock();
  watcher.join();
}

void QueueManager::idleThreadProc(void* arg) {
  static_cast<QueueManager*>(arg)->idleLoop();
}

// Watches the idle connections (and the wake-up descriptor) through an epoll set, so that a
// wake costs the events that came, not a look at every idle connection. Requests that begin
// go to the wait list in the order the connections came to the watcher; connections that
// closed, or stayed silent until their deadline, are closed here and their slots freed.
void QueueManager::idleLoop() {
  const std::size_t capacity = static_cast<std::size_t>(slots);
  std::vector<Idle> idle, begun, finished;
  std::vector<epoll_event> events(capacity + 1);
  std::vector<char> ready(capacity, 0);  // by slot: an event came for it in this round
  idle.reserve(capacity);
  begun.reserve(capacity);
  finished.reserve(capacity);
  auto slotOf = [&](WWWconnection* con) { return static_cast<std::size_t>(con - pool.get()); };
  mutex.lock();
  while (watching && server.load() != nullptr) {
    const std::size_t from = idle.size();
    idle.insert(idle.end(), parked.begin(), parked.end());
    parked.clear();
    mutex.unlock();

    for (std::size_t k = from; k < idle.size();) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = idle[k].con;
      if (::epoll_ctl(watchFd, EPOLL_CTL_ADD, idle[k].con->sock->nativeHandle(), &e) == 0) {
        ++k;
      } else {  // cannot be watched (out of memory): closed as if its time had run out
        finished.push_back(idle[k]);
        idle[k] = idle.back();
        idle.pop_back();
      }
    }
    socket_t::Deadline nearest = socket_t::noDeadline;
    for (const Idle& i : idle) nearest = std::min(nearest, i.deadline);
    int n = ::epoll_wait(watchFd, events.data(), static_cast<int>(events.size()),
                         finished.empty() ? socketWaitMs(nearest) : 0);
    if (n < 0) {
      n = 0;
      if (errno != EINTR) ::poll(nullptr, 0, 10);  // out of memory: try again shortly
    }
    for (int k = 0; k < n; ++k) {
      if (events[k].data.ptr == nullptr) {
        std::uint64_t count;
        while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {}
      } else {
        ready[slotOf(static_cast<WWWconnection*>(events[k].data.ptr))] = 1;
      }
    }
    const socket_t::Deadline now = std::chrono::steady_clock::now();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < idle.size(); ++k) {
      Idle i = idle[k];
      const int fd = i.con->sock->nativeHandle();
      char& seen = ready[slotOf(i.con)];
      Arrival a = seen ? peekArrival(fd) : Arrival::none;
      seen = 0;
      if (a == Arrival::request) {
        ::epoll_ctl(watchFd, EPOLL_CTL_DEL, fd, nullptr);
        begun.push_back(i);
      } else if (a == Arrival::gone || i.deadline <= now) {
        ::epoll_ctl(watchFd, EPOLL_CTL_DEL, fd, nullptr);
        finished.push_back(i);
      } else {
        idle[kept++] = i;
      }
    }
    idle.resize(kept);
    for (Idle& i : finished) closeConnection(*i.con);  // outside the lock

    mutex.lock();
    if (server.load() == nullptr) {
      // Stopped meanwhile: no worker will take them; they are closed below with the idle ones.
      idle.insert(idle.end(), begun.begin(), begun.end());
    } else {
      for (Idle& i : begun) enqueue(i.con);
    }
    for (Idle& i : finished) release(i.con);
    begun.clear();
    finished.clear();
  }
  // Stopped, or the accept loop ended: every connection still idle is closed.
  idle.insert(idle.end(), parked.begin(), parked.end());
  parked.clear();
  watching = false;
  mutex.unlock();
  for (Idle& i : idle) closeConnection(*i.con);
  mutex.lock();
  for (Idle& i : idle) release(i.con);
  mutex.unlock();
}

void QueueManager::workerThreadProc(void* arg) {
  static_cast<QueueManager*>(arg)->workerLoop();
}

void QueueManager::workerLoop() {
  wwwDatabaseAttach(db);
  mutex.lock();
  while (true) {
    semaphore.wait(mutex);
    WWWapi* s = server.load();
    if (s == nullptr) break;
    WWWconnection* con = waitListHead;
    dbAssert(con != nullptr);
    waitListHead = con->next;
    if (waitListHead == nullptr) waitListTail = nullptr;
    mutex.unlock();

    bool goOn = s->serve(*con);  // outside the lock
    // A connection left open waits for its next bytes on the accept side; one that cannot be
    // watched is served on here, as the server then waits inside serve.
    while (goOn && con->sock != nullptr && !pollable(*con)) goOn = s->serve(*con);
    if (!goOn) stop();

    mutex.lock();
    if (con->sock != nullptr && server.load() != nullptr && park(con, con->waitUntil)) continue;
    mutex.unlock();
    closeConnection(*con);  // outside the lock
    mutex.lock();
    release(con);
  }
  mutex.unlock();
  wwwDatabaseDetach(db);
}

void QueueManager::stop() {
  dbCriticalSection guard(mutex);
  WWWapi* s = server.exchange(nullptr);
  if (s == nullptr) return;
  s->cancel();
  semaphore.signal(static_cast<std::uint32_t>(nThreads));
  event.signal();
  wakeIdleWatcher();
  // Connections that no worker took are closed unserved (without the graceful drain).
  while (WWWconnection* con = waitListHead) {
    waitListHead = con->next;
    closeConnection(*con);
    con->next = freeList;
    freeList = con;
  }
  waitListTail = nullptr;
}

void QueueManager::join() {
  for (int i = 0; i < nThreads; ++i) threads[i].join();
}
