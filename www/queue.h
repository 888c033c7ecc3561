// The connection queue: a pool of connection slots served by worker threads.
#pragma once

#include <atomic>
#include <memory>

#include "engine/base/sync.h"
#include "www/wwwapi.h"

// Serves a WWWapi on a pool of connection slots with a fixed set of worker threads, each
// attached to the database for its whole life.
class QueueManager {
 public:
  QueueManager(WWWapi& server, dbDatabase* db, int nThreads, int connectionQueueLen);
  // Stops the queue and joins the workers. Requires: not called on a worker or while the
  // accept loop runs on another thread.
  ~QueueManager();
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  // Accepts connections on the calling thread until the queue is stopped. Requires: the server
  // was opened.
  void runAcceptLoop();
  // Stops the queue; callable from any thread, also from a worker. Connections still waiting
  // are closed unserved; busy workers finish their connection first.
  void stop();
  // Waits until every worker has ended. Requires: stop was called, and the caller is no worker.
  void join();

  static void workerThreadProc(void* arg);

 private:
  void workerLoop();

  std::unique_ptr<WWWconnection[]> pool;
  // mutex guards freeList, waitListHead, waitListTail and the slots on the lists. server is
  // also written under it but read without it (atomic): null once stopped.
  dbMutex mutex;
  WWWconnection* freeList = nullptr;      // idle slots, last in first out
  WWWconnection* waitListHead = nullptr;  // accepted, not yet taken by a worker; oldest first
  WWWconnection* waitListTail = nullptr;  // newest; its next is null
  dbSyncSemaphore semaphore;              // one unit per queued connection, + nThreads at stop
  dbSyncEvent event;                      // set when a slot returns to an empty free list
  std::unique_ptr<dbThread[]> threads;
  int nThreads;
  std::atomic<WWWapi*> server;
  dbDatabase* db;
};
