// QueueManager: the accept loop, the workers and stop.
#include "www/queue.h"

#include "engine/base/fatal.h"
#include "www/wwwdb.h"

// The parameter nThreads hides the member so that the assertion reads as its text says.
QueueManager::QueueManager(WWWapi& server_, dbDatabase* db_, int nThreads, int connectionQueueLen)
    : nThreads(nThreads), server(nullptr), db(db_) {
  dbAssert(nThreads >= 1 && connectionQueueLen >= 1);
  semaphore.openUnnamed(0);
  event.openUnnamed(false);
  // The pool and lists exist before any worker runs; slots are used in index order first.
  pool = std::make_unique<WWWconnection[]>(static_cast<std::size_t>(connectionQueueLen));
  for (int i = 0; i + 1 < connectionQueueLen; ++i) pool[i].next = &pool[i + 1];
  freeList = &pool[0];
  server.store(&server_);
  threads = std::make_unique<dbThread[]>(static_cast<std::size_t>(this->nThreads));
  for (int i = this->nThreads - 1; i >= 0; --i) threads[i].create(workerThreadProc, this);
}

QueueManager::~QueueManager() {
  stop();
  join();
  semaphore.close();
  event.close();
}

void QueueManager::runAcceptLoop() {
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

    mutex.lock();
    if (!accepted || server.load() == nullptr) {
      // Stopped (or accept failed for good): a connection accepted meanwhile is closed.
      if (con->sock != nullptr) {
        con->sock->shutdown();
        con->sock.reset();
      }
      con->next = freeList;
      freeList = con;
      break;
    }
    con->next = nullptr;
    if (waitListTail == nullptr)
      waitListHead = con;
    else
      waitListTail->next = con;
    waitListTail = con;
    semaphore.signal();
  }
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
    con->sock.reset();
    if (!goOn) stop();

    mutex.lock();
    if (freeList == nullptr) event.signal();
    con->next = freeList;
    freeList = con;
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
  // Connections that no worker took are closed unserved (without the graceful drain).
  while (WWWconnection* con = waitListHead) {
    waitListHead = con->next;
    con->sock->shutdown();
    con->sock.reset();
    con->next = freeList;
    freeList = con;
  }
  waitListTail = nullptr;
}

void QueueManager::join() {
  for (int i = 0; i < nThreads; ++i) threads[i].join();
}
