#include "engine/base/threadpool.h"

#include "engine/base/fatal.h"

dbPooledThread::dbPooledThread(dbThreadPool* owner) : pool(owner) {
  // Unnamed semaphores with a count of 0 always open.
  startSemaphore.openUnnamed(0);
  readySemaphore.openUnnamed(0);
}

dbPooledThread::~dbPooledThread() {
  startSemaphore.close();
  readySemaphore.close();
}

bool dbPooledThread::start() {
  thread.create(&dbPooledThread::threadEntry, this);
  return thread.isCreated();
}

void dbPooledThread::stop() {
  running = false;
  startSemaphore.signal();
  readySemaphore.wait(pool->mutex);
  // The thread has given the mutex back for good; it only returns now.
  thread.join();
}

void dbPooledThread::threadEntry(void* self) {
  static_cast<dbPooledThread*>(self)->run();
}

void dbPooledThread::run() {
  dbMutex& mutex = pool->mutex;
  mutex.lock();
  for (;;) {
    startSemaphore.wait(mutex);
    if (!running) break;
    const dbThreadProc f = task;
    void* arg = argument;
    // The task runs unlocked, so the parts of one scan run at the same time.
    mutex.unlock();
    f(arg);
    mutex.lock();
    readySemaphore.signal();
  }
  readySemaphore.signal();
  mutex.unlock();
}

dbThreadPool::~dbThreadPool() {
  dbCriticalSection guard(mutex);
  for (dbPooledThread* t = allThreads; t != nullptr; t = t->nextInPool) {
    if (t->handedOut) {
      t->readySemaphore.wait(mutex);  // never torn down under a running task
      t->handedOut = false;
    }
  }
  while (allThreads != nullptr) {
    dbPooledThread* t = allThreads;
    allThreads = t->nextInPool;
    t->stop();
    delete t;
  }
  freeList = nullptr;
}

dbPooledThread* dbThreadPool::submit(dbThreadProc task, void* argument) {
  dbPooledThread* t = nullptr;
  {
    dbCriticalSection guard(mutex);
    t = freeList;
    if (t != nullptr) {
      freeList = t->next;
    } else {
      t = new dbPooledThread(this);
      if (t->start()) {
        t->nextInPool = allThreads;
        allThreads = t;
      } else {
        delete t;
        t = nullptr;
      }
    }
    if (t != nullptr) {
      t->next = nullptr;
      t->task = task;
      t->argument = argument;
      t->handedOut = true;
      t->startSemaphore.signal();
    }
  }
  if (t == nullptr) {
    task(argument);  // no thread to be had: the caller does the work, so a join never hangs
  }
  return t;
}

void dbThreadPool::join(dbPooledThread* t) {
  if (t == nullptr) return;
  dbCriticalSection guard(mutex);
  dbAssert(t->pool == this && t->handedOut);
  t->readySemaphore.wait(mutex);
  t->handedOut = false;
  t->next = freeList;
  freeList = t;
}
