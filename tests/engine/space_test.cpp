#include <gtest/gtest.h>
#include <sys/resource.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/check/checker.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"
#include "tests/common/testobject.h"

namespace {

using orvtest::DatabaseDir;

// A database that records the codes it reports instead of ending on the returning ones.
class RecordingDatabase : public dbDatabase {
 public:
  using dbDatabase::dbDatabase;
  void reportError(std::uint8_t code, const char* message, std::int32_t argument) override {
    reported.push_back(code);
    dbDatabase::reportError(code, message, argument);
  }
  std::vector<int> reported;
};

std::uint32_t bitmapPageCount(dbDatabase& db) {
  dbDatabaseTestPeer peer(db);
  std::uint32_t i = dbBitmapId;
  while (i < dbFirstUserId && peer.slot(i) != dbFreeHandleMarker) i++;
  return i - dbBitmapId;
}

class SpaceTest : public testing::Test {
 protected:
  void open(std::uint32_t fileSize = 0, std::uint32_t quantum = 0x400000,
            std::uint32_t indexSize = 0) {
    db = std::make_unique<RecordingDatabase>(dbReadWrite, fileSize, quantum, indexSize);
    peer = std::make_unique<dbDatabaseTestPeer>(*db);
    ASSERT_TRUE(db->open("space", path.c_str()));
    ASSERT_TRUE(db->beginWriteTransaction());
  }
  void TearDown() override {
    if (db && db->isOpen()) {
      db->close();
    }
  }
  // Raw space, reached by no id (the checker would count it as lost).
  std::uint32_t allocate(std::uint32_t size) { return db->allocate(size); }
  // Space held by a row with an id of its own, so that the checker accounts for it.
  std::uint32_t place(std::uint32_t size) {
    oid_t id = db->allocateRow(size);
    std::uint32_t position = dbSlotPosition(peer->slot(id));
    placed[position] = id;
    return position;
  }
  void release(std::uint32_t position) {
    orvtest::freeObject(*db, placed.at(position));
    placed.erase(position);
  }

  DatabaseDir dir;
  std::string path = dir.file("space.orv");
  std::unique_ptr<RecordingDatabase> db;
  std::unique_ptr<dbDatabaseTestPeer> peer;
  std::map<std::uint32_t, oid_t> placed;
};

TEST_F(SpaceTest, SizesRoundToQuantaAndPagesAlignToPages) {
  open();
  // The Metatable row ends at 81,920 + 992 in a new file with the smallest index.
  std::uint32_t a = place(12);
  std::uint32_t b = place(16);
  std::uint32_t c = place(17);
  std::uint32_t d = place(13);
  EXPECT_EQ(a, 81920u + 992);
  EXPECT_EQ(b, a + 16);
  EXPECT_EQ(c, b + 16);
  EXPECT_EQ(d, c + 32);
  for (std::uint32_t size : {4096u, 8192u, 4096u}) {
    EXPECT_EQ(place(size) % 4096, 0u) << size;
  }
  std::uint32_t e = place(4080);
  std::uint32_t f = place(4112);
  EXPECT_EQ(f, e + 4080);  // object mode: any quantum, here not a page boundary
  EXPECT_NE(f % 4096, 0u);
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, true, false), "");
}

TEST_F(SpaceTest, FreedSpaceIsFoundAgainAndSearchMovesBack) {
  open();
  std::uint32_t first = place(100);
  std::uint32_t second = place(100);
  release(first);
  EXPECT_EQ(place(100), first);
  release(second);
  EXPECT_EQ(place(50), second);
  std::uint32_t page = place(8192);
  release(page);
  EXPECT_EQ(place(4096), page);
  EXPECT_EQ(place(4096), page + 4096);
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, true, false), "");
}

TEST_F(SpaceTest, CandidateOverlappingAPendingAllocationIsPassedOver) {
  open();
  std::uint32_t free = allocate(16);
  db->deallocate(free, 16);
  dbDatabaseTestPeer::PendingAllocation node;
  peer->pushPendingAllocation(&node, free, 64);
  EXPECT_TRUE(peer->overlapsPendingAllocation(free + 48, 100));
  EXPECT_FALSE(peer->overlapsPendingAllocation(free + 64, 100));
  EXPECT_FALSE(peer->overlapsPendingAllocation(free - 16, 16));
  std::uint32_t got = allocate(16);
  EXPECT_GE(got, free + 64);
  peer->popPendingAllocation();
  EXPECT_TRUE(peer->pendingAllocationsEmpty());
  db->deallocate(got, 16);
}

TEST_F(SpaceTest, ObjectsSpanBitmapPagesAndNewPagesFollowTheObject) {
  open(0, 0);  // no extension quantum: as few new bitmap pages as needed
  ASSERT_EQ(bitmapPageCount(*db), 1u);
  // The first change copies bitmap page 2 (to the first free page, 86,016).
  place(16);
  ASSERT_EQ(dbSlotPosition(peer->slot(dbBitmapId)), 86016u);
  // Leave 8192 free bytes at the end of page 2: the next big object begins in them and
  // continues in the area of a new page, which is placed right behind the object.
  EXPECT_EQ(place(524288 - 8192 - 90112), 90112u);
  std::uint32_t big = place(20000);
  EXPECT_EQ(big, 524288u - 8192);
  EXPECT_EQ(bitmapPageCount(*db), 2u);
  std::uint32_t newPage = dbSlotPosition(peer->slot(3));
  EXPECT_EQ(newPage, 524288u + 12288);  // (20000 - 8192) rounded up to whole pages
  EXPECT_EQ(dbSlotKind(peer->slot(3)), std::uint32_t(dbPageKind));
  EXPECT_GE(peer->header().size, newPage + 4096);
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, true, false), "");
  // Free space on both sides of the boundary holds one object spanning both pages.
  release(big);
  peer->objectSearchPosition() = {dbBitmapId, 0};
  EXPECT_EQ(place(12000), big);
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, true, false), "");
}

TEST_F(SpaceTest, SearchWrapsAroundBeforeAddingPages) {
  open(0, 0);
  std::uint32_t hole = place(100000);
  place(600000);  // new bitmap pages; the search position moves into them
  std::uint32_t pages = bitmapPageCount(*db);
  ASSERT_GT(pages, 1u);
  release(hole);
  // The pages from the saved position on are known to be full: the search wraps around
  // to page 2 and finds the hole before any page is added.
  peer->objectSearchPosition() = {dbBitmapId + 1, 0};
  for (std::uint32_t i = dbBitmapId + 1; i < dbBitmapId + pages; i++) peer->holeCache(i) = 0;
  EXPECT_EQ(place(100000), hole);
  EXPECT_EQ(bitmapPageCount(*db), pages);
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, true, false), "");
}

TEST_F(SpaceTest, HoleCacheSkipsPagesTooFullForARequest) {
  open(0, 0);
  // Page 2 filled with 99-quantum objects, each followed by one quantum, to its end.
  std::vector<std::uint32_t> holes;
  for (;;) {
    std::uint32_t h = allocate(99 * 16);
    if (h + 99 * 16 > 524288) break;  // spans into (or lies in) a new page: page 2 is full
    holes.push_back(h);
    allocate(16);
  }
  ASSERT_GT(holes.size(), 100u);
  for (size_t i = 0; i < holes.size(); i += 4) db->deallocate(holes[i], 99 * 16);
  peer->objectSearchPosition() = {dbBitmapId, 0};
  std::uint32_t bigger = allocate(100 * 16);  // page 2 is searched whole and fails
  EXPECT_GE(bigger, 524288u);
  EXPECT_EQ(peer->holeCache(dbBitmapId), 100);
  peer->objectSearchPosition() = {dbBitmapId, 0};
  EXPECT_EQ(peer->holeCache(dbBitmapId), 100);
  EXPECT_GE(allocate(100 * 16), 524288u);  // skipped without a search
  peer->objectSearchPosition() = {dbBitmapId, 0};
  EXPECT_EQ(allocate(99 * 16), holes[0]);  // 99 quanta still searches it
  db->deallocate(holes[1], 16);
  EXPECT_EQ(peer->holeCache(dbBitmapId), 0x7FFFFFFF);
}

TEST_F(SpaceTest, IdsFromTheFreeListAndIndexGrowth) {
  open(0, 0x400000, 65536);
  oid_t a = db->takeObjectIds(2);
  EXPECT_EQ(a, dbFirstUserId);
  for (oid_t id : {a, a + 1}) {
    peer->slot(id) = dbFreeHandleMarker;
  }
  oid_t firstFree = db->takeObjectIds(1000);
  db->releaseObjectIds(9000, 2);
  EXPECT_EQ(db->takeObjectIds(2), firstFree + 1000);  // n = 2 never takes from the list
  EXPECT_EQ(db->takeObjectIds(1), 9001u);
  EXPECT_EQ(db->takeObjectIds(1), 9000u);
  // The index of 65,536 slots that needs one more grows to 131,072.
  dbIndexRoot& working = peer->header().root[1 - peer->header().committedRoot];
  std::uint32_t oldIndex = working.index;
  db->takeObjectIds(65536 - peer->workingIdCount());
  EXPECT_EQ(working.indexCapacity, 65536u);
  peer->slot(65535) = 0x12340;  // the used slots move with the index
  oid_t next = db->takeObjectIds(1);
  EXPECT_EQ(next, 65536u);
  EXPECT_EQ(working.indexCapacity, 131072u);
  EXPECT_NE(working.index, oldIndex);
  EXPECT_EQ(peer->transactionIndex(),
            reinterpret_cast<std::uint32_t*>(peer->base() + working.index));
  EXPECT_EQ(peer->slot(65535), 0x12340u);
  EXPECT_EQ(peer->slot(1), peer->committedIndex()[1]);
  db->rollback();
}

TEST_F(SpaceTest, CopyOnWriteMovesSharedObjectsOnlyOnce) {
  open();
  oid_t row = db->allocateRow(40);
  oid_t hash = db->allocateInternalObject(dbHashTableKind);
  std::memcpy(db->getObjectForUpdate(hash), "abcdefghijk", 12);
  // Created in this transaction: changed in place.
  std::uint32_t before = peer->slot(row);
  EXPECT_EQ(db->rowAddressForUpdate(row), peer->base() + before);
  db->commit();
  ASSERT_TRUE(db->beginWriteTransaction());
  char* moved = db->getObjectForUpdate(hash);
  EXPECT_NE(peer->slot(hash), peer->committedIndex()[hash]);
  EXPECT_STREQ(moved, "abcdefghijk");
  EXPECT_EQ(db->getObjectForUpdate(hash), moved);  // private now
  char* rowPlace = db->rowAddressForUpdate(row);
  EXPECT_NE(peer->slot(row), before);
  EXPECT_EQ(reinterpret_cast<dbRowHeader*>(rowPlace)->size, 40u);
  EXPECT_EQ(peer->monitor()->dirtyIndexPages[row >> 15] & (1u << ((row >> 10) & 31)),
            1u << ((row >> 10) & 31));
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, true, false), "");
  char* grown = db->reallocateRowForUpdate(row, 5000);
  EXPECT_EQ(reinterpret_cast<dbRowHeader*>(grown)->size, 5000u);
  db->freeInternalObject(hash);
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, true, false), "");
  db->commit();
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, false, false), "");
}

TEST_F(SpaceTest, FileSizeLimitIsReportedAndTheFileGrowsAllTheSame) {
  open(0, 0);
  peer->setFileSizeLimit(600000);
  place(1 << 20);
  ASSERT_FALSE(db->reported.empty());
  for (int code : db->reported) EXPECT_EQ(code, dbFileLimitExceeded);
  EXPECT_GE(peer->header().size, 1u << 20);
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, true, false), "");
}

using SpaceDeathTest = SpaceTest;

TEST_F(SpaceDeathTest, GrowthThatCannotBeStoredEndsWithFailedToExtendFile) {
  open(0, 0);
  // Disk full: the blocks cannot be allocated. Never a SIGBUS.
  auto diskFull = [this] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    allocate(3 << 20);
  };
  EXPECT_EXIT(diskFull(), testing::ExitedWithCode(3), "Failed to extend file: File too large");
  // Beyond 32-bit positions: the size does not wrap; the limit is reported.
  EXPECT_EXIT(peer->extendFile(std::uint64_t(5) << 30), testing::ExitedWithCode(3),
              "Failed to extend file: File too large");
  EXPECT_EXIT(allocate(0xFFFFFFF0), testing::ExitedWithCode(3),
              "Not enough memory: failed to allocate");
  // Objects stay below 2 GiB, where a position would read as the free marker of its slot.
  EXPECT_EXIT(peer->extendFile((std::uint64_t(2) << 30) + dbPageSize), testing::ExitedWithCode(3),
              "Failed to extend file: File too large");
  EXPECT_EXIT(allocate(0x80000000u + dbAllocationQuantum), testing::ExitedWithCode(3),
              "Not enough memory: failed to allocate");
}

TEST_F(SpaceDeathTest, NoBitmapSlotLeftEndsWithNotEnoughMemory) {
  open(0, 0);
  // Every bitmap slot names one full page: nothing fits and no page can be added.
  std::uint32_t full = allocate(4096);
  std::memset(peer->base() + full, 0xFF, 4096);
  EXPECT_EXIT(
      {
        for (std::uint32_t i = dbBitmapId; i < dbFirstUserId; i++)
          peer->slot(i) = full + dbPageKind;
        allocate(1000);
      },
      testing::ExitedWithCode(3), "Not enough memory: failed to allocate 1008 bytes");
}

TEST(SpaceReadOnlyDeathTest, ChangeOfReadOnlyDatabaseEnds) {
  DatabaseDir dir;
  std::string path = dir.file("ro.orv");
  {
    dbDatabase db;
    ASSERT_TRUE(db.open("ro", path.c_str()));
    db.close();
  }
  EXPECT_EXIT(
      {
        dbDatabase db(dbReadOnly);
        // A change made under the shared lock (the write lock asserts first).
        if (db.open("ro", path.c_str()) && db.beginTransaction(dbDatabase::dbSharedLock))
          db.allocate(100);
      },
      testing::ExitedWithCode(3), "Attempt to modify readonly database");
}

// The allocator against a model: random allocations, frees, copy-on-write moves, commits and
// rollbacks in a small file, so that growth, new bitmap pages, objects across pages, wrap
// around and index growth all happen. The checker runs after every step.
class SpaceModelTest : public SpaceTest {
 protected:
  struct Object {
    std::uint32_t size;
    std::uint32_t kind;
    std::uint32_t seed;
  };

  // An object's contents are the pattern from an offset chosen by its seed; whole ranges
  // are copied and compared (cheap also in instrumented builds).
  static constexpr std::uint32_t patternOffsets = 1u << 20;
  static const std::string& pattern() {
    static const std::string bytes = [] {
      std::string b(patternOffsets + (1u << 20), '\0');
      std::uint32_t x = 0x9E3779B9u;
      for (char& c : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x >> 11);
      }
      return b;
    }();
    return bytes;
  }
  static const char* patternOf(const Object& o) {
    return pattern().data() + o.seed % patternOffsets;
  }

  void fill(oid_t id, const Object& o) {
    char* p = peer->base() + dbSlotPosition(peer->slot(id));
    std::uint32_t from = o.kind == dbRowKind ? sizeof(dbRowHeader) : 0;
    std::memcpy(p + from, patternOf(o) + from, o.size - from);
  }

  std::string verify(const std::map<oid_t, Object>& model) {
    for (const auto& [id, o] : model) {
      std::uint32_t slot = peer->slot(id);
      if (dbSlotIsFree(slot) || dbSlotKind(slot) != o.kind) return "slot of " + std::to_string(id);
      const char* p = peer->base() + dbSlotPosition(slot);
      std::uint32_t from = 0;
      if (o.kind == dbRowKind) {
        if (reinterpret_cast<const dbRowHeader*>(p)->size != o.size)
          return "size of " + std::to_string(id);
        from = sizeof(dbRowHeader);
      }
      if (std::memcmp(p + from, patternOf(o) + from, o.size - from) != 0) {
        return "contents of " + std::to_string(id);
      }
    }
    return "";
  }

  std::uint32_t randomSize() {
    std::uint32_t r = random() % 100;
    if (r < 70) return 12 + random() % 200;
    if (r < 85) return 4096 * (1 + random() % 3);
    if (r < 97) return 200 + random() % 60000;
    return 100000 + random() % 600000;
  }

  std::mt19937 random{20261219};
};

TEST_F(SpaceModelTest, RandomTransactionsAgainstAModel) {
  open(0x10000, 0);  // 512 KiB, one bitmap page, new pages only as needed
  std::map<oid_t, Object> committed, working;
  std::uint64_t liveBytes = 0;
  std::uint32_t maxPages = 0, commits = 0, rollbacks = 0, wrapped = 0, spanning = 0;
  const std::uint32_t firstCapacity = peer->header().root[0].indexCapacity;
  for (int step = 0; step < 2500; step++) {
    std::uint32_t op = random() % 100;
    auto pick = [&]() {
      auto it = working.begin();
      std::advance(it, random() % working.size());
      return it;
    };
    if (op == 0) {  // a batch of small rows on consecutive ids
      oid_t first = db->takeObjectIds(40);
      for (oid_t id = first; id < first + 40; id++) {
        Object o{12 + std::uint32_t(random() % 40), dbRowKind, std::uint32_t(random())};
        std::uint32_t position = db->allocate(o.size);
        peer->slot(id) = position;
        dbRowHeader header = {o.size, 0, 0};
        std::memcpy(peer->base() + position, &header, sizeof header);
        fill(id, o);
        working[id] = o;
        liveBytes += o.size;
      }
    } else if (op < 40 || working.size() < 20) {
      if (liveBytes > (24u << 20)) continue;
      Object o{randomSize(), dbRowKind, std::uint32_t(random())};
      oid_t id;
      if (random() % 8 == 0) {
        o.kind = 1 + random() % 5;
        o.size = dbInternalObjectSize[o.kind];
        id = db->allocateInternalObject(int(o.kind));
      } else {
        std::uint32_t rounded = (o.size + 15) & ~15u;
        auto& search =
            rounded % 4096 == 0 ? peer->pageSearchPosition() : peer->objectSearchPosition();
        std::uint32_t searchPage = search.page;
        id = db->allocateRow(o.size);
        std::uint32_t position = dbSlotPosition(peer->slot(id));
        if (dbBitmapPageId(position / 16) < searchPage) wrapped++;
        if (position / 524288 != (position + rounded - 1) / 524288) spanning++;
      }
      fill(id, o);
      working[id] = o;
      liveBytes += o.size;
    } else if (op < 60) {  // change in place or copy-on-write
      auto it = pick();
      Object& o = it->second;
      o.seed = std::uint32_t(random());
      if (o.kind == dbRowKind)
        db->rowAddressForUpdate(it->first);
      else
        db->getObjectForUpdate(it->first);
      fill(it->first, o);
    } else if (op < 72) {  // a row changes size
      auto it = pick();
      if (it->second.kind != dbRowKind) continue;
      liveBytes -= it->second.size;
      it->second.size = randomSize();
      it->second.seed = std::uint32_t(random());
      db->reallocateRowForUpdate(it->first, it->second.size);
      fill(it->first, it->second);
      liveBytes += it->second.size;
    } else if (op < 92) {  // free
      auto it = pick();
      if (it->second.kind == dbRowKind)
        orvtest::freeObject(*db, it->first);
      else
        db->freeInternalObject(it->first);
      liveBytes -= it->second.size;
      working.erase(it);
    } else if (op < 99) {
      db->commit();
      committed = working;
      commits++;
      ASSERT_EQ(orvtest::checkOpenDatabase(*db, false, false), "")
          << "after commit at step " << step;
      ASSERT_TRUE(db->beginWriteTransaction());
    } else {
      db->rollback();
      working = committed;
      liveBytes = 0;
      for (const auto& [id, o] : working) liveBytes += o.size;
      rollbacks++;
      ASSERT_EQ(orvtest::checkOpenDatabase(*db, false, false), "")
          << "after rollback at step " << step;
      ASSERT_EQ(verify(working), "") << "after rollback at step " << step;
      ASSERT_TRUE(db->beginWriteTransaction());
    }
    ASSERT_EQ(orvtest::checkOpenDatabase(*db, true, false), "") << "step " << step << " op " << op;
    if (step % 250 == 0) {
      ASSERT_EQ(verify(working), "") << "step " << step;
    }
    maxPages = std::max(maxPages, bitmapPageCount(*db));
  }
  db->commit();
  committed = working;
  ASSERT_EQ(verify(committed), "");
  // What the test meant to drive through did happen.
  EXPECT_GT(maxPages, 8u);
  EXPECT_GT(commits, 50u);
  EXPECT_GT(rollbacks, 10u);
  EXPECT_GT(wrapped, 0u);   // searches that wrapped around and found space in earlier pages
  EXPECT_GT(spanning, 5u);  // objects across bitmap pages
  EXPECT_GT(peer->header().root[peer->header().committedRoot].indexCapacity, firstCapacity);

  db->close();
  db = std::make_unique<RecordingDatabase>(dbReadWrite, 0, 0, 0);
  peer = std::make_unique<dbDatabaseTestPeer>(*db);
  ASSERT_TRUE(db->open("space", path.c_str()));
  ASSERT_TRUE(db->beginWriteTransaction());
  EXPECT_EQ(verify(committed), "");
  EXPECT_EQ(orvtest::checkOpenDatabase(*db, false, false), "");
  dbCheckOptions idle;
  idle.betweenTransactions = true;
  idle.indexes = false;  // internal objects of every kind stand alone here
  EXPECT_TRUE(dbCheckFile(path, idle).empty());
}

}  // namespace
