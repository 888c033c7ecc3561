// The connection queue: a pool of connection slots served by worker threads.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "engine/base/sync.h"
#include "www/socket.h"
#include "www/wwwapi.h"

// Serves a WWWapi on a pool of connection slots with a fixed set of worker threads, each
// attached to the database for its whole life.
//
// A worker is handed a connection only when bytes of a request have arrived on it, and gives
// it back when the next bytes have not (see HTTPapi::serve). The accept side (the thread of
// runAcceptLoop and an idle watcher thread that it runs beside it) holds the connections that
// are open but silent: just accepted, kept alive after a reply, or in the middle of a request
// that comes slowly. The watcher polls them, hands each one whose bytes arrived to the workers
// (first come, first served) and closes those whose time runs out (the server's read
// time-out: to begin a request, and to send it whole). So slow and idle clients hold
// connection slots, never workers. Connections that cannot be polled (no native handle) go to
// the workers at once and are served there to their end.
class QueueManager {
 public:
  QueueManager(WWWapi& server, dbDatabase* db, int nThreads, int connectionQueueLen);
  // Stops the queue and joins the workers. Requires: not called on a worker or while the
  // accept loop runs on another thread.
  ~QueueManager();
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  // Accepts connections on the calling thread until the queue is stopped or an accept fails
  // for good; the idle watcher runs meanwhile and ends with it, closing the idle connections.
  // Requires: the server was opened.
  void runAcceptLoop();
  // Stops the queue; callable from any thread, also from a worker. Connections still waiting
  // are closed unserved; busy workers finish their connection first.
  void stop();
  // Waits until every worker has ended. Requires: stop was called, and the caller is no worker.
  void join();

  static void workerThreadProc(void* arg);

 private:
  // An idle connection on the accept side and when its silence ends it.
  struct Idle {
    WWWconnection* con;
    socket_t::Deadline deadline;
  };

  void workerLoop();
  static void idleThreadProc(void* arg);
  void idleLoop();
  // The next three require: mutex held.
  // Hands con to the workers.
  void enqueue(WWWconnection* con);
  // Gives con to the idle watcher until deadline; false (con untouched) when the watcher has
  // ended.
  bool park(WWWconnection* con, socket_t::Deadline deadline);
  // Returns an emptied slot to the free list.
  void release(WWWconnection* con);
  void wakeIdleWatcher();

  std::unique_ptr<WWWconnection[]> pool;
  // mutex guards freeList, waitListHead, waitListTail, parked, watching and the slots on the
  // lists. server is also written under it but read without it (atomic): null once stopped.
  dbMutex mutex;
  WWWconnection* freeList = nullptr;      // idle slots, last in first out
  WWWconnection* waitListHead = nullptr;  // a request has begun; oldest first
  WWWconnection* waitListTail = nullptr;  // newest; its next is null
  std::vector<Idle> parked;               // given to the watcher, not yet taken by it
  bool watching = false;                  // the idle watcher runs and takes parked connections
  dbSyncSemaphore semaphore;              // one unit per queued connection, + nThreads at stop
  dbSyncEvent event;                      // set when a slot returns to an empty free list
  std::unique_ptr<dbThread[]> threads;
  int nThreads;
  int slots;
  int wakeFd = -1;   // an eventfd that wakes the idle watcher
  int watchFd = -1;  // the idle watcher's epoll set: wakeFd and the idle connections
  std::atomic<WWWapi*> server;
  dbDatabase* db;
};
