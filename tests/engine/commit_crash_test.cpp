// Crashes at every step of a commit (with file extension, new bitmap pages and index growth in
// the transaction) and of laying out a new file, and kill -9 at random moments while a
// process commits: the next open always finds exactly the last committed state.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database_objects.h"
#include "engine/base/failpoint.h"
#include "engine/storage/database.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"

namespace {

using orvtest::ChildStatus;
using orvtest::DatabaseDir;
using orvtest::Workload;

constexpr std::uint32_t committedBefore = 5;  // transactions committed before the crash
constexpr std::uint32_t growth = 1100;        // objects the crashing transaction adds

// Every database here is small (512 KiB, one bitmap page, 9216 index slots), so that the
// crashing transaction grows the file, adds bitmap pages and grows the object index.
// The committed root's usedIdCount of a file image.
std::uint32_t committedIds(const std::string& image) {
  dbFileHeader h;
  std::memcpy(&h, image.data(), sizeof h);
  return h.root[h.committedRoot & 1].usedIdCount;
}

std::vector<std::string> hits;
void recordHit(const char* name) {
  hits.emplace_back(name);
}

// Runs the transaction that the crash interrupts: it adds `growth` objects of 1 KiB each.
void crashingTransaction(dbDatabase& db) {
  db.beginWriteTransaction();
  Workload::apply(db, committedBefore + 1, 0);
  for (std::uint32_t i = 0; i < growth; i++) orvtest::createObject(db, std::string(1024, 'g'));
  db.commit();
}

// The state that a reader of the reopened file must see: committed transaction k.
void expectState(const std::string& path, std::uint32_t k, std::uint32_t objects,
                 const std::string& where) {
  EXPECT_EQ(orvtest::checkDatabaseFile(path, false), "") << where;
  dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
  ASSERT_TRUE(db.open("crash", path.c_str())) << where;
  db.beginTransaction(dbDatabase::dbSharedLock);
  std::vector<std::string> payloads;
  EXPECT_EQ(Workload::read(db, &payloads), k) << where;
  EXPECT_EQ(payloads, Workload::expected(k)) << where;
  EXPECT_EQ(dbDatabaseTestPeer(db).committedRoot().usedIdCount, objects) << where;
  db.commit();
  db.close();
  EXPECT_EQ(orvtest::checkDatabaseFile(path, true), "") << where;
}

class CrashMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dbFailpointsCompiledIn()) << "a crash test links engine_failpoints";
    path = dir.file("crash.db");
    ChildStatus status = orvtest::runInChild([&] {
      dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
      if (!db.open("crash", path.c_str())) return 1;
      db.beginWriteTransaction();
      Workload::create(db);
      db.commit();
      for (std::uint32_t k = 1; k <= committedBefore; k++) {
        db.beginWriteTransaction();
        Workload::apply(db, k);
        db.commit();
      }
      db.close();
      return 0;
    });
    ASSERT_TRUE(status.exitedWith(0)) << status.describe();
    pristine = orvtest::readFile(path);
    ASSERT_FALSE(pristine.empty());
  }

  void restore() { ASSERT_TRUE(orvtest::writeFile(path, pristine)); }

  DatabaseDir dir;
  std::string path;
  std::string pristine;
};

TEST_F(CrashMatrix, KilledAtEveryStepOfACommitTheOldOrTheNewStateSurvives) {
  // A dry run lists the failpoints that the transaction and its commit pass, in order.
  std::string listFile = dir.file("hits");
  ChildStatus dry = orvtest::runInChild([&] {
    dbDisarmFailpoint();
    dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
    if (!db.open("crash", path.c_str())) return 1;
    dbSetFailpointObserver(recordHit);
    crashingTransaction(db);
    dbSetFailpointObserver(nullptr);
    db.close();
    std::string text;
    for (const std::string& h : hits) text += h + "\n";
    return orvtest::writeFile(listFile, text) ? 0 : 2;
  });
  ASSERT_TRUE(dry.exitedWith(0)) << dry.describe();
  std::vector<std::string> sequence;
  {
    std::string text = orvtest::readFile(listFile), line;
    for (char ch : text) {
      if (ch == '\n') {
        sequence.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
  }
  std::size_t switched = sequence.size();
  for (std::size_t i = 0; i < sequence.size(); i++)
    if (sequence[i] == "commit.switched") switched = std::min(switched, i);
  ASSERT_LT(switched, sequence.size()) << "the commit passes its root switch";
  for (const char* step : {"commit.grown", "commit.freed", "commit.flushed", "commit.durable"})
    EXPECT_NE(std::find(sequence.begin(), sequence.end(), step), sequence.end()) << step;
  // The transaction also passes the steps of file extension, new bitmap pages and index growth.
  for (const char* prefix : {"extend.", "bitmap.", "index.grow."}) {
    EXPECT_TRUE(std::any_of(sequence.begin(), sequence.end(), [&](const std::string& s) {
      return s.rfind(prefix, 0) == 0;
    })) << prefix;
  }

  // Kill at the first, a middle and the last hit of every failpoint.
  std::map<std::string, std::vector<std::size_t>> positions;
  for (std::size_t i = 0; i < sequence.size(); i++) positions[sequence[i]].push_back(i);
  std::vector<std::size_t> cases;
  for (auto& [name, at] : positions) {
    cases.push_back(at.front());
    if (at.size() > 2) cases.push_back(at[at.size() / 2]);
    if (at.size() > 1) cases.push_back(at.back());
  }
  std::printf("%zu failpoint hits, %zu crash cases\n", sequence.size(), cases.size());
  std::uint32_t oldIds = committedIds(pristine);
  std::uint32_t newIds = committedIds(orvtest::readFile(path));
  ASSERT_GT(newIds, oldIds + growth - 1);
  for (std::size_t i : cases) {
    std::string name = sequence[i];
    unsigned hit = 1;
    for (std::size_t j = 0; j < i; j++) hit += sequence[j] == name;
    std::string where = name + "@" + std::to_string(hit);
    restore();
    ChildStatus crashed = orvtest::runInChild([&] {
      dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
      if (!db.open("crash", path.c_str())) return 1;
      dbArmFailpoint(name.c_str(), hit);
      crashingTransaction(db);
      return 2;
    });
    ASSERT_TRUE(crashed.killedBy(SIGKILL)) << where << ": " << crashed.describe();
    bool after = i >= switched;
    expectState(path, after ? committedBefore + 1 : committedBefore, after ? newIds : oldIds,
                where);
  }
}

TEST_F(CrashMatrix, KilledWhileLayingOutANewFileTheNextOpenSucceeds) {
  for (const char* step : {"layout.header", "layout.bitmap", "layout.metatable", "layout.flushed",
                           "layout.initialized"}) {
    unlink(path.c_str());
    ChildStatus crashed = orvtest::runInChild([&] {
      dbArmFailpoint(step);
      dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
      db.open("crash", path.c_str());
      return 2;
    });
    ASSERT_TRUE(crashed.killedBy(SIGKILL)) << step << ": " << crashed.describe();
    dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
    ASSERT_TRUE(db.open("crash", path.c_str())) << step;
    db.beginWriteTransaction();
    Workload::create(db);
    db.commit();
    db.close();
    expectState(path, 0, dbFirstUserId + 1, step);
  }
}

// kill -9 at random moments while a child commits one small transaction after another and
// reports each committed number through a pipe: after every reopen each reported commit is
// there, and nothing beyond the one commit that may have been cut off before its report.
TEST(KillLoop, RandomKillsWhileCommittingNeverLoseOrInventACommit) {
  DatabaseDir dir;
  std::string path = dir.file("loop.db");
  {
    dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
    ASSERT_TRUE(db.open("loop", path.c_str()));
    db.beginWriteTransaction();
    Workload::create(db);
    db.commit();
    db.close();
  }
  std::mt19937 random(20261219);
  std::uint32_t committed = 0;
  auto started = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < 200; rounds++) {
    std::uint32_t from = committed;
    orvtest::ChildProcess child([&](orvtest::Pipe& report) {
      dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
      if (!db.open("loop", path.c_str())) return 1;
      db.beginTransaction(dbDatabase::dbSharedLock);
      std::vector<std::string> payloads;
      std::uint32_t k = Workload::read(db, &payloads);
      db.commit();
      if (!report.send(k)) return 3;  // open: ready to commit
      for (;;) {
        db.beginWriteTransaction();
        Workload::apply(db, ++k);
        db.commit();
        if (!report.send(k)) return 3;
      }
    });
    // Every other round the random while is counted from the child's start, so that some
    // kills land inside open and recovery; the others count from the end of its open.
    std::uint32_t reported = from, k = 0;
    if (rounds % 2 == 1 && child.reports().receive(k)) reported = k;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 25000));
    child.kill(SIGKILL);
    while (child.reports().receive(k, 0)) reported = k;

    dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
    ASSERT_TRUE(db.open("loop", path.c_str())) << "round " << rounds;
    db.beginTransaction(dbDatabase::dbSharedLock);
    std::vector<std::string> payloads;
    committed = Workload::read(db, &payloads);
    db.commit();
    db.close();
    ASSERT_TRUE(committed == reported || committed == reported + 1)
        << "round " << rounds << ": reported " << reported << ", found " << committed;
    ASSERT_EQ(payloads, Workload::expected(committed)) << "round " << rounds;
    if (rounds % 20 == 0) {
      ASSERT_EQ(orvtest::checkDatabaseFile(path), "") << "round " << rounds;
    }
  }
  EXPECT_EQ(orvtest::checkDatabaseFile(path), "");
  EXPECT_GT(committed, 0u);
  std::printf("%d kills, %u commits in %.1f s\n", rounds, committed,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
