// Model-based test of changes through cursors: random transactions of inserts, selects by
// condition, updates and removals through cursors, removals under a walking cursor, committed
// or rolled back, against a model of the rows; the checker after every commit, and the whole
// table compared with the model after a reopen. QUERY_MODEL_STEPS changes the number of
// transactions, QUERY_MODEL_SEED the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/index/indexes.h"
#include "querytest.h"
#include "tests/common/testobject.h"

namespace {

struct MRec {
  int32_t key;
  int32_t grp;
  const char* text;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(MRec, DB_KEY(key, dbFieldDescriptor::TreeIndexed),
            DB_KEY(grp, dbFieldDescriptor::HashIndexed), DB_FIELD(text));
DB_TABLE(MRec);

namespace {

using querytest::str;

struct Value {
  int32_t key;
  int32_t grp;
  std::string text;
  bool operator==(const Value&) const = default;
};

using Model = std::map<oid_t, Value>;

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// A condition in the query language with the same predicate and order in C++.
struct Condition {
  std::string text;
  std::function<bool(const Value&)> passes;
  bool ordered;  // by text desc, then key
};

class CursorModel : public querytest::Database {
 protected:
  static void SetUpTestSuite() { dbInstallIndexes(); }

  std::uint32_t below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
  }

  Value randomValue() {
    static const char* texts[] = {"", "a", "ab", "abc", "b", "ba", "zeta", "a\xb0"};
    std::string text = texts[below(8)];
    if (below(4) == 0) text += std::string(below(40), char('a' + below(3)));
    return {int32_t(below(60)) - 10, int32_t(below(5)), text};
  }

  Condition randomCondition() {
    const int32_t n = int32_t(below(60)) - 10;
    const int32_t g = int32_t(below(5));
    switch (below(6)) {
      case 0:
        return {"key = " + std::to_string(n), [n](const Value& v) { return v.key == n; }, false};
      case 1:
        return {"key > " + std::to_string(n) + " order by text desc, key",
                [n](const Value& v) { return v.key > n; }, true};
      case 2:
        return {"grp = " + std::to_string(g) + " and key < " + std::to_string(n),
                [n, g](const Value& v) { return v.grp == g && v.key < n; }, false};
      case 3:
        return {"text like 'a%'", [](const Value& v) { return v.text.rfind('a', 0) == 0; }, false};
      case 4: return {"order by text desc, key", [](const Value&) { return true; }, true};
      default:
        return {"grp = " + std::to_string(g) + " or key = " + std::to_string(n),
                [n, g](const Value& v) { return v.grp == g || v.key == n; }, false};
    }
  }

  static Value valueOf(const MRec& r) { return {r.key, r.grp, str(r.text)}; }

  // The ids the model selects for c, in the select's order when it is ordered (ties by id are
  // compared as sets by the caller).
  std::vector<oid_t> expected(const Condition& c) {
    std::vector<oid_t> ids;
    for (const auto& [id, v] : working) {
      if (c.passes(v)) ids.push_back(id);
    }
    return ids;
  }

  void checkSelection(const Condition& c, dbCursor<MRec>& cursor, std::vector<oid_t>& got) {
    got = querytest::walk(cursor);
    std::vector<oid_t> want = expected(c);
    if (c.ordered) {
      for (std::size_t k = 1; k < got.size(); k++) {
        const Value& a = working.at(got[k - 1]);
        const Value& b = working.at(got[k]);
        ASSERT_TRUE(a.text > b.text || (a.text == b.text && a.key <= b.key)) << c.text;
      }
    }
    std::vector<oid_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, want) << c.text;
  }

  std::mt19937 rng{std::uint32_t(envNumber("QUERY_MODEL_SEED", 20261219))};
  Model committed, working;
  std::vector<std::string> keep;  // texts of rows being written
};

TEST_F(CursorModel, RandomChangesThroughCursorsAgainstTheModel) {
  const std::uint64_t transactions = envNumber("QUERY_MODEL_STEPS", 600);
  int commits = 0, rollbacks = 0, updates = 0, removals = 0, walksCut = 0;
  for (std::uint64_t t = 0; t < transactions; t++) {
    SCOPED_TRACE("transaction " + std::to_string(t));
    for (std::uint32_t op = 0, ops = 1 + below(5); op < ops; op++) {
      switch (below(10)) {
        case 0:
        case 1: {  // inserts
          for (std::uint32_t k = below(8) + 1; k > 0; k--) {
            Value v = randomValue();
            oid_t id = dbInsert(MRec{v.key, v.grp, v.text.c_str()}).oid;
            ASSERT_EQ(working.count(id), 0u);
            working[id] = v;
          }
          break;
        }
        case 2:
        case 3: {  // a select checked against the model, through a read or an update cursor
          Condition c = randomCondition();
          dbCursor<MRec> cursor(below(2) ? dbCursorForRead : dbCursorForUpdate);
          cursor.selectByText(c.text.c_str());
          std::vector<oid_t> got;
          checkSelection(c, cursor, got);
          // Every fetched record is the model's row.
          if (cursor.moveFirst()) {
            do {
              cursor.fetch();
              ASSERT_EQ(valueOf(*cursor.operator->()), working.at(cursor.currentId()));
            } while (cursor.moveNext());
          }
          break;
        }
        case 4:
        case 5: {  // updates of some selected rows
          Condition c = randomCondition();
          dbCursor<MRec> cursor(dbCursorForUpdate);
          if (cursor.selectByText(c.text.c_str()) == 0) break;
          do {
            if (below(2) != 0) continue;
            Value v = randomValue();
            keep.push_back(v.text);
            cursor->key = v.key;
            cursor->grp = v.grp;
            cursor->text = keep.back().c_str();
            cursor.update();
            ASSERT_EQ(valueOf(*cursor.operator->()), v);  // the record holds the stored row
            working[cursor.currentId()] = v;
            updates++;
          } while (cursor.next() != nullptr);
          keep.clear();
          break;
        }
        case 6: {  // removal of the selection
          Condition c = randomCondition();
          dbCursor<MRec> cursor(dbCursorForUpdate);
          cursor.selectByText(c.text.c_str());
          std::vector<oid_t> got;
          checkSelection(c, cursor, got);
          cursor.deleteSelected();
          EXPECT_EQ(cursor.selectedCount(), 0u);
          for (oid_t id : got) working.erase(id);
          removals += int(got.size());
          break;
        }
        case 7: {  // a walk of every row while rows ahead and the current one are removed
          dbCursor<MRec> cursor(dbCursorForUpdate);
          if (cursor.selectAll() == 0) break;
          while (cursor.currentId() != 0) {
            const oid_t id = cursor.currentId();
            ASSERT_EQ(valueOf(*cursor.operator->()), working.at(id));
            const std::uint32_t r = below(6);
            if (r == 0) {
              db.remove(&MRec::dbDescriptor, id);  // the cursor loses its row: the walk ends
              working.erase(id);
              EXPECT_EQ(cursor.currentId(), 0u);
              walksCut++;
              break;
            }
            if (r == 1) {
              // The next row in the list goes; the walk skips it.
              const auto* header = reinterpret_cast<const dbRowHeader*>(db.rowAddress(id));
              if (header->next != 0) {
                working.erase(header->next);
                db.remove(&MRec::dbDescriptor, header->next);
              }
            }
            if (cursor.next() == nullptr) break;
          }
          break;
        }
        case 8: {  // every row removed through a cursor of every row, now and then
          if (below(8) != 0) break;
          dbCursor<MRec> cursor(dbCursorForUpdate);
          cursor.selectAll();
          cursor.deleteSelected();
          working.clear();
          break;
        }
        default: {  // the table's rows as every-row select shows them
          dbCursor<MRec> cursor;
          ASSERT_EQ(cursor.selectAll(), working.size());
          std::vector<oid_t> all = querytest::walk(cursor);
          std::sort(all.begin(), all.end());
          ASSERT_EQ(all.size(), working.size());
          auto it = working.begin();
          for (oid_t id : all) ASSERT_EQ(id, (it++)->first);
        }
      }
    }
    dbDatabaseThreadContext* ctx = db.getThreadContext();
    if (below(4) != 0) {
      db.commit();
      committed = working;
      commits++;
      ASSERT_EQ(orvtest::checkOpenDatabase(db, false), "");
    } else {
      db.rollback();
      working = committed;
      rollbacks++;
    }
    ASSERT_TRUE(ctx->cursors.isEmpty());
  }
  db.close();
  ASSERT_EQ(orvtest::checkDatabaseFile(dir.file("query.dbs")), "");
  ASSERT_TRUE(db.open("query", dir.file("query.dbs").c_str()));
  dbCursor<MRec> cursor;
  Model stored;
  if (cursor.selectAll() != 0) {
    do {
      stored[cursor.currentId()] = valueOf(*cursor.operator->());
    } while (cursor.next() != nullptr);
  }
  EXPECT_EQ(stored, committed);
  db.commit();
  EXPECT_GT(commits, 100);
  EXPECT_GT(rollbacks, 30);
  EXPECT_GT(updates, 100);
  EXPECT_GT(removals, 100);
  EXPECT_GT(walksCut, 5);
}

}  // namespace
