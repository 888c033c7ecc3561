// Threads and synchronisation objects, in one process and across real processes.

#include "engine/base/sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "synctest.h"
#include "tests/common/child.h"
#include "tests/common/pipe.h"
#include "tests/common/tempdir.h"

namespace {

TEST(SyncMutex, UninitialisedOrDestroyedMutexDoesNothing) {
  // Raw storage on which no constructor has run: all-zero bytes have to read as not initialised,
  // and lock and unlock then return without effect.
  alignas(dbMutex) unsigned char zeroed[sizeof(dbMutex)];
  std::memset(zeroed, 0, sizeof zeroed);
  auto* never = reinterpret_cast<dbMutex*>(zeroed);
  EXPECT_FALSE(never->isInitialized());
  never->lock();
  never->unlock();

  alignas(dbMutex) unsigned char storage[sizeof(dbMutex)];
  // Placement new lets the destructor be run by hand below while the storage itself stays in
  // place.
  auto* m = new (storage) dbMutex;
  EXPECT_TRUE(m->isInitialized());
  m->~dbMutex();
  EXPECT_FALSE(m->isInitialized());
  m->lock();
  m->unlock();
}

TEST(SyncMutex, IsReentrantAndExcludesOtherThreads) {
  dbMutex m;
  std::atomic<bool> got{false};
  m.lock();
  {
    dbCriticalSection again(m);  // the owner may lock again
  }
  // The inner scope has given its lock back, so this brings the depth to 2 and two unlocks are
  // needed before the other thread gets in.
  m.lock();
  std::thread other([&] {
    dbCriticalSection cs(m);
    got = true;
  });
  // The pause gives the other thread time to get in wrongly. On a slow machine the check can only
  // miss an error, not report a false one.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got);
  m.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got);  // still held once
  m.unlock();
  other.join();
  EXPECT_TRUE(got);
}

TEST(SyncThread, CreateJoinDetach) {
  std::atomic<int> runs{0};
  auto body = [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); };
  dbThread t;
  EXPECT_FALSE(t.isCreated());
  t.create(body, &runs);
  EXPECT_TRUE(t.isCreated());
  t.join();
  EXPECT_FALSE(t.isCreated());
  EXPECT_EQ(runs, 1);
  t.join();  // nothing held: nothing happens

  // Declared outside the block because the detached thread still uses it after its dbThread object
  // is gone; the wait below holds the test until the signal has come.
  dbSyncEvent done;
  ASSERT_TRUE(done.openUnnamed(false));
  {
    dbThread detached;
    detached.create([](void* arg) { static_cast<dbSyncEvent*>(arg)->signal(); }, &done);
    // the destructor lets the thread run on
  }
  EXPECT_TRUE(done.waitFor(20000));
  done.close();
  EXPECT_GE(dbThread::processorCount(), 1u);
}

TEST(SyncThread, ThreadContextIsPerThread) {
  dbThreadContext<int> slot;
  int mine = 1;
  EXPECT_EQ(slot.get(), nullptr);
  slot.set(&mine);
  // Starts out non-null, so the later null check proves that the other thread ran and found its
  // own slot empty.
  int* seenByOther = &mine;
  std::thread other([&] {
    seenByOther = slot.get();
    int theirs = 2;
    slot.set(&theirs);
  });
  other.join();
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_EQ(slot.get(), &mine);
}

TEST(SyncThread, ThreadIds) {
  dbSyncThreadId a, b;
  EXPECT_EQ(a.get(), 0u);
  a.current();
  EXPECT_NE(a.get(), 0u);
  EXPECT_TRUE(a.differs(b));
  // Joined at once, so b is written before it is read. The calling thread is still alive, so its
  // id cannot have been reused for the new thread.
  std::thread([&] { b.current(); }).join();
  EXPECT_TRUE(a.differs(b));
  b.clear();
  EXPECT_EQ(b.get(), 0u);
  dbSyncThreadId c(a.get());
  EXPECT_FALSE(a.differs(c));
}

TEST(SyncSemaphore, SignalDrainTimeoutAndMaximum) {
  dbSyncSemaphore s;
  ASSERT_TRUE(s.openUnnamed(0));
  // Signalling by 0 succeeds and adds nothing, so the wait after it still fails.
  EXPECT_TRUE(s.signal(0));
  EXPECT_FALSE(s.waitFor(0));

  ASSERT_TRUE(s.signal(3));
  s.drain();
  EXPECT_FALSE(s.waitFor(0));
  s.drain();  // at 0: returns at once

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.waitFor(100));
  // The bound is 0.09 and not 0.1 seconds, to leave some room for clock and timer rounding.
  EXPECT_GE(secondsSince(start), 0.09);

  ASSERT_TRUE(s.signal(dbSyncSemaphore::maxCount));
  EXPECT_FALSE(s.signal(1));  // past the maximum: refused, count unchanged
  // Taking one leaves maxCount - 1, so the next signal of 1 fits again. This also shows that the
  // refused signal did not change the count.
  EXPECT_TRUE(s.waitFor(0));
  EXPECT_TRUE(s.signal(1));
  s.drain();
  s.close();

  // An initial count above the maximum is refused, and the same object can still be opened
  // afterwards.
  EXPECT_FALSE(s.openUnnamed(dbSyncSemaphore::maxCount + 1));
  ASSERT_TRUE(s.openUnnamed(2));
  EXPECT_TRUE(s.waitFor(0));
  EXPECT_TRUE(s.waitFor(0));
  EXPECT_FALSE(s.waitFor(0));
  s.close();
}

TEST(SyncSemaphore, WaitReleasesTheMutex) {
  dbSyncSemaphore s;
  ASSERT_TRUE(s.openUnnamed(0));
  dbMutex m;
  // A plain int is enough, since both threads touch it only while they hold m.
  int stage = 0;
  std::thread signaller([&] {
    dbCriticalSection cs(m);  // only possible while the waiter waits
    stage = 1;
    s.signal(1);
  });
  {
    dbCriticalSection cs(m);
    while (stage == 0) s.wait(m);
    // wait gives m up while it blocks and holds it again on return, so stage can be read here. If
    // the signaller ran first, stage is already 1 and the loop never waits.
    EXPECT_EQ(stage, 1);
  }
  signaller.join();
  s.close();
}

TEST(SyncEvent, SetResetAndTimedWait) {
  dbSyncEvent e;
  ASSERT_TRUE(e.openUnnamed(false));
  EXPECT_FALSE(e.waitFor(0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.waitFor(100));
  EXPECT_GE(secondsSince(start), 0.09);
  e.signal();
  EXPECT_TRUE(e.waitFor(0));
  EXPECT_TRUE(e.waitFor(0));  // manual reset: stays set
  e.reset();
  EXPECT_FALSE(e.waitFor(0));
  e.close();

  // Opened in the set state this time, so a wait passes without any signal.
  ASSERT_TRUE(e.openUnnamed(true));
  EXPECT_TRUE(e.waitFor(0));
  e.close();
}

// Every thread waiting at the time of a signal passes, also when a reset follows at once.
TEST(SyncEvent, SignalWakesEveryWaiterEvenWhenResetAtOnce) {
  dbSyncEvent e;
  ASSERT_TRUE(e.openUnnamed(false));
  constexpr int n = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < n; ++i) {
    waiters.emplace_back([&] {
      if (e.waitFor(20000)) ++woken;
    });
  }
  // Needed before the signal: a thread that began to wait only after the reset would find the
  // event unset and time out after 20 seconds.
  EXPECT_TRUE(waitForWaiters(e, n));
  e.signal();
  e.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, n);
  EXPECT_FALSE(e.waitFor(0));
  e.close();
}

TEST(SyncGlobalSection, CounterSequenceOfTwoThreads) {
  TempDir dir;
  // The 99 shows that create writes the starting value itself. The counter is 1 when free, 0 when
  // held and one lower for each waiter, so this test sees 1, 0, -1 and, after both leaves, 1
  // again.
  std::int32_t counter = 99;
  dbSyncGlobalSection cs;
  ASSERT_TRUE(cs.create((keyIn(dir) + ".cs").c_str(), &counter));
  EXPECT_EQ(counter, 1);
  cs.enter();
  EXPECT_EQ(counter, 0);
  std::atomic<bool> inside{false};
  std::thread second([&] {
    cs.enter();
    inside = true;
    cs.leave();
  });
  while (std::atomic_ref<std::int32_t>(counter).load() != -1) std::this_thread::yield();
  EXPECT_FALSE(inside);
  cs.leave();  // hands the section to the waiter
  second.join();
  EXPECT_TRUE(inside);
  EXPECT_EQ(counter, 1);
  cs.close();
}

TEST(SyncNames, KeysDependOnTheFolderNotOnlyTheName) {
  TempDir a, b;
  EXPECT_NE(keyIn(a, "x"), keyIn(b, "x"));
  // The extra "/./" spells the same folder differently and must give the same key; otherwise two
  // processes could open one database without sharing its objects.
  EXPECT_EQ(keyIn(a, "x"), dbSyncDatabaseKey("x", (a.path() + "/./x.db").c_str()));
  EXPECT_NE(keyIn(a, "x"), keyIn(a, "y"));

  // Objects of two databases called x in different folders are separate.
  dbSyncSharedRegion ra, rb;
  ASSERT_TRUE(ra.open((keyIn(a, "x") + ".dm").c_str(), 64));
  ASSERT_TRUE(rb.open((keyIn(b, "x") + ".dm").c_str(), 64));
  EXPECT_TRUE(ra.wasCreated());
  EXPECT_TRUE(rb.wasCreated());
  static_cast<char*>(ra.address())[0] = 7;
  EXPECT_EQ(static_cast<char*>(rb.address())[0], 0);
}

TEST(SyncNames, ObjectEndsWithItsLastUser) {
  TempDir dir;
  std::string name = keyIn(dir) + ".dm";
  dbSyncSharedRegion r1, r2;
  ASSERT_TRUE(r1.open(name.c_str(), 64));
  ASSERT_TRUE(r2.open(name.c_str(), 64));
  EXPECT_FALSE(r2.wasCreated());
  // A byte written through one mapping and read through the other shows that both refer to the
  // same memory, not to copies.
  static_cast<char*>(r1.address())[3] = 5;
  EXPECT_EQ(static_cast<char*>(r2.address())[3], 5);
  r1.close();
  EXPECT_EQ(static_cast<char*>(r2.address())[3], 5);  // still alive for r2
  r2.close();
  ASSERT_TRUE(r1.open(name.c_str(), 64));
  // With both users closed the region is gone, so the same name gives a new one, and the 5 written
  // before reads as 0.
  EXPECT_TRUE(r1.wasCreated());
  EXPECT_EQ(static_cast<char*>(r1.address())[3], 0);
}

// ---------------------------------------------------------------------------------------------
// Across processes

TEST(SyncProcess, InitMutexCreatorAndWaiter) {
  TempDir dir;
  std::string name = keyIn(dir) + ".in";
  dbSyncInitMutex creator;
  // open returns 2 to the creator, 1 once the creator has finished, and 0 to a waiter whose
  // creator went away without finishing.
  ASSERT_EQ(creator.open(name.c_str()), 2);
  Pipe started, result;
  ChildProcess waiter(succeeds([&] {
    dbSyncInitMutex m;
    started.put();
    int rc = m.open(name.c_str());
    // Sent as a digit, so a result of 0 travels as '0' and stays distinct from the plain 0 that
    // get returns below when nothing has arrived.
    result.put(static_cast<char>('0' + rc));
    m.close();
    return true;
  }));
  ASSERT_EQ(started.get(), 'x');
  // The started byte is sent before open, so it does not prove that the child is waiting yet.
  // Without this step the empty pipe checked next could just mean a slow child.
  ASSERT_TRUE(waitForWaiters(creator, 1));  // waiting for the creator
  EXPECT_EQ(result.get(0), 0);
  creator.finish();
  EXPECT_EQ(result.get(), '1');
  EXPECT_TRUE(waiter.wait().exitedWith(0));

  dbSyncInitMutex later;  // after finish: 1 at once
  EXPECT_EQ(later.open(name.c_str()), 1);
}

TEST(SyncProcess, InitMutexCreatorThatGivesUp) {
  TempDir dir;
  std::string name = keyIn(dir) + ".in";
  Pipe created, result;
  dbSyncInitMutex creator;
  ASSERT_EQ(creator.open(name.c_str()), 2);
  ChildProcess waiter(succeeds([&] {
    dbSyncInitMutex m;
    created.put();
    result.put(static_cast<char>('0' + m.open(name.c_str())));
    return true;
  }));
  ASSERT_EQ(created.get(), 'x');
  // Closing before the child waits would end the object, and the child would then become the
  // creator and report '2' instead of '0'.
  ASSERT_TRUE(waitForWaiters(creator, 1));
  creator.close();  // without finish
  EXPECT_EQ(result.get(), '0');
  EXPECT_TRUE(waiter.wait().exitedWith(0));
  // Nobody has it open any more: the next opener is the creator.
  EXPECT_EQ(creator.open(name.c_str()), 2);
}

TEST(SyncProcess, NamedSemaphoreSignalDrainTimeoutMaximum) {
  TempDir dir;
  std::string name = keyIn(dir) + ".ws";
  dbSyncSemaphore s;
  ASSERT_TRUE(s.open(name.c_str(), 0));
  // The pipes fix the order: after 'a' the parent signals once, after 'b' it drains the 3 the
  // child added, and only 'd' lets the child start its timed wait, which needs a count of 0.
  Pipe step, back;
  ChildProcess other(succeeds([&] {
    dbSyncSemaphore t;
    if (!t.open(name.c_str(), 5)) return false;  // exists: the count is kept (0)
    if (t.waitFor(0)) return false;
    step.put('a');
    if (!t.waitFor(20000)) return false;  // woken by the parent's signal
    if (!t.signal(3)) return false;       // parent drains these
    step.put('b');
    if (back.get() != 'd') return false;
    auto start = std::chrono::steady_clock::now();
    if (t.waitFor(100)) return false;  // nobody signals: times out
    if (secondsSince(start) < 0.09) return false;
    if (!t.signal(dbSyncSemaphore::maxCount)) return false;
    if (t.signal(1)) return false;  // beyond the maximum
    t.close();
    return true;
  }));
  ASSERT_EQ(step.get(), 'a');
  ASSERT_TRUE(s.signal(1));
  ASSERT_EQ(step.get(), 'b');
  s.drain();
  EXPECT_FALSE(s.waitFor(0));
  back.put('d');
  ASSERT_TRUE(other.wait().exitedWith(0));
  // The count left by the child outlives it because s still has the semaphore open.
  EXPECT_TRUE(s.waitFor(0));
  s.drain();
  EXPECT_FALSE(s.waitFor(0));
  s.close();
}

TEST(SyncProcess, NamedEventSetResetTimedWait) {
  TempDir dir;
  std::string name = keyIn(dir) + ".bce";
  dbSyncEvent e;
  ASSERT_TRUE(e.open(name.c_str(), false));
  Pipe step, back;
  ChildProcess other(succeeds([&] {
    dbSyncEvent f;
    if (!f.open(name.c_str(), true)) return false;  // exists: its state is kept
    if (f.waitFor(0)) return false;
    step.put('a');
    if (!f.waitFor(20000)) return false;  // set by the parent
    step.put('b');
    if (back.get() != 'r') return false;  // parent has reset it
    // Timed only after 'r': before the parent's reset the event is still set and the wait would
    // return at once.
    auto start = std::chrono::steady_clock::now();
    if (f.waitFor(100)) return false;
    if (secondsSince(start) < 0.09) return false;
    f.signal();
    f.close();
    return true;
  }));
  ASSERT_EQ(step.get(), 'a');
  e.signal();
  ASSERT_EQ(step.get(), 'b');
  e.reset();
  back.put('r');
  ASSERT_TRUE(other.wait().exitedWith(0));
  // The child set the event and closed it before exiting; the state remains because e keeps the
  // object open.
  EXPECT_TRUE(e.waitFor(0));
  e.close();
}

TEST(SyncProcess, GlobalSectionCounterUnderContention) {
  TempDir dir;
  std::string key = keyIn(dir);
  // Both fields lie in the shared region, so all processes work on one counter and one value. A
  // new region is zeroed, so value starts at 0.
  struct Shared {
    std::int32_t sectionCounter;
    std::int32_t value;  // changed plainly inside the section
  };
  dbSyncSharedRegion region;
  ASSERT_TRUE(region.open((key + ".dm").c_str(), sizeof(Shared)));
  auto* shared = static_cast<Shared*>(region.address());
  dbSyncGlobalSection cs;
  // Created before any child starts, because open in the children fails when the section does not
  // exist.
  ASSERT_TRUE(cs.create((key + ".cs").c_str(), &shared->sectionCounter));
  constexpr int processes = 4, threads = 2, rounds = 3000;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < processes; ++p) {
    children.push_back(std::make_unique<ChildProcess>(succeeds([&] {
      dbSyncSharedRegion r;
      if (!r.open((key + ".dm").c_str(), sizeof(Shared))) return false;
      auto* s = static_cast<Shared*>(r.address());
      // One section object serves both worker threads of a child, so the test covers contention
      // inside a process as well as between processes.
      dbSyncGlobalSection section;
      if (!section.open((key + ".cs").c_str(), &s->sectionCounter)) return false;
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          for (int i = 0; i < rounds; ++i) {
            section.enter();
            int v = s->value;
            // Yielding between the read and the write, 47 times per thread, invites others in at
            // the worst moment; if exclusion failed, increments would be lost.
            if ((i & 63) == 0) std::this_thread::yield();
            s->value = v + 1;
            section.leave();
          }
        });
      }
      for (auto& w : workers) w.join();
      section.close();
      return true;
    })));
  }
  for (auto& c : children) EXPECT_TRUE(c->wait().exitedWith(0));
  cs.enter();
  // 4 processes with 2 threads of 3000 rounds each make 24000.
  EXPECT_EQ(shared->value, processes * threads * rounds);
  cs.leave();
  // Back at 1, the free value, so each enter was matched by a leave and no waiter is still
  // counted.
  EXPECT_EQ(shared->sectionCounter, 1);
  cs.close();
}

// Only create makes a section; open on an unused name reports failure instead of making one.
TEST(SyncProcess, GlobalSectionOpenNeedsAnExistingSection) {
  TempDir dir;
  std::int32_t counter = 0;
  dbSyncGlobalSection cs;
  EXPECT_FALSE(cs.open((keyIn(dir) + ".cs").c_str(), &counter));
}

}  // namespace
