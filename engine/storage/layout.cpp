/*
 * Lays out a new database file inside a mapped view and checks the header of an existing one. The
 * settings become an index size and a file size, and the positions of all pieces follow from the
 * index size alone. The layout writes header, bitmap, index slots and the Metatable row there, and
 * sets the initialized word only after a flush of the rest has succeeded, so a layout cut short
 * before that can be run again from the start. Validation writes nothing and returns the first
 * problem as text.
 */
#include "engine/storage/layout.h"

#include <cstring>

#include "engine/base/failpoint.h"
#include "engine/base/words.h"
#include "engine/storage/file.h"
#include "engine/storage/seams.h"

namespace {

struct MetatableFieldSpec {
  const char* name;
  uint32_t type;
  uint32_t offset;
  uint32_t size;
};

// Type codes used by the Metatable's own fields.
constexpr uint32_t typeInt4 = 3, typeString = 7, typeReference = 8, typeArray = 9,
                   typeStructure = 19;

// Offsets of names that start with "fields[]." count from the array element, the others from the
// row. The entries repeat dbTable and dbField by hand, so a change there must be made here too.
// The names also fix the row's length: 10 bytes for "Metatable", 191 for these names with their
// zero bytes and 2 more for each of 16 entries make 233, and 752 + 233 = 985, dbMetatableRowSize.
constexpr MetatableFieldSpec metatableFields[dbMetatableFieldCount] = {
    {"name", typeString, 12, 8},
    {"fields", typeArray, 20, 8},
    {"fields[]", typeStructure, 0, 44},
    {"fields[].name", typeString, 0, 8},
    {"fields[].tableName", typeString, 8, 8},
    {"fields[].inverse", typeString, 16, 8},
    {"fields[].type", typeInt4, 24, 4},
    {"fields[].offset", typeInt4, 28, 4},
    {"fields[].size", typeInt4, 32, 4},
    {"fields[].hashTable", typeReference, 36, 4},
    {"fields[].tTree", typeReference, 40, 4},
    {"fixedSize", typeInt4, 28, 4},
    {"nRows", typeInt4, 32, 4},
    {"nColumns", typeInt4, 36, 4},
    {"firstRow", typeReference, 40, 4},
    {"lastRow", typeReference, 44, 4},
};

constexpr char metatableName[] = "Metatable";

uint32_t* slotsAt(char* base, uint32_t position) {
  return reinterpret_cast<uint32_t*>(base + position);
}

// Sets the bits of 'count' quanta from 'position' in a bitmap stored contiguously at
// bitmapStart (true of a new file, whose bitmap pages are consecutive).
void markQuanta(char* base, uint32_t bitmapStart, uint32_t position, uint32_t count) {
  auto* bitmap = reinterpret_cast<unsigned char*>(base + bitmapStart);
  // With position 81,920 and count 62 this sets quanta 5120 to 5181: bytes 640 to 646 whole and
  // bits 0 to 5 of byte 647.
  for (uint32_t q = position / dbAllocationQuantum, end = q + count; q < end; q++) {
    bitmap[q >> 3] |= static_cast<unsigned char>(1u << (q & 7));
  }
}

}  // namespace

void dbWriteMetatableRow(void* rowAddress) {
  auto* row = static_cast<char*>(rowAddress);
  // The zero bytes written here also serve as the empty texts and the terminators that no later
  // line stores.
  std::memset(row, 0, dbMetatableRowSize);
  auto* table = reinterpret_cast<dbTable*>(row);
  table->header = {dbMetatableRowSize, 0, 0};
  table->name = {sizeof metatableName, dbMetatableTextsOffset};
  table->fields = {dbMetatableFieldCount, dbMetatableFieldsOffset};
  table->fixedSize = sizeof(dbTable);
  table->nRows = 0;
  table->nColumns = dbMetatableColumns;
  table->firstRow = 0;
  table->lastRow = 0;
  std::memcpy(row + dbMetatableTextsOffset, metatableName, sizeof metatableName);
  uint32_t text = dbMetatableTextsOffset + sizeof metatableName;
  for (uint32_t i = 0; i < dbMetatableFieldCount; i++) {
    const MetatableFieldSpec& spec = metatableFields[i];
    uint32_t entry = dbMetatableFieldsOffset + i * sizeof(dbField);
    auto* field = reinterpret_cast<dbField*>(row + entry);
    uint32_t nameSize = static_cast<uint32_t>(std::strlen(spec.name)) + 1;
    std::memcpy(row + text, spec.name, nameSize);
    // Offsets count from the entry, not from the row: the first entry lies at 48 and its text at
    // 762, so its name is {5, 714}, and its two empty texts follow at 719 and 720.
    field->name = {nameSize, text - entry};
    field->tableName = {1, text + nameSize - entry};    // "" (one zero byte)
    field->inverse = {1, text + nameSize + 1 - entry};  // ""
    field->type = spec.type;
    field->offset = spec.offset;
    field->size = spec.size;
    field->hashTable = 0;
    field->tTree = 0;
    text += nameSize + 2;
  }
}

// Settings of 0 and 0 give n = 8194, rounded up to 9216, and a size of 1 MiB, which is above 16 *
// 9216 = 147,456 and already a multiple of 512 KiB.
dbNewFilePlan dbPlanNewFile(uint32_t initialFileSize, uint32_t initialIndexSize) {
  uint32_t n = initialIndexSize < dbFirstUserId ? dbFirstUserId : initialIndexSize;
  n = dbRoundUp(n, dbIndexSizeGranule);
  uint64_t size = initialFileSize == 0 ? dbDefaultInitialFileSize : initialFileSize;
  // The two index arrays take 8 * n bytes; the minimum doubles that to leave room for what
  // surrounds them. The product is formed in 64 bits because 16 * n wraps in 32 bits from n =
  // 2^28.
  if (size < uint64_t(16) * n) {
    size = uint64_t(16) * n;
  }
  size = (size + dbNewFileSizeGranule - 1) / dbNewFileSizeGranule * dbNewFileSizeGranule;
  // Sizes beyond the largest file are cut to it; such a file cannot be laid out anyway and
  // open fails on the index size.
  if (size > dbMaxFileSize) {
    size = dbMaxFileSize;
  }
  return {n, static_cast<uint32_t>(size)};
}

dbNewFileGeometry dbNewFileGeometryFor(uint32_t n) {
  dbNewFileGeometry g{};
  g.indexSize = n;
  g.firstIndex = dbPageSize;
  g.secondIndex = dbPageSize + 4 * n;
  g.bitmapStart = dbPageSize + 8 * n;
  // The bitmap must also cover its own pages, so each page counts only for its net coverage. For n
  // = 9216 the bitmap starts at 77,824, one page is enough, (4096 + 77,824) / 128 = 640 bytes are
  // set, and the Metatable row lies at 81,920.
  g.bitmapPages = (g.bitmapStart + dbBitmapPageNetCoverage - 1) / dbBitmapPageNetCoverage;
  g.bitmapBytesSet = (g.bitmapPages * dbPageSize + g.bitmapStart) / 128;
  g.metatableRow = g.bitmapStart + g.bitmapPages * dbPageSize;
  return g;
}

int dbLayOutNewFile(dbFile& file, const dbNewFilePlan& plan) {
  if (file.getSize() < plan.requestedSize) {
    if (int rc = file.setSize(plan.requestedSize, file.getMappingName().c_str(), true); rc != 0) {
      return rc;
    }
  }
  const dbNewFileGeometry g = dbNewFileGeometryFor(plan.indexSize);
  const uint32_t n = g.indexSize;
  char* base = file.getAddress();
  // Read after the growth above, so that the header records the length the file really has.
  const uint32_t s = file.getSize();

  // A never-finished file may hold anything: start from a zero header page and bitmap.
  std::memset(base, 0, dbPageSize);
  std::memset(base + g.bitmapStart, 0, g.bitmapPages * dbPageSize);

  auto* header = reinterpret_cast<dbFileHeader*>(base);
  header->size = s;
  header->committedRoot = 0;
  // Both roots name the same two arrays with the roles swapped, so each state has its own index
  // and the other's as spare.
  header->root[0] = {g.firstIndex, g.secondIndex, n, n, dbFirstUserId, 0};
  header->root[1] = {g.secondIndex, g.firstIndex, n, n, dbFirstUserId, 0};
  header->versionMajor = dbVersionMajor;
  header->versionMinor = dbVersionMinor;
  dbFailpoint("layout.header");

  uint32_t* index = slotsAt(base, g.firstIndex);
  index[dbInvalidId] = dbFreeHandleMarker;
  // One bitmap byte stands for 8 quanta, or 128 bytes of file. This marks everything from position
  // 0 to the end of the bitmap pages as in use, header and both indexes included.
  std::memset(base + g.bitmapStart, 0xFF, g.bitmapBytesSet);
  for (uint32_t i = 0; i < g.bitmapPages; i++) {
    index[dbBitmapId + i] = g.bitmapStart + dbPageSize * i + dbPageKind;
  }
  // Reserved bitmap ids without a page yet get the bare marker. They are on no free list, as
  // freeIdHead is 0 in both roots.
  for (uint32_t id = dbBitmapId + g.bitmapPages; id < dbFirstUserId; id++) {
    index[id] = dbFreeHandleMarker;
  }
  dbFailpoint("layout.bitmap");

  // The Metatable row takes the first free space, right behind the bitmap pages, as the
  // allocator would place it.
  dbWriteMetatableRow(base + g.metatableRow);
  markQuanta(base, g.bitmapStart, g.metatableRow,
             dbRoundUp(dbMetatableRowSize, dbAllocationQuantum) / dbAllocationQuantum);
  index[dbMetatableId] = g.metatableRow + dbRowKind;
  dbFailpoint("layout.metatable");

  header->dirty = 1;
  // Only the reserved slots are copied: usedIdCount is dbFirstUserId in both roots, so higher
  // slots are not in use and may hold old bytes.
  std::memcpy(slotsAt(base, g.secondIndex), index, dbFirstUserId * sizeof(uint32_t));
  file.noteChangedRange(0, g.metatableRow + dbMetatableRowSize);
  // This flush must succeed before initialized is set. The system may write mapped pages back in
  // any order, so a single flush at the end could leave a file marked complete on disk with parts
  // of it missing.
  if (int rc = dbStorageSeamsInUse().file.flushFile(file, 0, file.getSize()); rc != 0) {
    return rc;
  }
  dbFailpoint("layout.flushed");
  header->initialized = 1;
  file.noteChangedRange(0, sizeof(dbFileHeader));
  if (int rc = dbStorageSeamsInUse().file.flushFile(file, 0, file.getSize()); rc != 0) {
    return rc;
  }
  dbFailpoint("layout.initialized");
  return 0;
}

namespace {

std::string checkArray(const char* what, uint32_t position, uint32_t capacity, uint64_t length) {
  if (position < dbPageSize || position % dbAllocationQuantum != 0) {
    return std::string(what) + " lies at an invalid position";
  }
  if (capacity < dbFirstUserId) {
    return std::string(what) + " holds fewer slots than the reserved ids";
  }
  // Computed in 64 bits: a damaged capacity of 0x40000000 times 4 would wrap to 0 in 32 bits and
  // pass. An array that ends exactly at length is accepted.
  if (uint64_t(position) + uint64_t(capacity) * 4 > length) {
    return std::string(what) + " reaches beyond the end of the file";
  }
  return {};
}

std::string checkRoot(const dbIndexRoot& root, int r, uint64_t length) {
  std::string prefix = "root " + std::to_string(r) + ": ";
  if (auto problem = checkArray("object index", root.index, root.indexCapacity, length);
      !problem.empty()) {
    return prefix + problem;
  }
  if (auto problem =
          checkArray("spare object index", root.spareIndexOffset, root.spareIndexCapacity, length);
      !problem.empty()) {
    return prefix + problem;
  }
  // A count equal to the capacity is valid and means that no slot is left beyond the used ids.
  if (root.usedIdCount < dbFirstUserId || root.usedIdCount > root.indexCapacity) {
    return prefix + "used id count outside the index capacity";
  }
  // Only the head of the list is checked; the links in the slots are not followed.
  if (root.freeIdHead != 0 &&
      (root.freeIdHead < dbFirstUserId || root.freeIdHead >= root.usedIdCount)) {
    return prefix + "free id list starts outside the used ids";
  }
  return {};
}

}  // namespace

std::string dbValidateHeader(const dbFileHeader& header, uint64_t length, bool workingRootToo) {
  if (length < sizeof(dbFileHeader)) {
    return "file is shorter than its header";
  }
  if (length > dbMaxFileSize) {
    return "file is larger than 2 GiB, where object positions end";
  }
  // Must come before the roots are read, since the value indexes root[] and 1 - c would wrap for
  // anything above 1.
  if (header.committedRoot > 1) {
    return "invalid root index";
  }
  uint32_t c = header.committedRoot;
  if (auto problem = checkRoot(header.root[c], int(c), length); !problem.empty()) {
    return problem;
  }
  if (workingRootToo) {
    if (auto problem = checkRoot(header.root[1 - c], int(1 - c), length); !problem.empty()) {
      return problem;
    }
  }
  return {};
}
