// The shapes the two indexes take: bucket counts, chains and their used count, clearing and
// destroying; T-tree pages filling, pushing items out, borrowing and collapsing; range bounds;
// reals with NaN and -0.0; and the assertion for a row the tree does not hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/base/symbol.h"
#include "engine/check/checker.h"
#include "engine/index/format.h"
#include "engine/index/hash.h"
#include "engine/index/indexes.h"
#include "engine/index/key.h"
#include "engine/index/ttree.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"
#include "tests/common/testobject.h"

namespace {

// Drives the hash index and the T-tree through rows of one small table, then reads their stored
// headers, pages and chain items to check exact shapes. Every row added goes into three indexes at
// once: k and r each have a T-tree, s has a hash table. The fixture opens a fresh database and
// starts a write transaction, so the tests look at uncommitted working state. Some tests bypass
// the table and call dbHashIndex or dbTTreeIndex directly, using the key description built from a
// field's descriptor.
struct Entry {
  std::int32_t k;  // T-tree
  const char* s;   // hash
  double r;        // T-tree
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Entry, DB_KEY(k, dbFieldDescriptor::TreeIndexed),
            DB_KEY(s, dbFieldDescriptor::HashIndexed), DB_KEY(r, dbFieldDescriptor::TreeIndexed));
DB_TABLE(Entry);

namespace {

dbFieldDescriptor* field(const char* name) {
  dbSymbolTable::intern(name, 0, true);
  return Entry::dbDescriptor.findField(name);
}

// Gives the direct index calls what they need to read a key out of a stored row. It can also
// describe the key for an index that no field refers to, as in the test of clear and destroy.
dbIndexKeyField keyField(const char* name) {
  const dbFieldDescriptor* fd = field(name);
  return {fd->type, fd->storedSize, fd->storedOffset, fd->comparator};
}

class Indexes : public testing::Test {
 protected:
  static void SetUpTestSuite() { dbInstallIndexes(); }
  void SetUp() override {
    ASSERT_TRUE(db.open("indexes", path.c_str()));
    ASSERT_TRUE(db.beginWriteTransaction());
  }
  // Also runs when SetUp failed to open the database, hence the check before closing.
  void TearDown() override {
    if (db.isOpen()) db.close();
  }

  // Returns the row id, which is what the indexes store and the tests compare. With the defaults,
  // all rows share the key "" in the hash index and 0 in the tree of r, so that tree holds only
  // equal keys while a test varies k.
  oid_t add(std::int32_t k, const char* s = "", double r = 0) {
    Entry e{k, s, r};
    dbAnyReference ref;
    db.insert(&Entry::dbDescriptor, &ref, &e);
    return ref.oid;
  }
  void remove(oid_t id) { db.remove(&Entry::dbDescriptor, id); }

  // Refers to the stored header itself, so a test that compares values before and after a change
  // copies the header first.
  const dbHashHeader& hashHeader() {
    return *reinterpret_cast<const dbHashHeader*>(db.getObject(field("s")->hashTable));
  }
  // The bucket pages have consecutive ids, so the quotient picks the page and the remainder the
  // slot in it. With 16383 buckets at 1024 per page, hash 96354 falls into bucket 14439: page 14,
  // slot 103. An empty bucket gives 0.
  oid_t bucketHead(std::uint32_t hash) {
    const dbHashHeader& h = hashHeader();
    const std::uint32_t b = hash % h.size;
    return reinterpret_cast<const std::uint32_t*>(
        db.getObject(h.firstPage + b / dbHashBucketsPerPage))[b % dbHashBucketsPerPage];
  }
  const dbTTreePage& page(oid_t id) {
    return *reinterpret_cast<const dbTTreePage*>(db.getObject(id));
  }
  // 0 when the tree holds no row.
  oid_t root(const char* name = "k") {
    return reinterpret_cast<const dbTTreeHeader*>(db.getObject(field(name)->tTree))->root;
  }
  // Only the first itemCount entries of a page are in use, so the copy stops there.
  std::vector<oid_t> items(oid_t id) {
    const dbTTreePage& p = page(id);
    return std::vector<oid_t>(p.item, p.item + p.itemCount);
  }
  // A null bound leaves that side open, and its flag then has no key to apply to. Rows come in
  // ascending key order, equal keys by row id, and the callback returns true so that the walk goes
  // on to the last match.
  std::vector<oid_t> range(const char* name, const void* low, bool lowIn, const void* high,
                           bool highIn) {
    std::vector<oid_t> rows;
    dbTTreeIndex::find(db, field(name)->tTree, keyField(name), {low, lowIn, high, highIn},
                       [&](oid_t row) {
                         rows.push_back(row);
                         return true;
                       });
    return rows;
  }
  // The rows come in chain order, so the newest of several equal keys is first.
  std::vector<oid_t> hashFind(const char* key) {
    std::vector<oid_t> rows;
    dbHashIndex::find(db, field("s")->hashTable, keyField("s"), key, [&](oid_t row) {
      rows.push_back(row);
      return true;
    });
    return rows;
  }
  // Returns the problems found as text; an empty string means none.
  std::string checkWorking() { return orvtest::checkOpenDatabase(db); }
  // Objects of the working state, rows included.
  std::uint32_t liveObjects() {
    // Index headers, pages and chain items count as well as rows, so tests compare differences
    // between two calls rather than totals.
    dbDatabaseTestPeer peer(db);
    std::uint32_t n = 0;
    for (oid_t id = dbFirstUserId; id < peer.workingIdCount(); id++) {
      if (!dbSlotIsFree(peer.slot(id))) n++;
    }
    return n;
  }

  orvtest::DatabaseDir dir;
  // Member order matters here: path needs dir to exist already, and db, declared last, is
  // destroyed before the directory.
  std::string path = dir.file("indexes.dbs");
  dbDatabase db{dbReadWrite, 0, 0x400000, 0};
};

// ---- hash index ----

TEST_F(Indexes, BucketCountsFollowTheExpectedRows) {
  struct Case {
    std::uint32_t expected, buckets;
  };
  // The sizes are one less than a power of two, and the one chosen is the first above the expected
  // rows: 16382 still fits 16383 buckets, while 16383 moves on to 32767.
  for (Case c : {Case{0, 16383}, Case{16382, 16383}, Case{16383, 32767}, Case{40000, 65535}}) {
    const oid_t header = dbHashIndex::create(db, c.expected);
    const dbHashHeader h = *reinterpret_cast<const dbHashHeader*>(db.getObject(header));
    EXPECT_EQ(h.size, c.buckets) << c.expected;
    EXPECT_EQ(h.used, 0u);
    // (size + 1) / 1024 pages with consecutive ids, one behind the other on page boundaries.
    dbDatabaseTestPeer peer(db);
    // A slot holds the position and the kind of its object in one number, so the position is taken
    // out here, and the loop below adds dbPageKind back to compare whole slots.
    const std::uint32_t first = dbSlotPosition(peer.slot(h.firstPage));
    EXPECT_EQ(first % dbPageSize, 0u);
    for (std::uint32_t k = 0; k < (c.buckets + 1) / 1024; k++) {
      EXPECT_EQ(peer.slot(h.firstPage + k), first + k * dbPageSize + dbPageKind);
    }
    // The id after the last page may belong to something else, so the test only rules out a page
    // lying directly behind the others. For 16383 buckets that would be at first + 65536, after 16
    // pages of 4096 bytes.
    EXPECT_EQ(dbSlotKind(peer.slot(h.firstPage + (c.buckets + 1) / 1024)) == dbPageKind &&
                  dbSlotPosition(peer.slot(h.firstPage + (c.buckets + 1) / 1024)) ==
                      first + (c.buckets + 1) * 4,
              false);  // no page beyond
    dbHashIndex::destroy(db, header);
  }
  EXPECT_EQ(checkWorking(), "");
}

TEST_F(Indexes, StringKeysHashWithoutTheirTerminator) {
  EXPECT_EQ(dbHashStringKey("abc", 3), 96354u);  // ((97 * 31) + 98) * 31 + 99
  EXPECT_EQ(dbHashKeyBytes("", 0), 0u);
  const oid_t row = add(1, "abc");
  const oid_t head = bucketHead(96354);
  ASSERT_NE(head, 0u);
  const auto* item = reinterpret_cast<const dbHashChainItem*>(db.getObject(head));
  EXPECT_EQ(item->row, row);
  // The item keeps the full hash, not the bucket number, so keys sharing a bucket can be told
  // apart.
  EXPECT_EQ(item->hash, 96354u);
  EXPECT_EQ(item->next, 0u);
}

TEST_F(Indexes, EqualKeysShareAChainAndUsedCountsTheChains) {
  const std::uint32_t hash = dbHashStringKey("same", 4);
  const oid_t older = add(1, "same");
  // A second row with the same key lengthens the chain but leaves used at 1, because used counts
  // occupied buckets and not items.
  EXPECT_EQ(hashHeader().used, 1u);
  const oid_t newer = add(2, "same");
  EXPECT_EQ(hashHeader().used, 1u);
  const auto* head = reinterpret_cast<const dbHashChainItem*>(db.getObject(bucketHead(hash)));
  EXPECT_EQ(head->row, newer);  // newest first
  EXPECT_EQ(reinterpret_cast<const dbHashChainItem*>(db.getObject(head->next))->row, older);
  EXPECT_EQ(hashFind("same"), (std::vector<oid_t>{newer, older}));
  EXPECT_TRUE(hashFind("sam").empty());
  EXPECT_TRUE(hashFind("samex").empty());

  // The newest row is the head of the chain, so its removal must make the next item the head. The
  // count drops only when the last item goes.
  remove(newer);
  EXPECT_EQ(hashHeader().used, 1u);
  EXPECT_EQ(reinterpret_cast<const dbHashChainItem*>(db.getObject(bucketHead(hash)))->row, older);
  remove(older);
  EXPECT_EQ(hashHeader().used, 0u);
  EXPECT_EQ(bucketHead(hash), 0u);
  EXPECT_EQ(checkWorking(), "");
}

TEST_F(Indexes, KeysOfOneBucketWithOtherHashesAreToldApart) {
  // Two texts of three letters whose hashes differ but fall into one bucket.
  const std::uint32_t size = hashHeader().size;
  // Maps each bucket to the first text that fell into it; a failed insert means a clash, and
  // filling b ends all three loops.
  std::map<std::uint32_t, std::string> byBucket;
  std::string a, b;
  // Three lowercase letters never share a hash, since 31 exceeds the spread of 25 between letters,
  // so a shared bucket implies different hashes. With 16383 buckets the first pair is "aaa"
  // (96321) and "rbp" (112704), both in bucket 14406.
  for (char c = 'a'; b.empty() && c <= 'z'; c++) {
    for (char d = 'a'; b.empty() && d <= 'z'; d++) {
      for (char e = 'a'; b.empty() && e <= 'z'; e++) {
        const std::string t = {c, d, e};
        const std::uint32_t bucket = dbHashStringKey(t.c_str(), 3) % size;
        auto [it, fresh] = byBucket.insert({bucket, t});
        if (!fresh) a = it->second, b = t;
      }
    }
  }
  ASSERT_FALSE(b.empty());
  ASSERT_NE(dbHashStringKey(a.c_str(), 3), dbHashStringKey(b.c_str(), 3));
  const oid_t ra = add(1, a.c_str());
  const oid_t rb = add(2, b.c_str());
  EXPECT_EQ(bucketHead(dbHashStringKey(a.c_str(), 3)), bucketHead(dbHashStringKey(b.c_str(), 3)));
  EXPECT_EQ(hashFind(a.c_str()), std::vector<oid_t>{ra});
  EXPECT_EQ(hashFind(b.c_str()), std::vector<oid_t>{rb});
}

TEST_F(Indexes, ClearKeepsTheBucketsAndDestroyFreesEveryObject) {
  const dbIndexKeyField f = keyField("s");
  std::vector<oid_t> rows;
  for (int i = 0; i < 300; i++) rows.push_back(add(i, ("t" + std::to_string(i % 70)).c_str()));
  // Taken after the rows and the table's own indexes exist, so later differences come from the
  // second index alone.
  const std::uint32_t before = liveObjects();
  const oid_t header = dbHashIndex::create(db, 0);
  for (oid_t row : rows) dbHashIndex::insert(db, header, row, f, 0);
  const dbHashHeader h = *reinterpret_cast<const dbHashHeader*>(db.getObject(header));
  // 300 rows carry only 70 different texts, t0 to t69, and each text has a bucket to itself.
  EXPECT_EQ(h.used, 70u);
  EXPECT_EQ(liveObjects(), before + 1 + 16 + 300);  // header, pages, items
  dbHashIndex::clear(db, header);
  const dbHashHeader cleared = *reinterpret_cast<const dbHashHeader*>(db.getObject(header));
  EXPECT_EQ(cleared.size, h.size);
  EXPECT_EQ(cleared.used, 0u);
  EXPECT_EQ(cleared.firstPage, h.firstPage);
  // Clearing frees the 300 chain items, while the header and its 16 pages stay for refilling.
  EXPECT_EQ(liveObjects(), before + 1 + 16);
  bool none = true;
  // The assignment both records a hit and returns false.
  dbHashIndex::find(db, header, f, "t5", [&](oid_t) { return none = false; });
  EXPECT_TRUE(none);
  dbHashIndex::destroy(db, header);
  EXPECT_EQ(liveObjects(), before);
  EXPECT_EQ(checkWorking(), "");
}

// ---- T-tree ----

TEST_F(Indexes, AscendingKeysFillOnePageThenARightSubtree) {
  std::vector<oid_t> rows;
  for (int i = 0; i < 125; i++) rows.push_back(add(i * 10));
  ASSERT_NE(root(), 0u);
  EXPECT_EQ(items(root()), rows);
  EXPECT_EQ(page(root()).left, 0u);
  EXPECT_EQ(page(root()).right, 0u);
  // The full page is not disturbed: a key above its last one, with no right subtree yet, starts a
  // new page there. Balance 1 means the right side is deeper.
  const oid_t next = add(2000);
  const dbTTreePage& r = page(root());
  EXPECT_EQ(r.itemCount, 125);
  ASSERT_NE(r.right, 0u);
  EXPECT_EQ(items(r.right), std::vector<oid_t>{next});
  EXPECT_EQ(r.balance, 1);
  EXPECT_EQ(checkWorking(), "");
}

TEST_F(Indexes, AFullPagePushesItsFirstOrLastItemIntoTheLowerSide) {
  std::vector<oid_t> rows;
  for (int i = 0; i < 125; i++) rows.push_back(add(i * 10));
  const oid_t top = root();
  // Balance 0: the first item leaves to the left.
  const oid_t five = add(5 + 10);  // between 10 and 20
  EXPECT_EQ(root(), top);
  ASSERT_NE(page(top).left, 0u);
  EXPECT_EQ(items(page(top).left), std::vector<oid_t>{rows[0]});
  EXPECT_EQ(page(top).item[0], rows[1]);
  EXPECT_EQ(page(top).item[1], five);
  EXPECT_EQ(page(top).balance, -1);
  // Balance -1: the last item leaves to the right.
  const oid_t other = add(25);
  ASSERT_NE(page(top).right, 0u);
  EXPECT_EQ(items(page(top).right), std::vector<oid_t>{rows[124]});
  EXPECT_EQ(page(top).item[3], other);
  EXPECT_EQ(page(top).item[124], rows[123]);
  EXPECT_EQ(page(top).balance, 0);
  EXPECT_EQ(page(top).itemCount, 125);
  EXPECT_EQ(checkWorking(), "");
}

TEST_F(Indexes, EqualKeysAcrossPagesComeInRowIdOrder) {
  std::vector<oid_t> sevens;
  // The 400 sevens cannot fit in fewer than four pages of 125 items, so the range walk has to
  // cross pages within one key.
  for (int i = 0; i < 400; i++) {
    add(i % 2 == 0 ? 3 : 11);
    sevens.push_back(add(7));
  }
  ASSERT_NE(page(root()).left, 0u);  // more than one page
  const std::int32_t seven = 7;
  // Insertion order serves as row id order here, because nothing is removed before this point.
  EXPECT_EQ(range("k", &seven, true, &seven, true), sevens);
  // Removing equal keys one by one, from the middle out, keeps the tree sound.
  for (std::size_t i = 0; i < sevens.size(); i += 3) remove(sevens[i]);
  std::vector<oid_t> left;
  // The rows whose position is not a multiple of 3 remain, 266 of the 400.
  for (std::size_t i = 0; i < sevens.size(); i++) {
    if (i % 3 != 0) left.push_back(sevens[i]);
  }
  EXPECT_EQ(range("k", &seven, true, &seven, true), left);
  EXPECT_EQ(checkWorking(), "");
}

TEST_F(Indexes, RemovalsCollapseAndRefillPages) {
  std::vector<oid_t> rows;
  // One row more than a page holds, so the last row sits alone in a right subtree, ready to be
  // borrowed.
  for (int i = 0; i < 126; i++) rows.push_back(add(i));
  const oid_t top = root();
  ASSERT_NE(page(top).right, 0u);
  // Removing from a page of 125 items never borrows.
  const std::uint64_t borrowed = dbTTreeIndex::events().borrowed;
  remove(rows[0]);
  EXPECT_EQ(page(top).itemCount, 124);
  remove(rows[1]);
  EXPECT_EQ(dbTTreeIndex::events().borrowed, borrowed);
  EXPECT_EQ(page(top).itemCount, 123);
  // At 123 items a removal borrows from the subtree, which then goes: the page keeps its
  // count and has no subtree left. (The tree of r, whose keys are all equal, has the same
  // shape and borrows too.)
  remove(rows[2]);
  EXPECT_EQ(dbTTreeIndex::events().borrowed, borrowed + 2);
  EXPECT_EQ(page(top).itemCount, 123);
  EXPECT_EQ(page(top).right, 0u);
  // Rows 3 to 124 are the 122 items left in the page, and the borrowed row 125 follows them at
  // position 122.
  EXPECT_EQ(page(top).item[122], rows[125]);
  EXPECT_EQ(page(top).balance, 0);

  // A page whose last item goes is freed; its subtree (none here) takes its place.
  for (oid_t row : rows) {
    if (row != rows[0] && row != rows[1] && row != rows[2]) remove(row);
  }
  EXPECT_EQ(root(), 0u);
  EXPECT_EQ(checkWorking(), "");
}

TEST_F(Indexes, RangeBoundsAreExactAtTheirKeys) {
  std::vector<oid_t> byKey(12);
  for (int k = 0; k < 12; k++) byKey[k] = add(k);
  auto rows = [&](int from, int to) {  // keys from..to, inclusive
    std::vector<oid_t> v;
    for (int k = from; k <= to; k++) v.push_back(byKey[k]);
    return v;
  };
  // 100 lies above the largest key, 11, so a range starting there must come back empty.
  const std::int32_t five = 5, eight = 8, none = 100;
  struct Case {
    const std::int32_t* low;
    bool lowIn;
    const std::int32_t* high;
    bool highIn;
    std::vector<oid_t> expected;
  };
  const std::vector<Case> cases = {
      {&five, false, nullptr, true, rows(6, 11)},  // k > 5
      {&five, true, nullptr, true, rows(5, 11)},   // k >= 5
      {nullptr, true, &five, false, rows(0, 4)},   // k < 5: from the leftmost page
      {nullptr, true, &five, true, rows(0, 5)},    // k <= 5
      {&five, true, &eight, true, rows(5, 8)},     // between
      {&five, false, &eight, false, rows(6, 7)},
      {&five, true, &five, true, rows(5, 5)},  // equality
      {&none, true, nullptr, true, {}},
  };
  for (const Case& c : cases) {
    // On failure the message shows -1 for an open bound.
    EXPECT_EQ(range("k", c.low, c.lowIn, c.high, c.highIn), c.expected)
        << (c.low ? *c.low : -1) << c.lowIn << " " << (c.high ? *c.high : -1) << c.highIn;
  }
}

TEST_F(Indexes, RealsKeepOneOrderWithNaNAndNegativeZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The values are out of order, with NaN and zero each present twice, so both the key order and
  // the row id order among equals are tested.
  const double values[] = {1.5, nan, -0.0, 0.0, -2, nan, std::numeric_limits<double>::infinity()};
  std::vector<oid_t> rows;
  for (double v : values) rows.push_back(add(0, "", v));
  std::vector<oid_t> ascending;
  dbTTreeIndex::visitAscending(db, field("r")->tTree, [&](oid_t row) {
    ascending.push_back(row);
    return true;
  });
  // -2, then -0.0 and 0.0 as equals (by row id), 1.5, inf, the NaNs last (by row id).
  EXPECT_EQ(ascending,
            (std::vector<oid_t>{rows[4], rows[2], rows[3], rows[0], rows[6], rows[1], rows[5]}));
  const double zero = 0.0, negativeZero = -0.0;
  EXPECT_EQ(range("r", &zero, true, &zero, true), (std::vector<oid_t>{rows[2], rows[3]}));
  EXPECT_EQ(range("r", &negativeZero, true, &negativeZero, true),
            (std::vector<oid_t>{rows[2], rows[3]}));
  // No range holds a NaN, as no comparison of a condition is true for one.
  EXPECT_EQ(range("r", &zero, false, nullptr, true), (std::vector<oid_t>{rows[0], rows[6]}));
  // NaN rows leave the tree like any other.
  remove(rows[1]);
  remove(rows[5]);
  EXPECT_EQ(checkWorking(), "");
  // The commit comes first because the next check reads the database by its path and not through
  // db.
  db.commit();
  dbCheckOptions options;
  options.betweenTransactions = true;
  EXPECT_EQ(orvtest::joinedProblems(dbCheckFile(path, options)), "");
}

TEST_F(Indexes, RemovingARowTheTreeDoesNotHoldIsAnAssertion) {
  const oid_t row = add(1);
  // Keeps the tree from being empty after the first removal, so the failing call searches a page
  // that holds another row.
  add(2);
  // Takes the row out of the tree only; the row itself stays in the table.
  dbTTreeIndex::remove(db, field("k")->tTree, row, keyField("k"));
  // The statement runs in a child process, so its exit with code 3 does not end the test run.
  EXPECT_EXIT(dbTTreeIndex::remove(db, field("k")->tTree, row, keyField("k")),
              testing::ExitedWithCode(3), "Assertion failed: h >= 0");
}

}  // namespace
