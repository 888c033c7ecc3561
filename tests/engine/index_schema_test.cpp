// Indexes across changes of a stored table with rows: each version of the class is opened by a
// fresh process, which finds the indexes it declares filled with every row (and keeps them up
// to date); the checker then finds every index exact and nothing left of the dropped ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/index/hash.h"
#include "engine/index/indexes.h"
#include "engine/index/ttree.h"
#include "engine/schema/class.h"
#include "engine/schema/tablerecord.h"
#include "engine/storage/database.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/testobject.h"

namespace {

struct Row {
  std::int32_t a;
  const char* s;
  double r;
};

constexpr int hash = dbFieldDescriptor::HashIndexed;
constexpr int tree = dbFieldDescriptor::TreeIndexed;

// The index kinds of a, s and r in one version of the class.
struct Version {
  const char* what;
  int a, s, r;
};
const Version* current = nullptr;

dbFieldDescriptor* describeRow() {
  using dbSelf = Row;
  return dbFieldRing({DB_KEY(a, current->a), DB_KEY(s, current->s), DB_KEY(r, current->r)});
}

std::string textOf(int i) {
  return "t" + std::to_string(i % 37);
}

// Checks, in the child, every index of the table against its rows; 0 when all are exact.
int checkIndexes(dbDatabase& db, dbTableDescriptor& t, const Version& v) {
  // The rows by id, from the table's list.
  std::map<oid_t, Row> rows;
  std::vector<std::string> texts;
  const dbTable* table = reinterpret_cast<const dbTable*>(db.rowAddress(t.tableId));
  for (oid_t id = table->firstRow; id != 0;
       id = reinterpret_cast<const dbRowHeader*>(db.rowAddress(id))->next) {
    Row row{};
    dbFieldDescriptor::unpackRecord(t.fieldRing, &row,
                                    reinterpret_cast<std::uint8_t*>(db.rowAddress(id)));
    rows[id] = row;
  }
  int code = 20;
  for (dbFieldDescriptor* fd = t.fieldList; fd != nullptr; fd = fd->nextInTable, code += 10) {
    const int kinds = fd == t.fieldList ? v.a : fd->nextInTable != nullptr ? v.s : v.r;
    if (((kinds & hash) != 0) != (fd->hashTable != 0)) return code + 1;
    if (((kinds & tree) != 0) != (fd->tTree != 0)) return code + 2;
    const dbIndexKeyField f{fd->type, fd->storedSize, fd->storedOffset, fd->comparator};
    if (fd->tTree != 0) {
      std::vector<oid_t> walked;
      dbTTreeIndex::visitAscending(db, fd->tTree, [&](oid_t id) {
        walked.push_back(id);
        return true;
      });
      if (walked.size() != rows.size()) return code + 3;
    }
    if (fd->hashTable != 0) {
      // One lookup per key: it finds exactly the rows that hold the key.
      std::map<std::string, std::vector<oid_t>> byKey;
      for (auto& [id, row] : rows) {
        const std::string key = fd->type == tpString ? std::string(row.s)
                                : fd->type == tpInt4 ? std::to_string(row.a)
                                                     : std::to_string(row.r);
        byKey[key].push_back(id);
      }
      for (auto& [text, ids] : byKey) {
        const Row& row = rows.at(ids.front());
        const void* key = fd->type == tpString ? static_cast<const void*>(row.s)
                          : fd->type == tpInt4 ? static_cast<const void*>(&row.a)
                                               : static_cast<const void*>(&row.r);
        std::vector<oid_t> found;
        dbHashIndex::find(db, fd->hashTable, f, key, [&](oid_t hit) {
          found.push_back(hit);
          return true;
        });
        std::sort(found.begin(), found.end());
        if (found != ids) return code + 4;
      }
    }
  }
  return 0;
}

class IndexSchema : public testing::Test {
 protected:
  // Opens the database with version v in a fresh process, checks its indexes, changes a few
  // rows (insert, update, remove) and closes it.
  void openWith(const Version& v, int inserts) {
    orvtest::ChildStatus st = orvtest::runInChild([&] {
      if (std::freopen(err.c_str(), "w", stderr) == nullptr) return 99;
      dbInstallIndexes();
      current = &v;
      dbTableDescriptor table("Indexed", nullptr, sizeof(Row), &describeRow);
      dbDatabase db(dbReadWrite, 0, 0x400000, 0);
      if (!db.open("indexed", path.c_str())) return 10;
      db.beginWriteTransaction();
      int rc = checkIndexes(db, table, v);
      if (rc != 0) return rc;
      for (int i = 0; i < inserts; i++) {
        const std::string s = textOf(i);
        Row row{i % 97, s.c_str(), i * 0.5};
        dbAnyReference ref;
        db.insert(&table, &ref, &row);
      }
      const oid_t first = reinterpret_cast<const dbTable*>(db.rowAddress(table.tableId))->firstRow;
      Row changed{-1, "changed", -1.0};
      db.update(first, &table, &changed);
      const oid_t last = reinterpret_cast<const dbTable*>(db.rowAddress(table.tableId))->lastRow;
      db.remove(&table, last);
      rc = checkIndexes(db, table, v);
      db.commit();
      db.close();
      return rc;
    });
    ASSERT_TRUE(st.exitedWith(0)) << v.what << ": " << st.describe() << "\n"
                                  << orvtest::readFile(err);
    EXPECT_EQ(orvtest::checkDatabaseFile(path), "") << v.what;
  }

  orvtest::DatabaseDir dir;
  std::string path = dir.file("indexed.dbs");
  std::string err = dir.file("err");
};

TEST_F(IndexSchema, IndexesAddedChangedAndRemovedOnAStoredTableWithRows) {
  static const Version versions[] = {
      {"no index", 0, 0, 0},
      {"indexes added", hash, tree, tree},
      {"kinds changed", tree, hash | tree, hash},
      {"one removed of two", tree, hash, hash},
      {"all removed", 0, 0, 0},
      {"added again", hash | tree, hash | tree, tree},
  };
  for (const Version& v : versions) {
    openWith(v, 3000);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
