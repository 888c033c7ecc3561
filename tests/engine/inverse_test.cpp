// Inverse references: both sides kept in step on insert, update and remove, owner cascades,
// and the growth of inverse arrays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/check/checker.h"
#include "engine/schema/class.h"
#include "engine/schema/rows.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"
#include "rowtest.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"
#include "tests/common/testobject.h"

namespace {
// Runs inserts, updates and removals on pairs of classes whose references mirror each other, and
// tests that a change on one side shows up on the other. The classes cover one-to-many,
// many-to-many, owning, mutually owning and self-referring relations. A test inserts the row to be
// referred to first, because the other row needs its id, and then reads both sides back through
// get. The fixture opens a new database for each test and has it checked for consistency at the
// end.
struct Child;
struct Tag;
struct Thing;
struct Right;
}  // namespace

namespace {

struct Parent {
  int32_t id;
  dbArray<dbReference<Child>> children;
  const char* label;
  DB_TABLE_CLASS();
};
struct Child {
  int32_t id;
  dbReference<Parent> parent;
  DB_TABLE_CLASS();
};

struct Doc {
  int32_t id;
  dbArray<dbReference<Tag>> tags;
  DB_TABLE_CLASS();
};
// docs stands between two strings, so its growth must not harm the text behind it.
struct Tag {
  const char* name;
  dbArray<dbReference<Doc>> docs;
  const char* trailer;
  DB_TABLE_CLASS();
};

struct Box {
  int32_t id;
  dbArray<dbReference<Thing>> things;
  DB_TABLE_CLASS();
};
struct Thing {
  int32_t id;
  dbReference<Box> box;
  DB_TABLE_CLASS();
};

struct Left {
  int32_t id;
  dbReference<Right> right;
  DB_TABLE_CLASS();
};
struct Right {
  int32_t id;
  dbReference<Left> left;
  DB_TABLE_CLASS();
};

struct Node {
  int32_t id;
  dbReference<Node> next;
  dbReference<Node> prev;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Parent, DB_FIELD(id), DB_RELATION(children, parent), DB_FIELD(label));
DB_DESCRIBE(Child, DB_FIELD(id), DB_RELATION(parent, children));
DB_DESCRIBE(Doc, DB_FIELD(id), DB_RELATION(tags, docs));
DB_DESCRIBE(Tag, DB_FIELD(name), DB_RELATION(docs, tags), DB_FIELD(trailer));
// Ownership runs one way: a Box takes its things along, while box is a plain relation, so a
// removed Thing leaves its Box standing.
DB_DESCRIBE(Box, DB_FIELD(id), DB_OWNER(things, box));
DB_DESCRIBE(Thing, DB_FIELD(id), DB_RELATION(box, things));
DB_DESCRIBE(Left, DB_FIELD(id), DB_OWNER(right, left));
DB_DESCRIBE(Right, DB_FIELD(id), DB_OWNER(left, right));
// Both fields belong to one class, so a row can turn up as its own inverse.
DB_DESCRIBE(Node, DB_FIELD(id), DB_RELATION(next, prev), DB_RELATION(prev, next));
DB_TABLE(Parent);
DB_TABLE(Child);
DB_TABLE(Doc);
DB_TABLE(Tag);
DB_TABLE(Box);
DB_TABLE(Thing);
DB_TABLE(Left);
DB_TABLE(Right);
DB_TABLE(Node);

namespace {

template <class T>
std::vector<oid_t> ids(const dbArray<dbReference<T>>& a) {
  std::vector<oid_t> v;
  for (uint32_t i = 0; i < a.length(); i++) v.push_back(a[i].oid);
  return v;
}

template <class T>
dbArray<dbReference<T>> refs(std::initializer_list<oid_t> list) {
  dbArray<dbReference<T>> a;
  for (oid_t id : list) a.append(dbReference<T>(id));
  return a;
}

class Inverse : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.open("inverse", path.c_str())); }
  void TearDown() override {
    // Checks twice: first the open database, before the last commit, then the closed file. Both
    // are skipped if the open in SetUp failed.
    if (db.isOpen()) {
      EXPECT_EQ(orvtest::checkOpenDatabase(db), "");
      db.commit();
      db.close();
      dbCheckOptions options;
      options.betweenTransactions = true;
      EXPECT_EQ(orvtest::joinedProblems(dbCheckFile(path, options)), "");
    }
  }

  template <class T>
  T get(oid_t id) {
    db.beginWriteTransaction();
    T record{};
    rowtest::fetch(db, T::dbDescriptor, id, &record);
    return record;
  }
  // Writes the whole record, so the tests get a row, change one field and put it back; a newly
  // made record would overwrite the other fields too.
  template <class T>
  void put(oid_t id, T& record) {
    db.update(id, &T::dbDescriptor, &record);
  }
  template <class T>
  uint32_t rows() {
    db.beginWriteTransaction();
    return rowtest::tableRecord(db, T::dbDescriptor)->nRows;
  }
  // The raw slot word of a row. It changes when the row moves, which is how a rebuild is told from
  // growth in place.
  uint32_t slotOf(oid_t id) { return dbDatabaseTestPeer(db).slot(id); }

  // The order of these members counts: path is made from dir, and db comes last so that it is
  // destroyed first.
  orvtest::DatabaseDir dir;
  std::string path = dir.file("inverse.dbs");
  dbDatabase db{dbReadWrite, 0, 0x400000, 0};
};

TEST_F(Inverse, SingleReferencesFillTheArrayOnTheOtherSide) {
  Parent p0{1, {}, "p"}, q0{2, {}, "q"};
  oid_t p = dbInsert(p0).oid, q = dbInsert(q0).oid;
  std::vector<oid_t> c;
  for (int i = 0; i < 3; i++) {
    Child child{i, dbReference<Parent>(p)};
    c.push_back(dbInsert(child).oid);
  }
  EXPECT_EQ(ids(get<Parent>(p).children), (std::vector<oid_t>{c[0], c[1], c[2]}));
  // label is declared behind children and must survive the growth of that array.
  EXPECT_EQ(rowtest::str(get<Parent>(p).label), "p");

  Child moved = get<Child>(c[1]);
  moved.parent = dbReference<Parent>(q);
  put(c[1], moved);
  EXPECT_EQ(ids(get<Parent>(p).children), (std::vector<oid_t>{c[0], c[2]}));
  EXPECT_EQ(ids(get<Parent>(q).children), (std::vector<oid_t>{c[1]}));

  db.remove(&Child::dbDescriptor, c[2]);
  EXPECT_EQ(ids(get<Parent>(p).children), (std::vector<oid_t>{c[0]}));

  // Removing the parent clears the references that pointed back at it.
  db.remove(&Parent::dbDescriptor, q);
  EXPECT_EQ(get<Child>(c[1]).parent.oid, 0u);
  db.commit();
}

TEST_F(Inverse, ReorderingAnArrayDropsOnlyTheMissingElements) {
  Parent p0{1, {}, "p"};
  oid_t p = dbInsert(p0).oid;
  std::vector<oid_t> c;
  for (int i = 0; i < 3; i++) {
    Child child{i, dbReference<Parent>(p)};
    c.push_back(dbInsert(child).oid);
  }
  Parent parent = get<Parent>(p);
  // c[1] is left out and the other two change places. Only c[1] loses its parent; the others keep
  // theirs and are not added a second time.
  parent.children = refs<Child>({c[2], c[0]});
  put(p, parent);
  EXPECT_EQ(get<Child>(c[0]).parent.oid, p);
  EXPECT_EQ(get<Child>(c[1]).parent.oid, 0u);
  EXPECT_EQ(get<Child>(c[2]).parent.oid, p);
  EXPECT_EQ(ids(get<Parent>(p).children), (std::vector<oid_t>{c[2], c[0]}));
}

TEST_F(Inverse, ArraysOnBothSidesCountEveryReference) {
  Tag t0{"t", {}, "end"}, u0{"u", {}, "end"};
  oid_t t = dbInsert(t0).oid, u = dbInsert(u0).oid;
  // Two equal entries are two references, so t must list d twice, and taking one away must leave
  // the other.
  Doc d0{1, refs<Tag>({t, t})};
  oid_t d = dbInsert(d0).oid;
  EXPECT_EQ(ids(get<Tag>(t).docs), (std::vector<oid_t>{d, d}));

  Doc doc = get<Doc>(d);
  doc.tags = refs<Tag>({t});
  put(d, doc);
  EXPECT_EQ(ids(get<Tag>(t).docs), (std::vector<oid_t>{d}));

  doc = get<Doc>(d);
  // Compared with the stored {t}, this changes nothing for t and adds two references for u, so
  // only the array of u grows.
  doc.tags = refs<Tag>({u, t, u});
  put(d, doc);
  EXPECT_EQ(ids(get<Tag>(t).docs), (std::vector<oid_t>{d}));
  EXPECT_EQ(ids(get<Tag>(u).docs), (std::vector<oid_t>{d, d}));

  doc = get<Doc>(d);
  doc.tags = refs<Tag>({});
  put(d, doc);
  EXPECT_TRUE(ids(get<Tag>(t).docs).empty());
  EXPECT_TRUE(ids(get<Tag>(u).docs).empty());
  EXPECT_EQ(rowtest::str(get<Tag>(u).trailer), "end");
}

TEST_F(Inverse, OwnersTakeTheirRowsAlong) {
  Box b0{1, {}};
  oid_t b = dbInsert(b0).oid;
  std::vector<oid_t> things;
  for (int i = 0; i < 3; i++) {
    Thing thing{i, dbReference<Box>(b)};
    things.push_back(dbInsert(thing).oid);
  }
  EXPECT_EQ(ids(get<Box>(b).things), things);
  // A thing that goes by itself only leaves the box's array.
  db.remove(&Thing::dbDescriptor, things[0]);
  EXPECT_EQ(ids(get<Box>(b).things), (std::vector<oid_t>{things[1], things[2]}));
  EXPECT_EQ(rows<Thing>(), 2u);
  // Dropped from the owner's array, a thing is removed.
  Box box = get<Box>(b);
  // Leaves out things[1], which takes the row count from 2 to 1. In the Parent relation the same
  // edit only clears the reference.
  box.things = refs<Thing>({things[2]});
  put(b, box);
  EXPECT_EQ(rows<Thing>(), 1u);
  // Removing the owner removes the rest.
  db.remove(&Box::dbDescriptor, b);
  EXPECT_EQ(rows<Thing>(), 0u);
  EXPECT_EQ(rows<Box>(), 0u);
}

TEST_F(Inverse, AMutualOwnerPairIsRemovedOnce) {
  Left l0{1, {}};
  oid_t l = dbInsert(l0).oid;
  // Only r names l here; l.right is filled in from it, which closes the circle of owners.
  Right r0{2, dbReference<Left>(l)};
  oid_t r = dbInsert(r0).oid;
  EXPECT_EQ(get<Left>(l).right.oid, r);
  db.commit();
  // The cascade goes from l to r, which owns l in turn, and has to stop there. The count is
  // unsigned, so taking one off too often would show as a huge number, not as 0.
  db.remove(&Left::dbDescriptor, l);
  EXPECT_EQ(rows<Left>(), 0u);
  EXPECT_EQ(rows<Right>(), 0u);
}

TEST_F(Inverse, ASelfReferenceGetsNoInverseEntry) {
  Node n0{1, {}, {}};
  oid_t n = dbInsert(n0).oid;
  Node node = get<Node>(n);
  // If n were entered as its own inverse, prev would hold n. It has to stay 0 until m points at n.
  node.next = dbReference<Node>(n);
  put(n, node);
  EXPECT_EQ(get<Node>(n).next.oid, n);
  EXPECT_EQ(get<Node>(n).prev.oid, 0u);
  Node m0{2, dbReference<Node>(n), {}};
  oid_t m = dbInsert(m0).oid;
  EXPECT_EQ(get<Node>(n).prev.oid, m);
}

TEST_F(Inverse, AnArrayThatComesLastGrowsInPlaceElseTheRowIsRebuilt) {
  Tag t0{"tag", {}, "the trailer text"};
  oid_t t = dbInsert(t0).oid;
  auto addDoc = [&](int i) {
    Doc d{i, refs<Tag>({t})};
    return dbInsert(d).oid;
  };
  // The trailer lies behind the empty array: the row is rebuilt with the array last and
  // room for two.
  const uint32_t before = slotOf(t);
  oid_t d1 = addDoc(1);
  const uint32_t rebuilt = slotOf(t);
  EXPECT_NE(rebuilt, before);
  // Kept as a number, because the next insert may rebuild the row and leave a pointer to the old
  // one.
  const uint32_t size = reinterpret_cast<const dbRowHeader*>(db.rowAddress(t))->size;
  // The second fits behind the first, in place.
  oid_t d2 = addDoc(2);
  EXPECT_EQ(slotOf(t), rebuilt);
  EXPECT_EQ(reinterpret_cast<const dbRowHeader*>(db.rowAddress(t))->size, size);
  // The third does not fit: rebuilt again, twice the room.
  oid_t d3 = addDoc(3);
  EXPECT_NE(slotOf(t), rebuilt);
  // With 4-byte ids, 16 more bytes are four more places: from two to six, which is twice the new
  // length of three.
  EXPECT_EQ(reinterpret_cast<const dbRowHeader*>(db.rowAddress(t))->size, size + 16);
  Tag tag = get<Tag>(t);
  EXPECT_EQ(ids(tag.docs), (std::vector<oid_t>{d1, d2, d3}));
  EXPECT_EQ(rowtest::str(tag.trailer), "the trailer text");
  EXPECT_EQ(rowtest::str(tag.name), "tag");
}

TEST_F(Inverse, ClearingAnOwnerTableTakesTheOwnedRowsAlong) {
  for (int b = 0; b < 3; b++) {
    Box b0{b, {}};
    oid_t box = dbInsert(b0).oid;
    for (int i = 0; i < 2; i++) {
      Thing thing{i, dbReference<Box>(box)};
      dbInsert(thing);
    }
  }
  // Refers to no box, so of the 7 things, two in each of 3 boxes and this one, it alone outlives
  // the clearing.
  Thing loose{9, {}};
  dbInsert(loose);
  db.commit();
  db.clearTable(&Box::dbDescriptor);
  EXPECT_EQ(rows<Box>(), 0u);
  EXPECT_EQ(rows<Thing>(), 1u);  // only the one no box owned
}

}  // namespace
