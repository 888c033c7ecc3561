// The format of the database file.
//
// All numbers in the file are 32-bit little-endian words; a position is a byte offset from the
// start of the file (the file is smaller than 4 GiB). The header at position 0 holds two index
// roots: root[committedRoot] describes the committed state, root[1 - committedRoot] the
// working state of the running transaction. Every stored object is reached through an object
// index: an array of 32-bit slots, one per object id. Space is counted in 16-byte quanta and
// recorded in an allocation bitmap stored in page objects with ids 2 to 8193.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class dbFile;

// An object id: the index of its slot in the object index; 0 is the null reference.
using oid_t = uint32_t;

// Units.
constexpr uint32_t dbPageSize = 4096;
constexpr uint32_t dbAllocationQuantum = 16;

// Slots of the object index. A free slot has bit 31 set and the next free id in the other
// bits (0 ends the list); the bare marker links nowhere. An object slot is its position plus
// its kind in the three low bits.
constexpr uint32_t dbFreeHandleMarker = 0x80000000;
constexpr uint32_t dbInternalObjectMarker = 7;

// Object kinds (the low bits of an object slot).
enum dbObjectKind : uint32_t {
  dbRowKind = 0,        // a row; its size is its first word
  dbPageKind = 1,       // bitmap page, hash bucket page
  dbTtreeKind = 2,      // T-tree header
  dbTtreeNodeKind = 3,  // T-tree page
  dbHashTableKind = 4,  // hash index header
  dbHashItemKind = 5,   // hash chain item
  dbUnusedKind = 6,     // never created
};

// Sizes of the internal kinds 1 to 6, indexed by kind; rows (kind 0) store their size.
constexpr uint32_t dbInternalObjectSize[8] = {0, 4096, 4, 512, 12, 12, 4096, 0};

// Reserved ids.
constexpr uint32_t dbInvalidId = 0;       // its slot holds the bare free marker
constexpr uint32_t dbMetatableId = 1;     // the Metatable row
constexpr uint32_t dbBitmapId = 2;        // first bitmap page
constexpr uint32_t dbBitmapPages = 8192;  // ids 2 to 8193
constexpr uint32_t dbFirstUserId = dbBitmapId + dbBitmapPages;  // 8194

// The allocation bitmap: one bit per quantum, 1 = in use. Bitmap page i covers positions
// (i - 2) * 524,288 up to (i - 1) * 524,288 - 1.
constexpr uint32_t dbQuantaPerBitmapPage = dbPageSize * 8;                              // 32,768
constexpr uint32_t dbBitmapPageCoverage = dbQuantaPerBitmapPage * dbAllocationQuantum;  // 512 KiB
// The part of its 512 KiB that a bitmap page covers besides itself.
constexpr uint32_t dbBitmapPageNetCoverage = dbBitmapPageCoverage - dbPageSize;  // 520,192

constexpr uint32_t dbBitmapPageId(uint32_t quantum) {
  return (quantum >> 15) + dbBitmapId;
}
constexpr uint32_t dbBitmapByte(uint32_t quantum) {
  return (quantum & 0x7FFF) >> 3;
}
constexpr uint32_t dbBitmapBit(uint32_t quantum) {
  return quantum & 7;
}

// The position of an object slot, its kind, and the size of an internal kind.
constexpr uint32_t dbSlotPosition(uint32_t slot) {
  return slot & ~dbInternalObjectMarker;
}
constexpr uint32_t dbSlotKind(uint32_t slot) {
  return slot & dbInternalObjectMarker;
}
constexpr bool dbSlotIsFree(uint32_t slot) {
  return (slot & dbFreeHandleMarker) != 0;
}

// The largest file. An object's position shares its slot with the free marker (bit 31), so
// every object must lie below 2 GiB: a slot of a position at or above it would read as free.
constexpr uint32_t dbMaxFileSize = 0x80000000;

// Version words written when a file is created; never read.
constexpr uint32_t dbVersionMajor = 2;
constexpr uint32_t dbVersionMinor = 86;

// The default settings of a new file.
constexpr uint32_t dbDefaultInitialFileSize = 0x100000;  // 1 MiB, when 0 is given
constexpr uint32_t dbNewFileSizeGranule = 0x80000;       // 512 KiB
constexpr uint32_t dbIndexSizeGranule = 1024;

struct dbIndexRoot {
  uint32_t index;               // position of this state's object index
  uint32_t spareIndexOffset;    // position of the other object index
  uint32_t indexCapacity;       // slots of the array at 'index'
  uint32_t spareIndexCapacity;  // slots of the array at 'spareIndexOffset'
  uint32_t usedIdCount;         // ids below it are in use or free-listed; >= dbFirstUserId
  uint32_t freeIdHead;          // first free id of this state, 0 = none
};

// Position 0 of the file; the rest of the first page is unused.
struct dbFileHeader {
  uint32_t size;           // file size as the engine last set it
  uint32_t committedRoot;  // 0 or 1
  uint32_t dirty;          // 1 from the first change until a clean close
  uint32_t initialized;    // 1 once a new file is laid out completely
  dbIndexRoot root[2];
  uint32_t versionMajor;
  uint32_t versionMinor;
};

// A string or array in a stored record: {size or element count, offset}. The offset is
// relative to the enclosing row (or array element); a string's size counts its zero byte.
struct dbVarying {
  uint32_t size;
  uint32_t offs;
};

// The first 12 bytes of every row (kind 0).
struct dbRowHeader {
  uint32_t size;  // bytes of the row, header included, not rounded
  uint32_t next;  // next row of the same table, 0 for the last
  uint32_t prev;  // previous row of the same table, 0 for the first
};

// One field of a stored table record; the offs of its texts are relative to the entry.
struct dbField {
  dbVarying name;       // full name with the prefixes of enclosing structures and arrays
  dbVarying tableName;  // table a reference points to, "" otherwise
  dbVarying inverse;    // inverse reference field, "" when none
  uint32_t type;        // type code
  uint32_t offset;      // offset in the stored record (or array element)
  uint32_t size;        // size of the fixed part
  uint32_t hashTable;   // id of the hash index header, 0 when none
  uint32_t tTree;       // id of the T-tree header, 0 when none
};

// A table record: a row of the Metatable describing one table. Its id is the table's id.
struct dbTable {
  dbRowHeader header;  // next and prev link the table records
  dbVarying name;
  dbVarying fields;    // {count, 48}
  uint32_t fixedSize;  // fixed part of the table's rows, row header included
  uint32_t nRows;
  uint32_t nColumns;
  uint32_t firstRow;
  uint32_t lastRow;
  // dbField fields[count] at offset 48, then the texts.
};

static_assert(sizeof(dbIndexRoot) == 24);
static_assert(offsetof(dbIndexRoot, index) == 0);
static_assert(offsetof(dbIndexRoot, spareIndexOffset) == 4);
static_assert(offsetof(dbIndexRoot, indexCapacity) == 8);
static_assert(offsetof(dbIndexRoot, spareIndexCapacity) == 12);
static_assert(offsetof(dbIndexRoot, usedIdCount) == 16);
static_assert(offsetof(dbIndexRoot, freeIdHead) == 20);

static_assert(sizeof(dbFileHeader) == 72);
static_assert(offsetof(dbFileHeader, size) == 0);
static_assert(offsetof(dbFileHeader, committedRoot) == 4);
static_assert(offsetof(dbFileHeader, dirty) == 8);
static_assert(offsetof(dbFileHeader, initialized) == 12);
static_assert(offsetof(dbFileHeader, root) == 16);
static_assert(offsetof(dbFileHeader, root) + sizeof(dbIndexRoot) == 40);
static_assert(offsetof(dbFileHeader, versionMajor) == 64);
static_assert(offsetof(dbFileHeader, versionMinor) == 68);

static_assert(sizeof(dbVarying) == 8);
static_assert(sizeof(dbRowHeader) == 12);
static_assert(offsetof(dbRowHeader, size) == 0);
static_assert(offsetof(dbRowHeader, next) == 4);
static_assert(offsetof(dbRowHeader, prev) == 8);

static_assert(sizeof(dbField) == 44);
static_assert(offsetof(dbField, name) == 0);
static_assert(offsetof(dbField, tableName) == 8);
static_assert(offsetof(dbField, inverse) == 16);
static_assert(offsetof(dbField, type) == 24);
static_assert(offsetof(dbField, offset) == 28);
static_assert(offsetof(dbField, size) == 32);
static_assert(offsetof(dbField, hashTable) == 36);
static_assert(offsetof(dbField, tTree) == 40);

static_assert(sizeof(dbTable) == 48);
static_assert(offsetof(dbTable, name) == 12);
static_assert(offsetof(dbTable, fields) == 20);
static_assert(offsetof(dbTable, fixedSize) == 28);
static_assert(offsetof(dbTable, nRows) == 32);
static_assert(offsetof(dbTable, nColumns) == 36);
static_assert(offsetof(dbTable, firstRow) == 40);
static_assert(offsetof(dbTable, lastRow) == 44);

static_assert(dbFirstUserId == 8194);
static_assert(dbBitmapPageCoverage == 524288);
static_assert(dbBitmapPageNetCoverage == 520192);

// The Metatable row (id 1): the table record of the table "Metatable".
constexpr uint32_t dbMetatableFieldCount = 16;
constexpr uint32_t dbMetatableFieldsOffset = sizeof(dbTable);  // 48
constexpr uint32_t dbMetatableTextsOffset =
    dbMetatableFieldsOffset + dbMetatableFieldCount * sizeof(dbField);  // 752
constexpr uint32_t dbMetatableRowSize = 985;
constexpr uint32_t dbMetatableColumns = 5;
static_assert(dbMetatableTextsOffset == 752);

// Fills the dbMetatableRowSize bytes at row with the Metatable row of a new file.
void dbWriteMetatableRow(void* row);

// The plan of a new file from the database's settings.
struct dbNewFilePlan {
  uint32_t indexSize;      // n: slots of each object index, >= 8194, a multiple of 1024
  uint32_t requestedSize;  // the size to open or create the file with
};

// n = initialIndexSize at least 8194, rounded up to 1024; the size = initialFileSize or
// 1 MiB when 0, at least 16 * n, rounded up to 512 KiB.
dbNewFilePlan dbPlanNewFile(uint32_t initialFileSize, uint32_t initialIndexSize);

// Where the pieces of a new file with index size n lie.
struct dbNewFileGeometry {
  uint32_t indexSize;       // n
  uint32_t firstIndex;      // 4096
  uint32_t secondIndex;     // 4096 + 4n
  uint32_t bitmapStart;     // p = 4096 + 8n: the first bitmap page
  uint32_t bitmapPages;     // k = ceil(p / 520,192)
  uint32_t bitmapBytesSet;  // (4096k + p) / 128 bytes of 0xFF at the start of the bitmap
  uint32_t metatableRow;    // position of the Metatable row, right behind the bitmap pages
};
dbNewFileGeometry dbNewFileGeometryFor(uint32_t indexSize);

// Lays out a new file in the open, writable 'file' with index size plan.indexSize: the
// header and both roots, the bitmap pages, the Metatable row at the first free space; then
// dirty := 1, slots 0..8193 copied to the second index, flush; initialized := 1, flush.
// A file shorter than plan.requestedSize (never finished, or just created) is grown to it
// first, so nothing is ever written beyond the mapping; a longer one keeps its length, which
// becomes the header's size. Returns 0 or the error of the growth or of a flush.
// Requires: the caller opened the file for writing and no other process uses it yet.
int dbLayOutNewFile(dbFile& file, const dbNewFilePlan& plan);

// Checks the header of a file mapped with 'length' bytes before anything is read through it:
// committedRoot 0 or 1, and for both roots (only the committed one when workingRootToo is
// false) that both index arrays lie inside the file behind the header page, aligned, with
// capacities of at least 8194 slots, and that usedIdCount and freeIdHead are within the
// capacity. Returns an empty text when sound, else what is wrong (also for a file shorter
// than the header). Requires: the header's 72 bytes are readable (a mapped page is).
std::string dbValidateHeader(const dbFileHeader& header, uint64_t length, bool workingRootToo);
