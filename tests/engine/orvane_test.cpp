// The application wrapper classes: the database's root path and file name, the string arena,
// the settings cursor.
#include "engine/query/orvane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/schema/rows.h"
#include "tests/common/tempdir.h"

namespace {

// Shaped like the program's settings table.
class Settings {
 public:
  int32_t id;
  int32_t port;
  bool autoStart;
  const char* start;
  const char* end;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Settings, DB_FIELD(id), DB_FIELD(port), DB_FIELD(autoStart), DB_FIELD(start),
            DB_FIELD(end));
DB_TABLE(Settings);

namespace {

namespace fs = std::filesystem;

// Runs in folder as the current directory, and goes back afterwards.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : saved(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(saved); }

 private:
  fs::path saved;
};

TEST(OrvaneDatabase, FileIsNamedAfterTheDatabaseInTheCurrentDirectory) {
  orvtest::TempDir dir;
  InFolder in(dir.path());
  orvaneDatabase db;
  EXPECT_EQ(db.getRootPath(), "");
  ASSERT_TRUE(db.open("Sondrel"));
  EXPECT_EQ(db.getFileName(), "Sondrel.orv");
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "Sondrel.orv"));
  EXPECT_EQ(db.getRootPath(), fs::current_path().string());
  EXPECT_EQ(db.getDatabaseName(), "Sondrel");
  db.close();
}

TEST(OrvaneDatabase, RootPathIsFixedByTheFirstOpenAndMayBeLong) {
  orvtest::TempDir dir;
  // A folder far deeper than 80 characters, with a name longer than 82.
  fs::path deep = dir.path();
  for (int i = 0; i < 6; i++) deep /= std::string(60, char('a' + i));
  fs::create_directories(deep);
  fs::path other = fs::path(dir.path()) / "other";
  fs::create_directory(other);
  const std::string longName(120, 'n');

  orvaneDatabase db;
  {
    InFolder in(deep);
    ASSERT_TRUE(db.open(longName.c_str()));
    EXPECT_EQ(db.getRootPath(), fs::current_path().string());
    EXPECT_GT(db.getRootPath().size(), 360u);
    db.close();
  }
  EXPECT_TRUE(fs::exists(deep / (longName + ".orv")));
  {
    InFolder in(other);
    ASSERT_TRUE(db.open("Second"));
    EXPECT_EQ(db.getRootPath(), deep.string());  // kept from the first open
    EXPECT_TRUE(fs::exists(other / "Second.orv"));
    db.close();
  }
}

TEST(OrvaneDatabase, OnlyLocalWritableFileSystemsAreAccepted) {
  struct Case {
    unsigned long type;
    bool readOnly;
    bool accepted;
  };
  const Case cases[] = {
      {0xEF53, false, true},       // ext4
      {0x01021994, false, true},   // tmpfs
      {0x9123683E, false, true},   // btrfs
      {0xEF53, true, false},       // read-only mount
      {0x6969, false, false},      // NFS
      {0xFF534D42, false, false},  // CIFS
      {0xFE534D42, false, false},  // SMB2
      {0x9660, false, false},      // CD (ISO 9660)
      {0x15013346, false, false},  // DVD (UDF)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvaneAcceptsFileSystem(c.type, c.readOnly), c.accepted) << std::hex << c.type;
  }
  orvtest::TempDir dir;
  EXPECT_TRUE(orvaneIsLocalWritableFileSystem(dir.path().c_str()));
  EXPECT_FALSE(orvaneIsLocalWritableFileSystem((dir.path() + "/missing").c_str()));
}

TEST(OrvaneBuffer, KeepsCopiesAcrossBlocks) {
  orvaneBuffer buffer;
  // Null and empty texts give one shared empty text, stored nowhere.
  const char* e1 = buffer.keepString(nullptr);
  const char* e2 = buffer.keepString("");
  EXPECT_EQ(e1, e2);
  EXPECT_STREQ(e1, "");

  const char* a = buffer.keepString("first");
  const char* b = buffer.keepString("first");
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, "first");
  EXPECT_STREQ(b, "first");

  // 600 characters do not fit the first block of 512 bytes: a block of their own.
  const std::string big(600, 'x');
  const char* c = buffer.keepString(big.c_str());
  EXPECT_EQ(std::string(c), big);
  // A text that fits the rest of the big block goes there, one that does not into a new one.
  const char* d = buffer.keepString("after");
  const std::string mid(505, 'm');
  const char* m = buffer.keepString(mid.c_str());
  EXPECT_STREQ(d, "after");
  EXPECT_EQ(std::string(m), mid);

  // Many texts of growing length: every copy stays intact until the arena ends.
  std::vector<std::pair<const char*, std::string>> kept;
  for (int i = 0; i < 300; i++) {
    std::string text(std::size_t(i * 7 % 700 + 1), char('a' + i % 26));
    kept.emplace_back(buffer.keepString(text.c_str()), text);
  }
  EXPECT_STREQ(a, "first");
  EXPECT_EQ(std::string(c), big);
  for (const auto& [copy, text] : kept) ASSERT_EQ(std::string(copy), text);
}

TEST(OrvaneBuffer, TextThatFillsTheBlockExactlyStartsANewOne) {
  // A copy must leave one byte of its block free: 511 characters and the terminator fill
  // the first block, so they go into a block of their own.
  orvaneBuffer buffer;
  const std::string text(511, 'q');
  const char* copy = buffer.keepString(text.c_str());
  EXPECT_EQ(std::string(copy), text);
  const char* small = buffer.keepString("s");
  EXPECT_STREQ(small, "s");
  EXPECT_EQ(std::string(copy), text);
}

TEST(OrvaneCursor, SelectsAndUpdatesTheSettingsRow) {
  orvtest::TempDir dir;
  InFolder in(dir.path());
  orvaneDatabase db;
  ASSERT_TRUE(db.open("Settings"));
  {
    orvaneCursor<Settings> cursor(dbCursorForUpdate);
    EXPECT_EQ(cursor.selectAll(), 0u);
    orvaneBuffer texts;
    dbInsert(Settings{0, 8001, false, texts.keepString((db.getRootPath() + "/start.htm").c_str()),
                      texts.keepString(nullptr)});
  }
  db.commit();
  {
    orvaneCursor<Settings> cursor(dbCursorForUpdate);
    ASSERT_EQ(cursor.selectAll(), 1u);
    EXPECT_EQ(cursor->port, 8001);
    EXPECT_EQ(std::string(cursor->start), db.getRootPath() + "/start.htm");
    EXPECT_STREQ(cursor->end, "");
    EXPECT_TRUE(db.getThreadContext()->holdsWriteLock());
    orvaneBuffer texts;
    cursor->port = 8080;
    cursor->autoStart = true;
    cursor->end = texts.keepString(std::string(600, 'e').c_str());
    cursor->id += 1;
    cursor.update();
    EXPECT_EQ(std::string(cursor->end), std::string(600, 'e'));
  }
  db.commit();
  db.close();
  ASSERT_TRUE(db.open("Settings"));
  {
    orvaneCursor<Settings> cursor;
    ASSERT_EQ(cursor.selectAll(), 1u);
    EXPECT_TRUE(db.getThreadContext()->holdsSharedLock());
    EXPECT_FALSE(db.getThreadContext()->holdsWriteLock());
    EXPECT_EQ(cursor->port, 8080);
    EXPECT_TRUE(cursor->autoStart);
    EXPECT_EQ(cursor->id, 1);
    EXPECT_EQ(std::string(cursor->end), std::string(600, 'e'));
    EXPECT_EQ(cursor.next(), nullptr);
  }
  db.commit();
  db.close();
}

}  // namespace
