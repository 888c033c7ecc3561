// The lock protocol between processes: writer priority, upgrade, hand-over to one writer or
// to every waiting reader, the upgrader served before a waiting writer, codes 7 and 9, the
// take-over from a dead holder, and the remap after another process grew the file.
//
// Each participant is a child process that opens the database and runs the commands the test
// sends it, one byte each; after each command it reports {its name, the command} on a pipe
// shared by all. The test watches the shared monitor to know that a participant waits.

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
#include "support/child.h"
#include "support/tempdir.h"
#include "tests/common/databasepeer.h"

namespace {

class Pipe {
 public:
  Pipe() {
    if (pipe(fds) != 0) std::abort();
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void put(const char* bytes, std::size_t n) {
    if (write(fds[1], bytes, n) != static_cast<ssize_t>(n)) std::abort();
  }
  // Reads n bytes; false when they did not all come within ms.
  bool get(char* bytes, std::size_t n, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::size_t got = 0;
    while (got < n) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      pollfd p{fds[0], POLLIN, 0};
      if (left < 0 || poll(&p, 1, left) != 1) return false;
      ssize_t r = read(fds[0], bytes + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }

 private:
  int fds[2];
};

// What was written into the pipe so far. Requires: every writer has ended.
std::string everythingWritten(Pipe& pipe) {
  std::string text;
  char buf[256];
  pollfd p{pipe.readEnd(), POLLIN, 0};
  while (poll(&p, 1, 0) == 1) {
    ssize_t n = read(pipe.readEnd(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Commands of a participant.
constexpr char beginShared = 'S', beginExclusive = 'X', endLocks = 'E', growFile = 'G', quit = 'Q',
               opened = 'O';

class LockScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("t.db");
    ASSERT_TRUE(observer.open("t", path.c_str()));
    monitor = dbDatabaseTestPeer(observer).monitor();
    observer.releaseThreadLocks();
  }
  void TearDown() override {
    actors.clear();  // kills what still runs
    observer.close();
  }

  // A participant called name (one letter) that opens the database with lockTimeout.
  void start(char name, std::uint32_t lockTimeout = dbWaitForever) {
    auto commands = std::make_unique<Pipe>();
    Pipe* cmd = commands.get();
    Pipe* out = &events;
    std::string file = path;
    auto child = std::make_unique<orvtest::ChildProcess>([=] {
      dbDatabase db;
      if (!db.open("t", file.c_str(), lockTimeout)) return 1;
      char report[2] = {name, opened};
      out->put(report, 2);
      for (;;) {
        char c = 0;
        if (!cmd->get(&c, 1, 60000)) return 2;
        switch (c) {
          case beginShared:
            if (!db.beginTransaction(dbDatabase::dbSharedLock)) return 3;
            break;
          case beginExclusive:
            if (!db.beginTransaction(dbDatabase::dbExclusiveLock)) return 3;
            break;
          case endLocks: db.releaseThreadLocks(); break;
          case growFile:
            if (!db.beginTransaction(dbDatabase::dbExclusiveLock)) return 3;
            db.allocate(dbDatabaseTestPeer(db).header().size);  // beyond the end: the file grows
            db.commit();
            break;
          case quit: db.close(); return 0;
        }
        report[1] = c;
        out->put(report, 2);
      }
    });
    actors.push_back({name, std::move(commands), std::move(child)});
    expect(name, opened);
  }

  void send(char name, char command) {
    for (auto& a : actors)
      if (a.name == name) a.commands->put(&command, 1);
  }

  // The next report must be {name, command}.
  void expect(char name, char command) {
    char report[2] = {0, 0};
    ASSERT_TRUE(events.get(report, 2, 20000)) << "no report; expected " << name << command;
    std::string wanted{name, command};
    EXPECT_EQ(std::string(report, 2), wanted);
  }

  // The next reports are exactly these, in any order (a releaser and the waiter it woke
  // report independently).
  void expectAll(std::vector<std::string> wanted) {
    std::vector<std::string> got;
    for (std::size_t i = 0; i < wanted.size(); ++i) got.push_back(next());
    std::sort(wanted.begin(), wanted.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, wanted);
  }

  // The next report, whatever it is ("" when none came within ms).
  std::string next(int ms = 20000) {
    char report[2];
    return events.get(report, 2, ms) ? std::string(report, 2) : std::string();
  }

  // Waits until the monitor, read inside the global section, satisfies check.
  void waitForMonitor(const std::function<bool(const dbSharedMonitor&)>& check) {
    for (int i = 0; i < 20000; ++i) {
      bool ok = dbDatabaseTestPeer(observer).readMonitor(check);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the monitor never reached the expected state";
  }

  dbSharedMonitor snapshot() {
    dbSharedMonitor copy;
    dbDatabaseTestPeer(observer).readMonitor([&](const dbSharedMonitor& m) {
      return std::memcpy(&copy, &m, offsetof(dbSharedMonitor, dirtyIndexPages));
    });
    return copy;
  }

  orvtest::ChildStatus finish(char name, int timeoutMs = 30000) {
    for (auto& a : actors)
      if (a.name == name) return a.child->wait(timeoutMs);
    return {};
  }

  void kill(char name) {
    for (auto& a : actors)
      if (a.name == name) a.child->kill();
  }

  // The participants quit in order.
  void quitAll() {
    for (auto& a : actors) {
      a.commands->put(&quit, 1);
      EXPECT_TRUE(a.child->wait().exitedWith(0)) << a.name;
    }
  }

  struct Actor {
    char name;
    std::unique_ptr<Pipe> commands;
    std::unique_ptr<orvtest::ChildProcess> child;
  };

  orvtest::TempDir dir;
  std::string path;
  dbDatabase observer;
  dbSharedMonitor* monitor = nullptr;
  Pipe events;
  std::vector<Actor> actors;
};

// Scenarios that kill a participant (left out of the ThreadSanitizer run).
class KillLockScenario : public LockScenario {};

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
  const std::string text = everythingWritten(errors);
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
  const std::string text = everythingWritten(errors);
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

// A writer killed while it holds the lock: with a finite time-out, a waiting writer takes it
// over after the time-out, and readers queue behind that writer as usual.
TEST_F(KillLockScenario, TheWriterKilledTheNextWriterTakesOver) {
  start('d', 300);
  start('w', 300);
  start('r', 300);
  send('d', beginExclusive);
  expect('d', beginExclusive);
  kill('d');
  send('w', beginExclusive);
  expect('w', beginExclusive);
  dbSharedMonitor m = snapshot();
  EXPECT_EQ(m.nWriters, 1);
  EXPECT_EQ(m.waitingWriters, 0);
  send('r', beginShared);
  waitForMonitor([](const dbSharedMonitor& s) { return s.waitingReaders == 1; });
  send('w', endLocks);
  expectAll({"wE", "rS"});
  send('r', endLocks);
  expect('r', endLocks);
  actors.erase(actors.begin());
  quitAll();
}

// A writer killed inside the global section: the others take the section over, and a reader
// takes the write lock over, restoring the working state.
TEST_F(KillLockScenario, AWriterKilledInsideTheGlobalSectionDoesNotBlockTheTakeOver) {
  Pipe inside;
  orvtest::ChildProcess dying([&] {
    dbDatabase db;
    if (!db.open("t", path.c_str(), 300)) return 1;
    if (!db.beginTransaction(dbDatabase::dbExclusiveLock)) return 2;
    dbDatabaseTestPeer(db).enterGlobalSection();
    inside.put("i", 1);
    pause();
    return 0;
  });
  char c = 0;
  ASSERT_TRUE(inside.get(&c, 1, 20000));
  dying.kill();
  start('r', 300);
  send('r', beginShared);
  expect('r', beginShared);
  dbSharedMonitor m = snapshot();
  EXPECT_EQ(m.nWriters, 0);
  EXPECT_EQ(m.readerCount, 1);
  EXPECT_EQ(m.writerThreadId, 0u);
  quitAll();
}

}  // namespace

namespace {

TEST(LockAccessTypes, DatabasesOfOneNameInTwoFoldersShareNothing) {
  orvtest::TempDir a, b;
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
  orvtest::TempDir dir;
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
  orvtest::TempDir dir;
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
