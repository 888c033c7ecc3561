// Both indexes against a model: random inserts, key updates, removals, commits and rollbacks
// on a table with hash and T-tree fields, enough rows for hash growth and deep trees with
// every rotation, the checker after every commit, and lookups of every kind compared with
// std::unordered_multimap and std::multimap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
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
#include "tests/common/testobject.h"

namespace {

// Random inserts, updates and removals go both to a database table and to std::map copies of its
// rows, and each index must then give back the rows that the copies predict. One write transaction
// is open throughout the random steps: a commit copies the working map to the committed one, a
// rollback copies it back, and the next transaction begins at once. Index lookups are compared
// after each of these and at fixed step counts in between. Test data, probe keys and range shapes
// draw on one seeded generator, so an added or removed draw changes every step after it.
struct Keyed {
  std::int32_t num;   // hash and T-tree, mostly distinct
  const char* name;   // hash and T-tree, shared prefixes, bytes above 0x7F
  double real;        // T-tree, with NaN, -0.0, infinities
  std::int64_t wide;  // hash and T-tree, few distinct values
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Keyed, DB_KEY(num, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed),
            DB_KEY(name, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed),
            DB_KEY(real, dbFieldDescriptor::TreeIndexed),
            DB_KEY(wide, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed));
DB_TABLE(Keyed);

namespace {

// Owns its text, unlike the table record, so a model row stays valid whatever happens to the
// stored row.
struct Value {
  std::int32_t num;
  std::string name;
  double real;
  std::int64_t wide;
};

// The record borrows the text of v through c_str(), so v must stay alive and unchanged until the
// insert or update that takes the record has returned.
Keyed recordOf(const Value& v) {
  return {v.num, v.name.c_str(), v.real, v.wide};
}

dbFieldDescriptor* field(const char* name) {
  dbSymbolTable::intern(name, 0, true);
  return Keyed::dbDescriptor.findField(name);
}

dbIndexKeyField keyField(const dbFieldDescriptor* fd) {
  return {fd->type, fd->storedSize, fd->storedOffset, fd->comparator};
}

// The engine's order of reals, as a strict weak order for the model.
bool realLess(double a, double b) {
  // Plain < on doubles treats NaN as equivalent to every number, which breaks the ordering
  // std::sort requires. The engine's comparison gives NaN a definite place, and the model then
  // expects it in that same place.
  return dbCompareReals(a, b) < 0;
}

class IndexModel : public testing::Test {
 protected:
  static void SetUpTestSuite() { dbInstallIndexes(); }

  void SetUp() override { ASSERT_TRUE(db.open("model", path.c_str())); }
  // Runs after a failed assertion as well, and also when SetUp could not open the database, hence
  // the test for an open one.
  void TearDown() override {
    if (db.isOpen()) db.close();
  }

  Value randomValue() {
    Value v;
    v.num = std::int32_t(below(40000)) - 2000;
    static const char* const prefixes[] = {
        "", "a", "ab", "abc", "b", "\xC3\xA9t\xC3\xA9", "\xFF", "\xFF\xFF", "z"};
    v.name = prefixes[below(9)];
    // The count is drawn once, giving 0 to 3 extra bytes. None of the seven is zero, so c_str()
    // carries the whole name into the record.
    for (std::uint32_t i = below(4); i > 0; i--) v.name += char("abc\x7F\x80\xFE\xFF"[below(7)]);
    static const double specials[] = {0.0,
                                      -0.0,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      1e-300,
                                      -5.5};
    // One value in ten is special; the others are multiples of 1/8 from -100 to 149.875. These are
    // exact in binary, so duplicates are truly equal keys.
    v.real = below(10) == 0 ? specials[below(7)] : double(below(2000)) / 8 - 100;
    // Sixty values from -30000000000 to 29000000413, most of them too large for 32 bits. With
    // 18,000 rows, about 300 share each key, which makes long runs of duplicates.
    v.wide = std::int64_t(below(60)) * 1000000007LL - 30000000000LL;
    return v;
  }
  // Uniform in 0 to n - 1. n must not be 0: n - 1 would wrap to the largest 32-bit number.
  std::uint32_t below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
  }

  // Every lookup of one field compared with the model.
  template <class K, class Less>
  void compareTree(const char* name, K Value::*member, Less less, const std::vector<K>& probes,
                   const std::string& where) {
    dbFieldDescriptor* fd = field(name);
    const dbIndexKeyField f = keyField(fd);
    // The model: (key, id) in the tree's order.
    std::vector<std::pair<K, oid_t>> sorted;
    for (auto& [id, v] : working) sorted.push_back({v.*member, id});
    // Equal keys are ordered by row id: key 5 in rows 30 and 12 must come out as 12, then 30.
    // Without this tie-break the expected list would not be unique.
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
      if (less(a.first, b.first)) return true;
      if (less(b.first, a.first)) return false;
      return a.second < b.second;
    });
    std::vector<oid_t> all, got;
    for (auto& [k, id] : sorted) all.push_back(id);
    auto collect = [&](oid_t row) {
      got.push_back(row);
      return true;
    };
    got.clear();
    dbTTreeIndex::visitAscending(db, fd->tTree, collect);
    ASSERT_EQ(got, all) << where << " ascending " << name;
    got.clear();
    dbTTreeIndex::visitDescending(db, fd->tTree, collect);
    // Reversing the whole list also reverses the ids within equal keys, so the descending walk
    // must mirror the ascending one exactly.
    std::reverse(all.begin(), all.end());
    ASSERT_EQ(got, all) << where << " descending " << name;

    // The pointer leads into the key passed in, so that key must outlive the search. Here it is an
    // element of probes, not a temporary.
    auto keyAddress = [](const K& k) -> const void* {
      if constexpr (std::is_same_v<K, std::string>) {
        return k.c_str();
      } else {
        return &k;
      }
    };
    auto isNaN = [](const K& k) {
      if constexpr (std::is_floating_point_v<K>) {
        return std::isnan(k);
      } else {
        return false;
      }
    };
    for (int round = 0; round < 12; round++) {
      const K& a = probes[below(std::uint32_t(probes.size()))];
      const K& b = probes[below(std::uint32_t(probes.size()))];
      const K& lo = less(b, a) ? b : a;
      const K& hi = less(b, a) ? a : b;
      if (isNaN(lo) || isNaN(hi)) continue;  // execution never searches for NaN
      dbKeyRange range;
      // Twelve rounds try each shape twice: 1 has only a low bound, 2 only a high one, 3 uses lo
      // for both, and 0, 4 and 5 have both.
      const int shape = round % 6;  // both bounds, low only, high only, equality
      if (shape != 2) range.low = keyAddress(lo);
      if (shape != 1) range.high = keyAddress(shape == 3 ? lo : hi);
      // Equality needs both ends inclusive, or nothing could match. In the other shapes equal
      // bounds with an exclusive end are allowed, and must find no row.
      range.lowInclusive = below(2) == 0 || shape == 3;
      range.highInclusive = below(2) == 0 || shape == 3;
      std::vector<oid_t> expected;
      for (auto& [k, id] : sorted) {
        if (isNaN(k)) continue;  // no condition holds for NaN
        // With low bound 5, an inclusive range skips k only when k < 5, while an exclusive one
        // skips it unless 5 < k, so 5 itself goes too.
        if (range.low != nullptr && (range.lowInclusive ? less(k, lo) : !less(lo, k))) continue;
        const K& top = shape == 3 ? lo : hi;
        if (range.high != nullptr && (range.highInclusive ? less(top, k) : !less(k, top))) {
          continue;
        }
        expected.push_back(id);
      }
      got.clear();
      dbTTreeIndex::find(db, fd->tTree, f, range, collect);
      ASSERT_EQ(got, expected) << where << " range " << name << " shape " << shape;
    }
  }

  template <class K>
  void compareHash(const char* name, K Value::*member, const std::vector<K>& probes,
                   const std::string& where) {
    dbFieldDescriptor* fd = field(name);
    const dbIndexKeyField f = keyField(fd);
    std::unordered_multimap<K, oid_t> model;
    for (auto& [id, v] : working) model.insert({v.*member, id});
    for (int round = 0; round < 20; round++) {
      const K& k = probes[below(std::uint32_t(probes.size()))];
      std::vector<oid_t> expected, got;
      auto [from, to] = model.equal_range(k);
      for (auto it = from; it != to; ++it) expected.push_back(it->second);
      const void* key;
      if constexpr (std::is_same_v<K, std::string>) {
        key = k.c_str();
      } else {
        key = &k;
      }
      dbHashIndex::find(db, fd->hashTable, f, key, [&](oid_t row) {
        got.push_back(row);
        return true;
      });
      // Neither the hash index nor the multimap promises an order among equal keys, so both lists
      // are sorted. A row reported twice still shows as a difference.
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, expected) << where << " hash " << name;
    }
  }

  // A failed ASSERT in a helper returns from that helper only, so the remaining indexes are still
  // compared.
  void compareEverything(const std::string& where) {
    std::vector<std::int32_t> nums;
    std::vector<std::string> names;
    std::vector<double> reals;
    std::vector<std::int64_t> wides;
    for (int i = 0; i < 40; i++) {
      Value v = randomValue();
      nums.push_back(v.num);
      names.push_back(v.name);
      reals.push_back(v.real);
      wides.push_back(v.wide);
    }
    // About one row in 200 adds its keys, some 90 rows out of 18,000. The 40 random values above
    // keep the probe lists from being empty when the table is. Wide keys need no additions, as
    // they have only 60 possible values.
    for (auto& [id, v] : working) {  // keys that are in the table too
      if (below(200) != 0) continue;
      nums.push_back(v.num);
      names.push_back(v.name);
      reals.push_back(v.real);
    }
    compareHash("num", &Value::num, nums, where);
    compareHash("name", &Value::name, names, where);
    compareHash("wide", &Value::wide, wides, where);
    compareTree("num", &Value::num, std::less<std::int32_t>(), nums, where);
    // std::string compares bytes as unsigned, so a name starting with 0x80 sorts after one
    // starting with 0x7F, and the tree must agree.
    compareTree("name", &Value::name, std::less<std::string>(), names, where);
    compareTree("real", &Value::real, realLess, reals, where);
    compareTree("wide", &Value::wide, std::less<std::int64_t>(), wides, where);
  }

  // A random row of the working state (std::map has no fast random access).
  oid_t pick() {
    // Needs a non-empty working map, or the loop could not end properly. A stale id is overwritten
    // by the last one and dropped, in constant time; with 100 rows the list is rebuilt once it
    // exceeds 264 ids.
    for (;;) {
      if (ids.size() > 2 * working.size() + 64) {  // drop ids of removed rows now and then
        ids.clear();
        for (auto& [id, v] : working) ids.push_back(id);
      }
      const std::size_t i = below(std::uint32_t(ids.size()));
      if (working.count(ids[i]) != 0) return ids[i];
      ids[i] = ids.back();
      ids.pop_back();
    }
  }

  // Declaration order matters: path is built from dir, and db is destroyed before the directory
  // that holds its file.
  orvtest::DatabaseDir dir;
  std::string path = dir.file("model.dbs");
  dbDatabase db{dbReadWrite, 0, 0x400000, 0};
  std::mt19937 rng{20261219};
  std::map<oid_t, Value> committed, working;
  std::vector<oid_t> ids;  // every id of working, and maybe ids of rows removed since
};

TEST_F(IndexModel, RandomChangesAgainstTheModel) {
  // A reference to live counters, so the values before the run are copied now and compared at the
  // end.
  const dbTTreeEvents& events = dbTTreeIndex::events();
  const std::uint64_t rotationsBefore[4] = {
      events.insertSingleRotations, events.insertDoubleRotations, events.removeSingleRotations,
      events.removeDoubleRotations};
  ASSERT_TRUE(db.beginWriteTransaction());
  const std::uint32_t initialBuckets =
      reinterpret_cast<const dbHashHeader*>(db.getObject(field("num")->hashTable))->size;
  EXPECT_EQ(initialBuckets, dbHashInitialSize);

  // Grow to about 18,000 rows (past 16383 buckets), then churn, then shrink.
  const int phases[][4] = {
      // steps, insert %, update %, remove % (the rest: commit or rollback)
      {20000, 94, 3, 1},
      {7000, 30, 35, 31},
      {20000, 3, 10, 85},
  };
  int step = 0;
  for (const auto& phase : phases) {
    for (int i = 0; i < phase[0]; i++, step++) {
      const std::uint32_t op = below(100);
      const std::string where = "step " + std::to_string(step);
      // In the second phase op 0 to 29 inserts, 30 to 64 updates, 65 to 95 removes, and 96 to 99
      // may end the transaction. An empty table forces an insert, which also protects pick().
      if (op < std::uint32_t(phase[1]) || working.empty()) {
        Value v = randomValue();
        Keyed record = recordOf(v);
        dbAnyReference ref;
        db.insert(&Keyed::dbDescriptor, &ref, &record);
        working[ref.oid] = v;
        ids.push_back(ref.oid);
      } else if (op < std::uint32_t(phase[1] + phase[2])) {
        const oid_t id = pick();
        Value v = working[id];
        switch (below(4)) {  // one key changes, or all of them
          case 0: v.num = randomValue().num; break;
          case 1: v.name = randomValue().name; break;
          case 2: v.real = randomValue().real; break;
          default: v = randomValue();
        }
        Keyed record = recordOf(v);
        db.update(id, &Keyed::dbDescriptor, &record);
        working[id] = v;
      } else if (op < std::uint32_t(phase[1] + phase[2] + phase[3])) {
        const oid_t id = pick();
        db.remove(&Keyed::dbDescriptor, id);
        working.erase(id);
      } else if (below(800) < 3) {  // a commit or rollback every 270 steps or so
        if (below(4) == 0) {
          db.rollback();
          working = committed;
          // The rollback brings back removed rows whose ids pick() may already have dropped, so
          // the list is rebuilt to hold every working id again.
          ids.clear();
          for (auto& [id, v] : working) ids.push_back(id);
          ASSERT_TRUE(db.beginWriteTransaction());
          compareEverything(where + " after a rollback");
        } else {
          db.commit();
          committed = working;
          dbCheckOptions options;
          // The file is checked after the commit and before the next write transaction begins, so
          // the checker is told that none is under way.
          options.betweenTransactions = true;
          ASSERT_EQ(orvtest::joinedProblems(dbCheckFile(path, options)), "") << where;
          ASSERT_TRUE(db.beginWriteTransaction());
          compareEverything(where + " after a commit");
        }
      }
      // The step count runs on across phases, so this falls on steps 5999, 11999 and so on,
      // usually with uncommitted changes in place.
      if (step % 6000 == 5999) {
        ASSERT_EQ(orvtest::checkOpenDatabase(db), "") << where;
        compareEverything(where);
      }
    }
  }
  db.commit();
  dbCheckOptions options;
  options.betweenTransactions = true;
  EXPECT_EQ(orvtest::joinedProblems(dbCheckFile(path, options)), "");

  // The hash indexes grew, and the trees went through every rotation and refill.
  ASSERT_TRUE(db.beginTransaction(dbDatabase::dbSharedLock));
  EXPECT_GT(reinterpret_cast<const dbHashHeader*>(db.getObject(field("num")->hashTable))->size,
            initialBuckets);
  db.commit();
  // A counter that did not move means the random steps never reached that path, and matching
  // lookups would then say nothing about it.
  EXPECT_GT(events.insertSingleRotations, rotationsBefore[0]);
  EXPECT_GT(events.insertDoubleRotations, rotationsBefore[1]);
  EXPECT_GT(events.removeSingleRotations, rotationsBefore[2]);
  EXPECT_GT(events.removeDoubleRotations, rotationsBefore[3]);
  EXPECT_GT(events.pushedOut, 0u);
  EXPECT_GT(events.borrowed, 0u);
  EXPECT_GT(events.pagesFreed, 0u);
}

}  // namespace
