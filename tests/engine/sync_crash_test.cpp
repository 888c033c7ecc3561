// Synchronisation objects when a process that holds them is killed: waiters go on, and a
// fresh start finds nothing left behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/base/sync.h"
#include "synctest.h"

namespace {

TEST(KillSyncProcess, InitMutexCreatorThatDies) {
  TempDir dir;
  std::string name = keyIn(dir) + ".in";
  Pipe created, waited, result;
  // The creator reports when the waiter waits for it, then waits to be killed.
  ChildProcess creator(succeeds([&] {
    dbSyncInitMutex m;
    if (m.open(name.c_str()) != 2) return false;
    created.put();
    if (!waitForWaiters(m, 1)) return false;
    waited.put();
    pause();
    return true;
  }));
  ASSERT_EQ(created.get(), 'x');
  ChildProcess waiter(succeeds([&] {
    dbSyncInitMutex m;
    result.put(static_cast<char>('0' + m.open(name.c_str())));
    return true;
  }));
  ASSERT_EQ(waited.get(), 'x');
  creator.kill();
  EXPECT_EQ(result.get(), '0');
  EXPECT_TRUE(waiter.wait().exitedWith(0));
  dbSyncInitMutex fresh;
  EXPECT_EQ(fresh.open(name.c_str()), 2);
}

// A process killed while it holds every kind of named object leaves nothing behind: a fresh
// process opens them as the first opener, at once, and finds them in their initial state.
TEST(KillSyncProcess, FreshStartAfterKillOfAHolder) {
  TempDir dir;
  std::string key = keyIn(dir);
  Pipe ready;
  ChildProcess holder(succeeds([&] {
    dbSyncInitMutex in;
    dbSyncSharedRegion dm;
    dbSyncSemaphore ws;
    dbSyncEvent bce;
    dbSyncGlobalSection cs;
    if (in.open((key + ".in").c_str()) != 2) return false;
    if (!dm.open((key + ".dm").c_str(), 4096)) return false;
    auto* words = static_cast<std::int32_t*>(dm.address());
    words[1] = 42;
    if (!ws.open((key + ".ws").c_str(), 0) || !ws.signal(7)) return false;
    if (!bce.open((key + ".bce").c_str(), false)) return false;
    bce.signal();
    if (!cs.create((key + ".cs").c_str(), &words[0])) return false;
    cs.enter();
    ready.put();
    pause();
    return true;
  }));
  ASSERT_EQ(ready.get(), 'x');
  holder.kill();

  Pipe done;
  ChildProcess fresh(succeeds([&] {
    auto start = std::chrono::steady_clock::now();
    dbSyncInitMutex in;
    dbSyncSharedRegion dm;
    dbSyncSemaphore ws;
    dbSyncEvent bce;
    dbSyncGlobalSection cs;
    if (in.open((key + ".in").c_str()) != 2) return false;
    if (!dm.open((key + ".dm").c_str(), 4096) || !dm.wasCreated()) return false;
    auto* words = static_cast<std::int32_t*>(dm.address());
    if (words[1] != 0) return false;
    if (!ws.open((key + ".ws").c_str(), 0) || ws.waitFor(0)) return false;
    if (!bce.open((key + ".bce").c_str(), false) || bce.waitFor(0)) return false;
    if (!cs.create((key + ".cs").c_str(), &words[0])) return false;
    cs.enter();
    cs.leave();
    in.finish();
    done.put();
    return secondsSince(start) < 5.0;  // no wait for any time-out
  }));
  EXPECT_EQ(done.get(), 'x');
  EXPECT_TRUE(fresh.wait().exitedWith(0));
}

// A process killed inside the global section while another process still uses it: the
// waiters take the section over.
TEST(KillSyncProcess, GlobalSectionHolderKilledWhileOthersWait) {
  TempDir dir;
  std::string key = keyIn(dir);
  dbSyncSharedRegion region;
  ASSERT_TRUE(region.open((key + ".dm").c_str(), 64));
  auto* counter = static_cast<std::int32_t*>(region.address());
  dbSyncGlobalSection cs;
  ASSERT_TRUE(cs.create((key + ".cs").c_str(), counter));
  Pipe inside;
  ChildProcess holder(succeeds([&] {
    dbSyncGlobalSection mine;
    if (!mine.open((key + ".cs").c_str(), counter)) return false;
    mine.enter();
    inside.put();
    pause();
    return true;
  }));
  ASSERT_EQ(inside.get(), 'x');
  std::atomic<int> entered{0};
  std::thread waiter([&] {
    cs.enter();
    ++entered;
    cs.leave();
  });
  // The counter shows the holder and one waiter.
  while (std::atomic_ref<std::int32_t>(*counter).load() != -1) std::this_thread::yield();
  EXPECT_EQ(entered, 0);
  holder.kill();
  waiter.join();  // takes the section over from the dead holder
  EXPECT_EQ(entered, 1);
  cs.enter();
  cs.leave();
  EXPECT_EQ(*counter, 1);
  cs.close();
}

}  // namespace
