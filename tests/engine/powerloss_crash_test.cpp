// Power loss, simulated: only what the flushes made durable survives.
//
// A workload runs every shape of commit the engine has, one generation each, on a file whose
// flushes reach a simulated disk (powerloss_disk.h) instead of the real one. The disk records
// what each flush made durable and, at moments before every flush and inside the steps, what
// the page cache held beyond it. Each power cut then builds the file such a cut leaves (the
// durable image, a random subset of the cached pages, maybe one page torn at a sector boundary,
// the durable or the cached length) and a fresh process opens it. The oracle: the checker finds
// nothing in the file as the cut left it (a file marked as changed only needs recovery); the
// open succeeds; the tables hold exactly the generation that the file's root names, which is
// the last commit whose second flush completed, or the one being committed when its root switch
// reached the medium before the cut; and the checker finds nothing after the clean close.
//
// A second test shows that the cuts find each ordering the commit protocol relies on: with one
// kind of flush made to write nothing (or the file's length never made durable), some cut
// leaves a file that fails the oracle, or a returned commit is found not durable (in the
// normal build; the sanitizer builds run fewer cuts of the first test only).
//
// Reproducing a failure: every failure names its seed and its cut; run
//   ORV_POWERLOSS_SEED=<seed> ORV_POWERLOSS_CUT=<cut> <this test>
// to run that cut alone (cut i is at moment i modulo the number of moments; ORV_POWERLOSS_LIST=1
// lists the moments). ORV_POWERLOSS_JOBS sets the number of checking processes at once.
// scripts/powerloss.sh runs many more cuts over several seeds.
//
// The shapes: a new file (its layout and first commit), inserts, updates in place and updates
// that move rows, removals (first, last, middle, many), a mixed transaction, a rollback and a
// commit, growth of the object index, new bitmap pages, file growth without them, changes left
// uncommitted and recovered at the next open, a clean close, schema conversion at open (rows
// converted, a table added), a table cleared, index creation at open, the growth of a hash
// index (its bucket array rebuilt in one commit) and removals from it, and indexes dropped and
// replaced at open. Every step keeps the hash index of Item.key and the T-trees of Item.rank
// (and of Item.weight in version 3, of Item.key in version 4) up to date, and the checker's
// index pass checks them after each cut.
//
// Adding a shape: append a step to Workload::run (a label and the changes of one commit,
// applied to the database and to the model alike); a new table, layout or index is a new
// schema version (a describe function, Schema's constructor and storedTables) and a reopen
// step with it, as "schema conversion at open" and "index creation at open" do.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/check/checker.h"
#include "engine/index/indexes.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"
#include "powerloss_disk.h"
#include "rowtest.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"
#include "tests/common/tempdir.h"

namespace {

using powerloss::Disk;
using powerloss::FlushKind;
using powerloss::Moment;
using powerloss::Phase;

// --- Tables, by schema version -------------------------------------------------------------

struct ItemV1 {
  int32_t key;
  const char* name;
  int32_t rank;
};
dbFieldDescriptor* describeItemV1() {
  using dbSelf = ItemV1;
  return dbFieldRing({DB_KEY(key, dbFieldDescriptor::HashIndexed), DB_FIELD(name),
                      DB_KEY(rank, dbFieldDescriptor::TreeIndexed)});
}

// Version 2 adds two fields to Item (its rows are converted at open) and the table Log.
struct ItemV2 {
  int32_t key;
  const char* name;
  int32_t rank;
  int64_t weight;
  const char* note;
};
dbFieldDescriptor* describeItemV2() {
  using dbSelf = ItemV2;
  return dbFieldRing({DB_KEY(key, dbFieldDescriptor::HashIndexed), DB_FIELD(name),
                      DB_KEY(rank, dbFieldDescriptor::TreeIndexed), DB_FIELD(weight),
                      DB_FIELD(note)});
}
// Version 3 adds a T-tree on weight: at open it is created and filled with every row.
dbFieldDescriptor* describeItemV3() {
  using dbSelf = ItemV2;
  return dbFieldRing({DB_KEY(key, dbFieldDescriptor::HashIndexed), DB_FIELD(name),
                      DB_KEY(rank, dbFieldDescriptor::TreeIndexed),
                      DB_KEY(weight, dbFieldDescriptor::TreeIndexed), DB_FIELD(note)});
}

// Version 4 drops the T-tree of weight and turns the hash index of key into a T-tree: at open
// two indexes are destroyed and one is created and filled.
dbFieldDescriptor* describeItemV4() {
  using dbSelf = ItemV2;
  return dbFieldRing({DB_KEY(key, dbFieldDescriptor::TreeIndexed), DB_FIELD(name),
                      DB_KEY(rank, dbFieldDescriptor::TreeIndexed), DB_FIELD(weight),
                      DB_FIELD(note)});
}

struct LogRow {
  int32_t seq;
  const char* text;
};
dbFieldDescriptor* describeLog() {
  using dbSelf = LogRow;
  return dbFieldRing({DB_FIELD(seq), DB_FIELD(text)});
}

// --- The model: what each generation holds ---------------------------------------------------

struct Item {
  int32_t key = 0;
  std::string name;
  int32_t rank = 0;
  int64_t weight = 0;  // version 2
  std::string note;    // version 2

  bool operator==(const Item&) const = default;
  std::string describe() const {
    return "{" + std::to_string(key) + ", \"" + name.substr(0, 24) + "\"(" +
           std::to_string(name.size()) + "), " + std::to_string(rank) + ", " +
           std::to_string(weight) + ", \"" + note.substr(0, 24) + "\"}";
  }
};

struct Log {
  int32_t seq = 0;
  std::string text;
  bool operator==(const Log&) const = default;
};

struct Model {
  int version = 0;          // the schema version of the tables; 0: no tables stored (or no file)
  std::vector<Item> items;  // in row-list order
  std::vector<Log> logs;
};

// The descriptors of one schema version, on the global list while the object lives: a
// database opened meanwhile binds them.
class Schema {
 public:
  explicit Schema(int version) : version(version) {
    if (version == 1) {
      item = std::make_unique<dbTableDescriptor>("Item", nullptr, sizeof(ItemV1), &describeItemV1);
      return;
    }
    item = std::make_unique<dbTableDescriptor>("Item", nullptr, sizeof(ItemV2),
                                               version == 2   ? &describeItemV2
                                               : version == 3 ? &describeItemV3
                                                              : &describeItemV4);
    log = std::make_unique<dbTableDescriptor>("Log", nullptr, sizeof(LogRow), &describeLog);
  }

  // The stored definition of each table of this version: its fields in order, an index
  // named after the field (#hash, #tree).
  std::map<std::string, std::string> storedTables() const {
    if (version == 1) return {{"Item", "key#hash name rank#tree"}};
    return {{"Item", version == 2   ? "key#hash name rank#tree weight note"
                     : version == 3 ? "key#hash name rank#tree weight#tree note"
                                    : "key#tree name rank#tree weight note"},
            {"Log", "seq text"}};
  }

  oid_t insert(dbDatabase& db, const Item& value) {
    dbAnyReference ref;
    if (version == 1) {
      ItemV1 row{value.key, value.name.c_str(), value.rank};
      db.insert(item.get(), &ref, &row);
    } else {
      ItemV2 row{value.key, value.name.c_str(), value.rank, value.weight, value.note.c_str()};
      db.insert(item.get(), &ref, &row);
    }
    return ref.oid;
  }
  void update(dbDatabase& db, oid_t id, const Item& value) {
    if (version == 1) {
      ItemV1 row{value.key, value.name.c_str(), value.rank};
      db.update(id, item.get(), &row);
    } else {
      ItemV2 row{value.key, value.name.c_str(), value.rank, value.weight, value.note.c_str()};
      db.update(id, item.get(), &row);
    }
  }
  void remove(dbDatabase& db, oid_t id) { db.remove(item.get(), id); }
  oid_t insert(dbDatabase& db, const Log& value) {
    LogRow row{value.seq, value.text.c_str()};
    dbAnyReference ref;
    db.insert(log.get(), &ref, &row);
    return ref.oid;
  }
  void clearLog(dbDatabase& db) { db.clearTable(log.get()); }
  // The ids of the items in list order. Requires: a transaction.
  std::vector<oid_t> itemIds(dbDatabase& db) { return rowtest::rowIds(db, *item); }

  // The tables as the database holds them. Requires: a transaction.
  Model read(dbDatabase& db) {
    Model m;
    m.version = version;
    for (oid_t id : rowtest::rowIds(db, *item)) {
      Item value;
      if (version == 1) {
        ItemV1 row{};
        rowtest::fetch(db, *item, id, &row);
        value = {row.key, rowtest::str(row.name), row.rank, 0, ""};
      } else {
        ItemV2 row{};
        rowtest::fetch(db, *item, id, &row);
        value = {row.key, rowtest::str(row.name), row.rank, row.weight, rowtest::str(row.note)};
      }
      m.items.push_back(value);
    }
    if (log) {
      for (oid_t id : rowtest::rowIds(db, *log)) {
        LogRow row{};
        rowtest::fetch(db, *log, id, &row);
        m.logs.push_back({row.seq, rowtest::str(row.text)});
      }
    }
    return m;
  }

  const int version;

 private:
  std::unique_ptr<dbTableDescriptor> item;
  std::unique_ptr<dbTableDescriptor> log;
};

// Every database of this test: a 512 KiB file with one bitmap page and 9216 index slots, so
// that the workload grows the index, adds bitmap pages and grows the file; new bitmap pages
// cover at least 1 MiB.
std::unique_ptr<dbDatabase> makeDatabase() {
  return std::make_unique<dbDatabase>(dbReadWrite, 0x80000, 0x100000, 0);
}

// The first mismatch between the tables found and the generation expected; empty when equal.
std::string compare(const Model& found, const Model& expected) {
  auto count = [](const char* what, std::size_t a, std::size_t b) {
    return std::string(what) + ": " + std::to_string(a) + " rows, expected " + std::to_string(b);
  };
  for (std::size_t i = 0; i < std::min(found.items.size(), expected.items.size()); i++) {
    if (!(found.items[i] == expected.items[i]))
      return "Item row " + std::to_string(i) + " is " + found.items[i].describe() + ", expected " +
             expected.items[i].describe();
  }
  if (found.items.size() != expected.items.size())
    return count("Item", found.items.size(), expected.items.size());
  for (std::size_t i = 0; i < std::min(found.logs.size(), expected.logs.size()); i++) {
    if (!(found.logs[i] == expected.logs[i]))
      return "Log row " + std::to_string(i) + " is {" + std::to_string(found.logs[i].seq) +
             "}, expected {" + std::to_string(expected.logs[i].seq) + "}";
  }
  if (found.logs.size() != expected.logs.size())
    return count("Log", found.logs.size(), expected.logs.size());
  return "";
}

// --- The workload ------------------------------------------------------------------------

// What the allocator's structures were after a step, to show that the step had its shape.
struct Shape {
  std::string label;
  std::uint32_t indexCapacity = 0;
  std::uint32_t bitmapPages = 0;
  std::uint32_t fileSize = 0;
};

// Requires: a transaction.
std::uint32_t bitmapPagesOf(dbDatabase& db) {
  const std::uint32_t* index = dbDatabaseTestPeer(db).committedIndex();
  std::uint32_t n = 0;
  while (dbBitmapId + n < dbFirstUserId && index[dbBitmapId + n] != dbFreeHandleMarker) n++;
  return n;
}

// Runs the steps, one commit (one generation) each, against the disk; models[g] is what
// generation g holds.
class Workload {
 public:
  Workload(const std::string& path, Disk& disk) : path(path), disk(disk) {}

  std::vector<Model> models;
  std::vector<Shape> shapes;  // after each generation

  // False (with a failure added) when an open failed or found other tables than expected.
  // Without the large steps the workload ends before the hash index grows: every flush of the
  // commit protocol is met by then.
  bool run(bool largeSteps = true) {
    models.push_back(Model{});
    if (!open(1, "a new file")) return false;
    step("inserts", [&] {
      for (int i = 0; i < 40; i++) insert(item(i, 8 + (i * 37) % 120));
    });
    step("updates in place", [&] {
      for (std::size_t i = 0; i < model.items.size(); i += 3) {
        Item v = model.items[i];
        v.rank += 1000;
        update(i, v);
      }
    });
    step("updates that move rows", [&] {
      for (std::size_t i = 1; i < model.items.size(); i += 4) {
        Item v = model.items[i];
        v.name = text(int(i) + 500, int(v.name.size() % 2 == 0 ? v.name.size() * 3 : 3));
        update(i, v);
      }
    });
    step("removals of the first, the last and middle rows", [&] {
      remove(0);
      remove(model.items.size() - 1);
      for (std::size_t i : {20u, 10u, 5u}) remove(i);
    });
    step("inserts, updates and removals in one transaction", [&] {
      for (int i = 0; i < 10; i++) insert(item(100 + i, 30 + i));
      Item v = model.items[2];
      v.name = text(7, 200);
      update(2, v);
      remove(3);
      remove(model.items.size() - 2);
    });
    step("a rolled-back transaction, then a commit", [&] {
      for (int i = 0; i < 20; i++) schema->insert(*db, item(900 + i, 400));
      schema->remove(*db, ids[1]);
      disk.moment("changes to be rolled back");
      db->rollback();
      disk.moment("rolled back");
      Item v = model.items[1];
      v.rank = -1;
      update(1, v);
    });
    step("growth of the object index", [&] {
      for (int i = 0; i < 1100; i++) insert(item(2000 + i, 4 + i % 13));
    });
    step("new bitmap pages", [&] {
      for (int i = 0; i < 200; i++) insert(item(5000 + i, 2000));
    });
    step("file growth", [&] {
      for (int i = 0; i < 300; i++) insert(item(6000 + i, 2000));
    });
    abandon("changes left uncommitted by a process that ended", [&] {
      for (int i = 0; i < 30; i++) schema->insert(*db, item(7000 + i, 100));
      schema->remove(*db, ids[3]);
      Item v = model.items[5];
      v.rank = 12345;
      schema->update(*db, ids[5], v);
    });
    if (!open(1, "recovery at open")) return false;
    step("removals of many rows", [&] {
      for (std::size_t i = model.items.size(); i-- > 0;)
        if (i % 2 == 1) remove(i);
    });
    close("a clean close");
    if (!open(2, "schema conversion at open")) return false;
    step("inserts after the conversion", [&] {
      for (int i = 0; i < 30; i++) insert(Log{i, text(i, 50 + i * 7)});
      for (std::size_t i = 0; i < model.items.size(); i += 50) {
        Item v = model.items[i];
        v.weight = int64_t(i) * 1000003;
        v.note = text(int(i), 40);
        update(i, v);
      }
    });
    step("a table cleared", [&] {
      schema->clearLog(*db);
      model.logs.clear();
    });
    close("a clean close before the new index");
    if (!open(3, "index creation at open")) return false;
    step("inserts, updates and removals with the new index", [&] {
      for (int i = 0; i < 200; i++) insert(item(8000 + i, 20 + i % 50));
      for (std::size_t i = 0; i < model.items.size(); i += 7) {
        Item v = model.items[i];
        v.weight = -v.weight - 1;
        update(i, v);
      }
      for (std::size_t i = model.items.size(); i-- > 0;)
        if (i % 5 == 2) remove(i);
    });
    if (!largeSteps) {
      close("the last close");
      return true;
    }
    step("growth of a hash index", [&] {
      // Past 16,383 rows the bucket array is rebuilt twice as large in this commit.
      for (int i = 0; i < 16700; i++) insert(item(20000 + i, i % 97));
    });
    step("removals from a grown hash index", [&] {
      for (std::size_t i = model.items.size(); i-- > 0;)
        if (i % 16 != 0) remove(i);
    });
    close("a clean close before the indexes change");
    if (!open(4, "indexes dropped and replaced at open")) return false;
    step("inserts and removals with the replaced indexes", [&] {
      for (int i = 0; i < 100; i++) insert(item(40000 + i, i));
      for (std::size_t i = model.items.size(); i-- > 0;)
        if (i % 4 == 1) remove(i);
    });
    close("the last close");
    return true;
  }

 private:
  // One commit: the changes, applied to the database and to the model alike.
  void step(const std::string& name, const std::function<void()>& changes) {
    disk.setStep(name);
    const int g = int(models.size());
    disk.beginCommit(g);
    db->beginWriteTransaction();
    operations = 0;
    changes();
    db->commit();
    disk.commitReturned(g);
    disk.moment("committed");
    models.push_back(model);
    noteShape(name);
  }

  // Opens with the tables of a version. A new version converts the stored tables at open, in
  // the open's own commit: one generation.
  bool open(int version, const std::string& name) {
    disk.setStep(name);
    const bool converts = version != model.version;
    const int g = int(models.size());
    if (converts) disk.beginCommit(g);
    schema = std::make_unique<Schema>(version);
    db = makeDatabase();
    if (!db->open("powerloss", path.c_str())) {
      ADD_FAILURE() << name << ": the open failed";
      return false;
    }
    if (converts) {
      disk.commitReturned(g);
      model.version = version;
      models.push_back(model);
      noteShape(name);
    }
    disk.moment("opened");
    db->beginTransaction(dbDatabase::dbSharedLock);
    Model found = schema->read(*db);
    ids = schema->itemIds(*db);
    db->commit();
    if (std::string mismatch = compare(found, model); !mismatch.empty()) {
      ADD_FAILURE() << name << ": " << mismatch;
      return false;
    }
    return true;
  }

  // Changes that a process leaves in the working state when it ends without committing: it
  // detaches without a commit and closes, so the file stays marked as changed (as a crash
  // leaves it) and the next open recovers the last commit.
  void abandon(const std::string& name, const std::function<void()>& changes) {
    disk.setStep(name);
    db->beginWriteTransaction();
    changes();
    disk.moment("changes made");
    db->detach(dbDetachDestroyContext);
    db->close();
    disk.moment("ended");
    db.reset();
    schema.reset();
  }

  void close(const std::string& name) {
    disk.setStep(name);
    disk.setPhase(Phase::close);
    db->close();
    disk.setPhase(Phase::work);
    disk.moment("closed");
    db.reset();
    schema.reset();
  }

  // Moments inside a transaction: after its first change and after some more.
  void changed() {
    operations++;
    if (operations == 1 || operations == 20 || operations == 500)
      disk.moment("after " + std::to_string(operations) + " changes");
  }
  void insert(const Item& v) {
    ids.push_back(schema->insert(*db, v));
    model.items.push_back(v);
    changed();
  }
  void insert(const Log& v) {
    schema->insert(*db, v);
    model.logs.push_back(v);
    changed();
  }
  void update(std::size_t i, const Item& v) {
    schema->update(*db, ids[i], v);
    model.items[i] = v;
    changed();
  }
  void remove(std::size_t i) {
    schema->remove(*db, ids[i]);
    ids.erase(ids.begin() + std::ptrdiff_t(i));
    model.items.erase(model.items.begin() + std::ptrdiff_t(i));
    changed();
  }

  // A deterministic text of n bytes.
  static std::string text(int seed, int n) {
    std::string t(std::size_t(std::max(n, 0)), ' ');
    for (int i = 0; i < n; i++) t[std::size_t(i)] = char('a' + (seed * 7 + i * 13) % 26);
    return t;
  }
  Item item(int key, int nameLength) const {
    Item v;
    v.key = key;
    v.name = text(key, nameLength);
    v.rank = (key * 7919) % 1000;
    if (model.version >= 2) {
      v.weight = key * 3;
      v.note = text(key + 1, key % 20);
    }
    return v;
  }

  void noteShape(const std::string& name) {
    db->beginTransaction(dbDatabase::dbSharedLock);
    dbDatabaseTestPeer peer(*db);
    shapes.push_back(
        {name, peer.committedRoot().indexCapacity, bitmapPagesOf(*db), peer.header().size});
    db->commit();
  }

  std::string path;
  Disk& disk;
  std::unique_ptr<Schema> schema;
  std::unique_ptr<dbDatabase> db;
  Model model;
  std::vector<oid_t> ids;  // of the items, in list order
  int operations = 0;
};

// --- One power cut, checked in a fresh process ------------------------------------------------

// The definition of each table that an image's committed state stores, in the form of
// Schema::storedTables. Requires: the checker found nothing in the image.
std::map<std::string, std::string> storedTables(const char* image) {
  std::map<std::string, std::string> tables;
  const auto& h = *reinterpret_cast<const dbFileHeader*>(image);
  const auto* index = reinterpret_cast<const std::uint32_t*>(image + h.root[h.committedRoot].index);
  auto row = [&](oid_t id) { return image + dbSlotPosition(index[id]); };
  dbTable meta;
  std::memcpy(&meta, row(dbMetatableId), sizeof meta);
  oid_t id = meta.firstRow;
  for (std::uint32_t n = 0; id != 0 && n < meta.nRows; n++) {
    const char* record = row(id);
    dbTable t;
    std::memcpy(&t, record, sizeof t);
    std::string fields;
    for (std::uint32_t i = 0; i < t.fields.size; i++) {
      const char* entry = record + t.fields.offs + i * sizeof(dbField);
      dbField f;
      std::memcpy(&f, entry, sizeof f);
      fields += (i == 0 ? "" : " ") + std::string(entry + f.name.offs) +
                (f.hashTable != 0 ? "#hash" : "") + (f.tTree != 0 ? "#tree" : "");
    }
    tables[std::string(record + t.name.offs)] = fields;
    id = t.header.next;
  }
  return tables;
}

std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (std::size_t i = 0; i < std::min<std::size_t>(problems.size(), 3); i++)
    text += (i == 0 ? "" : "; ") + problems[i];
  if (problems.size() > 3) text += "; and " + std::to_string(problems.size() - 3) + " more";
  return text;
}

// How a checked cut ended, as the child's exit code: failed, or what the file held, plus
// tornPage when a page was torn.
enum : int {
  failed = 1,         // the oracle failed; the child wrote why
  heldDurable = 10,   // the file held the durable image's generation
  heldSwitched = 20,  // it held the one whose root switch reached the medium before the cut
  tornPage = 1,
};

// The problems of the file a cut left, as it lies there; empty when there are none.
std::string checkLeftFile(const std::string& file, const Model& expected, const Schema& schema) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return "the file the cut left is missing";
  dbFile cut;
  if (st.st_size == 0 || cut.open(file.c_str(), "", true, 0) != 0) {
    // An empty file, or one never laid out completely, is laid out again by the next open:
    // only a file that held no tables may be left so.
    return expected.version == 0 ? "" : "the file the cut left cannot be mapped";
  }
  const char* image = cut.getAddress();
  const auto& header = *reinterpret_cast<const dbFileHeader*>(image);
  if (cut.getSize() < sizeof header || header.initialized != 1)
    return expected.version == 0 ? "" : "the file the cut left was never laid out completely";
  const bool marked = header.dirty == 1;
  dbCheckOptions raw;
  raw.betweenTransactions = !marked;  // a clean file claims that both roots are one state
  if (auto problems = dbCheckImage(image, cut.getSize(), raw); !problems.empty())
    return "the checker finds in the file the cut left: " + joined(problems);
  if (dbImageNeedsRecovery(image, cut.getSize()) != marked)
    return "the checker's verdict on recovery does not follow the dirty word";
  const auto wanted =
      expected.version == 0 ? std::map<std::string, std::string>() : schema.storedTables();
  if (auto stored = storedTables(image); stored != wanted) {
    std::string text;
    for (const auto& [name, fields] : stored) text += " " + name + " {" + fields + "}";
    return "the file stores the tables" + (text.empty() ? std::string(" -") : text) +
           ", not those of schema version " + std::to_string(expected.version);
  }
  return "";
}

// The oracle, in the checking child: the file a cut left, which must hold expected. Returns
// what failed, empty when nothing did.
std::string checkCut(const std::string& file, const Model& expected) {
  // A file that holds no tables gets those of version 1 at the open.
  Schema schema(std::max(expected.version, 1));
  if (std::string problem = checkLeftFile(file, expected, schema); !problem.empty()) return problem;
  auto db = makeDatabase();
  if (!db->open("cut", file.c_str())) return "the file the cut left does not open";
  db->beginTransaction(dbDatabase::dbSharedLock);
  Model found = schema.read(*db);
  db->commit();
  db->close();
  if (std::string mismatch = compare(found, expected); !mismatch.empty()) return mismatch;
  dbCheckOptions idle;
  idle.betweenTransactions = true;
  bool needsRecovery = true;
  if (auto problems = dbCheckFile(file, idle, &needsRecovery); !problems.empty())
    return "the checker finds after the reopen: " + joined(problems);
  if (needsRecovery) return "the file still needs recovery after a clean close";
  return "";
}

// The sanitizer builds run the same cuts, fewer of them, and leave out the test of the cuts'
// own power (it runs no engine path that the cuts do not).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
constexpr std::size_t defaultCuts = 600;
#else
constexpr bool sanitized = false;
constexpr std::size_t defaultCuts = 3000;
#endif

struct CutRun {
  std::uint64_t seed = 16;
  std::size_t cuts = 2000;
  long only = -1;  // the one cut to run, -1 for all
  int jobs = 4;
  bool stopAtFailure = false;
  std::size_t firstMoment = 0;  // cuts at earlier moments are left out
};

struct CutResults {
  std::size_t checked = 0;
  std::size_t heldDurable = 0;
  std::size_t heldSwitched = 0;
  std::size_t torn = 0;
  std::vector<std::string> failures;
};

std::mt19937_64 cutRandom(std::uint64_t seed, std::size_t cut) {
  std::seed_seq s{std::uint32_t(seed), std::uint32_t(seed >> 32), std::uint32_t(cut)};
  return std::mt19937_64(s);
}

// Runs the cuts in passes over the moments, one cut per moment and pass (cut i is at moment
// i modulo the number of moments), each checked in a child of its own, jobs children at once.
CutResults runCuts(const Disk& disk, const std::vector<Model>& models, const CutRun& run,
                   const std::string& dir) {
  CutResults results;
  const auto& moments = disk.moments();
  // A checking child reports on its channel; the channel closes when the child ends.
  struct Running {
    std::size_t cut;
    int slot;  // names its cut file; no two running children share one
    std::unique_ptr<orvtest::ChildProcess> child;
    std::string report;
  };
  std::vector<Running> running;
  auto account = [&](Running& r) {
    const orvtest::ChildStatus status = r.child->wait();
    results.checked++;
    const int code = status.exited ? status.exitCode : -1;
    if (code / 10 * 10 == heldDurable || code / 10 * 10 == heldSwitched) {
      (code / 10 * 10 == heldDurable ? results.heldDurable : results.heldSwitched)++;
      results.torn += code % 10 == tornPage;
      return;
    }
    results.failures.push_back(
        "seed " + std::to_string(run.seed) + ", cut " + std::to_string(r.cut) + " (" +
        moments[r.cut % moments.size()].label +
        "): " + (code == failed ? r.report : "the checking process " + status.describe()));
  };
  // Waits until some child has ended, and accounts for it.
  auto reapOne = [&] {
    std::vector<pollfd> channels;
    for (Running& r : running) channels.push_back({r.child->reports().readEnd(), POLLIN, 0});
    while (::poll(channels.data(), channels.size(), -1) < 0 && errno == EINTR) {}
    for (std::size_t i = 0; i < running.size(); i++) {
      if (channels[i].revents == 0) continue;
      running[i].report += running[i].child->reports().drain();
      if ((channels[i].revents & (POLLHUP | POLLERR)) == 0) continue;
      account(running[i]);
      running.erase(running.begin() + std::ptrdiff_t(i));
      return;
    }
  };
  auto freeSlot = [&] {
    for (int slot = 0;; slot++) {
      if (std::none_of(running.begin(), running.end(),
                       [&](const Running& r) { return r.slot == slot; }))
        return slot;
    }
  };

  const std::size_t perPass = moments.size() - std::min(run.firstMoment, moments.size() - 1);
  std::size_t started = 0;
  for (std::size_t pass = 0; pass * perPass < run.cuts; pass++) {
    std::string image = disk.baselineImage();
    std::size_t flushes = 0;
    for (std::size_t m = moments.size() - perPass; m < moments.size(); m++) {
      const std::size_t cut = pass * moments.size() + m;
      if (started >= run.cuts || (run.stopAtFailure && !results.failures.empty())) break;
      if (run.only >= 0 && cut != std::size_t(run.only)) continue;
      started++;
      disk.advance(image, flushes, moments[m].flushes);
      flushes = moments[m].flushes;
      while (running.size() >= std::size_t(run.jobs)) reapOne();
      const int slot = freeSlot();
      auto check = [&](orvtest::Pipe& report) {
        ::alarm(120);  // a hung open ends as a failure, not as a hung test
        // The medium no longer matters.
        dbStorageSeamsInUse().file.flushFile = [](dbFile&, std::uint32_t, std::uint32_t) {
          return 0;
        };
        std::mt19937_64 random = cutRandom(run.seed, cut);
        powerloss::Cut shape;
        const powerloss::CutFile file = powerloss::cutFile(image, moments, m, random, shape);
        const int g = powerloss::generationOf(file, image, moments[m]);
        const std::string path = dir + "/cut-" + std::to_string(slot) + ".db";
        const std::string error = file.write(image, path) ? checkCut(path, models[std::size_t(g)])
                                                          : "cannot write " + path;
        if (!error.empty()) {
          const std::string text =
              shape.describe() + ", generation " + std::to_string(g) + ": " + error;
          report.put(text.data(), text.size());
          return int(failed);
        }
        return (g == moments[m].durableGeneration ? heldDurable : heldSwitched) +
               (shape.torn ? tornPage : 0);
      };
      running.push_back(
          {cut, slot,
           std::make_unique<orvtest::ChildProcess>(std::function<int(orvtest::Pipe&)>(check)), ""});
    }
  }
  while (!running.empty()) reapOne();
  return results;
}

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

CutRun cutRunFromEnvironment(std::size_t cuts) {
  CutRun run;
  run.seed = fromEnvironment("ORV_POWERLOSS_SEED", run.seed);
  run.cuts = fromEnvironment("ORV_POWERLOSS_CUTS", cuts);
  run.jobs = int(std::max<std::uint64_t>(1, fromEnvironment("ORV_POWERLOSS_JOBS", run.jobs)));
  if (const char* only = std::getenv("ORV_POWERLOSS_CUT"); only != nullptr && *only != '\0')
    run.only = std::strtol(only, nullptr, 10);
  return run;
}

// One recorded run of the workload: the disk, the generations and the shapes met.
struct Recording {
  orvtest::DatabaseDir dir;
  std::string path = dir.file("powerloss.db");
  std::unique_ptr<Disk> disk;
  std::unique_ptr<Workload> workload;

  // With fault, the disk is given that fault before the workload runs, which then leaves out
  // its large steps.
  void record(const std::function<void(Disk&)>& fault = nullptr) {
    dbInstallIndexes();
    ASSERT_TRUE(orvtest::writeFile(path, ""));  // the engine lays out an empty file
    disk = std::make_unique<Disk>(path);
    ASSERT_TRUE(disk->isReady());
    if (fault) fault(*disk);
    disk->install();
    workload = std::make_unique<Workload>(path, *disk);
    bool ran = workload->run(fault == nullptr);
    disk->uninstall();
    ASSERT_TRUE(ran);
  }
};

TEST(PowerLoss, EveryCutLeavesExactlyTheLastDurableCommit) {
  Recording r;
  ASSERT_NO_FATAL_FAILURE(r.record());
  const Disk& disk = *r.disk;
  const auto& models = r.workload->models;
  EXPECT_EQ(disk.durabilityViolations(), std::vector<std::string>());

  // Every step had its shape: one root switch per generation, the index grew, bitmap pages
  // were added, the file grew without them, and the conversion ran at open.
  std::size_t switches = 0;
  for (const auto& f : disk.flushLog()) switches += f.kind == FlushKind::commitSecond;
  EXPECT_EQ(switches, models.size() - 1);
  std::map<std::string, Shape> shape;
  Shape previous;
  std::map<std::string, Shape> before;
  for (const Shape& s : r.workload->shapes) {
    if (std::getenv("ORV_POWERLOSS_LIST") != nullptr)
      std::printf("after %s: index capacity %u, %u bitmap pages, file %u bytes\n", s.label.c_str(),
                  s.indexCapacity, s.bitmapPages, s.fileSize);
    before[s.label] = previous;
    shape[s.label] = s;
    previous = s;
  }
  auto grew = [&](const std::string& step, std::uint32_t Shape::*what) {
    return shape[step].*what > before[step].*what;
  };
  EXPECT_TRUE(grew("growth of the object index", &Shape::indexCapacity));
  EXPECT_TRUE(grew("new bitmap pages", &Shape::bitmapPages));
  EXPECT_TRUE(grew("new bitmap pages", &Shape::fileSize));
  EXPECT_TRUE(grew("file growth", &Shape::fileSize));
  EXPECT_FALSE(grew("file growth", &Shape::bitmapPages));
  EXPECT_EQ(shape.count("schema conversion at open"), 1u);
  EXPECT_EQ(shape.count("index creation at open"), 1u);

  CutRun run = cutRunFromEnvironment(defaultCuts);
  if (std::getenv("ORV_POWERLOSS_LIST") != nullptr) {
    for (std::size_t m = 0; m < disk.moments().size(); m++)
      std::printf("moment %zu: %s (%zu cached pages, generation %d, %d cached)\n", m,
                  disk.moments()[m].label.c_str(), disk.moments()[m].pages->size(),
                  disk.moments()[m].durableGeneration, disk.moments()[m].cachedGeneration);
  }
  orvtest::DatabaseDir cuts;
  auto started = std::chrono::steady_clock::now();
  CutResults results = runCuts(disk, models, run, cuts.path());
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "%zu moments, %zu flushes; %zu cuts (%zu with a torn page) checked in %.1f s: "
      "%zu held the durable generation, %zu the one whose root switch reached the "
      "medium\n",
      disk.moments().size(), disk.flushLog().size(), results.checked, results.torn, seconds,
      results.heldDurable, results.heldSwitched);
  for (std::size_t i = 0; i < std::min<std::size_t>(results.failures.size(), 10); i++)
    ADD_FAILURE() << results.failures[i];
  EXPECT_EQ(results.failures.size(), 0u);
  if (run.only < 0) {
    EXPECT_GT(results.heldSwitched, 0u) << "no cut kept the root switch of a commit in progress";
    EXPECT_GT(results.heldDurable, results.heldSwitched);
  }
}

// Each fault makes one kind of flush write nothing, or keeps the file's length from ever
// being durable; the cuts (or the durability record) must find every one of them.
TEST(PowerLoss, TheCutsFindEveryFlushTheCommitProtocolNeeds) {
  if (sanitized) GTEST_SKIP() << "it tests the cuts, whose engine paths the other test runs";
  struct Fault {
    const char* name;
    std::function<void(Disk&)> apply;
  };
  const Fault faults[] = {
      {"a new file is marked initialized before its layout is flushed",
       [](Disk& d) { d.dropFlushesOf(FlushKind::layout); }},
      {"the dirty mark is not flushed", [](Disk& d) { d.dropFlushesOf(FlushKind::dirtyMark); }},
      {"a commit's first flush writes nothing",
       [](Disk& d) { d.dropFlushesOf(FlushKind::commitFirst); }},
      {"a commit's second flush writes nothing",
       [](Disk& d) { d.dropFlushesOf(FlushKind::commitSecond); }},
      {"close does not flush before it clears the dirty mark",
       [](Disk& d) { d.dropFlushesOf(FlushKind::close); }},
      {"the file's length is never made durable", [](Disk& d) { d.keepLengthVolatile(); }},
  };
  for (const Fault& fault : faults) {
    Recording r;
    ASSERT_NO_FATAL_FAILURE(r.record(fault.apply)) << fault.name;
    CutRun run = cutRunFromEnvironment(5000);  // each fault is found long before
    run.only = -1;
    run.stopAtFailure = true;
    run.firstMoment = r.disk->firstFaultyMoment();
    orvtest::DatabaseDir cuts;
    CutResults results = runCuts(*r.disk, r.workload->models, run, cuts.path());
    const bool found = !results.failures.empty() || !r.disk->durabilityViolations().empty();
    EXPECT_TRUE(found) << fault.name << ": " << results.checked << " cuts found nothing";
    std::printf("%s: %s\n", fault.name,
                !r.disk->durabilityViolations().empty() ? r.disk->durabilityViolations()[0].c_str()
                : !results.failures.empty()             ? results.failures[0].c_str()
                                                        : "not found");
  }
}

}  // namespace
