// What the tests of cursors, evaluation, sorting and execution share: a database in a fresh
// folder, and a small table shaped like the program's Survey table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/cursor.h"
#include "engine/query/query.h"
#include "engine/schema/class.h"
#include "engine/schema/rows.h"
#include "engine/storage/database.h"
#include "tests/common/databasedir.h"

namespace querytest {

// A database opened in a temporary folder for one test; closed at the end. Death tests run
// in a fresh process that builds its own database (a killed child may hold a lock of the
// shared one).
class Database : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(db.open("query", dir.file("query.dbs").c_str()));
  }
  void TearDown() override {
    if (db.isOpen()) db.close();
  }

  orvtest::DatabaseDir dir;
  dbDatabase db{dbReadWrite, 0, 0x400000, 0};
};

// The ids of a cursor's selection in selection order (walked with moveFirst/moveNext).
inline std::vector<oid_t> walk(dbAnyCursor& cursor) {
  std::vector<oid_t> ids;
  if (!cursor.moveFirst()) return ids;
  do {
    ids.push_back(cursor.currentId());
  } while (cursor.moveNext());
  return ids;
}

// The statement fails an engine assertion (or another fatal error) whose text matches regex.
#define EXPECT_ENGINE_ASSERT(statement, regex) \
  EXPECT_EXIT(statement, testing::ExitedWithCode(3), regex)

inline std::string str(const char* s) {
  return s != nullptr ? s : "";
}

}  // namespace querytest
