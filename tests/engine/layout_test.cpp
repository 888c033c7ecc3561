/*
 * Tests how a new database file is planned, laid out and validated. The expected bytes are put
 * together here from plain numbers and compared with what the engine writes, so a change of the
 * format shows up as a difference at a known position. Files go through one sequence: plan the
 * sizes, open with the requested size, lay out, then inspect the bytes or the mapped header. The
 * validation tests need no file and work on headers in memory.
 */
#include "engine/storage/layout.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/file.h"
#include "tests/common/tempdir.h"

namespace {

using orvtest::TempDir;

// Copies the bytes, since a position in a string need not be aligned for uint32_t. The caller must
// keep position + 4 within the image.
uint32_t wordAt(const std::string& image, size_t position) {
  uint32_t w;
  std::memcpy(&w, image.data() + position, 4);
  return w;
}

void putWord(std::string& image, size_t position, uint32_t w) {
  std::memcpy(image.data() + position, &w, 4);
}

// The Metatable row of a new file, assembled from the format's table of fields.
std::string expectedMetatableRow() {
  struct Entry {
    const char* name;
    uint32_t type, offset, size;
  };
  const Entry entries[16] = {
      {"name", 7, 12, 8},
      {"fields", 9, 20, 8},
      {"fields[]", 19, 0, 44},
      {"fields[].name", 7, 0, 8},
      {"fields[].tableName", 7, 8, 8},
      {"fields[].inverse", 7, 16, 8},
      {"fields[].type", 3, 24, 4},
      {"fields[].offset", 3, 28, 4},
      {"fields[].size", 3, 32, 4},
      {"fields[].hashTable", 8, 36, 4},
      {"fields[].tTree", 8, 40, 4},
      {"fixedSize", 3, 28, 4},
      {"nRows", 3, 32, 4},
      {"nColumns", 3, 36, 4},
      {"firstRow", 8, 40, 4},
      {"lastRow", 8, 44, 4},
  };
  // 985 bytes are 48 of fixed part, 16 entries of 44 bytes up to 752, and the texts. Words not put
  // below stay zero, such as nRows at 32.
  std::string row(985, '\0');
  putWord(row, 0, 985);
  putWord(row, 12, 10);
  putWord(row, 16, 752);
  putWord(row, 20, 16);
  putWord(row, 24, 48);
  putWord(row, 28, 48);
  putWord(row, 36, 5);
  std::memcpy(row.data() + 752, "Metatable", 10);
  size_t text = 762;
  for (int i = 0; i < 16; i++) {
    // Text offsets count from the entry, not from the row. Each entry has three texts: its name
    // and two empty ones of a single zero byte. Entry 0 lies at 48 and its text at 762; "name"
    // takes 5 bytes, so the offsets are 714, 719 and 720, and the next entry's text starts at 769.
    size_t entry = 48 + 44 * i;
    uint32_t length = uint32_t(std::strlen(entries[i].name));
    std::memcpy(row.data() + text, entries[i].name, length + 1);
    putWord(row, entry + 0, length + 1);
    putWord(row, entry + 4, uint32_t(text - entry));
    putWord(row, entry + 8, 1);
    putWord(row, entry + 12, uint32_t(text + length + 1 - entry));
    putWord(row, entry + 16, 1);
    putWord(row, entry + 20, uint32_t(text + length + 2 - entry));
    putWord(row, entry + 24, entries[i].type);
    putWord(row, entry + 28, entries[i].offset);
    putWord(row, entry + 32, entries[i].size);
    text += length + 3;
  }
  EXPECT_EQ(text, 985u);
  return row;
}

// Lays out a new file at path and returns the file's bytes.
std::string layOut(const std::string& path, uint32_t initialFileSize, uint32_t initialIndexSize) {
  dbNewFilePlan plan = dbPlanNewFile(initialFileSize, initialIndexSize);
  dbFile file;
  EXPECT_EQ(file.open(path.c_str(), "x.1", false, plan.requestedSize), 0);
  EXPECT_EQ(dbLayOutNewFile(file, plan), 0);
  EXPECT_EQ(file.close(), 0);
  return orvtest::readFile(path);
}

TEST(LayoutTest, PlanOfNewFile) {
  // n is the index size rounded up to a multiple of 1024, and at least 9216: 9217 gives 10240,
  // 200000 gives 200704. For the latter 16n is 3211264, and the next multiple of 512 KiB is
  // 3670016. A file size of 0 gives 1 MiB in these cases.
  struct Case {
    uint32_t fileSize, indexSize, n, size;
  } cases[] = {
      {0x100000, 65536, 65536, 0x100000},  // the program's settings
      {0, 0, 9216, 0x100000},
      {65536, 0, 9216, 524288},  // raised to 16n, then to 512 KiB
      {0, 9216, 9216, 0x100000},
      {0, 9217, 10240, 0x100000},
      {1, 200000, 200704, 3670016},
      {0x300000, 8194, 9216, 0x300000},
  };
  for (const Case& c : cases) {
    dbNewFilePlan plan = dbPlanNewFile(c.fileSize, c.indexSize);
    EXPECT_EQ(plan.indexSize, c.n) << c.fileSize << " " << c.indexSize;
    EXPECT_EQ(plan.requestedSize, c.size) << c.fileSize << " " << c.indexSize;
  }
}

TEST(LayoutTest, NewFileWithProgramSettingsByteForByte) {
  TempDir dir;
  std::string image = layOut(dir.file("golden.orv"), 0x100000, 65536);
  ASSERT_EQ(image.size(), 0x100000u);

  std::string expected(0x100000, '\0');
  // An index of 65536 slots of 4 bytes takes 262144 bytes: the first spans 4096 to 266240, the
  // second ends at 528384, where the bitmap starts. The two roots name these indexes crosswise.
  const uint32_t header[18] = {
      0x100000, 0,      1,     1,               // size, committedRoot, dirty, initialized
      4096,     266240, 65536, 65536, 8194, 0,  // root[0]
      266240,   4096,   65536, 65536, 8194, 0,  // root[1]
      2,        86,
  };
  std::memcpy(expected.data(), header, sizeof header);
  for (size_t index : {4096u, 266240u}) {
    putWord(expected, index + 0, 0x80000000);
    putWord(expected, index + 4, 536576);       // Metatable row, kind 0
    putWord(expected, index + 8, 528384 + 1);   // bitmap page 0, kind 1
    putWord(expected, index + 12, 532480 + 1);  // bitmap page 1
    for (size_t id = 4; id < 8194; id++) {
      putWord(expected, index + 4 * id, 0x80000000);
    }
  }
  // 4192 bytes mark positions 0 to 536,575; the Metatable's 992 bytes are 62 more quanta.
  std::memset(expected.data() + 528384, 0xFF, 4192 + 7);
  // A bit stands for 16 bytes, so one bitmap page covers 524288 bytes, and the row at 536576 needs
  // the second page. Its 62 bits are 7 full bytes and 6 bits, 0x3F.
  expected[528384 + 4199] = 0x3F;
  std::string row = expectedMetatableRow();
  std::memcpy(expected.data() + 536576, row.data(), row.size());

  ASSERT_EQ(image.size(), expected.size());
  for (size_t i = 0; i < image.size(); i++) {
    ASSERT_EQ(uint8_t(image[i]), uint8_t(expected[i])) << "first difference at position " << i;
  }
  EXPECT_EQ(wordAt(image, 536576), 985u);
}

TEST(LayoutTest, SmallIndexHasOneBitmapPage) {
  TempDir dir;
  std::string image = layOut(dir.file("small.orv"), 65536, 0);
  ASSERT_EQ(image.size(), 524288u);
  // Two indexes of 9216 slots take 36864 bytes each, so the bitmap starts at 4096 + 73728 = 77824
  // and the row one page later. 81920 / 16 / 8 gives the 640 full bytes.
  dbNewFileGeometry g = dbNewFileGeometryFor(9216);
  EXPECT_EQ(g.bitmapStart, 77824u);
  EXPECT_EQ(g.bitmapPages, 1u);
  EXPECT_EQ(g.bitmapBytesSet, 640u);
  EXPECT_EQ(g.metatableRow, 81920u);
  EXPECT_EQ(wordAt(image, 4096 + 4 * 2), 77824u + 1);
  EXPECT_EQ(wordAt(image, 4096 + 4 * 3), 0x80000000u);
  EXPECT_EQ(wordAt(image, 4096 + 4 * 1), 81920u);
  EXPECT_EQ(uint8_t(image[77824 + 639]), 0xFF);
  EXPECT_EQ(uint8_t(image[77824 + 640 + 7]), 0x3F);
  EXPECT_EQ(uint8_t(image[77824 + 640 + 8]), 0);
  EXPECT_EQ(image.substr(81920, 985), expectedMetatableRow());
}

TEST(LayoutTest, NeverFinishedFileIsLaidOutOverTheLargerOfItsLengthAndTheRequest) {
  TempDir dir;
  std::mt19937 random(7);
  // One length is below the requested 1 MiB, so the layout has to grow the file; the other is
  // above it and is kept.
  for (uint32_t length : {100000u, 3u << 20}) {
    std::string path = dir.file("unfinished.orv");
    std::string garbage(length, '\0');
    for (char& c : garbage) {
      c = char(random());
    }
    putWord(garbage, 12, 0);  // initialized is not 1
    ASSERT_TRUE(orvtest::writeFile(path, garbage));
    dbNewFilePlan plan = dbPlanNewFile(0x100000, 65536);
    dbFile file;
    ASSERT_EQ(file.open(path.c_str(), "u.1", false, plan.requestedSize), 0);
    ASSERT_EQ(file.getSize(), length);  // open keeps the file's own length
    ASSERT_EQ(dbLayOutNewFile(file, plan), 0);
    uint32_t expectedSize = length > plan.requestedSize ? length : plan.requestedSize;
    EXPECT_EQ(file.getSize(), expectedSize);
    // The address is taken after the layout, since a mapping can move when its file grows.
    const auto* header = reinterpret_cast<const dbFileHeader*>(file.getAddress());
    EXPECT_EQ(header->size, expectedSize);
    EXPECT_EQ(header->initialized, 1u);
    EXPECT_EQ(dbValidateHeader(*header, file.getSize(), true), "");
    // The bitmap holds exactly the laid-out objects, whatever the file held before.
    const auto* bitmap = reinterpret_cast<const uint8_t*>(file.getAddress() + 528384);
    EXPECT_EQ(bitmap[4199], 0x3F);
    // Byte 4200 is the first behind the marked objects and 8191 the last of the second bitmap
    // page. In the longer file both positions held random bytes before.
    EXPECT_EQ(bitmap[4200], 0);
    EXPECT_EQ(bitmap[8191], 0);
    file.close();
  }
}

TEST(LayoutTest, HeaderValidation) {
  dbFileHeader good{};
  good.size = 0x100000;
  good.root[0] = {4096, 266240, 65536, 65536, 8194, 0};
  good.root[1] = {266240, 4096, 65536, 65536, 8194, 0};
  EXPECT_EQ(dbValidateHeader(good, 0x100000, true), "");
  EXPECT_NE(dbValidateHeader(good, 40, true), "");  // cut inside the header

  // Each case spoils one field of a good header. committedRoot is 0, so root[1] is the working
  // root, and damage to it counts only when the third argument is true. In "capacity wraps",
  // 0x40000001 slots of 4 bytes come to 4 in 32-bit arithmetic, so a size computed that narrowly
  // would seem to fit.
  struct Case {
    const char* what;
    void (*spoil)(dbFileHeader&);
    bool workingOnly;
  } cases[] = {
      {"root index 2", [](dbFileHeader& h) { h.committedRoot = 2; }, false},
      {"index beyond end", [](dbFileHeader& h) { h.root[0].index = 0xFFFFF000; }, false},
      {"index in header page", [](dbFileHeader& h) { h.root[0].index = 0; }, false},
      {"unaligned index", [](dbFileHeader& h) { h.root[0].index = 4100; }, false},
      {"capacity wraps", [](dbFileHeader& h) { h.root[0].indexCapacity = 0x40000001; }, false},
      {"spare beyond end", [](dbFileHeader& h) { h.root[0].spareIndexCapacity = 0x1000000; },
       false},
      {"small capacity", [](dbFileHeader& h) { h.root[0].indexCapacity = 100; }, false},
      {"ids above capacity", [](dbFileHeader& h) { h.root[0].usedIdCount = 65537; }, false},
      {"ids below reserved", [](dbFileHeader& h) { h.root[0].usedIdCount = 10; }, false},
      {"free head outside", [](dbFileHeader& h) { h.root[0].freeIdHead = 9000; }, false},
      {"working root", [](dbFileHeader& h) { h.root[1].index = 0x7FFFFFF0; }, true},
  };
  for (const Case& c : cases) {
    dbFileHeader h = good;
    c.spoil(h);
    EXPECT_NE(dbValidateHeader(h, 0x100000, true), "") << c.what;
    EXPECT_EQ(dbValidateHeader(h, 0x100000, false) == "", c.workingOnly) << c.what;
  }
}

TEST(LayoutTest, RandomBytesNeverPassValidation) {
  std::mt19937 random(11);
  for (int i = 0; i < 1000; i++) {
    dbFileHeader h;
    auto* words = reinterpret_cast<uint32_t*>(&h);
    for (size_t w = 0; w < sizeof h / 4; w++) {
      words[w] = random();
    }
    // Passing false leaves the working root out, so this is the more lenient check. The fixed seed
    // gives the same 1000 headers in every run.
    EXPECT_NE(dbValidateHeader(h, 0x100000, false), "");
  }
}

}  // namespace
