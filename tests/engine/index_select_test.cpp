// Query execution through the indexes: every condition of a table of cases selects on a table
// with hash and T-tree indexes exactly the rows the same condition selects by scan on an
// unindexed twin, in the same order of its ORDER BY keys; search values that an index could
// only round or truncate, NaN, -0.0 and LIKE prefixes of 0xFF bytes included; answers through
// inverse references and dereferences sorted by ORDER BY; and the parallel scan in parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/index/indexes.h"
#include "engine/query/cursor.h"
#include "engine/query/query.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"
#include "querytest.h"
#include "tests/common/databasedir.h"
#include "tests/common/tempdir.h"
#include "tests/common/testobject.h"

namespace {

struct Sample;
struct Plain;

// The owners: label hashed and in a T-tree; their samples point back.
struct Owner {
  std::int32_t id;
  const char* label;
  dbArray<dbReference<Sample>> samples;
  DB_TABLE_CLASS();
};
struct PlainOwner {
  std::int32_t id;
  const char* label;
  dbArray<dbReference<Plain>> samples;
  DB_TABLE_CLASS();
};

// The same columns, once with indexes, once without.
struct Sample {
  std::int32_t id;
  std::int32_t x;            // hash
  std::int32_t y;            // T-tree
  std::int8_t small;         // T-tree
  float f;                   // T-tree
  double d;                  // hash only
  const char* name;          // T-tree
  const char* tag;           // hash and T-tree
  dbReference<Owner> owner;  // with its inverse: the inverse-reference path
  dbReference<Owner> boss;   // hash, no inverse: the dereference path
  DB_TABLE_CLASS();
};
struct Plain {
  std::int32_t id;
  std::int32_t x;
  std::int32_t y;
  std::int8_t small;
  float f;
  double d;
  const char* name;
  const char* tag;
  dbReference<PlainOwner> owner;
  dbReference<PlainOwner> boss;
  DB_TABLE_CLASS();
};

constexpr int hash = dbFieldDescriptor::HashIndexed;
constexpr int tree = dbFieldDescriptor::TreeIndexed;

}  // namespace

DB_DESCRIBE(Owner, DB_FIELD(id), DB_KEY(label, hash | tree), DB_RELATION(samples, owner));
DB_DESCRIBE(PlainOwner, DB_FIELD(id), DB_FIELD(label), DB_RELATION(samples, owner));
DB_DESCRIBE(Sample, DB_FIELD(id), DB_KEY(x, hash), DB_KEY(y, tree), DB_KEY(small, tree),
            DB_KEY(f, tree), DB_KEY(d, hash), DB_KEY(name, tree), DB_KEY(tag, hash | tree),
            DB_RELATION(owner, samples), DB_KEY(boss, hash));
DB_DESCRIBE(Plain, DB_FIELD(id), DB_FIELD(x), DB_FIELD(y), DB_FIELD(small), DB_FIELD(f),
            DB_FIELD(d), DB_FIELD(name), DB_FIELD(tag), DB_RELATION(owner, samples),
            DB_FIELD(boss));
DB_TABLE(Owner);
DB_TABLE(PlainOwner);
DB_TABLE(Sample);
DB_TABLE(Plain);

namespace {

// One row's values, and the key an ORDER BY names.
struct Values {
  std::int32_t id, x, y;
  std::int8_t small;
  float f;
  double d;
  std::string name, tag;
  int owner, boss;  // index into the owners
};

template <class Row>
Values valuesOf(const Row& r, const std::map<oid_t, int>& ownerOf) {
  return {r.id,
          r.x,
          r.y,
          r.small,
          r.f,
          r.d,
          querytest::str(r.name),
          querytest::str(r.tag),
          ownerOf.count(r.owner.oid) ? ownerOf.at(r.owner.oid) : -1,
          ownerOf.count(r.boss.oid) ? ownerOf.at(r.boss.oid) : -1};
}

// A printable ORDER BY key of a row: one of the columns the cases order by.
std::string keyOf(const Values& v, const std::string& column) {
  char text[64];
  if (column == "y") return std::to_string(v.y);
  if (column == "name") return v.name;
  if (column == "small") return std::to_string(v.small);
  if (column == "boss") return std::to_string(v.boss);  // owners' ids grow with their index
  if (column == "owner") return std::to_string(v.owner);
  if (column == "f") std::snprintf(text, sizeof text, "%a", double(v.f));
  if (column == "d") std::snprintf(text, sizeof text, "%a", std::isnan(v.d) ? NAN : v.d + 0.0);
  return text;
}

class IndexSelect : public testing::Test {
 protected:
  static void SetUpTestSuite() { dbInstallIndexes(); }

  void SetUp() override {
    ASSERT_TRUE(db.open("select", dir.file("select.dbs").c_str()));
    fill();
  }
  void TearDown() override {
    if (db.isOpen()) db.close();
  }

  void fill() {
    for (int i = 0; i < 10; i++) {
      // Labels in another order than the owners' ids.
      const std::string label = "o" + std::to_string(i * 7 % 10);
      Owner o{i, label.c_str(), {}};
      PlainOwner p{i, label.c_str(), {}};
      dbAnyReference a, b;
      db.insert(&Owner::dbDescriptor, &a, &o);
      db.insert(&PlainOwner::dbDescriptor, &b, &p);
      owners.push_back(a.oid);
      plainOwners.push_back(b.oid);
      ownerOf[a.oid] = i;
      ownerOf[b.oid] = i;
    }
    std::mt19937 random(20261219);
    auto below = [&](int n) { return int(random() % unsigned(n)); };
    const float floats[] = {0.1f, 0.5f, 1.0f, -2.25f, 3.0f};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double doubles[] = {0.0, -0.0, nan, 1.5, -7.0};
    const char* const prefixes[] = {"a", "ab",   "abc",      "abd",
                                    "b", "\xFF", "a\xFF",    "a\xFF\xFF\xFF",
                                    "",  "a#%",  "\xFF\xFF", "a\xFF\xFF\xFF\xFF\x01"};
    for (int i = 0; i < 3000; i++) {
      std::string name = prefixes[below(12)];
      for (int k = below(3); k > 0; k--) name += "abc\xFF\x7F"[below(5)];
      const std::string tag = "t" + std::to_string(below(20));
      Sample s{i,
               below(50),
               below(1000),
               std::int8_t(below(4) == 0 ? 44 : below(256) - 128),
               below(3) == 0 ? floats[below(5)] : float(below(64)) / 8 - 4,
               below(3) == 0 ? doubles[below(5)] : double(below(64)) / 4 - 8,
               name.c_str(),
               tag.c_str(),
               dbReference<Owner>(owners[below(10)]),
               dbReference<Owner>(owners[below(10)])};
      Plain p{s.id,
              s.x,
              s.y,
              s.small,
              s.f,
              s.d,
              s.name,
              s.tag,
              dbReference<PlainOwner>(plainOwners[size_t(ownerOf[s.owner.oid])]),
              dbReference<PlainOwner>(plainOwners[size_t(ownerOf[s.boss.oid])])};
      dbAnyReference a, b;
      db.insert(&Sample::dbDescriptor, &a, &s);
      db.insert(&Plain::dbDescriptor, &b, &p);
    }
    db.commit();
  }

  // The rows a query selects, in selection order.
  template <class Row>
  std::vector<Values> run(dbQuery& query) {
    dbCursor<Row> cursor;
    std::vector<Values> rows;
    if (cursor.selectByQuery(query) > 0) {
      do {
        rows.push_back(valuesOf(*cursor.operator->(), ownerOf));
      } while (cursor.next() != nullptr);
    }
    db.commit();
    return rows;
  }

  // Both tables answer text (with parameters bound through query) alike: the same ids, and
  // with ORDER BY the same sequence of keys.
  void compare(const std::string& text, const std::function<void(dbQuery&)>& build = {}) {
    dbQuery onIndexed, onPlain;
    if (build) {
      build(onIndexed);
      build(onPlain);
    } else {
      onIndexed.appendString(text.c_str());
      onPlain.appendString(text.c_str());
    }
    std::vector<Values> indexed = run<Sample>(onIndexed), plain = run<Plain>(onPlain);
    auto idsOf = [](const std::vector<Values>& rows) {
      std::vector<std::int32_t> ids;
      for (const Values& v : rows) ids.push_back(v.id);
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    EXPECT_EQ(idsOf(indexed), idsOf(plain)) << text;
    const std::size_t at = text.find("order by ");
    if (at == std::string::npos) return;
    std::string column = text.substr(at + 9);
    column = column.substr(0, column.find(' '));
    std::vector<std::string> a, b;
    for (const Values& v : indexed) a.push_back(keyOf(v, column));
    for (const Values& v : plain) b.push_back(keyOf(v, column));
    EXPECT_EQ(a, b) << text;
  }

  orvtest::DatabaseDir dir;
  dbDatabase db{dbReadWrite, 0, 0x400000, 0};
  std::vector<oid_t> owners, plainOwners;
  std::map<oid_t, int> ownerOf;
};

TEST_F(IndexSelect, IndexesAndScanSelectTheSameRows) {
  const char* const cases[] = {
      // hash equality, with a further condition, in OR chains, BETWEEN with equal bounds
      "x = 5", "x = 5 and y > 500", "x = 5 and y > 500 and small < 0", "x = 5 or y < 20",
      "y = 5 or x = 7", "y > 990 or small = 3 or x = 1", "id < 10 or x = 3", "x = 3 or id < 10",
      "x between 5 and 5", "x between 5 and 7", "not x = 5", "x <> 5",
      // T-tree ranges
      "y > 500", "y >= 500", "y < 500", "y <= 500", "y between 100 and 200",
      "y between 300 and 300", "y between 300 and 200", "y = 999", "y = 1000",
      // values an index could only truncate or round
      "small = 44", "small = 300", "small < 300", "small > -200", "small >= -128",
      "small between -300 and 0", "f = 0.1", "f > 0.1", "f <= 0.5", "f = 0.5", "f = 3",
      "f between 0.1 and 1",
      // reals of 0 and -0
      "d = 0", "d = -0", "d = 1.5", "d between 0 and 0", "d > 0",
      // LIKE through the T-tree, prefixes of 0xFF bytes
      "name like 'ab%'", "name like 'a_c%'", "name like 'ab_'", "name like '%b'", "name like '%'",
      "name like '_'", "name like 'abc'", "name like ''", "name like '\xFF%'",
      "name like '\xFF\xFF%'", "name like 'a\xFF%'", "name like 'a\xFF\xFF\xFF%'",
      "name like 'a\xFF\xFF\xFF\xFF%'", "name like 'a#%%' escape '#'", "name like 'a#%' escape '#'",
      "name like 'ab%' escape ''", "tag = 't3' and name like 'b%'", "name like 'ab%' and y < 300",
      "tag like 't1%'", "tag like 't1'", "name >= 'b' and name < 'c'", "tag = 't7' or name = 'abc'",
      // through references
      "owner.label = 'o3'", "owner.label = 'o3' and y < 500", "boss.label = 'o4'",
      "boss.label = 'o4' and x = 2", "owner.label like 'o%'", "boss.label > 'o7'",
      // ORDER BY: walks of the T-tree, reversed answers, sorts after references
      "order by y", "order by y desc", "y > 500 order by y desc", "y < 100 order by y",
      "x = 5 order by y", "x = 5 order by y desc", "y > 500 or x = 3 order by y",
      "owner.label = 'o3' order by y", "boss.label = 'o4' order by y desc",
      "name like 'ab%' order by name", "name like 'a%' order by name desc", "order by d",
      "order by d desc", "order by f desc", "order by small", "small < 0 order by small desc",
      "d = 0 order by y", "boss.label > 'o6' order by boss",
      "boss.label between 'o2' and 'o5' order by boss", "boss.label < 'o3' order by boss desc",
      "owner.label > 'o6' order by owner"};
  for (const char* c : cases) {
    compare(c);
    if (HasFailure()) break;
  }
}

// Conditions on the owners through the arrays of their samples: an index of the samples'
// table answers, and the inverse references lead back to the owners, each once.
TEST_F(IndexSelect, ExistsOverAnArrayOfReferencesFindsTheOwnersOnce) {
  auto owners = [&](auto cursor, const char* condition) {
    std::vector<std::int32_t> ids;
    if (cursor.selectByText(condition) > 0) {
      do {
        ids.push_back(cursor->id);
      } while (cursor.next() != nullptr);
    }
    db.commit();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (const char* c : {"exists i: (samples[i].y = 5)", "exists i: (samples[i].y < 30)",
                        "exists i: (samples[i].tag = 't4' and samples[i].y > 900)",
                        "exists i: (samples[i].name like 'ab%')", "label = 'o5'"}) {
    const std::vector<std::int32_t> indexed = owners(dbCursor<Owner>(), c);
    EXPECT_EQ(indexed, owners(dbCursor<PlainOwner>(), c)) << c;
    EXPECT_FALSE(indexed.empty()) << c;
  }
}

TEST_F(IndexSelect, ParametersOutsideTheFieldsRangeAndNaNAreScanned) {
  static std::int64_t wide = 300;
  static std::int32_t fortyFour = 44;
  static double nan = std::numeric_limits<double>::quiet_NaN();
  static double tenth = 0.1;
  static double negativeZero = -0.0;
  static float half = 0.5f;
  compare("small = (int8 300)", [](dbQuery& q) {
    q.appendString("small = ");
    q.appendElement(dbQueryElement::qeInt8, &wide);
  });
  compare("small = (int4 44)", [](dbQuery& q) {
    q.appendString("small = ");
    q.appendElement(dbQueryElement::qeInt4, &fortyFour);
  });
  compare("small < (int8 300)", [](dbQuery& q) {
    q.appendString("small < ");
    q.appendElement(dbQueryElement::qeInt8, &wide);
  });
  for (double* v : {&nan, &tenth, &negativeZero}) {
    for (const char* op : {"d = ", "f = ", "f > ", "f <= "}) {
      compare(std::string(op) + std::to_string(*v), [&](dbQuery& q) {
        q.appendString(op);
        q.appendElement(dbQueryElement::qeReal8, v);
      });
    }
  }
  compare("f = (real4 0.5)", [](dbQuery& q) {
    q.appendString("f = ");
    q.appendElement(dbQueryElement::qeReal4, &half);
  });
}

// ---- the parallel scan ----

class ParallelScan : public testing::Test {
 protected:
  static void SetUpTestSuite() { dbInstallIndexes(); }

  // The y values of the rows, in list order.
  std::vector<std::int32_t> fill(dbDatabase& db, int rows) {
    std::vector<std::int32_t> ys;
    std::mt19937 random(5);
    for (int i = 0; i < rows; i++) {
      Plain p{i, int(random() % 50), int(random() % 300), 0, 0, 0, "n", "t", {}, {}};
      dbAnyReference ref;
      db.insert(&Plain::dbDescriptor, &ref, &p);
      ys.push_back(p.y);
    }
    db.commit();
    return ys;
  }

  orvtest::DatabaseDir dir;
};

TEST_F(ParallelScan, PartsComeInPartOrderAndEqualKeysInPartOrder) {
  for (unsigned threads : {1u, 2u, 3u, 4u, 8u}) {
    dbDatabase db(dbReadWrite, 0, 0x400000, 0, threads);
    ASSERT_TRUE(db.open("parallel", dir.file("p" + std::to_string(threads) + ".dbs").c_str()));
    const std::vector<std::int32_t> ys = fill(db, 5000);
    // Without ORDER BY: part 0's matches (rows 0, n, 2n, ...), then part 1's, and so on.
    std::vector<std::int32_t> expected;
    for (unsigned part = 0; part < threads; part++) {
      for (std::size_t i = part; i < ys.size(); i += threads) {
        if (ys[i] > 150) expected.push_back(std::int32_t(i));
      }
    }
    std::vector<std::int32_t> got;
    {
      dbCursor<Plain> cursor;
      ASSERT_EQ(cursor.selectByText("y > 150"), expected.size());
      do {
        got.push_back(cursor->id);
      } while (cursor.next() != nullptr);
      db.commit();
    }
    EXPECT_EQ(got, expected) << threads << " threads";
    // With ORDER BY: in key order, equal keys in part order.
    {
      dbCursor<Plain> cursor;
      ASSERT_EQ(cursor.selectByText("y < 100 order by y"),
                std::uint32_t(
                    std::count_if(ys.begin(), ys.end(), [](std::int32_t y) { return y < 100; })));
      std::int32_t lastY = -1;
      unsigned lastPart = 0;
      do {
        const unsigned part = unsigned(cursor->id) % threads;
        ASSERT_GE(cursor->y, lastY) << threads << " threads";
        if (cursor->y == lastY) {
          ASSERT_GE(part, lastPart) << threads << " threads";
        }
        lastY = cursor->y;
        lastPart = part;
      } while (cursor.next() != nullptr);
      db.commit();
    }
    db.close();
  }
}

TEST_F(ParallelScan, SmallTablesAndLimitedCursorsAreScannedInOneThread) {
  dbDatabase db(dbReadWrite, 0, 0x400000, 0, 4);
  ASSERT_TRUE(db.open("parallel", dir.file("small.dbs").c_str()));
  const std::vector<std::int32_t> ys = fill(db, 999);
  std::vector<std::int32_t> expected;
  for (std::size_t i = 0; i < ys.size(); i++) {
    if (ys[i] > 150) expected.push_back(std::int32_t(i));
  }
  dbCursor<Plain> cursor;
  cursor.selectByText("y > 150");
  std::vector<std::int32_t> got;
  do {
    got.push_back(cursor->id);
  } while (cursor.next() != nullptr);
  EXPECT_EQ(got, expected);  // list order: no parts below 1000 rows
  db.commit();
  db.close();
}

}  // namespace
