// Inserts the same rows (an int and two short texts, like table Survey) into this engine,
// SQLite (WAL, synchronous=FULL) and LMDB (default flags, durable; its file grown ahead as the
// engine grows its own), in durable transactions of 1 and of 1,000 rows. After a warm-up the
// three systems take turns over the rounds (the order rotates); each figure is the median
// over the rounds with its spread, each ratio the median of the ratios within a round. Beside
// the rates: the bytes each system wrote per transaction (the process's I/O counters) and its
// flushes per transaction. Before the folder goes, every row is counted in every system.
//
//   bench_insert [1-row transactions per round] [1,000-row transactions per round] [rounds]
//   (defaults 1000, 200 and 5; files in a new folder under $TMPDIR; a count of 0 skips its
//   case; BENCH_PEERS=sqlite,lmdb names the peers to run, none for the engine alone)
#include <endian.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/measure.h"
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

[[noreturn]] void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  std::exit(1);
}

// One system under test: it begins, inserts and commits; count tells how many rows it holds
// when opened afresh.
class System {
 public:
  virtual ~System() = default;
  virtual const char* name() const = 0;
  virtual void begin() = 0;
  virtual void insert(const Row& row) = 0;
  virtual void commit() = 0;
  virtual void close() = 0;
  virtual std::uint64_t count() = 0;
};

class Engine : public System {
 public:
  explicit Engine(const std::string& folder) : path(folder + "/engine.dbs") {
    // The program's settings: a 1 MiB file with 65,536 index slots.
    if (!db->open("bench", path.c_str())) fail("engine", "open failed");
  }
  const char* name() const override { return "engine"; }
  void begin() override {}  // the first insert takes the write lock
  void insert(const Row& r) override {
    Survey s{r.id, r.name.c_str(), r.value.c_str()};
    dbInsert(s);
  }
  void commit() override { db->commit(); }
  void close() override { db->close(); }
  std::uint64_t count() override {
    db = std::make_unique<dbDatabase>(dbReadWrite, 0, 0x400000, 65536);
    if (!db->open("bench", path.c_str())) fail("engine", "reopen failed");
    db->beginTransaction(dbDatabase::dbSharedLock);
    const auto* table =
        reinterpret_cast<const dbTable*>(db->rowAddress(dbTableOf<Survey>()->tableId));
    std::uint64_t rows = 0;
    for (oid_t id = table->firstRow; id != 0;
         id = reinterpret_cast<const dbRowHeader*>(db->rowAddress(id))->next)
      rows++;
    const std::uint64_t recorded = table->nRows;
    db->close();
    return rows == recorded ? rows : ~std::uint64_t(0);
  }

 private:
  std::string path;
  std::unique_ptr<dbDatabase> db = std::make_unique<dbDatabase>(dbReadWrite, 0, 0x400000, 65536);
};

class Sqlite : public System {
 public:
  explicit Sqlite(const std::string& folder) : path(folder + "/sqlite.db") {
    open();
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE Survey(id INTEGER, name TEXT, value TEXT)");
    if (sqlite3_prepare_v2(db, "INSERT INTO Survey VALUES(?, ?, ?)", -1, &stmt, nullptr) !=
        SQLITE_OK)
      fail("sqlite", sqlite3_errmsg(db));
  }
  const char* name() const override { return "sqlite"; }
  void begin() override { exec("BEGIN"); }
  void insert(const Row& r) override {
    sqlite3_bind_int(stmt, 1, r.id);
    sqlite3_bind_text(stmt, 2, r.name.c_str(), int(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, r.value.c_str(), int(r.value.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) fail("sqlite", sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  void commit() override { exec("COMMIT"); }
  void close() override {
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  std::uint64_t count() override {
    open();
    sqlite3_stmt* query = nullptr;
    std::uint64_t rows = 0;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM Survey", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
      rows = std::uint64_t(sqlite3_column_int64(query, 0));
    sqlite3_finalize(query);
    sqlite3_close(db);
    return rows;
  }

 private:
  void open() {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite", "open failed");
  }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) fail("sqlite", error);
  }
  std::string path;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
};

void lmdbCheck(int rc) {
  if (rc != 0) fail("lmdb", mdb_strerror(rc));
}

class Lmdb : public System {
 public:
  explicit Lmdb(const std::string& folder) : path(folder + "/lmdb") {
    std::filesystem::create_directory(path);
    open();
    MDB_txn* txn;
    lmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn));
    lmdbCheck(mdb_dbi_open(txn, nullptr, 0, &dbi));
    lmdbCheck(mdb_txn_commit(txn));
    data = ::open((path + "/data.mdb").c_str(), O_RDWR | O_CLOEXEC);
    if (data < 0) fail("lmdb", "data.mdb cannot be opened");
    struct stat st;
    if (::fstat(data, &st) != 0) fail("lmdb", "data.mdb cannot be read");
    fileSize = std::uint64_t(st.st_size);
    growTo(1 << 20);  // the engine's file starts at 1 MiB
  }
  ~Lmdb() override {
    if (data >= 0) ::close(data);
  }
  const char* name() const override { return "lmdb"; }
  void begin() override { lmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn)); }
  void insert(const Row& r) override {
    // The same record as the engine stores: the int, then both texts with their zeros.
    value.assign(reinterpret_cast<const char*>(&r.id), sizeof r.id);
    value.append(r.name.c_str(), r.name.size() + 1);
    value.append(r.value.c_str(), r.value.size() + 1);
    key += 1;
    uint64_t ordered = htobe64(key);  // appended keys must grow in byte order
    MDB_val k{sizeof ordered, &ordered}, v{value.size(), value.data()};
    lmdbCheck(mdb_put(txn, dbi, &k, &v, MDB_APPEND));
  }
  void commit() override {
    lmdbCheck(mdb_txn_commit(txn));
    growAhead();
  }
  void close() override { mdb_env_close(env); }
  std::uint64_t count() override {
    open();
    MDB_txn* reader;
    MDB_stat stat{};
    lmdbCheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader));
    lmdbCheck(mdb_stat(reader, dbi, &stat));
    mdb_txn_abort(reader);
    mdb_env_close(env);
    return stat.ms_entries;
  }

 private:
  void open() {
    lmdbCheck(mdb_env_create(&env));
    lmdbCheck(mdb_env_set_mapsize(env, size_t(1) << 32));
    lmdbCheck(mdb_env_open(env, path.c_str(), 0, 0644));
  }
  // LMDB's file is kept ahead of its pages the way the engine grows its own: by doubling,
  // the space allocated and written once with zeros (dbFile::setSize), timed with the commit
  // that needs it. Left to itself, LMDB would extend its file at nearly every commit, and a
  // flush after a change of the file's length also writes the file's metadata.
  void growAhead() {
    MDB_envinfo info;
    MDB_stat stat;
    lmdbCheck(mdb_env_info(env, &info));
    lmdbCheck(mdb_env_stat(env, &stat));
    // Room for the pages of the next transaction, whatever its size here.
    const std::uint64_t needed = (info.me_last_pgno + 1) * stat.ms_psize + (std::uint64_t(1) << 20);
    if (needed > fileSize) growTo(std::max(2 * fileSize, needed));
  }
  void growTo(std::uint64_t size) {
    if (size <= fileSize) return;
    if (::posix_fallocate(data, off_t(fileSize), off_t(size - fileSize)) != 0)
      fail("lmdb", "the file cannot grow");
    static const char zeros[4096] = {};
    for (std::uint64_t at = fileSize; at < size; at += sizeof zeros - at % sizeof zeros) {
      const std::uint64_t n = std::min<std::uint64_t>(size - at, sizeof zeros - at % sizeof zeros);
      if (::pwrite(data, zeros, n, off_t(at)) != ssize_t(n)) fail("lmdb", "the file cannot grow");
    }
    fileSize = size;
  }

  std::string path;
  int data = -1;  // LMDB's data file, for its growth
  std::uint64_t fileSize = 0;
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  uint64_t key = 0;
  std::string value;
};

// Whether BENCH_PEERS (a comma-separated list; every peer when unset) names the peer.
bool runsPeer(const std::string& name) {
  const char* list = std::getenv("BENCH_PEERS");
  if (list == nullptr) return true;
  const std::string names = std::string(",") + list + ",";
  return names.find("," + name + ",") != std::string::npos;
}

struct Measured {
  double rowsPerSecond, bytesPerTransaction, flushesPerTransaction;
};

// Inserts rows[from, from + transactions * batch) in transactions of batch rows.
Measured run(System& system, const std::vector<Row>& rows, size_t& next, size_t transactions,
             size_t batch) {
  const std::uint64_t written = bench::writtenBytes(), flushed = bench::flushCount();
  const auto start = std::chrono::steady_clock::now();
  for (size_t t = 0; t < transactions; t++) {
    system.begin();
    for (size_t k = 0; k < batch; k++) system.insert(rows[next++ % rows.size()]);
    system.commit();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {double(transactions * batch) / elapsed.count(),
          double(bench::writtenBytes() - written) / double(transactions),
          double(bench::flushCount() - flushed) / double(transactions)};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t singles = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const size_t batches = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string root = bench::makeScratchFolder("bench-insert");
  std::printf("durable inserts in %s (%s), %d rounds after a warm-up; median ±spread\n\n",
              root.c_str(), bench::fileSystemOf(root).c_str(), rounds);
  std::printf("%-12s %-8s %20s %14s %14s %12s\n", "transaction", "system", "rows/s",
              "engine/system", "bytes/txn", "flushes/txn");

  struct Case {
    const char* label;
    size_t transactions, batch;
  } cases[] = {{"1 row", singles, 1}, {"1,000 rows", batches, 1000}};
  bool allLanded = true;
  int n = 0;
  for (const Case& c : cases) {
    if (c.transactions == 0) continue;
    const std::string folder = root + "/" + std::to_string(n++);
    std::filesystem::create_directory(folder);
    const std::vector<Row> rows = makeRows(std::min<size_t>(c.transactions * c.batch, 100000));
    std::vector<std::unique_ptr<System>> systems;
    systems.push_back(std::make_unique<Engine>(folder));
    if (runsPeer("sqlite")) systems.push_back(std::make_unique<Sqlite>(folder));
    if (runsPeer("lmdb")) systems.push_back(std::make_unique<Lmdb>(folder));
    const size_t count = systems.size();
    std::vector<size_t> next(count, 0);
    const size_t warmUp = c.transactions / 10 + 1;
    for (size_t s = 0; s < count; s++) run(*systems[s], rows, next[s], warmUp, c.batch);

    std::vector<std::vector<double>> rates(count), bytes(count), flushes(count), ratios(count);
    for (int r = 0; r < rounds; r++) {
      std::vector<double> rate(count);
      for (size_t k = 0; k < count; k++) {
        const size_t s = (k + size_t(r)) % count;
        Measured m = run(*systems[s], rows, next[s], c.transactions, c.batch);
        rate[s] = m.rowsPerSecond;
        rates[s].push_back(m.rowsPerSecond);
        bytes[s].push_back(m.bytesPerTransaction);
        flushes[s].push_back(m.flushesPerTransaction);
      }
      for (size_t s = 0; s < count; s++) ratios[s].push_back(rate[0] / rate[s]);
    }
    for (size_t s = 0; s < count; s++) {
      std::printf("%-12s %-8s %20s %14s %14s %12s\n", s == 0 ? c.label : "", systems[s]->name(),
                  bench::show(bench::summarize(rates[s])).c_str(),
                  s == 0 ? "" : bench::show(bench::summarize(ratios[s]), "%.2f").c_str(),
                  bench::show(bench::summarize(bytes[s])).c_str(),
                  bench::show(bench::summarize(flushes[s]), "%.1f").c_str());
    }
    // Every row that was committed is there when each system is opened again.
    for (size_t s = 0; s < count; s++) {
      systems[s]->close();
      const std::uint64_t found = systems[s]->count();
      if (found != next[s]) {
        std::fprintf(stderr, "%s holds %llu rows, %zu were committed; files kept in %s\n",
                     systems[s]->name(), static_cast<unsigned long long>(found), next[s],
                     folder.c_str());
        allLanded = false;
      }
    }
  }
  if (!allLanded) return 1;
  std::filesystem::remove_all(root);
  return 0;
}
