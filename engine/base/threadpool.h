// A small pool of reusable worker threads, one per database, used by the parallel scan: the
// selecting thread submits parts of a scan, runs one part itself and joins the others.
//
// A pooled thread runs one task at a time and waits for the next; threads are made on
// demand and kept until the pool is destroyed. Tasks run with the pool's mutex released, so
// the tasks of different pooled threads run at the same time.
#pragma once

#include "engine/base/sync.h"

class dbThreadPool;

// One thread of a pool. The pool makes, hands out and deletes them; callers only pass the
// pointer that submit returned back to join.
class dbPooledThread {
 public:
  dbPooledThread(const dbPooledThread&) = delete;
  dbPooledThread& operator=(const dbPooledThread&) = delete;

 private:
  friend class dbThreadPool;

  explicit dbPooledThread(dbThreadPool* pool);
  ~dbPooledThread();

  // Starts the thread; false when the system could not make one.
  bool start();
  // Tells the thread to end, waits for its last signal and joins it.
  // Requires: the pool's mutex is held; the thread is idle.
  void stop();
  static void threadEntry(void* self);
  void run();

  dbThread thread;
  dbThreadPool* pool;
  // Guarded by the pool's mutex: the links, the task and its state.
  dbPooledThread* next = nullptr;        // next idle thread on the pool's free list
  dbPooledThread* nextInPool = nullptr;  // every thread of the pool
  dbThreadProc task = nullptr;
  void* argument = nullptr;
  bool running = true;     // false once the thread is told to end
  bool handedOut = false;  // submitted and not joined yet
  // One unit per task to run, or the stop request.
  dbSyncSemaphore startSemaphore;
  // One unit per finished task, and one when the thread ends.
  dbSyncSemaphore readySemaphore;
};

class dbThreadPool {
 public:
  dbThreadPool() = default;
  // Waits for every task handed out and not joined yet to finish, then stops and joins every
  // thread of the pool. Requires: nobody joins a thread of this pool afterwards.
  ~dbThreadPool();

  dbThreadPool(const dbThreadPool&) = delete;
  dbThreadPool& operator=(const dbThreadPool&) = delete;

  // Runs task(argument) on an idle pooled thread (the one joined last), or on a new one when
  // none is idle. When no thread can be made the task runs in the calling thread before
  // submit returns, and the result is null. The task runs without any lock of the pool.
  dbPooledThread* submit(dbThreadProc task, void* argument);

  // Waits until the task of thread has finished; whatever it wrote is visible to the caller
  // afterwards. The thread becomes idle, at the head of the free list. Null does nothing.
  // Requires: thread came from submit of this pool and was not joined since.
  void join(dbPooledThread* thread);

 private:
  friend class dbPooledThread;

  dbMutex mutex;                         // guards the lists and every thread's task fields
  dbPooledThread* freeList = nullptr;    // idle threads, the one joined last first
  dbPooledThread* allThreads = nullptr;  // every thread made, linked by nextInPool
};
