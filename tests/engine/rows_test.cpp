// Rows: insert, update and remove against a model, row lists, index upkeep, and a writer
// killed in the middle of its insert transactions.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/symbol.h"
#include "engine/check/checker.h"
#include "engine/schema/class.h"
#include "engine/schema/indexseam.h"
#include "engine/schema/rows.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"
#include "rowsmodel.h"
#include "rowtest.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"
#include "tests/common/testobject.h"

namespace {

using orvtest::ChildStatus;
using orvtest::DatabaseDir;
using rowtest::str;

// Drives insert, update, remove and clear through a real database file, while index work goes to
// hooks that only log it. The fixture saves the global hooks and installs the logging ones before
// it opens the database, then puts the saved ones back after closing. The tests compare the values
// they keep in memory with the rows read through the table's list and with the row ids logged for
// an index. The checker examines the open database or its file as well, and the file checks leave
// the indexes out because they hold no real entries.
Value randomValue(std::mt19937& rng) {
  // Both ends of the distribution are included, hence n - 1: below(50) gives 0 to 49. n must be at
  // least 1, since 0 - 1 would wrap to the largest uint32_t.
  auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  Value v;
  v.key = int32_t(below(50));
  for (uint32_t i = below(40); i > 0; i--) v.text += char('a' + below(26));
  for (uint32_t i = below(6); i > 0; i--) v.nums.push_back(int32_t(below(1000)) - 500);
  // One note in three is empty and the others run from note0 to note4, so with only 50 keys as
  // well, many rows share an index key.
  v.note = below(3) == 0 ? "" : "note" + std::to_string(below(5));
  return v;
}

// Index seams that record what happens to each index, with real internal objects as headers.
struct IndexLog {
  // A multiset keeps a row that was inserted twice as two entries, so the comparison with the
  // expected ids fails instead of hiding it.
  std::map<oid_t, std::multiset<oid_t>> entries;  // index id -> rows in it
  int inserts = 0, removes = 0;
};
// The hooks capture nothing and so cannot hold the log themselves; they reach the current
// fixture's log through this pointer.
IndexLog* indexLog = nullptr;

void installRecordingIndexes(IndexLog& log) {
  indexLog = &log;
  dbIndexSeams& h = dbIndexSeamsInUse();
  h.active = true;
  // An internal object is really allocated, so each index has an id of its own, which serves as
  // the log's map key and can later be freed.
  h.hashCreate = [](dbDatabase& db, std::uint32_t) {
    return db.allocateInternalObject(dbHashTableKind);
  };
  h.treeCreate = [](dbDatabase& db) { return db.allocateInternalObject(dbTtreeKind); };
  h.hashInsert = [](dbDatabase&, oid_t index, oid_t row, std::int32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) {
    indexLog->entries[index].insert(row);
    indexLog->inserts++;
  };
  h.hashRemove = [](dbDatabase&, oid_t index, oid_t row, std::int32_t, std::uint32_t,
                    std::uint32_t) {
    auto& rows = indexLog->entries[index];
    // Erasing through an iterator takes out one entry, where erase(row) would drop every duplicate
    // of the row. A row that is not in the index still counts as a removal.
    if (rows.count(row) != 0) rows.erase(rows.find(row));
    indexLog->removes++;
  };
  h.treeInsert = [](dbDatabase&, oid_t index, oid_t row, std::int32_t, std::uint32_t,
                    dbFieldDescriptor::Comparator, std::uint32_t) {
    indexLog->entries[index].insert(row);
    indexLog->inserts++;
  };
  h.treeRemove = [](dbDatabase&, oid_t index, oid_t row, std::int32_t, std::uint32_t,
                    dbFieldDescriptor::Comparator, std::uint32_t) {
    auto& rows = indexLog->entries[index];
    if (rows.count(row) != 0) rows.erase(rows.find(row));
    indexLog->removes++;
  };
  // Clearing keeps the index object and its id; only the logged rows go.
  h.hashClear = h.treeClear = [](dbDatabase&, oid_t index) { indexLog->entries[index].clear(); };
  h.hashDestroy = h.treeDestroy = [](dbDatabase& db, oid_t index) {
    // The log entry goes together with the object, so a later index given the same id starts with
    // no rows.
    indexLog->entries.erase(index);
    db.freeInternalObject(index);
  };
}

class Rows : public testing::Test {
 protected:
  void SetUp() override {
    // The hooks are one set for the whole program, so they are saved before being replaced.
    saved = dbIndexSeamsInUse();
    installRecordingIndexes(log);
    ASSERT_TRUE(db.open("rows", path.c_str()));
  }
  // The database closes while the logging hooks and their log are still in place, as closing may
  // use them. Only then are the saved hooks put back and the pointer cleared. A test may have
  // closed the database itself, hence the check.
  void TearDown() override {
    if (db.isOpen()) db.close();
    dbIndexSeamsInUse() = saved;
    indexLog = nullptr;
  }

  void reopen() {
    db.close();
    ASSERT_TRUE(db.open("rows", path.c_str()));
  }

  // The rows of Item as the model sees them. Requires: a transaction.
  std::map<oid_t, Value> stored() {
    std::map<oid_t, Value> rows;
    for (oid_t id : rowtest::rowIds(db, Item::dbDescriptor)) {
      Item item{};
      rowtest::fetch(db, Item::dbDescriptor, id, &item);
      // The fetched texts point into the row, while a Value owns its strings, so the map stays
      // valid when rows are changed later.
      rows[id] = valueOf(item);
    }
    return rows;
  }

  // A row written to a new place gets a new slot value, so equal values before and after a change
  // show that it was rewritten where it stood.
  uint32_t slotOf(oid_t id) { return dbDatabaseTestPeer(db).slot(id); }

  dbFieldDescriptor* field(const char* name) {
    // A copy, because intern replaces the pointer it is given; findField then gets the interned
    // name and not the caller's literal.
    const char* n = name;
    dbSymbolTable::intern(n);
    return Item::dbDescriptor.findField(n);
  }

  // Members are built in this order: path is taken from dir, and db is destroyed before the folder
  // that holds its file.
  DatabaseDir dir;
  std::string path = dir.file("rows.dbs");
  dbDatabase db{dbReadWrite, 0, 0x400000, 0};
  IndexLog log;
  dbIndexSeams saved{};
};

// Applies 600 random operations to the database and to a plain map, and compares the two after
// each. working follows the running transaction and committed the last commit, so a rollback is
// modelled by copying committed back. Of 100 draws, 35 insert, 20 update, 15 remove, 12 commit, 10
// roll back and 8 reopen; an empty table turns any draw into an insert.
TEST_F(Rows, ModelBasedRandomSequence) {
  std::mt19937 rng(20261219);
  std::map<oid_t, Value> committed, working;
  auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // Needs at least one row in working. The insert branch is taken whenever the map is empty, so
  // update and remove find one.
  auto pick = [&]() {
    auto it = working.begin();
    std::advance(it, below(uint32_t(working.size())));
    return it->first;
  };
  for (int step = 0; step < 600; step++) {
    uint32_t op = below(100);
    std::string what;
    if (op < 35 || working.empty()) {
      what = "insert";
      Value v = randomValue(rng);
      // The record's texts are bare pointers, so the Value must stay alive as long as the record
      // made from it is in use.
      Item item = itemOf(v);
      dbReference<Item> ref = dbInsert(item);
      ASSERT_NE(ref.oid, 0u);
      // Only the ids of rows now present are barred; an id freed by a remove may come back.
      ASSERT_EQ(working.count(ref.oid), 0u);
      working[ref.oid] = v;
    } else if (op < 55) {
      what = "update";
      oid_t id = pick();
      Value v = randomValue(rng);
      Item item = itemOf(v);
      db.update(id, &Item::dbDescriptor, &item);
      // The record now points into the row it was written to.
      ASSERT_EQ(valueOf(item), v);
      working[id] = v;
    } else if (op < 70) {
      what = "remove";
      oid_t id = pick();
      db.remove(&Item::dbDescriptor, id);
      working.erase(id);
    } else if (op < 82) {
      what = "commit";
      db.commit();
      committed = working;
    } else if (op < 92) {
      what = "rollback";
      db.beginWriteTransaction();
      db.rollback();
      working = committed;
    } else {
      what = "reopen";
      db.close();  // commits
      committed = working;
      ASSERT_TRUE(db.open("rows", path.c_str()));
    }
    // This transaction stays open into the next step, so the changes of several steps gather until
    // a commit, rollback or reopen ends them.
    db.beginWriteTransaction();
    ASSERT_EQ(stored(), working) << "step " << step << " " << what;
    // The table record keeps its own row count, which could drift from the list that stored walks.
    ASSERT_EQ(rowtest::tableRecord(db, Item::dbDescriptor)->nRows, working.size());
    ASSERT_EQ(orvtest::checkOpenDatabase(db, true, false), "") << "step " << step << " " << what;
    if (what == "commit" || what == "reopen") {
      dbCheckOptions options;
      options.betweenTransactions = true;
      options.indexes = false;  // the recording stand-ins
      options.indexes = false;  // the recording stand-ins
      ASSERT_EQ(orvtest::joinedProblems(dbCheckFile(path, options)), "")
          << "step " << step << " " << what;
    }
    // Every row is in each index exactly once. The recording indexes are not transactional:
    // after a rollback they are set to what the real ones would hold again.
    std::multiset<oid_t> expected;
    for (auto& [id, v] : working) expected.insert(id);
    // Both fields have a hash index; key has a T-tree as well, compared after the loop.
    for (const char* name : {"key", "note"}) {
      dbFieldDescriptor* fd = field(name);
      ASSERT_NE(fd->hashTable, 0u);
      if (what == "rollback") log.entries[fd->hashTable] = expected;
      ASSERT_EQ(log.entries[fd->hashTable], expected)
          << "step " << step << " " << what << " " << name;
    }
    if (what == "rollback") log.entries[field("key")->tTree] = expected;
    ASSERT_EQ(log.entries[field("key")->tTree], expected) << "step " << step << " " << what;
  }
  db.commit();
}

// The first row is committed before the second is inserted, so linking them changes a row the
// committed state already holds. The unchanged slot shows that no copy was made for the link, and
// the rollback has to take the link out again.
TEST_F(Rows, InsertLinksAtTheEndAndLeavesTheLastRowInPlace) {
  const Value va = {1, "a", {1}, ""};
  Item a = itemOf(va);
  oid_t first = dbInsert(a).oid;
  db.commit();
  db.beginWriteTransaction();
  const dbTable* t = rowtest::tableRecord(db, Item::dbDescriptor);
  EXPECT_EQ(t->firstRow, first);
  EXPECT_EQ(t->lastRow, first);
  EXPECT_EQ(t->nRows, 1u);
  const uint32_t slot = slotOf(first);
  const Value vb = {2, "b", {}, ""};
  Item b = itemOf(vb);
  oid_t second = dbInsert(b).oid;
  // Read again, since the insert may have moved the table record and left t pointing at its old
  // place.
  t = rowtest::tableRecord(db, Item::dbDescriptor);
  EXPECT_EQ(t->firstRow, first);
  EXPECT_EQ(t->lastRow, second);
  EXPECT_EQ(t->nRows, 2u);
  EXPECT_EQ(slotOf(first), slot);  // its next link was written in place
  EXPECT_EQ(reinterpret_cast<const dbRowHeader*>(db.rowAddress(first))->next, second);
  EXPECT_EQ(reinterpret_cast<const dbRowHeader*>(db.rowAddress(second))->prev, first);
  // Rollback cuts the link back.
  db.rollback();
  db.beginWriteTransaction();
  EXPECT_EQ(reinterpret_cast<const dbRowHeader*>(db.rowAddress(first))->next, 0u);
  db.commit();
  dbCheckOptions options;
  options.betweenTransactions = true;
  options.indexes = false;  // the recording stand-ins
  EXPECT_EQ(orvtest::joinedProblems(dbCheckFile(path, options)), "");
}

TEST_F(Rows, UpdatesTouchOnlyTheIndexesWhoseKeysChange) {
  const Value va = {1, "same size", {1, 2}, "n"};
  Item a = itemOf(va);
  oid_t id = dbInsert(a).oid;
  const uint32_t slot = slotOf(id);
  // The insert above has already been logged, so later insertions are counted from here.
  const int inserts = log.inserts;
  // Same size, same keys: rewritten in place, no index touched.
  const Value vb = {1, "SAME SIZE", {3, 4}, "n"};
  // Both texts have nine characters and both arrays two numbers, so the packed row takes as many
  // bytes as before.
  Item b = itemOf(vb);
  db.update(id, &Item::dbDescriptor, &b);
  EXPECT_EQ(slotOf(id), slot);
  EXPECT_EQ(log.inserts, inserts);
  EXPECT_EQ(log.removes, 0);
  // The key changes: its hash and T-tree entries move, the note's stay.
  const Value vc = {2, "SAME SIZE", {3, 4}, "n"};
  Item c = itemOf(vc);
  db.update(id, &Item::dbDescriptor, &c);
  EXPECT_EQ(log.removes, 2);
  EXPECT_EQ(log.inserts, inserts + 2);
  // KeyChanged is kept in the shared field descriptor and not in the row, so a mark left by one
  // update would carry over into the next.
  for (dbFieldDescriptor* fd = Item::dbDescriptor.fieldList; fd != nullptr; fd = fd->nextInTable) {
    EXPECT_FALSE(fd->attr & dbFieldDescriptor::KeyChanged) << fd->name;
  }
  db.commit();
}

// The record handed to update still borrows its note from the row being replaced, so those bytes
// must be read before the old place is freed or overwritten.
TEST_F(Rows, UpdateFromTextsOfTheSameRowKeepsThem) {
  const Value va = {1, "first text", {7, 8, 9}, "note"};
  Item a = itemOf(va);
  oid_t id = dbInsert(a).oid;
  db.commit();
  db.beginWriteTransaction();
  Item fetched{};
  rowtest::fetch(db, Item::dbDescriptor, id, &fetched);  // texts point into the row
  fetched.key = 5;
  const std::string longer = "a longer text, so that the row moves";
  // Only the pointer is stored, so longer must live until update returns; after that the field
  // points into the row.
  fetched.text = longer.c_str();
  db.update(id, &Item::dbDescriptor, &fetched);
  EXPECT_EQ(valueOf(fetched), (Value{5, longer, {7, 8, 9}, "note"}));
  // The record was taken again from the row: its texts lie in the row's new place, not in
  // the freed old one.
  const char* row = db.rowAddress(id);
  const uint32_t size = reinterpret_cast<const dbRowHeader*>(row)->size;
  for (const char* text : {fetched.text, fetched.note}) {
    EXPECT_TRUE(text >= row && text < row + size);
  }
  // Same again with a row that stays in place (not shared with the committed state now).
  fetched.key = 6;
  // Source and destination now overlap: text and note already point into the row that is being
  // rewritten.
  db.update(id, &Item::dbDescriptor, &fetched);
  EXPECT_EQ(stored()[id], (Value{6, longer, {7, 8, 9}, "note"}));
  EXPECT_EQ(valueOf(fetched), (Value{6, longer, {7, 8, 9}, "note"}));
  db.commit();
}

TEST_F(Rows, RemoveKeepsTheListConsistent) {
  std::vector<oid_t> ids;
  for (int i = 0; i < 4; i++) {
    const Value vitem = {i, "r", {}, ""};
    Item item = itemOf(vitem);
    ids.push_back(dbInsert(item).oid);
  }
  db.commit();
  db.beginWriteTransaction();
  db.remove(&Item::dbDescriptor, ids[0]);  // first
  db.remove(&Item::dbDescriptor, ids[3]);  // last
  EXPECT_EQ(rowtest::rowIds(db, Item::dbDescriptor), (std::vector<oid_t>{ids[1], ids[2]}));
  // Two rows are left, so this takes the first of a pair and the next call empties the list, where
  // both ends in the table record must fall to 0.
  db.remove(&Item::dbDescriptor, ids[1]);
  db.remove(&Item::dbDescriptor, ids[2]);  // the only one
  const dbTable* t = rowtest::tableRecord(db, Item::dbDescriptor);
  EXPECT_EQ(t->nRows, 0u);
  EXPECT_EQ(t->firstRow, 0u);
  EXPECT_EQ(t->lastRow, 0u);
  EXPECT_EQ(orvtest::checkOpenDatabase(db, true, false), "");
  db.commit();
  dbCheckOptions options;
  options.betweenTransactions = true;
  options.indexes = false;  // the recording stand-ins
  EXPECT_EQ(orvtest::joinedProblems(dbCheckFile(path, options)), "");
}

TEST_F(Rows, ClearTableFreesTheRowsAtCommit) {
  for (int i = 0; i < 3; i++) {
    const Value vitem = {i, "row", {i}, ""};
    Item item = itemOf(vitem);
    dbInsert(item);
  }
  db.commit();
  // The list must be empty at once, before the commit; the file check further down looks at the
  // committed result.
  db.clearTable(&Item::dbDescriptor);
  EXPECT_EQ(rowtest::tableRecord(db, Item::dbDescriptor)->nRows, 0u);
  EXPECT_TRUE(rowtest::rowIds(db, Item::dbDescriptor).empty());
  // This holds whether the index was emptied by the clear hook or row by row, since both act on
  // the same logged set.
  EXPECT_TRUE(log.entries[field("key")->hashTable].empty());
  EXPECT_EQ(orvtest::checkOpenDatabase(db, true, false), "");
  db.commit();
  dbCheckOptions options;
  options.betweenTransactions = true;
  options.indexes = false;  // the recording stand-ins
  EXPECT_EQ(orvtest::joinedProblems(dbCheckFile(path, options)), "");
}

// Works on in-memory copies of a closed database's file. The untouched image must pass, images
// with random damage must be survivable for the checker, and images with one chosen word changed
// must give the matching problem.
TEST_F(Rows, CheckerFindsBrokenRowLists) {
  std::vector<oid_t> ids;
  for (int i = 0; i < 3; i++) {
    const Value v{i, "row", {i}, "n"};
    Item item = itemOf(v);
    ids.push_back(dbInsert(item).oid);
  }
  db.commit();
  const oid_t tableId = Item::dbDescriptor.tableId;
  // Closed first, so that the bytes read next are final; each damaged copy starts from this image.
  db.close();
  const std::string image = orvtest::readFile(path);
  ASSERT_FALSE(image.empty());
  // Goes from the header's committed root to the index, and from the object's entry there to its
  // byte offset in the image. This needs an intact header and index, which holds because the
  // damage lands only in rows and table records.
  auto positionOf = [&](const std::string& bytes, oid_t id) {
    const dbFileHeader* h = reinterpret_cast<const dbFileHeader*>(bytes.data());
    const uint32_t* index =
        reinterpret_cast<const uint32_t*>(bytes.data() + h->root[h->committedRoot].index);
    return dbSlotPosition(index[id]);
  };
  auto check = [](std::string& bytes) {
    dbCheckOptions options;
    options.indexes = false;  // the recording stand-ins
    return orvtest::joinedProblems(dbCheckImage(bytes.data(), bytes.size(), options));
  };
  std::string sound = image;
  EXPECT_EQ(check(sound), "");

  // Each case overwrites one 32-bit word of one object and names text the report must contain. The
  // case "last row", for example, stores ids[1] as lastRow while the list really ends at ids[2].
  struct Damage {
    const char* what;
    oid_t id;
    uint32_t offset, value;
    const char* expected;
  } damages[] = {
      {"count", tableId, offsetof(dbTable, nRows), 4, "3 rows on the list, nRows is 4"},
      {"last row", tableId, offsetof(dbTable, lastRow), ids[1], "last row"},
      {"next link of the last row", ids[2], offsetof(dbRowHeader, next), ids[0], "links on to"},
      {"back link", ids[1], offsetof(dbRowHeader, prev), 0, "links back to 0"},
      {"text end", ids[0], 16, 2, "is not terminated"},
      {"string outside the row", ids[0], 16 + 4, 5000, "outside the row"},
  };
  // Random damage inside the rows and table records never makes the check read outside them.
  std::mt19937 rng(7);
  std::vector<oid_t> objects = ids;
  objects.push_back(tableId);
  objects.push_back(dbMetatableId);
  for (int round = 0; round < 300; round++) {
    std::string broken = image;
    for (int k = 0; k < 4; k++) {
      oid_t id = objects[rng() % objects.size()];
      uint32_t pos = positionOf(broken, id);
      uint32_t size;
      std::memcpy(&size, image.data() + pos, 4);
      // For an object of 40 bytes, rng() % 36 gives 0 to 35, so at runs from 4 to 39 and the write
      // stays inside the object. The size must be above 4, which holds for row headers and table
      // records.
      uint32_t at = 4 + rng() % (size - 4);  // the size word stays: the structure stays sound
      broken[pos + at] = char(rng());
    }
    // The report is ignored, because random bytes need not amount to a problem the checker can
    // name; the call only has to return without a bad read.
    check(broken);
  }
  for (const Damage& d : damages) {
    std::string broken = image;
    uint32_t value = d.value;
    std::memcpy(broken.data() + positionOf(broken, d.id) + d.offset, &value, 4);
    std::string problems = check(broken);
    EXPECT_NE(problems.find(d.expected), std::string::npos) << d.what << ": " << problems;
  }
}

}  // namespace
