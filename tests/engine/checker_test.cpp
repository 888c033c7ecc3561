#include "engine/check/checker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/schema/class.h"
#include "engine/storage/database.h"
#include "engine/storage/file.h"
#include "engine/storage/layout.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"
#include "tests/common/testobject.h"

namespace {

using orvtest::TempDir;

// A new file with the program's settings, as bytes: index at 4096 and 266,240, bitmap pages
// at 528,384 and 532,480, the Metatable row at 536,576 (992 bytes).
class CheckerTest : public testing::Test {
 public:
  void SetUp() override {
    std::string path = dir.file("new.orv");
    dbNewFilePlan plan = dbPlanNewFile(0x100000, 65536);
    dbFile file;
    ASSERT_EQ(file.open(path.c_str(), "n.1", false, plan.requestedSize), 0);
    ASSERT_EQ(dbLayOutNewFile(file, plan), 0);
    file.close();
    image = orvtest::readFile(path);
    ASSERT_EQ(image.size(), 0x100000u);
  }

  uint32_t& word(size_t position) { return *reinterpret_cast<uint32_t*>(image.data() + position); }
  dbFileHeader& header() { return *reinterpret_cast<dbFileHeader*>(image.data()); }
  uint32_t& slot(uint32_t root, uint32_t id) { return word(header().root[root].index + 4 * id); }
  void setBits(uint32_t position, uint32_t size, bool on) {
    for (uint32_t q = position / 16; q < (position + size + 15) / 16; q++) {
      auto& byte = reinterpret_cast<uint8_t&>(image[528384 + q / 8]);
      byte = on ? byte | (1 << (q % 8)) : byte & ~(1 << (q % 8));
    }
  }
  // Adds a row of 'size' bytes at position with the next user id in both roots.
  uint32_t addRow(uint32_t position, uint32_t size) {
    uint32_t id = header().root[0].usedIdCount;
    for (uint32_t r : {0u, 1u}) {
      header().root[r].usedIdCount = id + 1;
      slot(r, id) = position;
    }
    word(position) = size;
    setBits(position, size, true);
    return id;
  }
  std::vector<std::string> check(dbCheckOptions options = {}) {
    return dbCheckImage(image.data(), image.size(), options);
  }
  static std::string joined(const std::vector<std::string>& problems) {
    return orvtest::joinedProblems(problems);
  }

  TempDir dir;
  std::string image;
};

TEST_F(CheckerTest, NewFileIsSoundInEveryMode) {
  EXPECT_EQ(joined(check()), "");
  EXPECT_EQ(joined(check({true, false})), "");
  EXPECT_EQ(joined(check({false, true})), "");
  addRow(537600, 100);
  addRow(537728, 4096);
  EXPECT_EQ(joined(check({false, true})), "");
}

TEST_F(CheckerTest, FindsEachKindOfDamage) {
  struct Case {
    const char* what;
    void (*spoil)(CheckerTest&);
    const char* expected;  // part of a reported problem
  } cases[] = {
      {"metatable bit cleared", [](CheckerTest& t) { t.setBits(536576 + 32, 16, false); },
       "hold objects but are marked free"},
      {"stray bit", [](CheckerTest& t) { t.setBits(600000, 16, true); },
       "marked in use but hold no object"},
      {"overlap",
       [](CheckerTest& t) {
         t.addRow(537600, 100);
         t.addRow(537664, 100);
       },
       "overlaps"},
      {"row over the index", [](CheckerTest& t) { t.addRow(266240 + 4 * 9000, 48); }, "overlaps"},
      {"unaligned",
       [](CheckerTest& t) {
         t.addRow(537600, 100);
         t.slot(0, 8194) = 537608;
       },
       "not aligned"},
      {"beyond file", [](CheckerTest& t) { t.addRow(0x100000 - 32, 100); }, "beyond the file"},
      {"big row", [](CheckerTest& t) { t.addRow(0x100000 - 4096, 8192); }, "beyond the file"},
      {"tiny row", [](CheckerTest& t) { t.addRow(537600, 4); }, "below its header"},
      {"kind 6",
       [](CheckerTest& t) {
         t.addRow(540672, 4096);
         t.slot(0, 8194) = 540672 + 6;
       },
       "has kind 6"},
      {"row in bitmap slot", [](CheckerTest& t) { t.slot(0, 3) = 540672; }, "bitmap slot 3"},
      {"gap in bitmap slots", [](CheckerTest& t) { t.slot(0, 100) = 540672 + 1; },
       "follows a missing"},
      {"slot 0", [](CheckerTest& t) { t.slot(0, 0) = 0; }, "slot 0"},
      {"free list cycle",
       [](CheckerTest& t) {
         t.addRow(537600, 100);
         t.addRow(537728, 100);
         t.slot(0, 8194) = 0x80000000 | 8195;
         t.slot(0, 8195) = 0x80000000 | 8194;
         t.setBits(537600, 256, false);
         t.header().root[0].freeIdHead = 8194;
       },
       "cycle"},
      {"free list to object",
       [](CheckerTest& t) {
         t.addRow(537600, 100);
         t.header().root[0].freeIdHead = 8194;
       },
       "which is an object"},
      {"unlisted free id",
       [](CheckerTest& t) {
         t.addRow(537600, 100);
         t.slot(0, 8194) = 0x80000000;
         t.setBits(537600, 100, false);
       },
       "not on the free id list"},
      {"size mismatch",
       [](CheckerTest& t) {
         t.header().dirty = 0;
         t.header().size = 0x200000;
       },
       "differs from the file length"},
      {"never finished", [](CheckerTest& t) { t.header().initialized = 0; }, "never laid out"},
      {"bad committed root", [](CheckerTest& t) { t.header().root[0].index = 0xFFFFFFF0; },
       "header"},
      // Recovery rebuilds the working root of a file marked as changed; a clean file's counts.
      {"bad working root of a clean file",
       [](CheckerTest& t) {
         t.header().dirty = 0;
         t.header().root[1].index = 0xFFFFFFF0;
       },
       "header"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.spoil(*this);
    std::string problems = joined(check());
    EXPECT_NE(problems.find(c.expected), std::string::npos) << c.what << ":\n" << problems;
  }
}

TEST_F(CheckerTest, BetweenTransactionsTheRootsMustMirror) {
  slot(1, 1) = 537600;  // working index differs
  EXPECT_EQ(joined(check()), "");
  EXPECT_NE(joined(check({false, true})), "");
  SetUp();
  header().root[1].usedIdCount = 8195;
  EXPECT_NE(joined(check({false, true})), "");
}

TEST_F(CheckerTest, WorkingStateCountsSupersededCommittedObjects) {
  // A transaction moved row 8194 copy-on-write: the working slot names the new place, the
  // committed copy still holds its space until the commit frees it.
  uint32_t id = addRow(537600, 100);
  slot(1, id) = 537728;
  word(537728) = 100;
  setBits(537728, 100, true);
  EXPECT_EQ(joined(check({true, false})), "");
  // The committed state sees the moved copy as unexplained space.
  EXPECT_NE(joined(check()), "");
}

TEST(CheckerFileTest, BadFilesAreProblemsNotCrashes) {
  TempDir dir;
  std::mt19937 random(5);
  std::string noise(1 << 20, '\0');
  for (char& ch : noise) {
    ch = char(random());
  }
  ASSERT_TRUE(orvtest::writeFile(dir.file("noise.orv"), noise));
  ASSERT_TRUE(orvtest::writeFile(dir.file("empty.orv"), ""));
  ASSERT_TRUE(orvtest::writeFile(dir.file("cut.orv"), std::string(40, '\1')));
  for (const char* name : {"noise.orv", "empty.orv", "cut.orv", "missing.orv"}) {
    EXPECT_FALSE(dbCheckFile(dir.file(name)).empty()) << name;
  }
  // Noise with a plausible header still never crashes the checker.
  for (int round = 0; round < 20; round++) {
    auto* words = reinterpret_cast<uint32_t*>(noise.data());
    for (size_t w = 0; w < noise.size() / 4; w++) {
      words[w] = random() & 0x8F8F8F8F;
    }
    auto* h = reinterpret_cast<dbFileHeader*>(noise.data());
    h->initialized = 1;
    h->committedRoot = 0;
    h->root[0] = {4096, 266240, 65536, 65536, 8194 + uint32_t(random() % 60000), 0};
    h->root[1] = h->root[0];
    EXPECT_FALSE(dbCheckImage(noise.data(), noise.size()).empty());
  }
}

// Runs dbcheck with the arguments; returns its exit code and puts what it printed in *out.
int runTool(const std::vector<std::string>& arguments, std::string* out) {
  std::vector<std::string> argv = {std::string(ORV_BINARY_DIR) + "/tools/dbcheck"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  orvtest::ProgramResult result = orvtest::runProgram(argv);
  *out = result.output;
  return result.exitCode;
}

struct Entry {
  int32_t n;
  const char* text;
};
dbFieldDescriptor* describeEntry() {
  using dbSelf = Entry;
  return dbFieldRing({DB_FIELD(n), DB_FIELD(text)});
}

// Opens the database at path with the table "Entry", runs body and closes it.
template <class Body>
void withEntries(const std::string& path, Body body) {
  dbTableDescriptor table("Entry", nullptr, sizeof(Entry), &describeEntry);
  dbDatabase db(dbReadWrite, 0, 0x400000, 0);
  ASSERT_TRUE(db.open("check", path.c_str()));
  body(db, table);
  db.close();
}

TEST(CheckerFileTest, ToolReportsSoundAndDamagedFiles) {
  orvtest::DatabaseDir dir;
  std::string good = dir.file("good.orv");
  withEntries(good, [](dbDatabase&, dbTableDescriptor&) {});
  ASSERT_TRUE(orvtest::writeFile(dir.file("bad.orv"), std::string(5000, 'x')));
  std::string out;
  EXPECT_EQ(runTool({"--idle", good}, &out), 0);
  EXPECT_EQ(out, good + ": OK\n");
  EXPECT_EQ(runTool({good, dir.file("bad.orv")}, &out), 1);
  EXPECT_EQ(runTool({}, &out), 2);
}

// A writer killed inside a transaction that inserted a row has written the new row's id into
// the committed last row's next link (in place, as designed). Before any reopen, dbcheck says
// the file needs recovery, with its own exit code, and finds nothing else; the same link in a
// clean file is a problem, and a damaged crashed file is still a damaged one.
TEST(CheckerFileTest, ToolSaysACrashedFileNeedsRecovery) {
  orvtest::DatabaseDir dir;
  std::string path = dir.file("crashed.orv");
  orvtest::ChildStatus crashed = orvtest::runInChild([&] {
    dbTableDescriptor table("Entry", nullptr, sizeof(Entry), &describeEntry);
    dbDatabase db(dbReadWrite, 0, 0x400000, 0);
    if (!db.open("check", path.c_str())) return 1;
    dbAnyReference ref;
    for (int32_t i = 0; i < 3; i++) {
      Entry e{i, "committed"};
      db.insert(&table, &ref, &e);
    }
    db.commit();
    Entry e{3, "lost"};
    db.insert(&table, &ref, &e);
    ::kill(::getpid(), SIGKILL);
    return 2;
  });
  ASSERT_TRUE(crashed.killedBy(SIGKILL)) << crashed.describe();
  const std::string image = orvtest::readFile(path);

  std::string out;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{path}, std::vector<std::string>{"--idle", path}}) {
    EXPECT_EQ(runTool(arguments, &out), 4) << arguments[0] << ": " << out;
    EXPECT_EQ(out, path + ": needs recovery: not closed cleanly; the next open restores its " +
                       "last commit\n" + path + ": last commit OK\n")
        << arguments[0];
  }

  // The committed state does hold the dangling link: marked clean, the file is damaged.
  std::string marked = image;
  auto* h = reinterpret_cast<dbFileHeader*>(marked.data());
  h->dirty = 0;
  h->size = uint32_t(marked.size());
  std::string problems;
  for (const std::string& p : dbCheckImage(marked.data(), marked.size())) problems += p + "\n";
  EXPECT_NE(problems.find("links on to"), std::string::npos) << problems;

  // Damage besides the crash is still damage.
  std::string damaged = image;
  reinterpret_cast<dbFileHeader*>(damaged.data())->root[h->committedRoot].usedIdCount = 1;
  std::string damagedPath = dir.file("damaged.orv");
  ASSERT_TRUE(orvtest::writeFile(damagedPath, damaged));
  EXPECT_EQ(runTool({damagedPath}, &out), 1) << out;
  EXPECT_NE(out.find("needs recovery"), std::string::npos) << out;

  // The next open recovers it: the last commit, closed cleanly.
  withEntries(path, [](dbDatabase& db, dbTableDescriptor& table) {
    db.beginTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(reinterpret_cast<const dbTable*>(db.rowAddress(table.tableId))->nRows, 3u);
    db.commit();
  });
  EXPECT_EQ(runTool({"--idle", path}, &out), 0) << out;
  EXPECT_EQ(out, path + ": OK\n");
}

}  // namespace
