// Queries of this engine beside SQLite over tables of 1,000,000 rows, in one run, both on
// files in the same folder, neither with an index:
//   - scans with a condition on two fields: a LIKE prefix and an integer range, and a text
//     comparison and an integer range (rows scanned per second; the matching ids are walked);
//   - "order by name, value" over a Survey-like table (short names, values from small sets):
//     the sorted selection walked to its end;
//   - the tally: the rows selected "order by name, value", walked and counted by name and
//     value, beside SQLite's SELECT name, value, count(*) ... GROUP BY name, value ORDER BY
//     name, value.
// SQLite runs with case_sensitive_like on (the engine's LIKE) and a page cache that holds the
// whole file, warmed before the rounds. After a warm-up the systems take turns over the
// rounds (the order alternates); each figure is the median over the rounds with its spread,
// each ratio the median of the ratios within a round (engine / SQLite for rates, SQLite /
// engine for times: above 1 the engine is faster). Both systems must give the same answers.
//
//   bench_query [rows] [rounds]   (defaults 1000000 and 5; files in a new folder under $TMPDIR)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/measure.h"
#include "engine/query/cursor.h"
#include "engine/query/query.h"
#include "engine/schema/class.h"
#include "engine/schema/rows.h"
#include "engine/storage/database.h"

namespace {

struct Person {
  int32_t id;
  const char* name;
  int32_t value;
  DB_TABLE_CLASS();
};

struct Survey {
  int32_t id;
  const char* name;
  const char* value;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Person, DB_FIELD(id), DB_FIELD(name), DB_FIELD(value));
DB_TABLE(Person);
DB_DESCRIBE(Survey, DB_FIELD(id), DB_FIELD(name), DB_FIELD(value));
DB_TABLE(Survey);

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  std::exit(1);
}

// Names of people: 10,000 distinct texts of 6 to 12 letters; values uniform below 1,000,000.
std::vector<std::string> personNames() {
  std::mt19937 rng(1);
  std::vector<std::string> names;
  for (int k = 0; k < 10000; k++) {
    std::string name;
    for (int n = 6 + int(rng() % 7); n > 0; n--) name += char('a' + rng() % 26);
    names.push_back(name);
  }
  return names;
}

// A submission of ten variables with answers from small sets.
struct Variable {
  const char* name;
  std::vector<const char*> values;
};
const std::vector<Variable>& surveyVariables() {
  static const std::vector<Variable> variables = {
      {"gender", {"female", "male", "other"}},
      {"age", {"18-25", "26-35", "36-50", "51-65", "66+"}},
      {"q1", {"1", "2", "3", "4", "5"}},
      {"q2", {"yes", "no"}},
      {"q3", {"yes", "no", "maybe"}},
      {"q4", {"1", "2", "3", "4", "5", "6", "7"}},
      {"region", {"north", "south", "east", "west"}},
      {"q5", {"never", "sometimes", "often", "always"}},
      {"q6", {"a", "b", "c", "d"}},
      {"contact", {"mail", "phone", "none"}},
  };
  return variables;
}

// The condition cases: the engine's condition and SQLite's.
struct ScanCase {
  const char* label;
  const char* ours;
  const char* theirs;
};
const ScanCase scanCases[] = {
    {"scan: LIKE prefix and range", "name like 'ab%' and value between 200000 and 700000",
     "name LIKE 'ab%' AND value BETWEEN 200000 AND 700000"},
    {"scan: text < and range", "name < 'c' and value >= 500000", "name < 'c' AND value >= 500000"},
};

class Engine {
 public:
  explicit Engine(const std::string& folder) {
    if (!db.open("bench", (folder + "/engine.dbs").c_str())) fail("engine", "open failed");
  }
  ~Engine() { db.close(); }

  void load(const std::vector<std::string>& names, std::size_t rows, std::size_t submissions) {
    std::mt19937 rng(2);
    for (std::size_t k = 0; k < rows; k++) {
      dbInsert(Person{int32_t(k), names[rng() % names.size()].c_str(), int32_t(rng() % 1000000)});
      if (k % 100000 == 99999) db.commit();
    }
    std::mt19937 answers(3);
    for (std::size_t s = 0; s < submissions; s++) {
      for (const Variable& v : surveyVariables()) {
        dbInsert(Survey{int32_t(s + 1), v.name, v.values[answers() % v.values.size()]});
      }
      if (s % 10000 == 9999) db.commit();
    }
    db.commit();
  }

  std::size_t scan(const char* condition) {
    dbCursor<Person> cursor;
    cursor.selectByText(condition);
    std::size_t n = 0;
    if (cursor.moveFirst()) {
      do n++;
      while (cursor.moveNext());
    }
    db.commit();
    return n;
  }

  std::size_t orderBy() {
    dbCursor<Survey> cursor;
    cursor.selectByText("order by name, value");
    std::size_t n = 0;
    if (cursor.moveFirst()) {
      do n++;
      while (cursor.moveNext());
    }
    db.commit();
    return n;
  }

  // The tally's walk: every row fetched, counted by name and value.
  std::vector<std::size_t> tally() {
    std::vector<std::size_t> counts;
    dbCursor<Survey> cursor;
    if (cursor.selectByText("order by name, value") != 0) {
      const char* name = nullptr;
      const char* value = nullptr;
      do {
        if (name == nullptr || std::strcmp(cursor->name, name) != 0 ||
            std::strcmp(cursor->value, value) != 0) {
          counts.push_back(0);
          name = cursor->name;
          value = cursor->value;
        }
        counts.back() += 1;
      } while (cursor.next() != nullptr);
    }
    db.commit();
    return counts;
  }

 private:
  dbDatabase db{dbReadWrite, 0, 0x400000, 0};
};

class Sqlite {
 public:
  explicit Sqlite(const std::string& folder) {
    if (sqlite3_open((folder + "/sqlite.db").c_str(), &db) != SQLITE_OK) fail("sqlite", "open");
    exec("PRAGMA cache_size = -2000000");  // 2 GB: the whole file stays in the cache
    exec("PRAGMA case_sensitive_like = ON");
    exec("CREATE TABLE Person(id INTEGER, name TEXT, value INTEGER)");
    exec("CREATE TABLE Survey(id INTEGER, name TEXT, value TEXT)");
  }
  ~Sqlite() { sqlite3_close(db); }

  void load(const std::vector<std::string>& names, std::size_t rows, std::size_t submissions) {
    exec("BEGIN");
    sqlite3_stmt* insert = prepare("INSERT INTO Person VALUES(?, ?, ?)");
    std::mt19937 rng(2);
    for (std::size_t k = 0; k < rows; k++) {
      const std::string& name = names[rng() % names.size()];
      sqlite3_bind_int(insert, 1, int(k));
      sqlite3_bind_text(insert, 2, name.c_str(), int(name.size()), SQLITE_STATIC);
      sqlite3_bind_int(insert, 3, int(rng() % 1000000));
      step(insert);
    }
    sqlite3_finalize(insert);
    insert = prepare("INSERT INTO Survey VALUES(?, ?, ?)");
    std::mt19937 answers(3);
    for (std::size_t s = 0; s < submissions; s++) {
      for (const Variable& v : surveyVariables()) {
        sqlite3_bind_int(insert, 1, int(s + 1));
        sqlite3_bind_text(insert, 2, v.name, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, v.values[answers() % v.values.size()], -1, SQLITE_STATIC);
        step(insert);
      }
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
  }

  std::size_t scan(const char* condition) {
    return rows(("SELECT rowid FROM Person WHERE " + std::string(condition)).c_str());
  }
  std::size_t orderBy() { return rows("SELECT rowid FROM Survey ORDER BY name, value"); }
  std::vector<std::size_t> tally() {
    std::vector<std::size_t> counts;
    sqlite3_stmt* stmt = prepare(
        "SELECT name, value, count(*) FROM Survey GROUP BY name, value ORDER BY name, value");
    while (sqlite3_step(stmt) == SQLITE_ROW)
      counts.push_back(std::size_t(sqlite3_column_int64(stmt, 2)));
    sqlite3_finalize(stmt);
    return counts;
  }

 private:
  std::size_t rows(const char* sql) {
    sqlite3_stmt* stmt = prepare(sql);
    std::size_t n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) n++;
    sqlite3_finalize(stmt);
    return n;
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
      fail("sqlite", sqlite3_errmsg(db));
    return stmt;
  }
  void step(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) fail("sqlite", sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) fail("sqlite", error);
  }
  sqlite3* db = nullptr;
};

double seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::size_t submissions = rows / 10;
  const std::string folder = bench::makeScratchFolder("bench-query");
  std::printf("queries over %zu rows in %s (%s), %d rounds after a warm-up; median ±spread\n\n",
              rows, folder.c_str(), bench::fileSystemOf(folder).c_str(), rounds);
  const std::vector<std::string> names = personNames();
  Engine engine(folder);
  Sqlite sqlite(folder);
  engine.load(names, rows, submissions);
  sqlite.load(names, rows, submissions);

  struct Case {
    std::string label;
    bool rate;  // rows scanned per second; else seconds
    std::function<std::size_t(bool engine)> run;
  };
  std::vector<Case> cases;
  for (const ScanCase& c : scanCases) {
    cases.push_back({c.label, true, [&engine, &sqlite, c](bool e) {
                       return e ? engine.scan(c.ours) : sqlite.scan(c.theirs);
                     }});
  }
  cases.push_back({"order by name, value", false,
                   [&](bool e) { return e ? engine.orderBy() : sqlite.orderBy(); }});
  std::vector<std::size_t> tallyCounts[2];
  cases.push_back({"tally (select, walk, count)", false, [&](bool e) {
                     tallyCounts[e ? 0 : 1] = e ? engine.tally() : sqlite.tally();
                     return tallyCounts[e ? 0 : 1].size();
                   }});

  std::printf("%-30s %-8s %22s %16s %12s\n", "case", "system", "rows/s or seconds",
              "engine faster by", "answer");
  bool agree = true;
  for (Case& c : cases) {
    std::size_t answers[2];
    for (int s = 0; s < 2; s++) answers[s] = c.run(s == 0);  // warm-up, and the answers
    if (answers[0] != answers[1] || tallyCounts[0] != tallyCounts[1]) agree = false;
    std::vector<double> figures[2], ratios;
    for (int r = 0; r < rounds; r++) {
      double t[2];
      for (int k = 0; k < 2; k++) {
        const int s = (k + r) % 2;
        t[s] = seconds([&] { c.run(s == 0); });
        figures[s].push_back(c.rate ? double(rows) / t[s] : t[s]);
      }
      ratios.push_back(t[1] / t[0]);
    }
    for (int s = 0; s < 2; s++) {
      std::printf("%-30s %-8s %22s %16s %12zu\n", s == 0 ? c.label.c_str() : "",
                  s == 0 ? "engine" : "sqlite",
                  bench::show(bench::summarize(figures[s]), c.rate ? "%.0f" : "%.3f").c_str(),
                  s == 0 ? bench::show(bench::summarize(ratios), "%.2f").c_str() : "", answers[s]);
    }
  }
  if (!agree) {
    std::fprintf(stderr, "the systems gave different answers; files kept in %s\n", folder.c_str());
    return 1;
  }
  std::filesystem::remove_all(folder);
  return 0;
}
