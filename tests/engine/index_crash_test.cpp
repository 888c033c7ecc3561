// kill -9 at random moments while a child inserts, updates and removes rows of a table with
// hash and T-tree indexes, one reported transaction after another: after every reopen the
// rows are those of the last commit (reported, or the one cut off before its report) and the
// checker finds every index exact.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/index/indexes.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/testobject.h"

namespace {

struct Crashed {
  std::int32_t k;
  const char* s;
  std::int64_t w;
  std::int32_t generation;  // the transaction that wrote the row last
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Crashed, DB_KEY(k, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed),
            DB_KEY(s, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed),
            DB_KEY(w, dbFieldDescriptor::TreeIndexed), DB_FIELD(generation));
DB_TABLE(Crashed);

namespace {

struct Value {
  std::int32_t k;
  std::string s;
  std::int64_t w;
  std::int32_t generation;
  bool operator==(const Value&) const = default;
};

// The changes of transaction t on the rows in list order: inserts go to the end, removals
// and updates name a position. The same steps drive the database and the model.
template <class Insert, class Update, class Remove>
void transaction(std::int32_t t, std::size_t n, Insert insert, Update update, Remove remove) {
  const int inserts = t % 40 == 0 ? 150 : 1 + t % 5;  // now and then a burst: pages split
  for (int j = 0; j < inserts; j++) {
    const std::int32_t x = t * 31 + j * 7;
    insert(Value{x % 1009, "s" + std::to_string(x % 83), std::int64_t(x % 11) << 40, t});
    n++;
  }
  if (n > 20) {
    update((std::size_t(t) * 13) % n, t);
    remove((std::size_t(t) * 7) % n);
    n--;
    if (t % 3 == 0 || n > 400) {
      remove((std::size_t(t) * 17) % n);
      n--;
    }
  }
}

Value updated(Value v, std::int32_t t) {
  v.k = (v.k * 7 + t) % 1009;
  v.s = "u" + std::to_string(t % 29);
  v.generation = t;
  return v;
}

// The rows after transactions 1 to t.
std::vector<Value> expectedRows(std::int32_t t) {
  std::vector<Value> rows;
  for (std::int32_t i = 1; i <= t; i++) {
    transaction(
        i, rows.size(), [&](const Value& v) { rows.push_back(v); },
        [&](std::size_t p, std::int32_t at) { rows[p] = updated(rows[p], at); },
        [&](std::size_t p) { rows.erase(rows.begin() + std::ptrdiff_t(p)); });
  }
  return rows;
}

// The rows in list order, with the number of the last transaction (0 for none).
std::vector<oid_t> rowIds(dbDatabase& db) {
  std::vector<oid_t> ids;
  const dbTable* table =
      reinterpret_cast<const dbTable*>(db.rowAddress(Crashed::dbDescriptor.tableId));
  for (oid_t id = table->firstRow; id != 0;
       id = reinterpret_cast<const dbRowHeader*>(db.rowAddress(id))->next) {
    ids.push_back(id);
  }
  return ids;
}

Value valueOf(dbDatabase& db, oid_t id) {
  Crashed c{};
  dbFieldDescriptor::unpackRecord(Crashed::dbDescriptor.fieldRing, &c,
                                  reinterpret_cast<std::uint8_t*>(db.rowAddress(id)));
  return {c.k, c.s, c.w, c.generation};
}

// The transaction number is kept in a row of its own kind: the first row's generation can
// be removed, so the last transaction is the largest generation a row or the marker holds.
struct Marker {
  std::int32_t last;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Marker, DB_FIELD(last));
DB_TABLE(Marker);

namespace {

std::int32_t lastTransaction(dbDatabase& db) {
  const dbTable* table =
      reinterpret_cast<const dbTable*>(db.rowAddress(Marker::dbDescriptor.tableId));
  if (table->firstRow == 0) return 0;
  Marker m{};
  dbFieldDescriptor::unpackRecord(Marker::dbDescriptor.fieldRing, &m,
                                  reinterpret_cast<std::uint8_t*>(db.rowAddress(table->firstRow)));
  return m.last;
}

void runTransaction(dbDatabase& db, std::int32_t t) {
  db.beginWriteTransaction();
  std::vector<oid_t> ids = rowIds(db);
  transaction(
      t, ids.size(),
      [&](const Value& v) {
        Crashed c{v.k, v.s.c_str(), v.w, v.generation};
        dbAnyReference ref;
        db.insert(&Crashed::dbDescriptor, &ref, &c);
        ids.push_back(ref.oid);
      },
      [&](std::size_t p, std::int32_t at) {
        Value v = updated(valueOf(db, ids[p]), at);
        Crashed c{v.k, v.s.c_str(), v.w, v.generation};
        db.update(ids[p], &Crashed::dbDescriptor, &c);
      },
      [&](std::size_t p) {
        db.remove(&Crashed::dbDescriptor, ids[p]);
        ids.erase(ids.begin() + std::ptrdiff_t(p));
      });
  const dbTable* table =
      reinterpret_cast<const dbTable*>(db.rowAddress(Marker::dbDescriptor.tableId));
  Marker m{t};
  if (table->firstRow == 0) {
    dbAnyReference ref;
    db.insert(&Marker::dbDescriptor, &ref, &m);
  } else {
    db.update(table->firstRow, &Marker::dbDescriptor, &m);
  }
  db.commit();
}

TEST(IndexKill, RandomKillsDuringChangesOfIndexedRowsLeaveExactIndexes) {
  dbInstallIndexes();
  orvtest::DatabaseDir dir;
  const std::string path = dir.file("kill.db");
  std::mt19937 random(20261219);
  std::int32_t committed = 0;
  const auto started = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < 120; rounds++) {
    const std::int32_t from = committed;
    orvtest::ChildProcess child([&](orvtest::Pipe& report) {
      dbDatabase db(dbReadWrite, 0, 0x80000, 0);
      if (!db.open("kill", path.c_str())) return 1;
      db.beginTransaction(dbDatabase::dbSharedLock);
      std::int32_t t = lastTransaction(db);
      db.commit();
      if (!report.send(t)) return 3;  // open: about to change rows
      for (;;) {
        runTransaction(db, ++t);
        if (!report.send(t)) return 3;
      }
    });
    // Every other round the kill is timed from the child's start, so that some land inside
    // open and recovery; the others after the child has committed a few transactions (seen
    // through its reports, so the kills land among changes however fast the machine is).
    std::int32_t reported = from, t = 0;
    if (rounds % 2 == 1) {
      const std::int32_t wanted = from + 1 + std::int32_t(random() % 4);
      while (reported < wanted && child.reports().receive(t)) reported = t;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    child.kill(SIGKILL);
    while (child.reports().receive(t, 0)) reported = t;

    dbDatabase db(dbReadWrite, 0, 0x80000, 0);
    ASSERT_TRUE(db.open("kill", path.c_str())) << "round " << rounds;
    db.beginTransaction(dbDatabase::dbSharedLock);
    committed = lastTransaction(db);
    std::vector<Value> rows;
    for (oid_t id : rowIds(db)) rows.push_back(valueOf(db, id));
    db.commit();
    db.close();
    ASSERT_TRUE(committed == reported || committed == reported + 1)
        << "round " << rounds << ": reported " << reported << ", found " << committed;
    ASSERT_TRUE(rows == expectedRows(committed))
        << "round " << rounds << ", transaction " << committed;
    ASSERT_EQ(orvtest::checkDatabaseFile(path), "") << "round " << rounds;
  }
  EXPECT_GT(committed, 100);
  std::printf("%d kills, %d transactions in %.1f s\n", rounds, committed,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
