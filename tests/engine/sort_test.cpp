// Sorting of selections: special inputs, the number of comparisons for ordered input, every
// key type and direction, expression keys with the row's id and the parameter base, the total
// order of reals, and the steps of the sort (heap sort, insertion sort) on random input.
#include "engine/query/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/query/userfunc.h"
#include "querytest.h"

namespace {

struct SortRec {
  int32_t b;
  double r;
  const char* name;
  const char* value;
  bool flag;
  int8_t small;
  int64_t big;
  float f;
  dbArray<int32_t> list;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(SortRec, DB_FIELD(b), DB_FIELD(r), DB_FIELD(name), DB_FIELD(value), DB_FIELD(flag),
            DB_FIELD(small), DB_FIELD(big), DB_FIELD(f), DB_FIELD(list));
DB_TABLE(SortRec);

namespace {

// Counts the evaluations of the key expression "order by counted(b)".
int evaluations = 0;
std::int64_t counted(std::int64_t x) {
  evaluations += 1;
  return x;
}
dbUserFunction countedFunction("counted", &counted);

class Sort : public querytest::Database {
 protected:
  struct Row {
    int32_t b = 0;
    double r = 0;
    std::string name, value;
    bool flag = false;
    int8_t small = 0;
    int64_t big = 0;
    float f = 0;
    std::vector<int32_t> list;
  };

  std::vector<oid_t> insert(const std::vector<Row>& rows) {
    std::vector<oid_t> ids;
    for (const Row& r : rows) {
      SortRec rec{r.b, r.r, r.name.c_str(), r.value.c_str(), r.flag, r.small, r.big, r.f, {}};
      for (int32_t x : r.list) rec.list.append(x);
      ids.push_back(dbInsert(rec).oid);
    }
    return ids;
  }
  std::vector<oid_t> insertB(const std::vector<int32_t>& keys) {
    std::vector<Row> rows;
    for (int32_t k : keys) {
      Row r;
      r.b = k;
      rows.push_back(r);
    }
    return insert(rows);
  }

  // The ids of the select, in order.
  std::vector<oid_t> select(const char* text) {
    dbCursor<SortRec> cursor;
    cursor.selectByText(text);
    return querytest::walk(cursor);
  }
  template <class F>
  auto fields(const char* text, F get) {
    dbCursor<SortRec> cursor;
    std::vector<decltype(get(std::declval<SortRec&>()))> v;
    if (cursor.selectByText(text) == 0) return v;
    do {
      v.push_back(get(*cursor.operator->()));
    } while (cursor.next() != nullptr);
    return v;
  }
};

TEST_F(Sort, SpecialInputs) {
  struct Case {
    const char* name;
    std::vector<int32_t> keys;
    int expectedComparisons;  // -1: not checked
  };
  std::vector<int32_t> ascending(200), descending(200), equal(200, 7);
  for (int i = 0; i < 200; i++) ascending[i] = i, descending[i] = 200 - i;
  const Case cases[] = {
      {"none", {}, 0},
      {"one", {5}, 0},
      {"all equal", equal, 199},        // one pass, left in selection order
      {"ascending", ascending, 199},    // one pass
      {"descending", descending, 200},  // the first pair, then one pass, then reversed
      {"two descending", {2, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbCursor<SortRec> clear(dbCursorForUpdate);
    clear.selectAll();
    clear.deleteSelected();
    std::vector<oid_t> ids = insertB(c.keys);
    evaluations = 0;
    std::vector<oid_t> sorted = select("order by counted(b)");
    EXPECT_EQ(evaluations, 2 * c.expectedComparisons);  // two evaluations per comparison
    std::vector<oid_t> expected = ids;
    if (c.keys.size() > 1 && c.keys[0] > c.keys[1]) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    // The field key gives the same order.
    EXPECT_EQ(select("order by b"), expected);
  }
  db.commit();
}

// Random keys with many equal ones: the field key (the keyed form) and the same key as an
// expression (the general form) give exactly the same permutation, and it is sorted.
TEST_F(Sort, KeyedAndGeneralFormsGiveTheSamePermutation) {
  std::mt19937 rng(7);
  for (std::size_t n : {2u, 3u, 49u, 50u, 51u, 52u, 101u, 1000u, 5000u}) {
    SCOPED_TRACE(n);
    dbCursor<SortRec> clear(dbCursorForUpdate);
    clear.selectAll();
    clear.deleteSelected();
    std::vector<Row> rows(n);
    const std::string prefixes[] = {"", "a", "abcdefgh", "abcdefghij", "abcdefghik", "\xff", "Z"};
    for (Row& r : rows) {
      r.b = int32_t(rng() % 20) - 10;
      r.name = prefixes[rng() % 7] + std::string(rng() % 3, char('a' + rng() % 3));
      r.value = std::to_string(rng() % 4);
      r.r = double(int(rng() % 9) - 4) / 2;
    }
    insert(rows);
    const std::pair<const char*, const char*> pairs[] = {
        {"order by b", "order by b + 0"},
        {"order by b desc", "order by b + 0 desc"},
        {"order by name, value", "order by name || '', value || ''"},
        {"order by name desc, value", "order by name || '' desc, value || ''"},
        {"order by r, name, b desc", "order by r * 1.0, name || '', b + 0 desc"},
        {"order by value, r desc, name", "order by value || '', r * 1.0 desc, name || ''"},
    };
    for (const auto& [keyed, general] : pairs) {
      SCOPED_TRACE(keyed);
      std::vector<oid_t> a = select(keyed), b = select(general);
      EXPECT_EQ(a, b);
      EXPECT_EQ(a.size(), n);
    }
    // Sorted: names by bytes (a shorter name before a longer one that begins with it), equal
    // names by value.
    auto named = fields("order by name, value",
                        [](SortRec& r) { return std::string(r.name) + '\x01' + r.value; });
    EXPECT_TRUE(
        std::is_sorted(named.begin(), named.end(), [](const std::string& x, const std::string& y) {
          return std::strcmp(x.c_str(), y.c_str()) < 0;
        }));
    auto desc = fields("order by name desc, value", [](SortRec& r) {
      return std::pair<std::string, std::string>(r.name, r.value);
    });
    for (std::size_t i = 1; i < desc.size(); i++) {
      ASSERT_TRUE(desc[i - 1].first > desc[i].first ||
                  (desc[i - 1].first == desc[i].first && desc[i - 1].second <= desc[i].second));
    }
  }
  db.commit();
}

TEST_F(Sort, EveryKeyType) {
  std::vector<Row> rows(5);
  const int32_t bs[] = {3, -1, 2, -1, 0};
  for (int i = 0; i < 5; i++) {
    rows[i].b = bs[i];
    rows[i].flag = bs[i] > 0;
    rows[i].small = int8_t(-bs[i] * 40);
    rows[i].big = int64_t(bs[i]) << 40;
    rows[i].f = float(bs[i]) / 4;
    rows[i].list.assign(std::size_t(bs[i] + 1), 1);
    rows[i].name = std::string(std::size_t(bs[i] + 2), 'n');
  }
  insert(rows);
  auto b = [](SortRec& r) { return r.b; };
  EXPECT_EQ(fields("order by b", b), (std::vector<int32_t>{-1, -1, 0, 2, 3}));
  EXPECT_EQ(fields("order by small", b), (std::vector<int32_t>{3, 2, 0, -1, -1}));
  EXPECT_EQ(fields("order by big desc", b), (std::vector<int32_t>{3, 2, 0, -1, -1}));
  EXPECT_EQ(fields("order by f", b), (std::vector<int32_t>{-1, -1, 0, 2, 3}));
  EXPECT_EQ(fields("order by length(list)", b), (std::vector<int32_t>{-1, -1, 0, 2, 3}));
  EXPECT_EQ(fields("order by name desc", b), (std::vector<int32_t>{3, 2, 0, -1, -1}));
  // Booleans: false first, for a field and for an expression.
  auto flag = [](SortRec& r) { return r.flag; };
  EXPECT_EQ(fields("order by flag", flag), (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(fields("order by b > 0 desc, b", b), (std::vector<int32_t>{2, 3, -1, -1, 0}));
  // An integer expression: smaller first.
  EXPECT_EQ(fields("order by abs(b - 1), b", b), (std::vector<int32_t>{0, 2, -1, -1, 3}));
  db.commit();
}

TEST_F(Sort, ExpressionKeysSeeTheRowAndTheParameterBase) {
  std::vector<oid_t> ids = insertB({10, 20, 30, 40});
  // CURRENT is the row being compared.
  std::vector<oid_t> byId = ids;
  std::sort(byId.begin(), byId.end());
  EXPECT_EQ(select("order by current desc"), std::vector<oid_t>(byId.rbegin(), byId.rend()));
  // A parameter of the key is read at the cursor's parameter base.
  struct Parameters {
    int32_t unused;
    int32_t centre;
  } params{0, 26};
  dbQuery query;
  query.setText("order by abs(b - ")
      .appendElement(dbQueryElement::qeInt4,
                     reinterpret_cast<const void*>(offsetof(Parameters, centre)))
      .addString(")");
  dbCursor<SortRec> cursor;
  ASSERT_EQ(cursor.selectByQuery(query, &params), 4u);
  EXPECT_EQ(querytest::walk(cursor), (std::vector<oid_t>{ids[2], ids[1], ids[3], ids[0]}));
  params.centre = 0;
  ASSERT_EQ(cursor.selectByQuery(query, &params), 4u);
  EXPECT_EQ(querytest::walk(cursor), ids);
  db.commit();
}

TEST_F(Sort, RealsHaveOneTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Row> rows;
  for (double r : {nan, 1.0, -0.0, inf, 0.0, -inf, -nan, -1.0, nan, 0.0}) {
    Row row;
    row.r = r;
    row.f = float(r);
    rows.push_back(row);
  }
  insert(rows);
  auto expectOrdered = [inf](const std::vector<double>& v) {
    // -inf, -1, four zeros of either sign, 1, inf, then the three NaNs.
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v[0], -inf);
    EXPECT_EQ(v[1], -1.0);
    for (int i = 2; i < 5; i++) EXPECT_EQ(v[i], 0.0);
    EXPECT_EQ(v[5], 1.0);
    EXPECT_EQ(v[6], inf);
    for (int i = 7; i < 10; i++) EXPECT_TRUE(std::isnan(v[i]));
  };
  auto r = [](SortRec& x) { return x.r; };
  auto f = [](SortRec& x) { return double(x.f); };
  for (const char* text : {"order by r", "order by r * 1.0", "order by r, b"}) {
    SCOPED_TRACE(text);
    std::vector<double> v = fields(text, r);
    expectOrdered(v);
  }
  expectOrdered(fields("order by f", f));
  std::vector<double> down = fields("order by r desc", r);
  std::reverse(down.begin(), down.end());
  expectOrdered(down);
  EXPECT_EQ(dbRealOrder(nan, nan), 0);
  EXPECT_EQ(dbRealOrder(-0.0, 0.0), 0);
  EXPECT_GT(dbRealOrder(nan, inf), 0);
  EXPECT_LT(dbRealOrder(-inf, nan), 0);
  db.commit();
}

// The steps of the sort called alone on random keys: each leaves the ids sorted.
TEST_F(Sort, HeapSortInsertionSortAndAnExhaustedBudget) {
  std::mt19937 rng(11);
  std::vector<int32_t> keys(700);
  for (int32_t& k : keys) k = int32_t(rng() % 100);
  std::vector<oid_t> ids = insertB(keys);
  dbQuery query("order by b");
  dbCursor<SortRec> cursor;
  cursor.selectByQuery(query);  // compiles the items
  dbSortContext ctx{&db, query.orderBy, nullptr};
  auto isSorted = [&](const std::vector<oid_t>& v) {
    for (std::size_t i = 1; i < v.size(); i++) {
      if (dbOrderByCompareIds(ctx, v[i - 1], v[i]) > 0) return false;
    }
    return true;
  };
  auto sameIds = [&](std::vector<oid_t> v) {
    std::sort(v.begin(), v.end());
    std::vector<oid_t> all = ids;
    std::sort(all.begin(), all.end());
    return v == all;
  };
  using Step = void (*)(oid_t*, std::size_t);
  const std::pair<const char*, Step> steps[] = {
      {"heap sort", dbHeapSortOids},
      {"insertion sort", dbInsertionSortOids},
      {"introsort without budget", [](oid_t* a, std::size_t n) { dbIntroSortOids(a, n, 0); }},
      {"introsort", [](oid_t* a, std::size_t n) { dbIntroSortOids(a, n, dbSortDepthBudget(n)); }},
      {"sort", dbSortOids},
  };
  for (const auto& [name, step] : steps) {
    for (std::size_t n : {2u, 3u, 17u, 50u, 51u, 700u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(n));
      std::vector<oid_t> v(ids.begin(), ids.begin() + std::ptrdiff_t(n));
      std::shuffle(v.begin(), v.end(), rng);
      dbSortOidsWith(ctx, nullptr, 0);  // sets the thread's sort context
      step(v.data(), n);
      EXPECT_TRUE(isSorted(v));
      if (n == ids.size()) EXPECT_TRUE(sameIds(v));
    }
  }
  // The pivot step leaves the median of three first, the smallest second, the largest last.
  std::vector<oid_t> v(ids.begin(), ids.begin() + 60);
  dbChoosePivotOid(v.data(), v.size());
  EXPECT_LE(dbOrderByCompareIds(ctx, v[1], v[0]), 0);
  EXPECT_LE(dbOrderByCompareIds(ctx, v[0], v[59]), 0);
  EXPECT_EQ(dbSortDepthBudget(0), 4);
  EXPECT_EQ(dbSortDepthBudget(3), 4);
  EXPECT_EQ(dbSortDepthBudget(4), 6);
  EXPECT_EQ(dbSortDepthBudget(1000), 2 * (3 + 7));
  db.commit();
}

}  // namespace
