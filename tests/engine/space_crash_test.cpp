// A process killed at any step of file extension, new bitmap pages or index growth: the next
// open restores the last committed state, and the file is sound.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>

#include "engine/base/failpoint.h"
#include "engine/check/checker.h"
#include "engine/storage/database.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"
#include "tests/common/testobject.h"

namespace {

std::string payloadOf(oid_t id) {
  return "row " + std::to_string(id) + std::string(id % 50, '*');
}

// The workload killed in the middle: enough new ids to grow the index, and a row large
// enough to extend the file and add bitmap pages.
int growingTransaction(const std::string& path, const char* failpoint) {
  dbArmFailpoint(failpoint);
  dbDatabase db(dbReadWrite, 0, 0, 0);
  if (!db.open("crash", path.c_str()) || !db.beginWriteTransaction()) {
    return 1;
  }
  for (int i = 0; i < 1500; i++) {
    orvtest::createObject(db, "new");
  }
  orvtest::createObject(db, std::string(3 << 20, 'x'));
  db.commit();
  return 2;  // the failpoint was not reached
}

TEST(SpaceCrashTest, KilledWhileGrowingTheLastCommitSurvives) {
  ASSERT_TRUE(dbFailpointsCompiledIn()) << "a crash test links engine_failpoints";
  const char* steps[] = {
      "extend.beforeGrow", "file.setSize.beforeAllocate", "extend.grown",        "bitmap.extended",
      "bitmap.pagesAdded", "index.grow.allocated",        "index.grow.switched",
  };
  for (const char* step : steps) {
    orvtest::DatabaseDir dir;
    std::string path = dir.file("crash.orv");
    std::map<oid_t, std::string> committed;
    std::uint32_t usedIds;
    {
      dbDatabase db(dbReadWrite, 0, 0, 0);
      ASSERT_TRUE(db.open("crash", path.c_str()));
      ASSERT_TRUE(db.beginWriteTransaction());
      for (int i = 0; i < 300; i++) {
        std::string payload = payloadOf(std::uint32_t(i));
        committed[orvtest::createObject(db, payload)] = payload;
      }
      db.commit();
      usedIds = dbDatabaseTestPeer(db).committedRoot().usedIdCount;
      db.close();
    }
    orvtest::ChildStatus status =
        orvtest::runInChild([&] { return growingTransaction(path, step); });
    ASSERT_TRUE(status.killedBy(9)) << step << ": " << status.describe();

    dbCheckOptions options;
    std::string problems;
    for (const auto& p : dbCheckFile(path, options)) problems += p + "\n";
    EXPECT_EQ(problems, "") << step << " (before recovery)";

    dbDatabase db(dbReadWrite, 0, 0, 0);
    ASSERT_TRUE(db.open("crash", path.c_str())) << step;
    ASSERT_TRUE(db.beginWriteTransaction());
    EXPECT_EQ(dbDatabaseTestPeer(db).committedRoot().usedIdCount, usedIds) << step;
    EXPECT_EQ(dbDatabaseTestPeer(db).workingIdCount(), usedIds) << step;
    for (const auto& [id, payload] : committed) {
      ASSERT_EQ(orvtest::readObject(db, id), payload) << step << " id " << id;
    }
    // The recovered database works on: the same growth now commits.
    for (int i = 0; i < 1500; i++) orvtest::createObject(db, "again");
    orvtest::createObject(db, std::string(3 << 20, 'y'));
    db.commit();
    db.close();
    options.betweenTransactions = true;
    problems.clear();
    for (const auto& p : dbCheckFile(path, options)) problems += p + "\n";
    EXPECT_EQ(problems, "") << step << " (after recovery)";
  }
}

}  // namespace
