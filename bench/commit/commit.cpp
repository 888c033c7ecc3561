// Durable commits of a 1-row insert at 10^4, 10^5 and 10^6 stored rows, beside the limit of
// the machine measured in the same run: two flushes of a mapped file of the same size that
// change the same pages as the commit (the pages that each flush point of the commit changed,
// recorded through the flush hook). For each row count it prints commits per second, the
// limit, their ratio, the bytes written per commit (the process's I/O counters), the flushes
// per commit and which pages each flush point changed. Then the cost of beginning and ending
// a transaction, shared and exclusive, beside LMDB's.
//
// Engine and limit alternate over the rounds; figures are medians with their spread.
//
// Usage: bench_commit [commits per round] [rounds]   (defaults 300 and 3; files under $TMPDIR)
#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/measure.h"
#include "engine/schema/class.h"
#include "engine/schema/rows.h"
#include "engine/storage/database.h"
#include "tests/common/databasepeer.h"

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

using Clock = std::chrono::steady_clock;

double secondsOf(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  std::exit(1);
}

void insertRow(int32_t n) {
  static const char* const names[] = {"gender", "age", "q1", "q2", "comment"};
  std::string value = "answer " + std::to_string(n % 97);
  Survey s{n / 5 + 1, names[n % 5], value.c_str()};
  dbInsert(s);
}

// ---- which pages each flush writes ----

// What a page of the database holds, for the report.
enum PageKind { headerPage, indexPage, bitmapPage, objectPage, pageKinds };
const char* const pageKindNames[pageKinds] = {"header", "index", "bitmap", "rows"};

// Requires: the calling thread is in a transaction (or commits).
PageKind kindOf(const dbDatabaseTestPeer& db, std::uint32_t page) {
  if (page == 0) return headerPage;
  const std::uint64_t at = std::uint64_t(page) * dbPageSize;
  for (const dbIndexRoot& root : db.header().root) {
    if (at >= root.index && at < root.index + std::uint64_t(root.indexCapacity) * 4)
      return indexPage;
  }
  for (const std::uint32_t* index : {db.rootIndex(0), db.rootIndex(1)}) {
    for (oid_t id = dbBitmapId; id < dbFirstUserId && index[id] != dbFreeHandleMarker; id++) {
      if (dbSlotPosition(index[id]) == at) return bitmapPage;
    }
  }
  return objectPage;
}

// At every flush it sees, notes the pages of the mapped file that the flush must write: the
// pages of its range that the kernel holds dirty (its page flags, readable by root), or else
// the pages of its range whose bytes differ from a copy taken when a flush last wrote them
// (which misses a page written again with the bytes it had).
class FlushRecorder {
 public:
  explicit FlushRecorder(dbDatabase& database) : db(database), file(db.file()) {
    pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    pageFlags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
    if (pageFlags < 0) copy.assign(view(), view() + file.getSize());
  }
  ~FlushRecorder() {
    if (pagemap >= 0) ::close(pagemap);
    if (pageFlags >= 0) ::close(pageFlags);
  }
  bool fromKernel() const { return pageFlags >= 0; }

  // Requires: from and to are the flush's range, cut to the file's size.
  void record(std::uint32_t from, std::uint32_t to) {
    const std::uint32_t first = from / dbPageSize, end = (to + dbPageSize - 1) / dbPageSize;
    std::vector<std::uint32_t> written =
        fromKernel() ? dirtyPages(first, end) : changedPages(first, end);
    std::vector<int> kinds;
    for (std::uint32_t p : written) kinds.push_back(kindOf(db, p));
    flushes.push_back(std::move(written));
    flushKinds.push_back(std::move(kinds));
  }

  std::vector<std::vector<std::uint32_t>> flushes;  // pages written, one list per flush
  std::vector<std::vector<int>> flushKinds;         // their kinds, seen at the flush

 private:
  const char* view() const { return file.getAddress(); }
  std::size_t pages() const { return (file.getSize() + dbPageSize - 1) / dbPageSize; }

  std::vector<std::uint32_t> dirtyPages(std::uint32_t first, std::uint32_t end) const {
    constexpr std::uint64_t present = 1ull << 63, frameBits = (1ull << 55) - 1;
    constexpr std::uint64_t dirtyFlag = 1ull << 4;
    std::vector<std::uint64_t> entries(pages());
    const off_t at = off_t(reinterpret_cast<std::uintptr_t>(view()) / dbPageSize * 8);
    if (pread(pagemap, entries.data(), entries.size() * 8, at) < 0) fail("pagemap", "read");
    std::vector<std::uint32_t> dirty;
    for (std::size_t p = first; p < std::min<std::size_t>(end, entries.size()); p++) {
      if (!(entries[p] & present)) continue;
      std::uint64_t flags = 0;
      if (pread(pageFlags, &flags, 8, off_t((entries[p] & frameBits) * 8)) == 8 &&
          (flags & dirtyFlag))
        dirty.push_back(std::uint32_t(p));
    }
    return dirty;
  }

  std::vector<std::uint32_t> changedPages(std::uint32_t first, std::uint32_t end) {
    if (copy.size() < file.getSize()) copy.resize(file.getSize(), 0);
    std::vector<std::uint32_t> changed;
    for (std::size_t p = first; p < std::min<std::size_t>(end, pages()); p++) {
      const std::size_t at = p * dbPageSize,
                        n = std::min<std::size_t>(dbPageSize, copy.size() - at);
      if (std::memcmp(view() + at, copy.data() + at, n) != 0) {
        changed.push_back(std::uint32_t(p));
        std::memcpy(copy.data() + at, view() + at, n);
      }
    }
    return changed;
  }

  dbDatabaseTestPeer db;
  const dbFile& file;
  int pagemap = -1, pageFlags = -1;
  std::vector<char> copy;
};

FlushRecorder* recorder = nullptr;

int recordingFlush(dbFile& file, std::uint32_t from, std::uint32_t to) {
  if (recorder != nullptr) recorder->record(from, std::min(to, file.getSize()));
  return file.flush(from, to);
}

// ---- the engine's commits and the limit ----

struct Sample {
  double commitsPerSecond, limitPerSecond, bytesPerCommit, limitBytes, flushesPerCommit;
};

struct Pages {
  std::vector<std::vector<std::uint32_t>> first, second;  // per recorded commit
  double counts[2][pageKinds] = {};                       // mean pages per kind and flush point
  bool fromKernel = false;  // the kernel's dirty flags, not a comparison of bytes
};

Pages recordCommitPages(dbDatabase& db, int32_t& next, int commits) {
  FlushRecorder rec(db);
  recorder = &rec;
  for (int i = 0; i < commits; i++) {
    insertRow(next++);
    db.commit();
  }
  recorder = nullptr;
  Pages pages;
  pages.fromKernel = rec.fromKernel();
  // Each commit flushes twice; a commit that grew the file may flush once more first.
  for (std::size_t f = 0; f + 1 < rec.flushes.size(); f += 2) {
    pages.first.push_back(rec.flushes[f]);
    pages.second.push_back(rec.flushes[f + 1]);
    for (int point = 0; point < 2; point++) {
      for (int k : rec.flushKinds[f + point]) pages.counts[point][k] += 1;
      if (std::getenv("BENCH_COMMIT_PAGES") != nullptr) {
        std::printf("  flush %d:", point + 1);
        for (std::size_t i = 0; i < rec.flushes[f + point].size(); i++)
          std::printf(" %u %s", rec.flushes[f + point][i],
                      pageKindNames[rec.flushKinds[f + point][i]]);
        std::printf("\n");
      }
    }
  }
  for (auto& point : pages.counts)
    for (double& n : point) n /= double(pages.first.size());
  return pages;
}

// Two flushes of a mapped file per round, the first after changing the pages the commit's
// first flush point changed, the second after changing those of its second.
void flushPairs(dbFile& file, const Pages& pages, int pairs) {
  char* base = file.getAddress();
  for (int i = 0; i < pairs; i++) {
    const std::size_t c = std::size_t(i) % pages.first.size();
    for (std::uint32_t p : pages.first[c]) std::memcpy(base + std::size_t(p) * dbPageSize, &i, 4);
    if (file.flush() != 0) fail("limit", "flush failed");
    for (std::uint32_t p : pages.second[c]) std::memcpy(base + std::size_t(p) * dbPageSize, &i, 4);
    if (file.flush() != 0) fail("limit", "flush failed");
  }
}

// The file's cached pages are dropped, as after a restart of the machine; the next reads fault
// them in again.
void dropCachedPages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Reads the whole file with read(), as a backup copy would; readahead then caches it in large
// entries.
void readAsBackup(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {}
  ::close(fd);
}

// Reads every stored row once, as the tally does at start-up.
std::uint64_t readAllRows(dbDatabase& db) {
  db.beginTransaction(dbDatabase::dbSharedLock);
  std::uint64_t sum = 0;
  const dbTable* table =
      reinterpret_cast<const dbTable*>(db.rowAddress(dbTableOf<Survey>()->tableId));
  for (oid_t id = table->firstRow; id != 0;) {
    const char* row = db.rowAddress(id);
    sum += std::uint8_t(row[sizeof(dbRowHeader)]);
    id = reinterpret_cast<const dbRowHeader*>(row)->next;
  }
  db.commit();
  return sum;
}

struct RowCountResult {
  std::uint32_t rows;
  bench::Summary commits, limit, ratio, bytes, limitBytes, flushes;
  Pages pages;
};

RowCountResult measureAt(const std::string& folder, std::uint32_t stored, int commits, int rounds) {
  const std::string path = folder + "/rows-" + std::to_string(stored) + ".dbs";
  {
    dbDatabase db(dbReadWrite, 0, 0x400000, 65536);
    if (!db.open("bench", path.c_str())) fail("engine", "open failed");
    for (std::uint32_t i = 0; i < stored; i += 10000) {
      for (std::uint32_t k = i; k < stored && k < i + 10000; k++) insertRow(int32_t(k));
      db.commit();
    }
    db.close();
  }
  // The worst start: the machine restarted, then a backup read the file before the program.
  dropCachedPages(path);
  readAsBackup(path);

  dbDatabase db(dbReadWrite, 0, 0x400000, 65536);
  if (!db.open("bench", path.c_str())) fail("engine", "reopen failed");
  readAllRows(db);
  int32_t next = int32_t(stored);
  for (int i = 0; i < commits / 10 + 1; i++) {  // warm up
    insertRow(next++);
    db.commit();
  }
  RowCountResult result;
  result.rows = stored;
  result.pages = recordCommitPages(db, next, 20);

  dbFile raw;
  const std::string rawPath = folder + "/raw-" + std::to_string(stored);
  {
    // The limit's file: the same size, every block written once, nothing cached.
    std::filesystem::copy_file(path, rawPath);
    dropCachedPages(rawPath);
    if (raw.open(rawPath.c_str(), "raw", false, 0) != 0) fail("limit", "open failed");
    readAllRows(db);  // keeps the engine's pages as warm as the limit's after its warm-up
    flushPairs(raw, result.pages, commits / 10 + 1);
  }

  std::vector<double> rates, limits, ratios, bytes, limitBytes, flushes;
  for (int r = 0; r < rounds; r++) {
    auto engineRound = [&] {
      std::uint64_t written = bench::writtenBytes(), flushed = bench::flushCount();
      double seconds = secondsOf([&] {
        for (int i = 0; i < commits; i++) {
          insertRow(next++);
          db.commit();
        }
      });
      rates.push_back(commits / seconds);
      bytes.push_back(double(bench::writtenBytes() - written) / commits);
      flushes.push_back(double(bench::flushCount() - flushed) / commits);
    };
    auto limitRound = [&] {
      std::uint64_t written = bench::writtenBytes();
      double seconds = secondsOf([&] { flushPairs(raw, result.pages, commits); });
      limits.push_back(commits / seconds);
      limitBytes.push_back(double(bench::writtenBytes() - written) / commits);
    };
    if (r % 2 == 0) {
      engineRound();
      limitRound();
    } else {
      limitRound();
      engineRound();
    }
    ratios.push_back(rates.back() / limits.back());
  }
  raw.close();
  db.close();
  std::filesystem::remove(rawPath);
  std::filesystem::remove(path);
  result.commits = bench::summarize(rates);
  result.limit = bench::summarize(limits);
  result.ratio = bench::summarize(ratios);
  result.bytes = bench::summarize(bytes);
  result.limitBytes = bench::summarize(limitBytes);
  result.flushes = bench::summarize(flushes);
  return result;
}

std::string describePages(const Pages& pages) {
  std::string text;
  for (int point = 0; point < 2; point++) {
    double total = 0;
    std::string parts;
    for (int k = 0; k < pageKinds; k++) {
      total += pages.counts[point][k];
      if (pages.counts[point][k] == 0) continue;
      char part[48];
      std::snprintf(part, sizeof part, "%s%s %.1f", parts.empty() ? "" : ", ", pageKindNames[k],
                    pages.counts[point][k]);
      parts += part;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%sflush %d: %.1f (", point ? "; " : "", point + 1, total);
    text += head + parts + ")";
  }
  return text;
}

// ---- beginning and ending a transaction ----

struct TransactionCost {
  bench::Summary engine, lmdb, ratio;
};

double nanosecondsEach(int n, const std::function<void()>& once) {
  return secondsOf([&] {
           for (int i = 0; i < n; i++) once();
         }) *
         1e9 / n;
}

void lmdbCheck(int rc) {
  if (rc != 0) fail("lmdb", mdb_strerror(rc));
}

std::vector<TransactionCost> measureTransactions(const std::string& folder, int rounds) {
  dbDatabase db(dbReadWrite, 0, 0x400000, 65536);
  const std::string path = folder + "/transactions.dbs";
  if (!db.open("bench", path.c_str())) fail("engine", "open failed");
  for (int i = 0; i < 100; i++) insertRow(i);
  db.commit();

  MDB_env* env = nullptr;
  const std::string lmdbPath = folder + "/lmdb";
  std::filesystem::create_directory(lmdbPath);
  lmdbCheck(mdb_env_create(&env));
  lmdbCheck(mdb_env_set_mapsize(env, size_t(1) << 30));
  lmdbCheck(mdb_env_open(env, lmdbPath.c_str(), 0, 0644));
  {
    MDB_txn* txn;
    MDB_dbi dbi;
    lmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn));
    lmdbCheck(mdb_dbi_open(txn, nullptr, 0, &dbi));
    for (uint64_t key = 1; key <= 100; key++) {
      MDB_val k{sizeof key, &key}, v{sizeof key, &key};
      lmdbCheck(mdb_put(txn, dbi, &k, &v, 0));
    }
    lmdbCheck(mdb_txn_commit(txn));
  }

  const int n = 1000000;
  struct Kind {
    std::function<void()> engine, lmdb;
  } kinds[] = {
      {[&] {
         db.beginTransaction(dbDatabase::dbSharedLock);
         db.commit();
       },
       [&] {
         MDB_txn* txn;
         lmdbCheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
         mdb_txn_abort(txn);
       }},
      {[&] {
         db.beginTransaction(dbDatabase::dbExclusiveLock);
         db.commit();
       },
       [&] {
         MDB_txn* txn;
         lmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn));
         mdb_txn_abort(txn);
       }},
  };
  std::vector<TransactionCost> costs;
  for (Kind& kind : kinds) {
    nanosecondsEach(n / 10, kind.engine);  // warm up
    nanosecondsEach(n / 10, kind.lmdb);
    std::vector<double> engine, lmdb, ratio;
    for (int r = 0; r < rounds; r++) {
      if (r % 2 == 0) {
        engine.push_back(nanosecondsEach(n, kind.engine));
        lmdb.push_back(nanosecondsEach(n, kind.lmdb));
      } else {
        lmdb.push_back(nanosecondsEach(n, kind.lmdb));
        engine.push_back(nanosecondsEach(n, kind.engine));
      }
      ratio.push_back(engine.back() / lmdb.back());
    }
    costs.push_back({bench::summarize(engine), bench::summarize(lmdb), bench::summarize(ratio)});
  }
  mdb_env_close(env);
  db.close();
  return costs;
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string folder = bench::makeScratchFolder("bench-commit");
  dbStorageSeamsInUse().file.flushFile = recordingFlush;

  std::printf("durable 1-row insert commits in %s (%s), %d rounds of %d; median ±spread\n",
              folder.c_str(), bench::fileSystemOf(folder).c_str(), rounds, commits);
  std::printf(
      "limit: two flushes of a mapped file of the same size that change the pages the "
      "commit's two flush points changed\n\n");
  std::printf("%-12s %16s %16s %14s %16s %16s %10s\n", "stored rows", "commits/s", "limit/s",
              "commit/limit", "bytes/commit", "limit bytes", "flushes");
  std::vector<RowCountResult> results;
  for (std::uint32_t stored : {10000u, 100000u, 1000000u}) {
    RowCountResult r = measureAt(folder, stored, commits, rounds);
    std::printf("%-12u %16s %16s %14s %16s %16s %10s\n", r.rows, bench::show(r.commits).c_str(),
                bench::show(r.limit).c_str(), bench::show(r.ratio, "%.2f").c_str(),
                bench::show(r.bytes).c_str(), bench::show(r.limitBytes).c_str(),
                bench::show(r.flushes, "%.1f").c_str());
    std::fflush(stdout);
    results.push_back(std::move(r));
  }
  std::printf("\npages each commit writes, mean of 20 commits (%s)\n",
              results.front().pages.fromKernel ? "the kernel's dirty page flags"
                                               : "pages whose bytes changed");
  for (const RowCountResult& r : results)
    std::printf("%-12u %s\n", r.rows, describePages(r.pages).c_str());
  std::printf("bytes per commit at 10^6 rows / at 10^4 rows: %.2f\n",
              results.back().bytes.median / results.front().bytes.median);

  std::printf("\nbegin + end of a transaction, uncontended, ns (engine: begin, then commit)\n");
  std::printf("%-28s %14s %14s %14s\n", "transaction", "engine ns", "lmdb ns", "engine/lmdb");
  std::vector<TransactionCost> costs = measureTransactions(folder, rounds);
  const char* const labels[] = {"shared (read)", "exclusive, nothing changed"};
  for (std::size_t k = 0; k < costs.size(); k++) {
    std::printf("%-28s %14s %14s %14s\n", labels[k], bench::show(costs[k].engine, "%.1f").c_str(),
                bench::show(costs[k].lmdb, "%.1f").c_str(),
                bench::show(costs[k].ratio, "%.2f").c_str());
  }
  std::filesystem::remove_all(folder);
  return 0;
}
