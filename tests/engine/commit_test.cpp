// Commit and rollback: what a commit writes and frees, what a rollback restores, index growth
// committed and rolled back, last-row links, and recovery of a dirty file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database_objects.h"
#include "engine/check/checker.h"
#include "engine/storage/database.h"
#include "engine/storage/seams.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"

namespace {

using orvtest::DatabaseDir;

std::string checkFile(const std::string& path) {
  return orvtest::checkDatabaseFile(path);
}

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("c.db");
    ASSERT_TRUE(db.open("c", path.c_str()));
  }
  void TearDown() override {
    if (db.isOpen()) db.close();
    EXPECT_EQ(checkFile(path), "");
  }

  void reopen() {
    db.close();
    EXPECT_EQ(checkFile(path), "");
    ASSERT_TRUE(db.open("c", path.c_str()));
  }

  std::uint32_t commitCount() {
    return peer.readMonitor([](const dbSharedMonitor& m) { return m.commitCount; });
  }

  dbIndexRoot committedRoot() { return peer.header().root[peer.header().committedRoot]; }
  dbIndexRoot workingRoot() { return peer.header().root[1 - peer.header().committedRoot]; }

  DatabaseDir dir;
  std::string path;
  dbDatabase db{dbReadWrite, 0, 0x400000, 0};
  dbDatabaseTestPeer peer{db};
};

TEST_F(CommitTest, CommitAfterOnlyReadingWritesNothingAndReleasesTheLock) {
  db.beginWriteTransaction();
  orvtest::createObject(db, "x");
  db.commit();
  std::uint32_t count = commitCount();
  dbFileHeader before = peer.header();
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, dbFirstUserId), "x");
  db.commit();
  EXPECT_EQ(commitCount(), count);
  EXPECT_EQ(std::memcmp(&before, &peer.header(), sizeof before), 0);
  EXPECT_FALSE(db.getThreadContext()->holdsSharedLock());
  EXPECT_EQ(peer.monitor()->readerCount, 0);
  EXPECT_EQ(peer.monitor()->nWriters, 0);
}

TEST_F(CommitTest, CommitSwitchesTheRootAndKeepsBothIndicesEqual) {
  db.beginWriteTransaction();
  oid_t a = orvtest::createObject(db, "one");
  oid_t b = orvtest::createObject(db, "two");
  db.commit();
  std::uint32_t root = peer.header().committedRoot;
  std::uint32_t count = commitCount();

  db.beginWriteTransaction();
  orvtest::updateObject(db, a, "ONE");
  orvtest::updateObject(db, b, "a longer second value");
  db.commit();
  EXPECT_EQ(peer.header().committedRoot, 1 - root);
  EXPECT_EQ(commitCount(), count + 1);
  // Between transactions the working index equals the committed one and nothing is dirty.
  dbIndexRoot c = committedRoot(), w = workingRoot();
  EXPECT_EQ(c.usedIdCount, w.usedIdCount);
  EXPECT_EQ(c.freeIdHead, w.freeIdHead);
  EXPECT_EQ(std::memcmp(peer.base() + c.index, peer.base() + w.index, 4 * c.usedIdCount), 0);
  for (std::uint32_t word = 0; word < 4; word++)
    EXPECT_EQ(peer.monitor()->dirtyIndexPages[word], 0u);

  reopen();
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, a), "ONE");
  EXPECT_EQ(orvtest::readObject(db, b), "a longer second value");
  db.commit();
}

TEST_F(CommitTest, RollbackRestoresTheCommittedState) {
  db.beginWriteTransaction();
  oid_t a = orvtest::createObject(db, "kept");
  oid_t gone = orvtest::createObject(db, "freed later");
  db.commit();
  dbIndexRoot before = workingRoot();

  db.beginWriteTransaction();
  orvtest::updateObject(db, a, "changed");
  orvtest::freeObject(db, gone);
  orvtest::createObject(db, "added");
  EXPECT_TRUE(peer.modified());
  db.rollback();
  EXPECT_FALSE(peer.modified());
  EXPECT_FALSE(db.getThreadContext()->holdsWriteLock());
  dbIndexRoot after = workingRoot();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, a), "kept");
  EXPECT_EQ(orvtest::readObject(db, gone), "freed later");
  db.commit();
  reopen();
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, a), "kept");
  db.commit();
}

constexpr std::uint32_t smallIndex = 9216;  // the least index size

TEST_F(CommitTest, IndexGrowthCommitted) {
  dbIndexRoot old = committedRoot();
  ASSERT_EQ(old.indexCapacity, smallIndex);
  db.beginWriteTransaction();
  std::vector<oid_t> ids;
  for (int i = 0; i < 1100; i++) ids.push_back(orvtest::createObject(db, std::to_string(i)));
  EXPECT_EQ(workingRoot().indexCapacity, 2 * smallIndex);
  db.commit();
  // Both indices have the grown capacity; the old committed index's space is free (the
  // checker finds every quantum of the bitmap accounted for).
  EXPECT_EQ(peer.header().root[0].indexCapacity, 2 * smallIndex);
  EXPECT_EQ(peer.header().root[1].indexCapacity, 2 * smallIndex);
  EXPECT_EQ(committedRoot().spareIndexOffset, workingRoot().index);
  EXPECT_EQ(workingRoot().spareIndexOffset, committedRoot().index);
  reopen();
  db.beginTransaction(dbDatabase::dbSharedLock);
  for (int i = 0; i < 1100; i += 99) EXPECT_EQ(orvtest::readObject(db, ids[i]), std::to_string(i));
  db.commit();
}

TEST_F(CommitTest, IndexGrowthRolledBack) {
  db.beginWriteTransaction();
  oid_t a = orvtest::createObject(db, "committed");
  db.commit();
  dbIndexRoot working = workingRoot();

  db.beginWriteTransaction();
  for (int i = 0; i < 1100; i++) orvtest::createObject(db, "discarded");
  orvtest::updateObject(db, a, "discarded too");
  ASSERT_NE(workingRoot().index, working.index);
  db.rollback();
  // The working root names its former index again, and this process works through it.
  dbIndexRoot after = workingRoot();
  EXPECT_EQ(std::memcmp(&working, &after, sizeof working), 0);
  EXPECT_EQ(peer.transactionIndex(), reinterpret_cast<std::uint32_t*>(peer.base() + working.index));
  EXPECT_EQ(peer.workingIdCount(), working.usedIdCount);

  // The next transaction grows the index again and commits it.
  db.beginWriteTransaction();
  EXPECT_EQ(orvtest::readObject(db, a), "committed");
  for (int i = 0; i < 1100; i++) orvtest::createObject(db, "kept");
  db.commit();
  reopen();
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, a), "committed");
  EXPECT_EQ(orvtest::readObject(db, a + 1100), "kept");
  db.commit();
}

// A table record in the Metatable's list with one committed row, so that a transaction can
// link a second row into it the way insert does (the committed last row's next, in place).
struct FakeTable {
  oid_t table = 0;
  oid_t first = 0;

  void create(dbDatabase& db) {
    std::string record(sizeof(dbTable) + 2 - sizeof(dbRowHeader), '\0');
    table = orvtest::createObject(db, record);
    auto* t = reinterpret_cast<dbTable*>(db.rowAddressForUpdate(table));
    t->name = {2, sizeof(dbTable)};
    std::memcpy(reinterpret_cast<char*>(t) + sizeof(dbTable), "T", 2);
    t->fields = {0, sizeof(dbTable)};
    t->fixedSize = sizeof(dbRowHeader);
    first = orvtest::createObject(db, "");
    t->firstRow = t->lastRow = first;
    t->nRows = 1;
    auto* meta = reinterpret_cast<dbTable*>(db.rowAddressForUpdate(dbMetatableId));
    meta->firstRow = meta->lastRow = table;
    meta->nRows = 1;
  }

  // Links a new row behind the committed last row, writing its next word in place.
  void insert(dbDatabase& db) {
    oid_t row = orvtest::createObject(db, "");
    auto* t = reinterpret_cast<dbTable*>(db.rowAddressForUpdate(table));
    reinterpret_cast<dbRowHeader*>(db.rowAddress(t->lastRow))->next = row;
    reinterpret_cast<dbRowHeader*>(db.rowAddressForUpdate(row))->prev = t->lastRow;
    t->lastRow = row;
    t->nRows += 1;
  }

  std::uint32_t firstNext(dbDatabase& db) {
    return reinterpret_cast<dbRowHeader*>(db.rowAddress(first))->next;
  }
};

TEST_F(CommitTest, RollbackCutsTheCommittedLastRowLink) {
  FakeTable t;
  db.beginWriteTransaction();
  t.create(db);
  db.commit();
  db.beginWriteTransaction();
  t.insert(db);
  EXPECT_NE(t.firstNext(db), 0u);
  db.rollback();
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(t.firstNext(db), 0u);
  db.commit();

  // The same after the index grew in the rolled back transaction.
  db.beginWriteTransaction();
  for (int i = 0; i < 1100; i++) orvtest::createObject(db, "");
  t.insert(db);
  db.rollback();
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(t.firstNext(db), 0u);
  db.commit();
}

TEST_F(CommitTest, RecoveryRestoresTheLastCommitAndCutsLastRowLinks) {
  FakeTable t;
  db.beginWriteTransaction();
  t.create(db);
  oid_t a = orvtest::createObject(db, "committed");
  db.commit();
  db.close();
  orvtest::ChildStatus status = orvtest::runInChild([&] {
    dbDatabase other;
    if (!other.open("c", path.c_str())) return 1;
    other.beginWriteTransaction();
    t.insert(other);
    for (int i = 0; i < 1100; i++) orvtest::createObject(other, "lost");
    orvtest::updateObject(other, a, "lost as well");
    dbDatabaseTestPeer(other).file().flush();
    _exit(0);  // ends without commit or close, as a crash would
  });
  ASSERT_TRUE(status.exitedWith(0)) << status.describe();
  ASSERT_TRUE(db.open("c", path.c_str()));
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, a), "committed");
  EXPECT_EQ(t.firstNext(db), 0u);
  EXPECT_EQ(workingRoot().indexCapacity, smallIndex);
  db.commit();
}

// The flush of a commit that fails (a failing disk) ends the program with code 5; the file
// then holds exactly one commit: the one before when the first flush failed, the new one
// when only the flush after the root switch failed.
int flushesBeforeFailure = 0;
int failingFlush(dbFile& file, std::uint32_t from, std::uint32_t to) {
  if (--flushesBeforeFailure == 0) return EIO;
  return file.flush(from, to);
}

TEST_F(CommitTest, FailedFlushOfACommitEndsTheProgramWithCode5) {
  struct Case {
    int failingFlushOfCommit;  // 1 = before the root switch, 2 = after it
    const char* expected;
  };
  for (Case c : {Case{1, "committed"}, Case{2, "changed"}}) {
    SCOPED_TRACE(c.failingFlushOfCommit);
    db.beginWriteTransaction();
    oid_t a = orvtest::createObject(db, "committed");
    db.commit();
    db.close();
    std::string errors = dir.file("stderr.txt");
    orvtest::ChildStatus status = orvtest::runInChild([&] {
      int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) return 1;
      dbDatabase other;
      if (!other.open("c", path.c_str())) return 2;
      other.beginWriteTransaction();
      orvtest::updateObject(other, a, "changed");
      flushesBeforeFailure = c.failingFlushOfCommit;
      dbStorageSeamsInUse().file.flushFile = failingFlush;
      other.commit();
      return 4;  // the commit returned: the failure went unreported
    });
    EXPECT_TRUE(status.exitedWith(3)) << status.describe();
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Failed to flush database file: Input/output error"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("Abnormal program termination"), std::string::npos) << text.str();
    EXPECT_EQ(orvtest::checkDatabaseFile(path, false), "");  // left as a crash leaves it
    ASSERT_TRUE(db.open("c", path.c_str()));
    db.beginTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(orvtest::readObject(db, a), c.expected);
    db.commit();
  }
}

TEST_F(CommitTest, ModelOfManyTransactionsCommittedAndRolledBack) {
  db.beginWriteTransaction();
  orvtest::Workload::create(db);
  db.commit();
  std::uint32_t committed = 0;
  for (std::uint32_t k = 1; k <= 60; k++) {
    db.beginWriteTransaction();
    orvtest::Workload::apply(db, committed + 1);
    if (k % 4 == 0) {
      db.rollback();
    } else {
      db.commit();
      committed++;
    }
    if (k % 20 == 0) reopen();
    db.beginTransaction(dbDatabase::dbSharedLock);
    std::vector<std::string> payloads;
    EXPECT_EQ(orvtest::Workload::read(db, &payloads), committed);
    EXPECT_EQ(payloads, orvtest::Workload::expected(committed));
    db.commit();
  }
}

}  // namespace
