// Query execution: the path each select takes (every row, scan and sort, the one referenced
// row, the START FROM walk, index answers and walks through the execution seams) and the
// rows it yields.
#include "engine/query/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/index/indexes.h"
#include "engine/query/evaluator.h"
#include "engine/query/expr.h"
#include "querytest.h"

namespace {

struct Item {
  int32_t a;
  int32_t b;
  const char* name;
  dbReference<Item> next;
  dbArray<dbReference<Item>> links;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Item, DB_KEY(a, dbFieldDescriptor::TreeIndexed), DB_FIELD(b), DB_FIELD(name),
            DB_FIELD(next), DB_FIELD(links));
DB_TABLE(Item);

namespace {

class Select : public querytest::Database {
 protected:
  // Rows a = i % 5, b = i, name "r<i>" for i = 0 .. n-1, committed; their ids.
  std::vector<oid_t> insertItems(int n) {
    std::vector<oid_t> ids;
    for (int i = 0; i < n; i++) {
      const std::string name = "r" + std::to_string(i);
      ids.push_back(dbInsert(Item{i % 5, i, name.c_str(), {}, {}}).oid);
    }
    db.commit();
    return ids;
  }

  // The b of each selected row, in selection order.
  static std::vector<int> bs(dbCursor<Item>& cursor) {
    std::vector<int> v;
    if (!cursor.moveFirst()) return v;
    do {
      cursor.fetch();
      v.push_back(cursor->b);
    } while (cursor.moveNext());
    return v;
  }

  // Sets the next and links fields of row id (write lock taken).
  void link(oid_t id, oid_t next, std::vector<oid_t> links) {
    dbCursor<Item> cursor(dbCursorForUpdate);
    cursor.selectByReference(dbAnyReference(id));
    cursor->next = dbReference<Item>(next);
    cursor->links.clear();
    for (oid_t l : links) cursor->links.append(dbReference<Item>(l));
    cursor.update();
  }
};

TEST_F(Select, EmptyConditionSelectsEveryRowWithoutCopyingIds) {
  insertItems(7);
  dbCursor<Item> cursor;
  EXPECT_EQ(cursor.selectByText(""), 7u);
  EXPECT_TRUE(cursor.isAllRecords());
  EXPECT_EQ(bs(cursor), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  // With ORDER BY every row is scanned into a selection and sorted.
  EXPECT_EQ(cursor.selectByText("order by a desc, b"), 7u);
  EXPECT_FALSE(cursor.isAllRecords());
  EXPECT_EQ(bs(cursor), (std::vector<int>{4, 3, 2, 1, 6, 0, 5}));
  db.commit();
}

TEST_F(Select, ConditionWithParameterScansAndSorts) {
  insertItems(12);
  int32_t a = 2;
  dbQuery query;
  query.setText("a=").addIntParameter(&a).addString("order by b desc");
  dbCursor<Item> cursor;
  EXPECT_EQ(cursor.selectByQuery(query), 2u);
  EXPECT_EQ(bs(cursor), (std::vector<int>{7, 2}));
  query.setText("b>").addIntParameter(&a);
  EXPECT_EQ(cursor.selectByQuery(query), 9u);
  EXPECT_EQ(bs(cursor), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11}));  // row-list order
  db.commit();
}

TEST_F(Select, CurrentEqualsReferenceSelectsThatRowOnly) {
  std::vector<oid_t> ids = insertItems(5);
  dbCursor<Item> removal(dbCursorForUpdate);
  removal.selectByReference(dbAnyReference(ids[4]));
  removal.deleteSelected();
  db.commit();
  oid_t ref = 0;
  dbQuery query;
  query.setText("current = ")
      .appendElement(dbQueryElement::qeReference, &ref, &Item::dbDescriptor)
      .addString(" order by b desc");
  dbCursor<Item> cursor;
  struct Case {
    oid_t ref;
    std::vector<int> rows;
  };
  // Null, beyond the object index, a removed row and an internal object select nothing.
  const Case cases[] = {{ids[2], {2}}, {0, {}},        {0x7FFFFF00, {}},
                        {ids[4], {}},  {oid_t(2), {}}, {ids[0], {0}}};
  for (const Case& c : cases) {
    ref = c.ref;
    EXPECT_EQ(cursor.selectByQuery(query), c.rows.size()) << ref;
    EXPECT_EQ(bs(cursor), c.rows) << ref;
    EXPECT_FALSE(db.getThreadContext()->cursors.isEmpty());  // linked, inside the transaction
  }
  db.commit();
}

TEST_F(Select, StartFromFollowByVisitsEachReachableRowOnce) {
  std::vector<oid_t> ids = insertItems(6);
  // A cycle 0 -> 1 -> 2 -> 0 through next, and 2 -> {3, 4} through links; 5 is unreachable.
  link(ids[0], ids[1], {});
  link(ids[1], ids[2], {});
  link(ids[2], ids[0], {ids[3], ids[4], ids[3]});
  db.commit();
  dbCursor<Item> cursor;
  EXPECT_EQ(cursor.selectByText("start from first follow by next, links"), 5u);
  // Depth first, the references of the last item in the list (the first in the text) first.
  EXPECT_EQ(bs(cursor), (std::vector<int>{0, 1, 2, 3, 4}));
  // Rows that fail the condition are left out, but their references are followed.
  EXPECT_EQ(cursor.selectByText("b <> 1 and b <> 2 start from first follow by next, links"), 3u);
  EXPECT_EQ(bs(cursor), (std::vector<int>{0, 3, 4}));
  // With ORDER BY the walk is sorted.
  EXPECT_EQ(cursor.selectByText("start from last follow by links order by b desc"), 1u);
  EXPECT_EQ(cursor.selectByText("start from first follow by next order by b desc"), 3u);
  EXPECT_EQ(bs(cursor), (std::vector<int>{2, 1, 0}));

  // From a parameter: a reference, an array of references (ids that name no row are
  // skipped), and through a pointer to the array.
  oid_t start = ids[1];
  dbQuery fromRef;
  fromRef.setText("start from ")
      .appendElement(dbQueryElement::qeReference, &start, &Item::dbDescriptor)
      .addString(" follow by next");
  EXPECT_EQ(cursor.selectByQuery(fromRef), 3u);
  EXPECT_EQ(bs(cursor), (std::vector<int>{1, 2, 0}));
  start = 0x7FFFFFF0;
  EXPECT_EQ(cursor.selectByQuery(fromRef), 0u);

  dbArray<dbReference<Item>> starts = {dbReference<Item>(ids[5]), dbReference<Item>(0),
                                       dbReference<Item>(0x7FFFFFF0), dbReference<Item>(2),
                                       dbReference<Item>(ids[3])};
  const dbArrayValue* startsPointer = &starts;
  for (bool indirect : {false, true}) {
    dbQuery fromArray;
    fromArray.setText("start from ")
        .appendElement(
            indirect ? dbQueryElement::qeArrayOfRefIndirect : dbQueryElement::qeArrayOfRef,
            indirect ? static_cast<const void*>(&startsPointer) : static_cast<const void*>(&starts),
            &Item::dbDescriptor);
    EXPECT_EQ(cursor.selectByQuery(fromArray), 2u);
    EXPECT_EQ(bs(cursor), (std::vector<int>{5, 3}));  // the first element first
  }
  db.commit();
}

TEST_F(Select, ThreadsSelectWithOneQueryAtOnce) {
  insertItems(3000);
  int32_t below = 2900;
  dbQuery shared;
  shared.setText("b <").addIntParameter(&below).addString(
      " and name like 'r1%' order by a desc, b");
  std::vector<std::vector<int>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      db.attach();
      for (int round = 0; round < 5; round++) {
        dbCursor<Item> cursor;  // shared lock: the threads read at the same time
        cursor.selectByQuery(shared);
        results[t] = bs(cursor);
        db.commit();
      }
      db.detach();
    });
  }
  for (std::thread& thread : threads) thread.join();
  dbCursor<Item> cursor;
  cursor.selectByQuery(shared);
  const std::vector<int> expected = bs(cursor);
  EXPECT_EQ(expected.size(), 1111u);  // 1, 10-19, 100-199, 1000-1999
  for (const std::vector<int>& r : results) EXPECT_EQ(r, expected);
  db.commit();
}

// ---- the execution seams ----

// What the fake seams saw, and how they answer: a comparison on field a is answered through
// a fake index that delivers its hits in reverse row-list order (so that a skipped sort shows).
struct SeamLog {
  std::vector<std::string> calls;
  dbDatabase* db = nullptr;
};
SeamLog* seamLog = nullptr;

bool fakeIndexSearch(dbDatabase& db, dbAnyCursor& cursor, const dbExprNode* condition,
                     const dbExprNode* andNode, dbFieldDescriptor** field) {
  seamLog->calls.push_back(std::string("index") + (andNode != nullptr ? "+and" : ""));
  if (condition->opcode != dbvmEqInt || condition->operand[0]->opcode != dbvmLoadSelfInt4 ||
      std::string(condition->operand[0]->ref.field->name) != "a") {
    return false;
  }
  *field = condition->operand[0]->ref.field;
  const dbExprNode* filter = andNode != nullptr ? andNode->operand[1] : nullptr;
  const char* tableRow = db.rowAddress(cursor.getTable()->tableId);
  std::vector<oid_t> hits;
  for (oid_t id = reinterpret_cast<const dbTable*>(tableRow)->firstRow; id != 0;
       id = reinterpret_cast<const dbRowHeader*>(db.rowAddress(id))->next) {
    if (db.testCondition(condition, id, tableRow, &cursor) &&
        (filter == nullptr || db.testCondition(filter, id, tableRow, &cursor))) {
      hits.push_back(id);
    }
  }
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    if (!cursor.addId(*it)) break;
  }
  return true;
}

class Seams : public Select {
 protected:
  static void SetUpTestSuite() { dbInstallIndexes(); }
  void SetUp() override {
    saved = dbExecutionSeamsInUse();
    seamLog = &log;
    dbExecutionSeams fake = saved;
    fake.tryIndexSearch = &fakeIndexSearch;
    fake.walkOrderedIndex = [](dbDatabase&, dbAnyCursor&, dbFieldDescriptor* field, bool ascending,
                               const dbExprNode* condition) {
      seamLog->calls.push_back(std::string("walk ") + field->name + (ascending ? " asc" : " desc") +
                               (condition != nullptr ? " where" : ""));
      return false;
    };
    fake.parallelScan = [](dbDatabase&, dbAnyCursor&, const dbExprNode*, const dbOrderByItem*,
                           oid_t) {
      seamLog->calls.push_back("parallel");
      return false;
    };
    dbInstallExecutionSeams(fake);
    Select::SetUp();
  }
  void TearDown() override {
    Select::TearDown();
    dbInstallExecutionSeams(saved);
    seamLog = nullptr;
  }

  std::vector<std::string> select(dbCursor<Item>& cursor, const char* text) {
    log.calls.clear();
    cursor.selectByText(text);
    return log.calls;
  }

  SeamLog log;
  dbExecutionSeams saved{};
};

TEST_F(Seams, IndexAnswersAndTheOrderAfterThem) {
  insertItems(20);  // a = 3 for b = 3, 8, 13, 18
  dbCursor<Item> cursor;
  using Calls = std::vector<std::string>;
  // The fake index order stays when the one ORDER BY key is the answering field.
  EXPECT_EQ(select(cursor, "a = 3"), Calls{"index"});
  EXPECT_EQ(bs(cursor), (std::vector<int>{18, 13, 8, 3}));
  EXPECT_EQ(select(cursor, "a = 3 order by a"), Calls{"index"});
  EXPECT_EQ(bs(cursor), (std::vector<int>{18, 13, 8, 3}));
  EXPECT_EQ(select(cursor, "a = 3 order by a desc"), Calls{"index"});
  EXPECT_EQ(bs(cursor), (std::vector<int>{3, 8, 13, 18}));  // reversed, not sorted
  // Another key: sorted.
  EXPECT_EQ(select(cursor, "a = 3 order by b"), Calls{"index"});
  EXPECT_EQ(bs(cursor), (std::vector<int>{3, 8, 13, 18}));
  // AND: the first conjunct through the index, the rest as its filter.
  EXPECT_EQ(select(cursor, "a = 3 and b > 5 and b < 15"), Calls{"index+and"});
  EXPECT_EQ(bs(cursor), (std::vector<int>{13, 8}));
  // An AND whose first conjunct has no index is scanned.
  EXPECT_EQ(select(cursor, "b > 15 and a = 3"), Calls{"index+and"});
  EXPECT_EQ(bs(cursor), (std::vector<int>{18}));
  // OR: the branches an index answers, then a scan of the rest; each row once.
  EXPECT_EQ(select(cursor, "a = 3 or a = 1 or b < 4"), (Calls{"index", "index", "index"}));
  EXPECT_EQ(bs(cursor), (std::vector<int>{18, 13, 8, 3, 16, 11, 6, 1, 0, 2}));
  EXPECT_EQ(select(cursor, "a = 3 or b < 4 order by b desc"), (Calls{"index", "index"}));
  EXPECT_EQ(bs(cursor), (std::vector<int>{18, 13, 8, 3, 2, 1, 0}));
  db.commit();
}

TEST_F(Seams, OrderedWalkAndParallelScanAreOfferedWhereTheyApply) {
  insertItems(1200);
  using Calls = std::vector<std::string>;
  dbCursor<Item> cursor;
  // One field key with a T-tree: the ordered walk is offered (the fake declines: scan, sort).
  EXPECT_EQ(select(cursor, "order by a desc"), (Calls{"index", "walk a desc"}));
  EXPECT_EQ(cursor.selectedCount(), 1200u);
  EXPECT_EQ(select(cursor, "b < 3 order by a"), (Calls{"index", "walk a asc where"}));
  EXPECT_EQ(bs(cursor), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(select(cursor, "b < 3 order by b"), (Calls{"index"}));
  // More than one scan thread and at least 1000 rows: the parallel scan is offered.
  db.setScanThreads(4);
  EXPECT_EQ(select(cursor, "b < 3"), (Calls{"index", "parallel"}));
  EXPECT_EQ(bs(cursor), (std::vector<int>{0, 1, 2}));
  db.setScanThreads(1);
  EXPECT_EQ(select(cursor, "b < 3"), (Calls{"index"}));
  db.commit();
}

}  // namespace
