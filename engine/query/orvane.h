// The engine's classes for applications: the database class that fixes a root folder and
// names its file after the database, a string arena for texts stored in record fields, and
// the application's cursors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/query/cursor.h"
#include "engine/storage/database.h"

// A database whose file is "<name>.orv" in the current directory, and whose root folder is
// the current directory at its first open.
class orvaneDatabase : public dbDatabase {
 public:
  orvaneDatabase(dbAccessType type = dbReadWrite, std::uint32_t initialFileSize = 0,
                 std::uint32_t extensionQuantum = 0x400000, std::uint32_t initialIndexSize = 0,
                 unsigned scanThreads = 1)
      : dbDatabase(type, initialFileSize, extensionQuantum, initialIndexSize, scanThreads) {}
  // Does not close the database.
  ~orvaneDatabase() override = default;

  // The first open fixes the root path: the current directory, which must lie on a local,
  // writable file system (a network file system, an optical disc or read-only media is
  // refused: false, without touching the engine). The file is fileName, or by default name
  // followed by ".orv", relative to the current directory. lockTimeout in milliseconds, -1
  // (0xFFFFFFFF) without limit; commitDelay in seconds. True when the database is open.
  bool open(const char* name, const char* fileName = nullptr,
            std::uint32_t lockTimeout = 0xFFFFFFFF, std::uint32_t commitDelay = 0);

  // The current directory at the first open, without a trailing '/' ("/" itself at the root
  // of the tree); empty before. Never changed by a later open.
  const std::string& getRootPath() const { return rootPath; }
  // The name given to the last open.
  const std::string& getDatabaseName() const { return databaseName; }

 private:
  std::string rootPath;
  std::string databaseName;
};

// Whether the file system that holds path is one a database may live on: local and
// writable. Network file systems, optical discs and read-only mounts are refused, and so is
// a path whose file system cannot be asked.
bool orvaneIsLocalWritableFileSystem(const char* path);
// The decision for a file system of the given statfs type and mount flag.
bool orvaneAcceptsFileSystem(unsigned long type, bool readOnly);

// One block of an orvaneBuffer.
class OrvBlock {
 public:
  explicit OrvBlock(std::uint32_t n) : data(std::make_unique<char[]>(n)), size(n) {}
  OrvBlock(const OrvBlock&) = delete;
  OrvBlock& operator=(const OrvBlock&) = delete;

  std::unique_ptr<char[]> data;
  std::uint32_t size;  // bytes in data
  std::unique_ptr<OrvBlock> next;
};

// A string arena: copies of texts that stay valid until the arena is destroyed. Copies are
// never freed one by one. Not thread-safe: one owner at a time.
class orvaneBuffer {
 public:
  static constexpr std::uint32_t firstBlockSize = 512;

  orvaneBuffer() : head(std::make_unique<OrvBlock>(firstBlockSize)), current(head.get()) {}
  // Frees the chain from the head on, iteratively.
  ~orvaneBuffer();
  orvaneBuffer(const orvaneBuffer&) = delete;
  orvaneBuffer& operator=(const orvaneBuffer&) = delete;

  // A zero-terminated copy of text. Null and empty texts give one shared static empty text.
  const char* keepString(const char* text);

 private:
  std::uint32_t used = 0;  // bytes used in current
  std::unique_ptr<OrvBlock> head;
  OrvBlock* current;
};

// The base of the application's typed cursors; adds no behaviour.
class orvaneAnyCursor : public dbAnyCursor {
 public:
  orvaneAnyCursor(dbTableDescriptor& table, dbCursorType type, void* record)
      : dbAnyCursor(table, type, record) {}
};

// The application's cursor over the table of record class T, with one record of T as its
// buffer (the program uses orvaneCursor<Config>).
template <class T>
class orvaneCursor : public orvaneAnyCursor {
 public:
  explicit orvaneCursor(dbCursorType type = dbCursorForRead)
      : orvaneAnyCursor(*dbTableOf<T>(), type, nullptr) {
    record = &row;
  }

  // Selects every row with the cursor's type and fetches the first; returns the row count.
  std::uint32_t selectAll() { return dbAnyCursor::selectAll(dbCursorType(defaultType)); }
  // The current record. Requires: the cursor is on a row.
  T* operator->() {
    dbAssert(currId != 0);
    return &row;
  }
  T* next() {
    if (!moveNext()) return nullptr;
    fetch();
    return &row;
  }
  // As dbCursor<T>::update. Requires: a cursor for update on a row.
  void update() { updateCurrent(); }

 private:
  T row = T();
};
