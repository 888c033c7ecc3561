// A writer killed while it inserts: the next open holds exactly the committed rows, byte for
// byte.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "engine/check/checker.h"
#include "engine/schema/rows.h"
#include "engine/storage/database.h"
#include "rowsmodel.h"
#include "rowtest.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/pipe.h"
#include "tests/common/testobject.h"

namespace {

using orvtest::ChildStatus;
using orvtest::DatabaseDir;

Value killValue(int i) {
  Value v{i, "row " + std::to_string(i) + std::string(size_t(i % 37), 'x'), {}, i % 2 ? "odd" : ""};
  for (int k = 0; k < i % 5; k++) v.nums.push_back(i * 10 + k);
  return v;
}

// The bytes behind the row header that Item v packs to.
std::string packedBody(const Value& v) {
  Item item = itemOf(v);
  dbTableDescriptor& t = Item::dbDescriptor;
  size_t size = dbFieldDescriptor::packedSize(t.fieldRing, &item, t.fixedSize);
  std::string row(size, '\0');
  dbFieldDescriptor::packObject(t.fieldRing, reinterpret_cast<uint8_t*>(row.data()), &item,
                                t.fixedSize);
  return row.substr(sizeof(dbRowHeader));
}

TEST(RowsCrash, KillDuringInsertTransactionsKeepsExactlyTheCommittedRows) {
  DatabaseDir dir;
  const std::string path = dir.file("kill.dbs");
  orvtest::ChildProcess writer([&](orvtest::Pipe& report) {
    dbDatabase db(dbReadWrite, 0, 0x400000, 0);
    if (!db.open("kill", path.c_str())) return 1;
    for (int i = 0;; i++) {
      Value v = killValue(i);
      Item item = itemOf(v);
      dbInsert(item);
      db.commit();
      if (!report.send(i)) return 2;
    }
  });
  int last = -1, got = 0;
  while (last < 60 && writer.reports().receive(got)) last = got;
  writer.kill(SIGKILL);
  // The writer may have reported more commits before the kill reached it.
  while (writer.reports().receive(got, 0)) last = got;
  ASSERT_GE(last, 60);
  const int reported = last + 1;

  ChildStatus st = orvtest::runInChild([&] {
    dbDatabase db(dbReadWrite, 0, 0x400000, 0);
    if (!db.open("kill", path.c_str())) return 1;
    db.beginWriteTransaction();
    std::vector<oid_t> ids = rowtest::rowIds(db, Item::dbDescriptor);
    // A commit may have ended just before the kill, unreported.
    if (int(ids.size()) != reported && int(ids.size()) != reported + 1) return 2;
    for (size_t i = 0; i < ids.size(); i++) {
      std::string row = rowtest::rowBytes(db, ids[i]);
      if (row.substr(sizeof(dbRowHeader)) != packedBody(killValue(int(i)))) return 3;
    }
    db.commit();
    db.close();
    return 0;
  });
  EXPECT_TRUE(st.exitedWith(0)) << st.describe();
  dbCheckOptions options;
  options.betweenTransactions = true;
  EXPECT_EQ(orvtest::joinedProblems(dbCheckFile(path, options)), "");
}

}  // namespace
