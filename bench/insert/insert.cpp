// Inserts the same rows (an int and two short strings, like table Survey) into this engine,
// SQLite (WAL, synchronous=FULL) and LMDB (default, durable), in transactions of 1 and of
// 1,000 rows, and prints rows per second and the ratios.
//
//   bench_insert [rows in 1-row transactions] [rows in 1,000-row transactions]
#include <endian.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/schema/class.h"
#include "engine/schema/rows.h"
#include "engine/storage/database.h"

namespace {

struct Survey {
  int32_t id;
  const char* name;
  const char* value;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Survey, DB_FIELD(id), DB_FIELD(name), DB_FIELD(value));
DB_TABLE(Survey);

namespace {

struct Row {
  int32_t id;
  std::string name;
  std::string value;
};

std::vector<Row> makeRows(size_t n) {
  static const char* const names[] = {"gender", "age", "q1", "q2", "comment"};
  std::vector<Row> rows;
  for (size_t i = 0; i < n; i++) {
    rows.push_back({int32_t(i / 5 + 1), names[i % 5], "answer " + std::to_string(i % 97)});
  }
  return rows;
}

void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  std::exit(1);
}

// Runs insert over rows in transactions of batch rows; returns rows per second.
double measure(const std::vector<Row>& rows, size_t batch, const std::function<void()>& begin,
               const std::function<void(const Row&)>& insert, const std::function<void()>& commit) {
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rows.size(); i += batch) {
    begin();
    for (size_t k = i; k < i + batch && k < rows.size(); k++) insert(rows[k]);
    commit();
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return double(rows.size()) / elapsed.count();
}

double engineRun(const std::string& dir, const std::vector<Row>& rows, size_t batch) {
  dbDatabase db(dbReadWrite, 0, 0x400000, 65536);
  std::string file = dir + "/engine.dbs";
  if (!db.open("bench", file.c_str())) fail("engine", "open failed");
  double rate = measure(
      rows, batch, [] {},
      [](const Row& r) {
        Survey s{r.id, r.name.c_str(), r.value.c_str()};
        dbInsert(s);
      },
      [&] { db.commit(); });
  db.close();
  return rate;
}

double sqliteRun(const std::string& dir, const std::vector<Row>& rows, size_t batch) {
  sqlite3* db = nullptr;
  std::string file = dir + "/sqlite.db";
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("sqlite", "open failed");
  auto exec = [&](const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) fail("sqlite", error);
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE Survey(id INTEGER, name TEXT, value TEXT)");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO Survey VALUES(?, ?, ?)", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    fail("sqlite", sqlite3_errmsg(db));
  }
  double rate = measure(
      rows, batch, [&] { exec("BEGIN"); },
      [&](const Row& r) {
        sqlite3_bind_int(stmt, 1, r.id);
        sqlite3_bind_text(stmt, 2, r.name.c_str(), int(r.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, r.value.c_str(), int(r.value.size()), SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) fail("sqlite", sqlite3_errmsg(db));
        sqlite3_reset(stmt);
      },
      [&] { exec("COMMIT"); });
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rate;
}

double lmdbRun(const std::string& dir, const std::vector<Row>& rows, size_t batch) {
  MDB_env* env = nullptr;
  std::string path = dir + "/lmdb";
  std::filesystem::create_directory(path);
  if (mdb_env_create(&env) != 0) fail("lmdb", "env");
  mdb_env_set_mapsize(env, size_t(1) << 30);
  if (int rc = mdb_env_open(env, path.c_str(), 0, 0644); rc != 0) fail("lmdb", mdb_strerror(rc));
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  uint64_t key = 0;
  std::string value;
  double rate = measure(
      rows, batch,
      [&] {
        if (int rc = mdb_txn_begin(env, nullptr, 0, &txn); rc != 0) fail("lmdb", mdb_strerror(rc));
        if (int rc = mdb_dbi_open(txn, nullptr, 0, &dbi); rc != 0) fail("lmdb", mdb_strerror(rc));
      },
      [&](const Row& r) {
        // The same record as the engine stores: the int, then both texts with their zeros.
        value.assign(reinterpret_cast<const char*>(&r.id), sizeof r.id);
        value.append(r.name.c_str(), r.name.size() + 1);
        value.append(r.value.c_str(), r.value.size() + 1);
        key += 1;
        uint64_t ordered = htobe64(key);  // appended keys must grow in byte order
        MDB_val k{sizeof ordered, &ordered}, v{value.size(), value.data()};
        if (int rc = mdb_put(txn, dbi, &k, &v, MDB_APPEND); rc != 0) fail("lmdb", mdb_strerror(rc));
      },
      [&] {
        if (int rc = mdb_txn_commit(txn); rc != 0) fail("lmdb", mdb_strerror(rc));
      });
  mdb_env_close(env);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t singles = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const size_t batched = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50000;
  char pattern[] = "/tmp/bench-insert-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("mkdtemp", std::strerror(errno));
  const std::string root = pattern;

  std::printf("%-28s %14s %14s %14s %10s %10s\n", "transaction", "engine rows/s", "sqlite rows/s",
              "lmdb rows/s", "/sqlite", "/lmdb");
  struct Run {
    const char* label;
    size_t rows, batch;
  } runs[] = {{"1 row per transaction", singles, 1}, {"1,000 rows per transaction", batched, 1000}};
  int n = 0;
  for (const Run& run : runs) {
    std::vector<Row> rows = makeRows(run.rows);
    std::string dir = root + "/" + std::to_string(n++);
    std::filesystem::create_directory(dir);
    double engine = engineRun(dir, rows, run.batch);
    double sqlite = sqliteRun(dir, rows, run.batch);
    double lmdb = lmdbRun(dir, rows, run.batch);
    std::printf("%-28s %14.0f %14.0f %14.0f %10.2f %10.2f\n", run.label, engine, sqlite, lmdb,
                engine / sqlite, engine / lmdb);
  }
  std::filesystem::remove_all(root);
  return 0;
}
