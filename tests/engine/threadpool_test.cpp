// The thread pool: reuse of idle threads, tasks that really run at once, results seen after
// join, a clean stop, and the caller doing the work when no thread can be made.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/threadpool.h"
#include "tests/common/child.h"

namespace {

pid_t currentTid() {
  return pid_t(dbSyncThreadId::self());
}

// A flag that tasks wait for, with a bound so that a fault fails the test instead of
// hanging it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> guard(m);
    opened = true;
    cv.notify_all();
  }
  bool waitOpen(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return opened; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
};

void recordTid(void* arg) {
  *static_cast<pid_t*>(arg) = currentTid();
}

TEST(ThreadPool, JoinedThreadsAreReusedLastJoinedFirst) {
  dbThreadPool pool;
  pid_t a = 0, b = 0;
  dbPooledThread* first = pool.submit(recordTid, &a);
  dbPooledThread* second = pool.submit(recordTid, &b);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);  // two submits without a join make two threads
  pool.join(first);
  pool.join(second);
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, currentTid());

  pid_t again = 0, third = 0;
  dbPooledThread* reused = pool.submit(recordTid, &again);
  dbPooledThread* next = pool.submit(recordTid, &third);
  EXPECT_EQ(reused, second);  // the one joined last heads the free list
  EXPECT_EQ(next, first);
  pool.join(reused);
  pool.join(next);
  EXPECT_EQ(again, b);  // the same system thread, not a new one
  EXPECT_EQ(third, a);
}

// Two pooled tasks and the caller wait for each other: this ends only when all three run
// at once (a pool that ran its tasks one after the other would let the waits run out).
struct Meeting {
  std::atomic<int> arrived{0};
  Gate all;
  std::atomic<int> sawEveryone{0};
  void attend() {
    if (arrived.fetch_add(1) + 1 == 3) all.open();
    if (all.waitOpen()) sawEveryone.fetch_add(1);
  }
};

void attendMeeting(void* arg) {
  static_cast<Meeting*>(arg)->attend();
}

TEST(ThreadPool, PooledTasksRunAtTheSameTime) {
  dbThreadPool pool;
  Meeting meeting;
  dbPooledThread* p = pool.submit(attendMeeting, &meeting);
  dbPooledThread* q = pool.submit(attendMeeting, &meeting);
  meeting.attend();
  pool.join(p);
  pool.join(q);
  EXPECT_EQ(meeting.sawEveryone.load(), 3);
}

// Each part fills its own slice without any lock; join makes it visible.
struct Part {
  std::vector<std::uint64_t>* values;
  std::size_t from, to;
};

void fillPart(void* arg) {
  auto* part = static_cast<Part*>(arg);
  for (std::size_t i = part->from; i < part->to; i++) (*part->values)[i] = i * i + 7;
}

TEST(ThreadPool, ResultsOfATaskAreSeenAfterItsJoin) {
  dbThreadPool pool;
  std::vector<std::uint64_t> values(64 * 1024);
  for (int round = 0; round < 50; round++) {
    std::fill(values.begin(), values.end(), 0);
    constexpr int parts = 8;
    Part slices[parts];
    dbPooledThread* threads[parts - 1];
    const std::size_t step = values.size() / parts;
    for (int i = 0; i < parts; i++) slices[i] = {&values, i * step, (i + 1) * step};
    for (int i = 0; i < parts - 1; i++) threads[i] = pool.submit(fillPart, &slices[i]);
    fillPart(&slices[parts - 1]);
    for (int i = 0; i < parts - 1; i++) pool.join(threads[i]);
    for (std::size_t i = 0; i < values.size(); i++) {
      ASSERT_EQ(values[i], i * i + 7) << "round " << round << ", value " << i;
    }
  }
}

// Counts the threads that have ended: the destructor of a thread-local object runs in the
// thread as it ends, before a join of it returns.
std::atomic<int> endedThreads{0};
struct EndMarker {
  bool armed = false;
  ~EndMarker() {
    if (armed) endedThreads.fetch_add(1);
  }
};
thread_local EndMarker endMarker;

void markThreadEnd(void*) {
  endMarker.armed = true;
}

TEST(ThreadPool, DestructionStopsAndJoinsEveryThread) {
  endedThreads = 0;
  {
    dbThreadPool pool;
    std::vector<dbPooledThread*> threads;
    for (int i = 0; i < 4; i++) threads.push_back(pool.submit(markThreadEnd, nullptr));
    for (dbPooledThread* t : threads) pool.join(t);
    EXPECT_EQ(endedThreads.load(), 0);  // idle, waiting for the next task
  }
  EXPECT_EQ(endedThreads.load(), 4);
}

struct SlowTask {
  Gate started, release;
  std::atomic<bool> finished{false};
};

void slowTask(void* arg) {
  auto* task = static_cast<SlowTask*>(arg);
  task->started.open();
  task->release.waitOpen();
  task->finished = true;
}

TEST(ThreadPool, DestructionWaitsForATaskThatWasNotJoined) {
  SlowTask task;
  auto* pool = new dbThreadPool;
  ASSERT_NE(pool->submit(slowTask, &task), nullptr);
  ASSERT_TRUE(task.started.waitOpen());
  std::atomic<bool> finishedBeforeReturn{false};
  std::thread destroyer([&] {
    delete pool;
    finishedBeforeReturn = task.finished.load();
  });
  task.release.open();
  destroyer.join();
  EXPECT_TRUE(finishedBeforeReturn.load());
}

// Bytes of address space the process has mapped.
std::size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kb = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kb;
      break;
    }
    status.ignore(1 << 20, '\n');
  }
  return kb * 1024;
}

TEST(ThreadPool, WithoutAThreadTheCallerRunsTheTask) {
  orvtest::ChildStatus status = orvtest::runInChild([] {
    dbThreadPool pool;
    // No room for another thread's stack. The stacks of ended threads that the C library
    // keeps for reuse are smaller than the one asked for now.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 << 20);
    if (pthread_setattr_default_np(&attr) != 0) return 9;
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = mappedBytes() + 256 * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
    pid_t tid = 0;
    dbPooledThread* t = pool.submit(recordTid, &tid);
    if (t != nullptr) return 11;
    if (tid != currentTid()) return 12;  // ran before submit returned, in the caller
    pool.join(t);                        // returns at once
    return 0;
  });
  EXPECT_TRUE(status.exitedWith(0)) << status.describe();
}

}  // namespace
