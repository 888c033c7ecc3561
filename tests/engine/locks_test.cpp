// The lock protocol between processes: writer priority, upgrade, hand-over to one writer or
// to every waiting reader, the upgrader served before a waiting writer, codes 7 and 9, the
// take-over from a dead holder, and the remap after another process grew the file.
//
// The participants and the fixture: lockscenario.h.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/database.h"
#include "engine/storage/monitor.h"
#include "lockscenario.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"
#include "tests/common/pipe.h"

namespace {

using namespace lockscenario;
using orvtest::Pipe;

// A short fixed wait for something that must NOT happen.
constexpr int quietMs = 100;

TEST_F(LockScenario, TheOnlyReaderUpgradesAtOnceAndAWriterKeepsItsLockInASharedBegin) {
  dbDatabaseThreadContext* ctx = observer.getThreadContext();
  ASSERT_TRUE(observer.beginTransaction(dbDatabase::dbSharedLock));
  EXPECT_TRUE(ctx->holdsSharedLock());
  EXPECT_EQ(snapshot().readerCount, 1);
  ASSERT_TRUE(observer.beginTransaction(dbDatabase::dbExclusiveLock));
  EXPECT_TRUE(ctx->holdsWriteLock());
  dbSharedMonitor m = snapshot();
  EXPECT_EQ(m.nWriters, 1);
  EXPECT_EQ(m.readerCount, 0);
  EXPECT_EQ(m.writerThreadId, dbSyncThreadId::self());
  ASSERT_TRUE(observer.beginTransaction(dbDatabase::dbSharedLock));
  EXPECT_TRUE(ctx->holdsWriteLock());
  EXPECT_EQ(snapshot().readerCount, 0);
  observer.releaseThreadLocks();
  m = snapshot();
  EXPECT_EQ(m.nWriters, 0);
  EXPECT_EQ(m.writerThreadId, 0u);
  EXPECT_FALSE(ctx->holdsWriteLock() || ctx->holdsSharedLock());
}

TEST_F(LockScenario, NewReadersWaitBehindAWaitingWriter) {
  start('r');
  start('w');
  start('n');
  send('r', beginShared);
  expect('r', beginShared);
  send('w', beginExclusive);
  waitForMonitor([](const dbSharedMonitor& m) { return m.waitingWriters == 1; });
  send('n', beginShared);  // only a reader holds the lock, but a writer waits
  waitForMonitor([](const dbSharedMonitor& m) { return m.waitingReaders == 1; });
  send('r', endLocks);
  expectAll({"rE", "wX"});
  EXPECT_EQ(next(quietMs), "");
  send('w', endLocks);
  expectAll({"wE", "nS"});
  quitAll();
}

// A writer releasing with two writers and three readers waiting: one writer proceeds, then
// the other; the readers get in only after both, all three at once.
TEST_F(LockScenario, HandOverToOneWriterThenToEveryReader) {
  for (char c : std::string("a12xyz")) start(c);
  send('a', beginExclusive);
  expect('a', beginExclusive);
  send('1', beginExclusive);
  send('2', beginExclusive);
  waitForMonitor([](const dbSharedMonitor& m) { return m.waitingWriters == 2; });
  for (char c : std::string("xyz")) send(c, beginShared);
  waitForMonitor([](const dbSharedMonitor& m) { return m.waitingReaders == 3; });

  send('a', endLocks);
  std::string r1 = next(), r2 = next();
  if (r1 == "aE") std::swap(r1, r2);
  EXPECT_EQ(r2, "aE");
  const std::string first = r1;
  ASSERT_TRUE(first == "1X" || first == "2X") << first;
  EXPECT_EQ(next(quietMs), "");  // the readers still wait
  dbSharedMonitor m = snapshot();
  EXPECT_EQ(m.nWriters, 1);
  EXPECT_EQ(m.waitingWriters, 1);
  EXPECT_EQ(m.waitingReaders, 3);

  const char second = first[0] == '1' ? '2' : '1';
  send(first[0], endLocks);
  expectAll({std::string{first[0], endLocks}, std::string{second, beginExclusive}});
  EXPECT_EQ(next(quietMs), "");

  send(second, endLocks);
  expectAll({std::string{second, endLocks}, "xS", "yS", "zS"});
  m = snapshot();  // none has released yet: all three hold the lock together
  EXPECT_EQ(m.readerCount, 3);
  EXPECT_EQ(m.waitingReaders, 0);
  EXPECT_EQ(m.nWriters, 0);
  quitAll();
}

// The last of several readers leaving while an upgrader waits: the upgrader becomes the
// writer; a plain writer that waits stays waiting until the upgrader is done.
TEST_F(LockScenario, TheLastReaderHandsTheLockToTheUpgrader) {
  for (char c : std::string("uabw")) start(c);
  for (char c : std::string("uab")) {
    send(c, beginShared);
    expect(c, beginShared);
  }
  send('w', beginExclusive);
  waitForMonitor([](const dbSharedMonitor& m) { return m.waitingWriters == 1; });
  send('u', beginExclusive);
  waitForMonitor(
      [](const dbSharedMonitor& m) { return m.waitForUpgrade == 1 && m.waitingWriters == 2; });
  send('a', endLocks);
  expect('a', endLocks);
  EXPECT_EQ(next(quietMs), "");
  send('b', endLocks);
  expectAll({"bE", "uX"});
  EXPECT_EQ(next(quietMs), "");
  dbSharedMonitor m = snapshot();
  EXPECT_EQ(m.nWriters, 1);
  EXPECT_EQ(m.readerCount, 0);
  EXPECT_EQ(m.waitForUpgrade, 0);
  EXPECT_EQ(m.waitingWriters, 1);
  send('u', endLocks);
  expectAll({"uE", "wX"});
  quitAll();
}

TEST_F(LockScenario, ASecondUpgraderEndsTheProgramWithCode7) {
  start('u');
  // The second upgrader's standard error goes to a pipe of its own.
  Pipe errors;
  {
    int saved = dup(STDERR_FILENO);
    dup2(errors.writeEnd(), STDERR_FILENO);
    start('v');
    dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  send('u', beginShared);
  expect('u', beginShared);
  send('v', beginShared);
  expect('v', beginShared);
  send('u', beginExclusive);
  waitForMonitor([](const dbSharedMonitor& m) { return m.waitForUpgrade == 1; });
  send('v', beginExclusive);
  orvtest::ChildStatus status = finish('v');
  EXPECT_TRUE(status.exitedWith(3)) << status.describe();
  const std::string text = errors.drain();
  EXPECT_NE(text.find("Deadlock is caused by upgrading shared locks to exclusive"),
            std::string::npos)
      << text;
}

// A writer that holds the lock longer than the others' time-out is taken for dead; when it
// goes on, it finds another thread's id in writerThreadId and ends with code 9.
TEST_F(LockScenario, ATakenOverWriterEndsTheProgramWithCode9) {
  Pipe errors;
  {
    int saved = dup(STDERR_FILENO);
    dup2(errors.writeEnd(), STDERR_FILENO);
    start('a', 300);
    dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  start('b', 300);
  send('a', beginExclusive);
  expect('a', beginExclusive);
  send('b', beginExclusive);  // times out, takes 'a' for dead
  expect('b', beginExclusive);
  send('a', beginExclusive);
  orvtest::ChildStatus status = finish('a');
  EXPECT_TRUE(status.exitedWith(3)) << status.describe();
  const std::string text = errors.drain();
  EXPECT_NE(text.find("Lock is revoked by some other client"), std::string::npos) << text;
}

TEST_F(LockScenario, AnotherProcessGrowsTheFileAndTheNextBeginRemaps) {
  start('g');
  const std::uint32_t before = dbDatabaseTestPeer(observer).file().getSize();
  send('g', growFile);
  expect('g', growFile);
  // Two threads of this process find the new version at once.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      observer.attach();
      ++ready;
      while (ready < 2) std::this_thread::yield();
      if (!observer.beginTransaction(dbDatabase::dbSharedLock)) ok = false;
      observer.detach();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok);
  dbDatabaseTestPeer peer(observer);
  EXPECT_GT(peer.file().getSize(), before);
  EXPECT_EQ(peer.file().getSize(), peer.header().size);
  EXPECT_EQ(peer.fileVersion(), snapshot().fileVersion);
  EXPECT_GT(peer.fileVersion(), 1u);
  quitAll();
}

}  // namespace

namespace {

TEST(LockAccessTypes, DatabasesOfOneNameInTwoFoldersShareNothing) {
  orvtest::DatabaseDir a, b;
  dbDatabase first, second;
  ASSERT_TRUE(first.open("t", a.file("t.db").c_str()));
  ASSERT_TRUE(second.open("t", b.file("t.db").c_str()));  // a first opener too: no wait
  EXPECT_NE(dbDatabaseTestPeer(first).monitor(), dbDatabaseTestPeer(second).monitor());
  ASSERT_TRUE(first.beginTransaction(dbDatabase::dbExclusiveLock));
  // The other database's lock is free.
  std::thread other([&] {
    second.attach();
    EXPECT_TRUE(second.beginTransaction(dbDatabase::dbExclusiveLock));
    second.detach();
  });
  other.join();
  first.close();
  second.close();
}

// dbConcurrentRead reads the committed index; dbReadWrite the working one.
TEST(LockAccessTypes, ConcurrentReadSeesTheCommittedIndex) {
  orvtest::DatabaseDir dir;
  std::string path = dir.file("t.db");
  dbDatabase writer;
  ASSERT_TRUE(writer.open("t", path.c_str()));
  ASSERT_TRUE(writer.beginTransaction(dbDatabase::dbExclusiveLock));
  dbDatabaseTestPeer writerPeer(writer);
  const int c = writerPeer.monitor()->committedRoot;
  EXPECT_EQ(writerPeer.transactionIndex(), writerPeer.rootIndex(1 - c));
  writer.releaseThreadLocks();

  std::thread readerThread([&] {
    dbDatabase reader(dbConcurrentRead);
    ASSERT_TRUE(reader.open("t", path.c_str()));
    ASSERT_TRUE(reader.beginTransaction(dbDatabase::dbSharedLock));
    dbDatabaseTestPeer readerPeer(reader);
    EXPECT_EQ(readerPeer.transactionIndex(), readerPeer.rootIndex(c));
    EXPECT_EQ(readerPeer.workingIdCount(), readerPeer.header().root[c].usedIdCount);
    reader.close();
  });
  readerThread.join();
  writer.close();
}

// With dbConcurrentUpdate every transaction serialises on the second section "%s.mcs".
TEST(LockAccessTypes, ConcurrentUpdateTransactionsSerialiseOnTheSecondSection) {
  orvtest::DatabaseDir dir;
  dbDatabase db(dbConcurrentUpdate);
  ASSERT_TRUE(db.open("t", dir.file("t.db").c_str()));
  ASSERT_TRUE(db.beginTransaction(dbDatabase::dbExclusiveLock));
  EXPECT_TRUE(db.getThreadContext()->holdsConcurrentSection());
  std::atomic<bool> got{false};
  std::thread second([&] {
    db.attach();
    EXPECT_TRUE(db.beginTransaction(dbDatabase::dbSharedLock));
    got = true;
    db.releaseThreadLocks();
    db.detach();
  });
  std::atomic_ref<std::int32_t> counter(dbDatabaseTestPeer(db).monitor()->concurrentSectionCounter);
  while (counter.load() != -1) std::this_thread::yield();  // the second thread waits
  EXPECT_FALSE(got);
  db.releaseThreadLocks();
  second.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(counter.load(), 1);
  db.close();
}

}  // namespace
