// Durable commits per second of a transaction that changes one small object, beside the
// machine's own limit measured in the same run: the two flushes of a commit alone.
//
// Usage: bench_commit [commits] [directory]   (defaults: 500, $TMPDIR or /tmp)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/storage/database.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One object of 16 bytes, changed in place (after its first copy) by every transaction.
oid_t createCounter(dbDatabase& db) {
  db.beginWriteTransaction();
  oid_t id = db.allocateRow(sizeof(dbRowHeader) + 16);
  std::memset(db.rowAddressForUpdate(id) + sizeof(dbRowHeader), 0, 16);
  db.commit();
  return id;
}

double commitsPerSecond(dbDatabase& db, oid_t id, int commits) {
  auto start = Clock::now();
  for (int i = 0; i < commits; i++) {
    db.beginWriteTransaction();
    char* row = db.rowAddressForUpdate(id);
    std::memcpy(row + sizeof(dbRowHeader), &i, sizeof i);
    db.commit();
  }
  return commits / secondsSince(start);
}

// The floor under any durable commit: change a page, flush, change the header, flush.
double flushPairsPerSecond(dbFile& file, int pairs) {
  char* base = file.getAddress();
  auto start = Clock::now();
  for (int i = 0; i < pairs; i++) {
    std::memcpy(base + file.getSize() - 4096, &i, sizeof i);
    if (file.flush() != 0) return 0;
    std::memcpy(base + 64, &i, sizeof i);
    if (file.flush() != 0) return 0;
  }
  return pairs / secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  int commits = argc > 1 ? std::atoi(argv[1]) : 500;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  std::string templ = dir + "/bench-commit-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dbPath = templ + "/bench.db", rawPath = templ + "/raw.db";

  double rate = 0;
  {
    dbDatabase db;
    if (!db.open("bench", dbPath.c_str())) return 1;
    oid_t id = createCounter(db);
    commitsPerSecond(db, id, commits / 10 + 1);  // warm up
    rate = commitsPerSecond(db, id, commits);
    db.close();
  }
  double limit = 0;
  {
    dbFile file;
    if (file.open(rawPath.c_str(), "raw.1", false, 1 << 20) != 0) return 1;
    flushPairsPerSecond(file, commits / 10 + 1);
    limit = flushPairsPerSecond(file, commits);
    file.close();
  }
  unlink(dbPath.c_str());
  unlink(rawPath.c_str());
  rmdir(templ.c_str());

  std::printf("durable commits of one small object: %10.0f per second (%.3f ms each)\n", rate,
              1000 / rate);
  std::printf("two flushes alone (machine limit):   %10.0f per second (%.3f ms each)\n", limit,
              limit > 0 ? 1000 / limit : 0.0);
  std::printf("commit / limit:                      %10.2f\n", limit > 0 ? rate / limit : 0.0);
  return 0;
}
