// Cursors and selections: segments, walks, the thread's ring of open cursors and its reset
// when the transaction ends, refresh after the thread's own changes, removal.
#include "engine/query/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "engine/query/selection.h"
#include "querytest.h"

namespace {

using querytest::str;
using querytest::walk;

struct Answer {
  int32_t id;
  const char* name;
  const char* value;
  DB_TABLE_CLASS();
};

// Rows that own other rows of their own table: removing a parent removes its children.
struct Node {
  int32_t n;
  dbArray<dbReference<Node>> kids;
  dbReference<Node> mom;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Answer, DB_FIELD(id), DB_FIELD(name), DB_FIELD(value));
DB_TABLE(Answer);
DB_DESCRIBE(Node, DB_FIELD(n), DB_OWNER(kids, mom), DB_RELATION(mom, kids));
DB_TABLE(Node);

namespace {

std::vector<oid_t> idsOf(const dbSelection& s) {
  std::vector<oid_t> ids;
  s.forEach([&](oid_t id) { ids.push_back(id); });
  return ids;
}

std::vector<std::uint32_t> segmentSizes(const dbSelection& s) {
  std::vector<std::uint32_t> sizes;
  for (const dbSelection::segment* p = s.first; p != nullptr; p = p->next)
    sizes.push_back(p->nRows);
  return sizes;
}

TEST(Selection, SegmentsOf1024AndReverse) {
  struct Case {
    std::uint32_t n;
    std::vector<std::uint32_t> segments;
  };
  const Case cases[] = {
      {0, {}}, {1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {2049, {1024, 1024, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    dbSelection s;
    std::vector<oid_t> expected(c.n);
    std::iota(expected.begin(), expected.end(), oid_t(100));
    for (oid_t id : expected) s.add(id);
    EXPECT_EQ(s.nRows, c.n);
    EXPECT_EQ(idsOf(s), expected);
    EXPECT_EQ(segmentSizes(s), c.segments);

    // Reversed: the ids run backwards and the partly filled segment comes first.
    s.reverse();
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(idsOf(s), expected);
    std::vector<std::uint32_t> reversed(c.segments.rbegin(), c.segments.rend());
    EXPECT_EQ(segmentSizes(s), reversed);
    EXPECT_EQ(s.nRows, c.n);
    if (s.first != nullptr) {
      EXPECT_EQ(s.first->prev, nullptr);
      EXPECT_EQ(s.last->next, nullptr);
    }
    s.reset();
    EXPECT_EQ(s.first, nullptr);
    EXPECT_EQ(s.nRows, 0u);
  }
}

TEST(Selection, AppendChainsThePartsInOrder) {
  dbSelection all, part1, part2;
  for (oid_t id = 1; id <= 1500; id++) part1.add(id);
  for (oid_t id = 2000; id < 2010; id++) part2.add(id);
  all.append(part1);
  all.append(part2);
  EXPECT_EQ(all.nRows, 1510u);
  EXPECT_EQ(segmentSizes(all), (std::vector<std::uint32_t>{1024, 476, 10}));
  EXPECT_EQ(idsOf(all).back(), 2009u);
  EXPECT_EQ(part1.first, nullptr);
  EXPECT_EQ(part1.nRows, 0u);
  // A cursor walk uses each segment's own count, also in the partly filled middle one.
  all.add(5000);
  EXPECT_EQ(idsOf(all).back(), 5000u);
}

class Cursors : public querytest::Database {
 protected:
  // Inserts rows id = 1..n with names "n<i>" and values "v<i % 3>".
  std::vector<oid_t> insertAnswers(int n) {
    std::vector<oid_t> ids;
    texts.reserve(texts.size() + 2 * n);
    for (int i = 1; i <= n; i++) {
      texts.push_back("n" + std::to_string(i));
      const char* name = texts.back().c_str();
      texts.push_back("v" + std::to_string(i % 3));
      ids.push_back(dbInsert(Answer{i, name, texts.back().c_str()}).oid);
    }
    return ids;
  }

  std::vector<std::string> texts;
};

TEST_F(Cursors, SelectAllOnAnEmptyTable) {
  dbCursor<Answer> cursor;
  EXPECT_EQ(cursor.selectAll(), 0u);
  EXPECT_FALSE(cursor.moveFirst());
  EXPECT_EQ(cursor.currentId(), 0u);
  EXPECT_EQ(cursor.next(), nullptr);
  EXPECT_ENGINE_ASSERT(cursor->id, "currId != 0");
}

TEST_F(Cursors, WalkAcrossSegmentsStaysOnTheLastId) {
  std::vector<oid_t> ids = insertAnswers(1025);
  dbCursor<Answer> cursor;
  ASSERT_EQ(cursor.selectByText("id > 0"), 1025u);
  EXPECT_FALSE(cursor.isAllRecords());
  EXPECT_EQ(cursor->id, 1);  // the first row is fetched by the select
  for (int i = 2; i <= 1024; i++) ASSERT_EQ(cursor.next()->id, i);
  Answer* last = cursor.next();  // from the 1024th id to the 1025th, in the next segment
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, 1025);
  EXPECT_EQ(cursor.next(), nullptr);
  EXPECT_EQ(cursor.currentId(), ids.back());
  EXPECT_FALSE(cursor.moveNext());
  EXPECT_EQ(cursor.currentId(), ids.back());
  // moveFirst starts over.
  EXPECT_TRUE(cursor.moveFirst());
  EXPECT_EQ(cursor.currentId(), ids.front());
}

TEST_F(Cursors, AllRecordsWalkFollowsTheLiveRowList) {
  std::vector<oid_t> ids = insertAnswers(4);
  dbCursor<Answer> cursor(dbCursorForUpdate);
  ASSERT_EQ(cursor.selectAll(), 4u);
  EXPECT_TRUE(cursor.isAllRecords());
  EXPECT_EQ(cursor->id, 1);
  // A row removed ahead of the cursor is not reached; one inserted at the end is.
  db.remove(&Answer::dbDescriptor, ids[1]);
  oid_t added = dbInsert(Answer{5, "n5", "v2"}).oid;
  EXPECT_EQ(cursor.next()->id, 3);
  EXPECT_EQ(cursor.next()->id, 4);
  EXPECT_EQ(cursor.next()->id, 5);
  EXPECT_EQ(cursor.currentId(), added);
  // At the end the cursor stays on the last row.
  EXPECT_FALSE(cursor.moveNext());
  EXPECT_EQ(cursor.currentId(), added);
  // Removing the current row leaves the cursor without one: the walk ends.
  ASSERT_TRUE(cursor.moveFirst());
  db.remove(&Answer::dbDescriptor, cursor.currentId());
  EXPECT_EQ(cursor.currentId(), 0u);
  EXPECT_FALSE(cursor.moveNext());
  // Starting over begins at the first row the table has now, also when the id of the removed
  // first row went to a row of another table.
  ASSERT_EQ(dbInsert(Node{1, {}, {}}).oid, ids[0]);  // a freed id is taken again at once
  EXPECT_EQ(walk(cursor), (std::vector<oid_t>{ids[2], ids[3], added}));
}

TEST_F(Cursors, TransactionEndEmptiesEveryCursorOfTheThread) {
  insertAnswers(3);
  db.commit();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    dbCursor<Answer> all, some(dbCursorForUpdate);
    ASSERT_EQ(all.selectAll(), 3u);
    ASSERT_EQ(some.selectByText("id >= 2"), 2u);
    dbDatabaseThreadContext* ctx = db.getThreadContext();
    EXPECT_FALSE(ctx->cursors.isEmpty());
    EXPECT_TRUE(ctx->holdsWriteLock());
    if (commit) {
      db.commit();
    } else {
      db.rollback();
    }
    EXPECT_TRUE(ctx->cursors.isEmpty());
    for (dbAnyCursor* c : {static_cast<dbAnyCursor*>(&all), static_cast<dbAnyCursor*>(&some)}) {
      EXPECT_EQ(c->selectedCount(), 0u);
      EXPECT_EQ(c->currentId(), 0u);
      EXPECT_FALSE(c->isAllRecords());
      EXPECT_FALSE(c->moveFirst());
    }
    // Selected again after the end of the transaction.
    EXPECT_EQ(some.selectByText("id >= 2"), 2u);
    db.commit();
  }
}

TEST_F(Cursors, ReadAndUpdateCursorsTakeTheirLocks) {
  insertAnswers(2);
  db.commit();
  dbDatabaseThreadContext* ctx = db.getThreadContext();
  dbCursor<Answer> reader;
  reader.selectAll();
  EXPECT_TRUE(ctx->holdsSharedLock());
  EXPECT_FALSE(ctx->holdsWriteLock());
  db.commit();
  dbCursor<Answer> writer(dbCursorForUpdate);
  writer.selectByText("id = 1");
  EXPECT_TRUE(ctx->holdsWriteLock());
  db.commit();
}

TEST_F(Cursors, OwnChangesRefreshTheThreadsCursors) {
  std::vector<oid_t> ids = insertAnswers(3);
  dbCursor<Answer> writer(dbCursorForUpdate), watcher, other;
  dbAnyCursor bare(Answer::dbDescriptor, dbCursorForRead, nullptr);  // no record buffer
  ASSERT_EQ(writer.selectByText("id = 2"), 1u);
  ASSERT_EQ(watcher.selectAll(), 3u);
  ASSERT_TRUE(watcher.next() != nullptr);  // on row 2 as well
  ASSERT_EQ(other.selectAll(), 3u);        // stays on row 1
  bare.selectByReference(dbAnyReference(ids[1]));

  writer->value = "changed";
  writer.update();
  EXPECT_EQ(str(writer->value), "changed");  // the record points into the stored row now
  EXPECT_EQ(str(watcher->value), "changed");
  EXPECT_EQ(str(other->value), "v1");
  EXPECT_EQ(bare.currentId(), ids[1]);

  // A removal takes the current row from every cursor on it.
  db.remove(&Answer::dbDescriptor, ids[1]);
  EXPECT_EQ(watcher.currentId(), 0u);
  EXPECT_EQ(bare.currentId(), 0u);
  EXPECT_EQ(other.currentId(), ids[0]);
  // The watcher's walk has ended; the writer's selection still holds the id, which must not
  // be fetched again.
  EXPECT_EQ(watcher.next(), nullptr);
  EXPECT_EQ(writer.currentId(), 0u);
  db.commit();
}

TEST_F(Cursors, DeleteSelectedRemovesExactlyTheSelection) {
  insertAnswers(10);
  dbCursor<Answer> cursor(dbCursorForUpdate);
  ASSERT_EQ(cursor.selectByText("id > 7 or id = 2"), 4u);
  cursor.deleteSelected();
  EXPECT_EQ(cursor.selectedCount(), 0u);
  EXPECT_EQ(cursor.currentId(), 0u);
  EXPECT_TRUE(db.getThreadContext()->cursors.isEmpty());
  dbCursor<Answer> check;
  check.selectByText("order by id");
  std::vector<int> left;
  do {
    left.push_back(check->id);
  } while (check.next() != nullptr);
  EXPECT_EQ(left, (std::vector<int>{1, 3, 4, 5, 6, 7}));

  // One row by reference: removed, the cursor left without a row.
  dbCursor<Answer> one(dbCursorForUpdate);
  one.selectByReference(dbAnyReference(check.currentId()));
  one.deleteSelected();
  EXPECT_EQ(one.currentId(), 0u);

  // After a select of every row, the whole table.
  ASSERT_EQ(cursor.selectAll(), 5u);
  cursor.deleteSelected();
  EXPECT_EQ(cursor.selectAll(), 0u);
  db.commit();
}

TEST_F(Cursors, DeleteSelectedSkipsRowsACascadeRemovedBefore) {
  // Two parents, each owning two children; the selection holds parents before children.
  oid_t mom1 = dbInsert(Node{1, {}, {}}).oid;
  oid_t mom2 = dbInsert(Node{2, {}, {}}).oid;
  for (int k = 0; k < 4; k++) dbInsert(Node{10 + k, {}, dbReference<Node>(k < 2 ? mom1 : mom2)});
  dbCursor<Node> cursor(dbCursorForUpdate);
  ASSERT_EQ(cursor.selectByText("order by n"), 6u);
  cursor.deleteSelected();  // removing a parent removes its children, selected later
  dbCursor<Node> check;
  EXPECT_EQ(check.selectAll(), 0u);
  db.commit();
}

TEST_F(Cursors, DeleteAllRemovesEveryRowSelectedOrNot) {
  insertAnswers(5);
  dbCursor<Answer> cursor(dbCursorForUpdate), walker, picked;
  ASSERT_EQ(walker.selectAll(), 5u);
  ASSERT_EQ(picked.selectByText("id >= 4"), 2u);
  ASSERT_EQ(cursor.selectByText("id = 3"), 1u);
  cursor.deleteAll();
  EXPECT_EQ(cursor.selectedCount(), 0u);
  // The thread's other cursors lose their rows, as after any removal: none is left on a freed
  // row, also when a new row takes its id.
  dbInsert(Node{1, {}, {}});
  EXPECT_EQ(walker.currentId(), 0u);
  EXPECT_EQ(picked.currentId(), 0u);
  EXPECT_FALSE(walker.moveNext());
  EXPECT_FALSE(walker.moveFirst());
  EXPECT_EQ(cursor.selectAll(), 0u);
  db.commit();
}

TEST_F(Cursors, KeptQueryCompilesOnceAndFollowsItsVariable) {
  insertAnswers(6);
  int32_t from = 4;
  dbQuery query;
  query.setText("id>=").addIntParameter(&from).addString("order by id desc");
  dbCursor<Answer> cursor;
  EXPECT_EQ(cursor.selectByQuery(query), 3u);
  EXPECT_EQ(cursor->id, 6);
  const dbExprNode* tree = query.tree;
  from = 2;
  EXPECT_EQ(cursor.selectByQuery(query), 5u);
  EXPECT_EQ(query.tree, tree);
  // Through another table's cursor the query compiles again, for that table.
  dbQuery nodes("n > 0");
  dbCursor<Node> nodeCursor;
  EXPECT_EQ(nodeCursor.selectByQuery(nodes), 0u);
  EXPECT_EQ(nodes.table, &Node::dbDescriptor);
  db.commit();
}

TEST_F(Cursors, FailedCompilationLeavesTheCursorEmptyWithoutATransaction) {
  insertAnswers(2);
  db.commit();
  dbCursor<Answer> cursor;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cursor.selectByText("id = 'x'"), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("in position"), std::string::npos) << err;
  dbDatabaseThreadContext* ctx = db.getThreadContext();
  EXPECT_FALSE(ctx->holdsSharedLock() || ctx->holdsWriteLock());
  EXPECT_TRUE(ctx->cursors.isEmpty());
  EXPECT_FALSE(cursor.moveFirst());
}

TEST_F(Cursors, MisuseIsAnAssertion) {
  std::vector<oid_t> ids = insertAnswers(2);
  db.commit();
  EXPECT_ENGINE_ASSERT(
      {
        dbCursor<Answer> reader;
        reader.selectAll();
        reader.update();
      },
      "type == dbCursorForUpdate && currId != 0");
  EXPECT_ENGINE_ASSERT(
      {
        dbCursor<Answer> writer(dbCursorForUpdate);
        writer.selectByText("id = 99");
        writer.update();
      },
      "type == dbCursorForUpdate && currId != 0");
  EXPECT_ENGINE_ASSERT(
      {
        dbCursor<Answer> reader;
        reader.selectAll();
        reader.deleteSelected();
      },
      "type == dbCursorForUpdate");
  EXPECT_ENGINE_ASSERT(
      {
        dbCursor<Answer> reader;
        reader.selectByReference(dbAnyReference());
      },
      "ref.oid != 0");
  // An id that names no row is never fetched: beyond the object index, and a removed row.
  EXPECT_ENGINE_ASSERT(
      {
        dbCursor<Answer> reader;
        reader.selectByReference(dbAnyReference(0x7FFFFFF0));
      },
      "isRow\\(currId\\)");
  EXPECT_ENGINE_ASSERT(
      {
        db.remove(&Answer::dbDescriptor, ids[0]);
        dbCursor<Answer> reader;
        reader.selectByReference(dbAnyReference(ids[0]));
      },
      "isRow\\(currId\\)");
}

TEST_F(Cursors, DuplicateBitmapIgnoresIdsBeyondIt) {
  std::vector<oid_t> ids = insertAnswers(3);
  dbAnyCursor cursor(Answer::dbDescriptor, dbCursorForRead, nullptr);
  EXPECT_FALSE(cursor.hasMark(ids[0]));  // no bitmap allocated yet
  cursor.mark(ids[0]);
  cursor.selectByText("id = 0", dbCursorForRead);
  cursor.enableDuplicateCheck();
  EXPECT_TRUE(cursor.addId(ids[0]));
  EXPECT_TRUE(cursor.addId(ids[0]));  // not added twice
  EXPECT_TRUE(cursor.hasMark(ids[0]));
  for (oid_t beyond : {oid_t(0x7FFFFFFF), oid_t(0xFFFFFFFF)}) {
    cursor.mark(beyond);
    EXPECT_FALSE(cursor.hasMark(beyond));
  }
  EXPECT_EQ(cursor.selectedCount(), 1u);
  db.commit();
}

TEST_F(Cursors, RebasingMovesOnlyAddressesIntoTheOldMapping) {
  insertAnswers(1);
  dbCursor<Answer> cursor;
  ASSERT_EQ(cursor.selectAll(), 1u);
  const char* name = cursor->name;
  const char* outside = "outside";
  cursor->value = outside;
  cursor.adjustAfterRemap(name - 100, 200, 4096);
  EXPECT_EQ(cursor->name, name + 4096);
  EXPECT_EQ(cursor->value, outside);
  db.commit();
}

}  // namespace
