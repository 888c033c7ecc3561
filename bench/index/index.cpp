// Indexes of this engine beside SQLite (an index on the column, prepared statements) and
// LMDB, over 1,000,000 rows, in one run:
//   - point lookups by key: the engine's hash index and T-tree, SQLite, LMDB's mdb_get;
//   - range scans of 1% of the rows: the engine's T-tree, SQLite's index range, LMDB's cursor;
//   - durable inserts in 1,000-row transactions into a table with one hash and one T-tree
//     index, beside SQLite (WAL, synchronous=FULL) with the same two indexes.
// After a warm-up the systems take turns over the rounds (the order rotates); each figure is
// the median over the rounds with its spread, each ratio the median of the ratios within a
// round (engine / system: above 1 the engine is faster). Lookups and scans read the row's
// value; every system answers the same keys.
//
//   bench_index [rows] [rounds]   (defaults 1000000 and 5; files in a new folder under $TMPDIR)
#include <endian.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/common/measure.h"
#include "engine/index/hash.h"
#include "engine/index/indexes.h"
#include "engine/index/ttree.h"
#include "engine/query/cursor.h"
#include "engine/query/query.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"

namespace {

struct Item {
  std::int32_t key;    // hash index and T-tree
  std::int32_t value;  // read by every lookup
  const char* text;
  DB_TABLE_CLASS();
};

// The tables of the insert cases (keys in order, keys at random): one hash and one T-tree
// index.
struct Logged {
  std::int32_t key;    // hash index
  std::int32_t value;  // T-tree
  const char* text;
  DB_TABLE_CLASS();
};
struct Scattered {
  std::int32_t key;
  std::int32_t value;
  const char* text;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Item, DB_KEY(key, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed),
            DB_FIELD(value), DB_FIELD(text));
DB_TABLE(Item);
DB_DESCRIBE(Logged, DB_KEY(key, dbFieldDescriptor::HashIndexed),
            DB_KEY(value, dbFieldDescriptor::TreeIndexed), DB_FIELD(text));
DB_TABLE(Logged);
DB_DESCRIBE(Scattered, DB_KEY(key, dbFieldDescriptor::HashIndexed),
            DB_KEY(value, dbFieldDescriptor::TreeIndexed), DB_FIELD(text));
DB_TABLE(Scattered);

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  std::exit(1);
}

void lmdbCheck(int rc) {
  if (rc != 0) fail("lmdb", mdb_strerror(rc));
}

// The keys: distinct, in a random order, spread over the positive int32 range.
std::vector<std::int32_t> makeKeys(std::size_t n) {
  std::mt19937 random(20261219);
  std::vector<std::int32_t> keys(n);
  for (std::size_t i = 0; i < n; i++) keys[i] = std::int32_t(i * 2039 + 7);  // distinct
  std::shuffle(keys.begin(), keys.end(), random);
  return keys;
}
std::int32_t valueOf(std::int32_t key) {
  return key ^ 0x5A5A5A5A;
}
std::string textOf(std::int32_t key) {
  return "row number " + std::to_string(key % 1000003) + " of the table";
}

// A system answers point lookups (the sum of the values found) and range scans [low, high]
// (the sum of the values), each round inside one read transaction.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual const char* name() const = 0;
  virtual void beginRound() = 0;
  virtual void endRound() = 0;
  virtual std::int64_t lookup(std::int32_t key) = 0;
  virtual std::int64_t scan(std::int32_t low, std::int32_t high) = 0;
};

class EngineReader : public Reader {
 public:
  enum Path { hash, tree };
  EngineReader(dbDatabase& db, Path path) : db(db), path(path) {
    dbFieldDescriptor* fd = Item::dbDescriptor.fieldList;  // key
    field = {fd->type, fd->storedSize, fd->storedOffset, fd->comparator};
    valueOffset = fd->nextInTable->storedOffset;
  }
  const char* name() const override { return path == hash ? "engine hash" : "engine T-tree"; }
  void beginRound() override {
    db.beginTransaction(dbDatabase::dbSharedLock);
    const dbFieldDescriptor* fd = Item::dbDescriptor.fieldList;
    index = path == hash ? fd->hashTable : fd->tTree;
  }
  void endRound() override { db.commit(); }
  std::int64_t lookup(std::int32_t key) override {
    std::int64_t sum = 0;
    auto add = [&](oid_t row) {
      sum += read(row);
      return true;
    };
    if (path == hash) {
      dbHashIndex::find(db, index, field, &key, add);
    } else {
      dbTTreeIndex::find(db, index, field, {&key, true, &key, true}, add);
    }
    return sum;
  }
  std::int64_t scan(std::int32_t low, std::int32_t high) override {
    std::int64_t sum = 0;
    dbTTreeIndex::find(db, index, field, {&low, true, &high, true}, [&](oid_t row) {
      sum += read(row);
      return true;
    });
    return sum;
  }

 private:
  std::int32_t read(oid_t row) {
    std::int32_t v;
    std::memcpy(&v, db.rowAddress(row) + valueOffset, 4);
    return v;
  }
  dbDatabase& db;
  Path path;
  dbIndexKeyField field;
  std::uint32_t valueOffset;
  oid_t index = 0;
};

// The same lookups as an application makes them: a cursor and a query with parameters.
class SelectReader : public Reader {
 public:
  explicit SelectReader(dbDatabase& db) : db(db) {
    point.appendString("key = ");
    point.appendElement(dbQueryElement::qeInt4, &key);
    range.appendString("key between ");
    range.appendElement(dbQueryElement::qeInt4, &low);
    range.appendString(" and ");
    range.appendElement(dbQueryElement::qeInt4, &high);
  }
  const char* name() const override { return "engine select"; }
  void beginRound() override { db.beginTransaction(dbDatabase::dbSharedLock); }
  void endRound() override { db.commit(); }
  std::int64_t lookup(std::int32_t k) override {
    key = k;
    return sum(point);
  }
  std::int64_t scan(std::int32_t from, std::int32_t to) override {
    low = from;
    high = to;
    return sum(range);
  }

 private:
  std::int64_t sum(dbQuery& query) {
    std::int64_t total = 0;
    if (cursor.selectByQuery(query) > 0) {
      do {
        total += cursor->value;
      } while (cursor.next() != nullptr);
    }
    return total;
  }
  dbDatabase& db;
  dbQuery point, range;
  std::int32_t key = 0, low = 0, high = 0;
  dbCursor<Item> cursor;
};

class SqliteReader : public Reader {
 public:
  explicit SqliteReader(sqlite3* db) : db(db) {
    prepare("SELECT value FROM Item WHERE key = ?", &point);
    prepare("SELECT value FROM Item WHERE key BETWEEN ? AND ?", &range);
  }
  ~SqliteReader() override {
    sqlite3_finalize(point);
    sqlite3_finalize(range);
  }
  const char* name() const override { return "sqlite"; }
  void beginRound() override { exec(db, "BEGIN"); }
  void endRound() override { exec(db, "COMMIT"); }
  std::int64_t lookup(std::int32_t key) override {
    sqlite3_bind_int(point, 1, key);
    std::int64_t sum = 0;
    while (sqlite3_step(point) == SQLITE_ROW) sum += sqlite3_column_int(point, 0);
    sqlite3_reset(point);
    return sum;
  }
  std::int64_t scan(std::int32_t low, std::int32_t high) override {
    sqlite3_bind_int(range, 1, low);
    sqlite3_bind_int(range, 2, high);
    std::int64_t sum = 0;
    while (sqlite3_step(range) == SQLITE_ROW) sum += sqlite3_column_int(range, 0);
    sqlite3_reset(range);
    return sum;
  }

  static void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) fail("sqlite", error);
  }

 private:
  void prepare(const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v2(db, sql, -1, stmt, nullptr) != SQLITE_OK)
      fail("sqlite", sqlite3_errmsg(db));
  }
  sqlite3* db;
  sqlite3_stmt* point = nullptr;
  sqlite3_stmt* range = nullptr;
};

// Keys are stored big-endian, so that LMDB's byte order is the keys' order (for the scans).
class LmdbReader : public Reader {
 public:
  LmdbReader(MDB_env* env, MDB_dbi dbi) : env(env), dbi(dbi) {}
  const char* name() const override { return "lmdb"; }
  void beginRound() override {
    lmdbCheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
    lmdbCheck(mdb_cursor_open(txn, dbi, &cursor));
  }
  void endRound() override {
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
  }
  std::int64_t lookup(std::int32_t key) override {
    std::uint32_t k = htobe32(std::uint32_t(key));
    MDB_val mk{sizeof k, &k}, mv;
    if (mdb_get(txn, dbi, &mk, &mv) != 0) return 0;
    std::int32_t v;
    std::memcpy(&v, mv.mv_data, 4);
    return v;
  }
  std::int64_t scan(std::int32_t low, std::int32_t high) override {
    std::uint32_t k = htobe32(std::uint32_t(low));
    MDB_val mk{sizeof k, &k}, mv;
    std::int64_t sum = 0;
    for (int rc = mdb_cursor_get(cursor, &mk, &mv, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(cursor, &mk, &mv, MDB_NEXT)) {
      std::uint32_t found;
      std::memcpy(&found, mk.mv_data, 4);
      if (std::int32_t(be32toh(found)) > high) break;
      std::int32_t v;
      std::memcpy(&v, mv.mv_data, 4);
      sum += v;
    }
    return sum;
  }

 private:
  MDB_env* env;
  MDB_dbi dbi;
  MDB_txn* txn = nullptr;
  MDB_cursor* cursor = nullptr;
};

// Runs one measured case over the systems: after a warm-up round each, rounds in rotating
// order; work(system) returns the operations it did and a checksum that every system must
// give alike. Prints one line per system.
void measure(const char* label, const char* unit, std::vector<Reader*> systems, int rounds,
             const std::function<std::pair<double, std::int64_t>(Reader&)>& work) {
  const std::size_t count = systems.size();
  std::vector<std::int64_t> sums(count);
  for (std::size_t s = 0; s < count; s++) {
    systems[s]->beginRound();
    sums[s] = work(*systems[s]).second;
    systems[s]->endRound();
  }
  for (std::size_t s = 1; s < count; s++) {
    if (sums[s] != sums[0]) {
      std::fprintf(stderr, "%s: %s found %lld, %s %lld\n", label, systems[s]->name(),
                   static_cast<long long>(sums[s]), systems[0]->name(),
                   static_cast<long long>(sums[0]));
      std::exit(1);
    }
  }
  std::vector<std::vector<double>> rates(count);
  for (int r = 0; r < rounds; r++) {
    std::vector<double> rate(count);
    for (std::size_t k = 0; k < count; k++) {
      const std::size_t s = (k + std::size_t(r)) % count;
      systems[s]->beginRound();
      const auto start = std::chrono::steady_clock::now();
      const double operations = work(*systems[s]).first;
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      systems[s]->endRound();
      rate[s] = operations / elapsed.count();
      rates[s].push_back(rate[s]);
    }
  }
  // The engine's lines come first, the peers' last: each engine line gets its ratio to
  // every peer, measured within the same rounds.
  std::size_t firstPeer = 0;
  while (firstPeer < count && std::strncmp(systems[firstPeer]->name(), "engine", 6) == 0) {
    firstPeer++;
  }
  for (std::size_t s = 0; s < count; s++) {
    std::string ratioText;
    for (std::size_t p = firstPeer; p < count && s < firstPeer; p++) {
      std::vector<double> within;
      for (int r = 0; r < rounds; r++) within.push_back(rates[s][r] / rates[p][r]);
      ratioText += bench::show(bench::summarize(within), "%.2f") + " x" + systems[p]->name() + "  ";
    }
    std::printf("%-22s %-14s %24s   %s\n", s == 0 ? label : "", systems[s]->name(),
                (bench::show(bench::summarize(rates[s])) + " " + unit).c_str(), ratioText.c_str());
  }
}

// ---- the data ----

void fillEngine(dbDatabase& db, const std::vector<std::int32_t>& keys) {
  const std::size_t batch = 100000;
  for (std::size_t i = 0; i < keys.size(); i += batch) {
    for (std::size_t j = i; j < std::min(keys.size(), i + batch); j++) {
      const std::string text = textOf(keys[j]);
      Item item{keys[j], valueOf(keys[j]), text.c_str()};
      dbAnyReference ref;
      db.insert(&Item::dbDescriptor, &ref, &item);
    }
    db.commit();
  }
}

sqlite3* openSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite", "open failed");
  SqliteReader::exec(db, "PRAGMA journal_mode=WAL");
  SqliteReader::exec(db, "PRAGMA synchronous=FULL");
  SqliteReader::exec(db, "PRAGMA cache_size=-1000000");  // 1 GB: the whole file stays cached
  return db;
}

void fillSqlite(sqlite3* db, const std::vector<std::int32_t>& keys) {
  SqliteReader::exec(db, "CREATE TABLE Item(key INTEGER, value INTEGER, text TEXT)");
  SqliteReader::exec(db, "CREATE INDEX ItemKey ON Item(key)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO Item VALUES(?, ?, ?)", -1, &insert, nullptr);
  SqliteReader::exec(db, "BEGIN");
  for (std::int32_t key : keys) {
    const std::string text = textOf(key);
    sqlite3_bind_int(insert, 1, key);
    sqlite3_bind_int(insert, 2, valueOf(key));
    sqlite3_bind_text(insert, 3, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("sqlite", sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  SqliteReader::exec(db, "COMMIT");
  sqlite3_finalize(insert);
}

void fillLmdb(MDB_env* env, MDB_dbi& dbi, const std::vector<std::int32_t>& keys) {
  MDB_txn* txn;
  lmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn));
  lmdbCheck(mdb_dbi_open(txn, nullptr, 0, &dbi));
  std::string value;
  for (std::int32_t key : keys) {
    const std::int32_t v = valueOf(key);
    const std::string text = textOf(key);
    value.assign(reinterpret_cast<const char*>(&v), 4);
    value.append(text.c_str(), text.size() + 1);
    std::uint32_t k = htobe32(std::uint32_t(key));
    MDB_val mk{sizeof k, &k}, mv{value.size(), value.data()};
    lmdbCheck(mdb_put(txn, dbi, &mk, &mv, 0));
  }
  lmdbCheck(mdb_txn_commit(txn));
}

// ---- durable inserts ----

// The key of the i-th row inserted: i itself, or i scattered over the positive int32 range
// (a bijection, so keys stay distinct).
std::int32_t insertedKey(std::int32_t i, bool scattered) {
  return scattered ? std::int32_t((std::uint32_t(i) * 2654435761u) & 0x7FFFFFFF) : i;
}

class Writer {
 public:
  virtual ~Writer() = default;
  virtual const char* name() const = 0;
  virtual void transaction(std::int32_t first, std::size_t rows) = 0;
};

class EngineWriter : public Writer {
 public:
  EngineWriter(dbDatabase& db, bool scattered) : db(db), scattered(scattered) {}
  const char* name() const override { return "engine"; }
  void transaction(std::int32_t first, std::size_t rows) override {
    dbTableDescriptor* table = scattered ? &Scattered::dbDescriptor : &Logged::dbDescriptor;
    for (std::size_t i = 0; i < rows; i++) {
      const std::int32_t key = insertedKey(first + std::int32_t(i), scattered);
      const std::string text = textOf(key);
      Logged row{key, valueOf(key), text.c_str()};  // Scattered has the same layout
      dbAnyReference ref;
      db.insert(table, &ref, &row);
    }
    db.commit();
  }

 private:
  dbDatabase& db;
  bool scattered;
};

class SqliteWriter : public Writer {
 public:
  SqliteWriter(sqlite3* db, bool scattered) : db(db), scattered(scattered) {
    const std::string t = scattered ? "Scattered" : "Logged";
    SqliteReader::exec(db,
                       ("CREATE TABLE " + t + "(key INTEGER, value INTEGER, text TEXT)").c_str());
    SqliteReader::exec(db, ("CREATE INDEX " + t + "Key ON " + t + "(key)").c_str());
    SqliteReader::exec(db, ("CREATE INDEX " + t + "Value ON " + t + "(value)").c_str());
    sqlite3_prepare_v2(db, ("INSERT INTO " + t + " VALUES(?, ?, ?)").c_str(), -1, &insert, nullptr);
  }
  ~SqliteWriter() override { sqlite3_finalize(insert); }
  const char* name() const override { return "sqlite"; }
  void transaction(std::int32_t first, std::size_t rows) override {
    SqliteReader::exec(db, "BEGIN");
    for (std::size_t i = 0; i < rows; i++) {
      const std::int32_t key = insertedKey(first + std::int32_t(i), scattered);
      const std::string text = textOf(key);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_int(insert, 2, valueOf(key));
      sqlite3_bind_text(insert, 3, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) fail("sqlite", sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    SqliteReader::exec(db, "COMMIT");
  }

 private:
  sqlite3* db;
  bool scattered;
  sqlite3_stmt* insert = nullptr;
};

void measureInserts(const char* label, std::vector<Writer*> writers, int rounds,
                    std::size_t transactions) {
  const std::size_t count = writers.size();
  std::vector<std::int32_t> next(count, 0);
  std::vector<std::vector<double>> bytes(count), flushes(count);
  auto run = [&](std::size_t s, std::size_t n) {
    for (std::size_t t = 0; t < n; t++) {
      writers[s]->transaction(next[s], 1000);
      next[s] += 1000;
    }
  };
  for (std::size_t s = 0; s < count; s++) run(s, transactions / 5 + 1);
  std::vector<std::vector<double>> rates(count), ratios(count);
  for (int r = 0; r < rounds; r++) {
    std::vector<double> rate(count);
    for (std::size_t k = 0; k < count; k++) {
      const std::size_t s = (k + std::size_t(r)) % count;
      const std::uint64_t written = bench::writtenBytes(), flushed = bench::flushCount();
      const auto start = std::chrono::steady_clock::now();
      run(s, transactions);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      bytes[s].push_back(double(bench::writtenBytes() - written) / double(transactions));
      flushes[s].push_back(double(bench::flushCount() - flushed) / double(transactions));
      rate[s] = double(transactions * 1000) / elapsed.count();
      rates[s].push_back(rate[s]);
    }
    for (std::size_t s = 0; s < count; s++) ratios[s].push_back(rate[0] / rate[s]);
  }
  for (std::size_t s = 0; s < count; s++) {
    const std::string ratio =
        s == 0 ? bench::show(bench::summarize(ratios[1]), "%.2f") + " x" + writers[1]->name() : "";
    std::printf("%-22s %-14s %24s   %-22s %16s %5s flushes/txn\n", s == 0 ? label : "",
                writers[s]->name(), (bench::show(bench::summarize(rates[s])) + " rows/s").c_str(),
                ratio.c_str(), (bench::show(bench::summarize(bytes[s])) + " B/txn").c_str(),
                bench::show(bench::summarize(flushes[s]), "%.1f").c_str());
  }
}

// The parallel scan: conditions no index answers, over every row, with 1, 2, 4 and 8 scan
// threads taking turns; rows scanned per second and the speed-up over one thread. Each part
// walks the whole row list and tests every n-th row, so a cheap condition gains little (the
// walk bounds it) and a costly one gains most.
void measureParallelScan(dbDatabase& db, std::size_t rows, int rounds, const char* label,
                         const char* condition) {
  const unsigned threads[] = {1, 2, 4, 8};
  const std::size_t count = std::size(threads);
  dbQuery query(condition);
  auto run = [&](unsigned n) {
    db.setScanThreads(n);
    dbCursor<Item> cursor;
    const std::uint32_t found = cursor.selectByQuery(query);
    db.commit();
    return found;
  };
  const std::uint32_t expected = run(1);
  for (unsigned n : threads) {
    if (run(n) != expected) fail("parallel scan", "the parts found other rows than one scan");
  }
  std::vector<std::vector<double>> rates(count), speedUps(count);
  for (int r = 0; r < rounds; r++) {
    std::vector<double> rate(count);
    for (std::size_t k = 0; k < count; k++) {
      const std::size_t t = (k + std::size_t(r)) % count;
      const auto start = std::chrono::steady_clock::now();
      run(threads[t]);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      rate[t] = double(rows) / elapsed.count();
      rates[t].push_back(rate[t]);
    }
    for (std::size_t t = 0; t < count; t++) speedUps[t].push_back(rate[t] / rate[0]);
  }
  db.setScanThreads(1);
  for (std::size_t t = 0; t < count; t++) {
    const std::string name = "engine, " + std::to_string(threads[t]) + " thr";
    const std::string speedUp =
        t == 0 ? std::string("(") + condition + ")"
               : bench::show(bench::summarize(speedUps[t]), "%.2f") + " x1 thread";
    std::printf("%-22s %-14s %24s   %s\n", t == 0 ? label : "", name.c_str(),
                (bench::show(bench::summarize(rates[t])) + " rows/s").c_str(), speedUp.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  dbInstallIndexes();
  const std::string root = bench::makeScratchFolder("bench-index");
  std::printf(
      "indexes over %zu rows in %s (%s), %d rounds after a warm-up; median ±spread;\n"
      "ratio = engine / system\n\n",
      rows, root.c_str(), bench::fileSystemOf(root).c_str(), rounds);
  std::printf("%-22s %-14s %24s   %s\n", "case", "system", "rate", "ratio (engine / peer)");

  const std::vector<std::int32_t> keys = makeKeys(rows);
  dbDatabase db(dbReadWrite, 0, 0x4000000, std::uint32_t(rows * 4));
  if (!db.open("bench", (root + "/engine.dbs").c_str())) fail("engine", "open failed");
  fillEngine(db, keys);
  sqlite3* sqlite = openSqlite(root + "/sqlite.db");
  fillSqlite(sqlite, keys);
  std::filesystem::create_directory(root + "/lmdb");
  MDB_env* env;
  lmdbCheck(mdb_env_create(&env));
  lmdbCheck(mdb_env_set_mapsize(env, std::size_t(1) << 33));
  lmdbCheck(mdb_env_open(env, (root + "/lmdb").c_str(), MDB_NOSYNC, 0644));
  MDB_dbi dbi;
  fillLmdb(env, dbi, keys);

  EngineReader hash(db, EngineReader::hash), tree(db, EngineReader::tree);
  SelectReader select(db);
  SqliteReader sqliteReader(sqlite);
  LmdbReader lmdbReader(env, dbi);

  // Point lookups: 200,000 keys per round, in a random order unlike the insertion order.
  std::vector<std::int32_t> probes(std::min<std::size_t>(200000, rows));
  std::mt19937 random(7);
  for (std::int32_t& p : probes) p = keys[random() % keys.size()];
  measure("point lookups", "/s", {&hash, &tree, &select, &sqliteReader, &lmdbReader}, rounds,
          [&](Reader& r) {
            std::int64_t sum = 0;
            for (std::int32_t key : probes) sum += r.lookup(key);
            return std::pair<double, std::int64_t>(double(probes.size()), sum);
          });

  // Range scans of 1% of the rows (keys are 2039 apart): rows per second.
  const std::int32_t span = std::int32_t(rows / 100) * 2039;
  std::vector<std::int32_t> lows(20);
  for (std::int32_t& low : lows) low = std::int32_t(random() % (rows * 2039 - span));
  measure("range scans of 1%", "rows/s", {&tree, &select, &sqliteReader, &lmdbReader}, rounds,
          [&](Reader& r) {
            std::int64_t sum = 0;
            for (std::int32_t low : lows) sum += r.scan(low, low + span - 1);
            return std::pair<double, std::int64_t>(double(lows.size() * rows / 100), sum);
          });

  // Durable inserts into a table with a hash and a T-tree index, keys in order and at random.
  for (bool scattered : {false, true}) {
    EngineWriter engineWriter(db, scattered);
    SqliteWriter sqliteWriter(sqlite, scattered);
    measureInserts(scattered ? "inserts, keys at random" : "inserts, keys in order",
                   {&engineWriter, &sqliteWriter}, rounds, 20);
  }

  measureParallelScan(db, rows, rounds, "parallel scan, cheap", "text like '%99%'");
  measureParallelScan(db, rows, rounds, "parallel scan, costly",
                      "text like '%9%9%9%' or text like '%1%2%3%'");

  db.close();
  sqlite3_close(sqlite);
  mdb_env_close(env);
  std::filesystem::remove_all(root);
  return 0;
}
