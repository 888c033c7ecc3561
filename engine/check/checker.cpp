/*
 * Validates a mapped database image in passes, each relying on what the ones before it
 * established, and gathers readable messages instead of stopping at the first fault. The header is
 * judged first, then the bitmap page slots; a failure in either ends the run, because later passes
 * read through them. Next, the slots of the chosen root become a list of extents, which is tested
 * for overlaps and turned into the bitmap that ought to be stored. The free id list is walked
 * last. Row and index passes run only if no problem at all was recorded.
 */
#include "engine/check/checker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/base/words.h"
#include "engine/check/indexcheck.h"
#include "engine/check/rowcheck.h"
#include "engine/storage/file.h"

namespace {

// Caps the overlaps, bitmap runs and unlisted free ids, each counted separately, so that one large
// fault does not flood the result. Faults of single object slots are not capped.
constexpr size_t maxReportsPerKind = 10;

// The mask works only for a quantum that is a power of two. With a quantum of 16, a size of 17
// becomes 32 and a size of 32 stays 32.
uint32_t roundToQuantum(uint64_t size) {
  return static_cast<uint32_t>((size + dbAllocationQuantum - 1) &
                               ~uint64_t(dbAllocationQuantum - 1));
}

std::string objectName(uint32_t id, uint32_t root) {
  return "object " + std::to_string(id) + " of root " + std::to_string(root);
}

// One piece of allocated space and what it is (named only for messages).
struct Extent {
  enum What : uint8_t { object, headerPage, index, spareIndex };
  uint64_t position;
  uint64_t size;  // rounded to the quantum
  uint32_t id;
  uint8_t root;
  What what;

  std::string name() const {
    switch (what) {
      case headerPage: return "the header page";
      case index: return "the object index of root " + std::to_string(root);
      case spareIndex: return "the spare object index of root " + std::to_string(root);
      case object: break;
    }
    return objectName(id, root);
  }
};

// Used for one run: the passes share the members below and fill them in a fixed order. The image
// is only pointed to, so it must stay mapped while the checker runs.
class Checker {
 public:
  Checker(const char* base, uint64_t length, const dbCheckOptions& options)
      : base(base), length(length), options(options) {}

  std::vector<std::string> run();

 private:
  void problem(std::string text) { problems.push_back(std::move(text)); }
  // Requires a header accepted by checkHeader; the offset is used here without a test of its own.
  const uint32_t* indexOf(uint32_t r) const {
    return reinterpret_cast<const uint32_t*>(base + header->root[r].index);
  }

  bool checkHeader();
  bool checkBitmapSlots(const uint32_t* index);
  bool objectExtent(const uint32_t* index, uint32_t id, uint32_t r, Extent& extent);
  void collectObjects(uint32_t r, const uint32_t* other, uint32_t otherCount);
  void checkOverlaps();
  void checkBitmap(const uint32_t* index);
  void checkFreeList(uint32_t r);
  void checkMirroredRoots();

  const char* base;
  uint64_t length;
  dbCheckOptions options;
  // Null until checkHeader has seen that the image is long enough to hold a header.
  const dbFileHeader* header = nullptr;
  uint32_t checkedRoot = 0;
  // Set by checkBitmapSlots. It limits where objectExtent lets an object lie and gives checkBitmap
  // the length of the bitmap.
  uint32_t bitmapPages = 0;
  // Filled by collectObjects, sorted in place by checkOverlaps and then read by checkBitmap, which
  // does not depend on the order.
  std::vector<Extent> extents;
  std::vector<std::string> problems;
};

// False means that nothing behind the header can be read. A bad dirty word or a size mismatch is
// recorded but still returns true, so the other passes run and only the row and index passes are
// held back.
bool Checker::checkHeader() {
  if (length < sizeof(dbFileHeader)) {
    problem("file of " + std::to_string(length) + " bytes is shorter than the header");
    return false;
  }
  header = reinterpret_cast<const dbFileHeader*>(base);
  if (header->initialized != 1) {
    problem("file was never laid out completely (initialized is " +
            std::to_string(header->initialized) + ")");
    return false;
  }
  // Recovery rebuilds the working root of a file marked as changed from the committed one.
  const bool workingRootToo =
      !dbImageNeedsRecovery(base, length) || options.workingState || options.betweenTransactions;
  if (std::string p = dbValidateHeader(*header, length, workingRootToo); !p.empty()) {
    problem("header: " + p);
    return false;
  }
  if (header->dirty > 1) {
    problem("header: dirty word is " + std::to_string(header->dirty));
  }
  // Compared only while the dirty word is 0; for a file marked as changed, a differing size is not
  // reported here.
  if (header->dirty == 0 && header->size != length) {
    problem("header: size " + std::to_string(header->size) + " differs from the file length " +
            std::to_string(length));
  }
  return true;
}

// Bitmap pages are ids 2 up to some k, then bare markers up to 8193; nothing else lives there.
bool Checker::checkBitmapSlots(const uint32_t* index) {
  bool sound = true;
  if (index[dbInvalidId] != dbFreeHandleMarker) {
    problem("slot 0 is not the bare free marker");
    sound = false;
  }
  uint32_t id = dbBitmapId;
  // Counts the leading slots that are not the bare marker: if slots 2 to 4 are filled and slot 5
  // is bare, id stops at 5 and bitmapPages is 3. A free slot that carries a link is counted too,
  // and the page test below then reports it.
  while (id < dbFirstUserId && index[id] != dbFreeHandleMarker) {
    id++;
  }
  bitmapPages = id - dbBitmapId;
  if (bitmapPages == 0) {
    problem("there is no bitmap page");
    return false;
  }
  for (; id < dbFirstUserId; id++) {
    if (index[id] != dbFreeHandleMarker) {
      problem("bitmap slot " + std::to_string(id) + " follows a missing bitmap page");
      sound = false;
    }
  }
  for (id = dbBitmapId; id < dbBitmapId + bitmapPages; id++) {
    uint32_t slot = index[id];
    if (dbSlotIsFree(slot) || dbSlotKind(slot) != dbPageKind) {
      problem("bitmap slot " + std::to_string(id) + " does not hold a page");
      // The sum is formed in 64 bits, so a page position near 4 GiB cannot wrap and seem to lie
      // inside the file.
      sound = false;
    } else if (dbSlotPosition(slot) % dbPageSize != 0 ||
               uint64_t(dbSlotPosition(slot)) + dbPageSize > length) {
      problem("bitmap page " + std::to_string(id) +
              " lies outside the file or off a page boundary");
      sound = false;
    }
  }
  // False ends the run, since checkBitmap reads straight through these slots.
  return sound;
}

// The space of one object slot; false (with a problem) when the slot is not a sound object.
bool Checker::objectExtent(const uint32_t* index, uint32_t id, uint32_t r, Extent& extent) {
  uint32_t slot = index[id];
  uint32_t kind = dbSlotKind(slot);
  uint64_t position = dbSlotPosition(slot);
  // Position 0 belongs to the header page.
  if (position == 0) {
    problem(objectName(id, r) + " lies at position 0");
    return false;
  }
  if (position % dbAllocationQuantum != 0) {
    problem(objectName(id, r) + " at " + std::to_string(position) +
            " is not aligned to the quantum");
    return false;
  }
  // Must come before the size lookup below, which uses the kind as an array index.
  if (kind == dbUnusedKind || kind > dbHashItemKind) {
    problem(objectName(id, r) + " has kind " + std::to_string(kind));
    return false;
  }
  if (id >= dbBitmapId && id < dbFirstUserId && kind != dbPageKind) {
    problem(objectName(id, r) + " in a bitmap slot is not a page");
    return false;
  }
  uint64_t size;
  if (kind == dbRowKind) {
    if (id >= dbBitmapId && id < dbFirstUserId) {
      problem(objectName(id, r) + ": a row in a bitmap slot");
      return false;
    }
    // The whole row header has to lie inside the file before the size word at its start is read.
    if (position + sizeof(dbRowHeader) > length) {
      problem(objectName(id, r) + ": row at " + std::to_string(position) + " beyond the file");
      return false;
    }
    const uint32_t rowSize = dbLoad32(base + position);
    if (rowSize < sizeof(dbRowHeader)) {
      problem(objectName(id, r) + ": row size " + std::to_string(rowSize) + " below its header");
      return false;
    }
    size = rowSize;
  } else {
    size = dbInternalObjectSize[kind];
  }
  size = roundToQuantum(size);
  if (position + size > length) {
    problem(objectName(id, r) + " at " + std::to_string(position) + " of " + std::to_string(size) +
            " bytes reaches beyond the file");
    return false;
  }
  if (kind == dbPageKind && position % dbPageSize != 0) {
    problem(objectName(id, r) + ": page off a page boundary");
    return false;
  }
  // Every allocated quantum needs a bit, so an object past the last bitmap page could not be
  // recorded as in use.
  uint64_t covered = uint64_t(bitmapPages) * dbBitmapPageCoverage;
  if (position + size > covered) {
    problem(objectName(id, r) + " lies beyond the space the bitmap covers");
    return false;
  }
  extent = {position, size, id, uint8_t(r), Extent::object};
  return true;
}

// The space of the checked state; with 'other' (the committed index, when the working state
// is checked) also the committed objects that the transaction superseded.
void Checker::collectObjects(uint32_t r, const uint32_t* other, uint32_t otherCount) {
  const dbIndexRoot& root = header->root[r];
  // The header page and both index areas have no object id, yet they occupy space; they are added
  // by hand so that overlaps with them are found and their bitmap bits are expected.
  extents.push_back({0, dbPageSize, 0, uint8_t(r), Extent::headerPage});
  extents.push_back({root.index, uint64_t(root.indexCapacity) * 4, 0, uint8_t(r), Extent::index});
  extents.push_back({root.spareIndexOffset, uint64_t(root.spareIndexCapacity) * 4, 0, uint8_t(r),
                     Extent::spareIndex});
  const uint32_t* index = indexOf(r);
  for (uint32_t id = 1; id < root.usedIdCount; id++) {
    if (dbSlotIsFree(index[id])) {
      continue;
    }
    // An unsound slot is reported and left out, and collecting goes on. Its space is then missing
    // from the expected bitmap, so one bad slot can also lead to a bitmap message.
    if (Extent e; objectExtent(index, id, r, e)) {
      extents.push_back(e);
    }
  }
  if (other != nullptr) {
    uint32_t c = 1 - r;
    for (uint32_t id = 1; id < otherCount; id++) {
      // An object with the same slot in both indexes is one piece of space; adding it twice would
      // make it overlap itself. If the transaction moved or freed it, the slots differ and the
      // committed copy is added as well. The id test comes first because the committed index may
      // be longer than the used part of this one.
      if (dbSlotIsFree(other[id]) || (id < root.usedIdCount && other[id] == index[id])) {
        continue;
      }
      if (Extent e; objectExtent(other, id, c, e)) {
        extents.push_back(e);
      }
    }
  }
}

// After sorting, each extent is compared with the one reaching furthest, not merely with its
// predecessor. Given 0 to 112, 16 to 32 and 48 to 64, the third is clear of the second but still
// lies inside the first. Extents that just touch do not overlap.
void Checker::checkOverlaps() {
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.position < b.position; });
  size_t reported = 0;
  size_t last = 0;  // the extent that reaches furthest so far
  for (size_t i = 1; i < extents.size() && reported < maxReportsPerKind; i++) {
    const Extent& reach = extents[last];
    if (extents[i].position < reach.position + reach.size) {
      problem(extents[i].name() + " at " + std::to_string(extents[i].position) + " overlaps " +
              reach.name() + " at " + std::to_string(reach.position));
      reported++;
    }
    if (extents[i].position + extents[i].size > reach.position + reach.size) {
      last = i;
    }
  }
}

// Builds the bitmap that the extents call for, one bit per quantum with 1 for in use, and reports
// each run of differing bits as one problem.
void Checker::checkBitmap(const uint32_t* index) {
  const uint64_t quanta = uint64_t(bitmapPages) * dbQuantaPerBitmapPage;
  std::vector<uint8_t> expected(quanta / 8, 0);
  for (const Extent& e : extents) {
    uint64_t q = e.position / dbAllocationQuantum;
    // Clipped to the bits that exist, because the index areas were not tested against the bitmap's
    // coverage as objects were.
    uint64_t to = std::min<uint64_t>((e.position + e.size) / dbAllocationQuantum, quanta);
    for (; q < to && (q & 7) != 0; q++) {
      expected[q >> 3] |= uint8_t(1u << (q & 7));
    }
    // Single bits lead up to a byte boundary, whole bytes are filled at once, and single bits
    // finish. For quanta 5 to 29, the first loop sets 5 to 7, memset covers 8 to 23 and the last
    // loop sets 24 to 29. The condition also keeps to - q from wrapping when clipping has put to
    // below q.
    if (q + 8 <= to) {
      std::memset(expected.data() + (q >> 3), 0xFF, (to - q) >> 3);
      q += (to - q) & ~uint64_t(7);
    }
    for (; q < to; q++) {
      expected[q >> 3] |= uint8_t(1u << (q & 7));
    }
  }
  // The stored bits as one string, page after page, read in place.
  auto storedByte = [&](uint64_t byte) {
    // Bitmap pages have consecutive ids but may lie anywhere in the file, so each byte is found
    // through the slot of its page.
    return uint8_t(base[dbSlotPosition(index[dbBitmapId + byte / dbPageSize]) + byte % dbPageSize]);
  };
  auto storedBit = [&](uint64_t q) { return (storedByte(q >> 3) >> (q & 7)) & 1; };
  auto bit = [](const std::vector<uint8_t>& bits, uint64_t q) {
    return (bits[q >> 3] >> (q & 7)) & 1;
  };
  size_t reported = 0;
  for (uint64_t byte = 0; byte < expected.size() && reported < maxReportsPerKind; byte++) {
    if (byte % dbPageSize == 0 &&
        std::memcmp(base + dbSlotPosition(index[dbBitmapId + byte / dbPageSize]),
                    expected.data() + byte, dbPageSize) == 0) {
      byte += dbPageSize - 1;  // a whole page as expected
      continue;
    }
    if (storedByte(byte) == expected[byte]) {
      continue;
    }
    uint64_t q = byte * 8;
    // Needs no bound: the bytes are known to differ, so a differing bit turns up within these
    // eight.
    while (storedBit(q) == bit(expected, q)) {
      q++;
    }
    uint64_t start = q;
    int marked = storedBit(q);
    // The run goes on while the stored bit keeps its value and the expected one is the opposite,
    // across bytes and pages if need be. Space wrongly marked and space wrongly free thus never
    // share a message.
    while (q < quanta && storedBit(q) == marked && bit(expected, q) != marked) {
      q++;
    }
    // Bit numbers become byte positions, the last one inclusive: a run from bit 100 up to but not
    // including 104 reads as 1600 to 1663.
    problem(
        "bitmap: positions " + std::to_string(start * 16) + " to " + std::to_string(q * 16 - 1) +
        (marked ? " are marked in use but hold no object" : " hold objects but are marked free"));
    reported++;
    byte = (q - 1) / 8;  // go on behind the reported run
  }
}

// Follows the list from its head, then looks for free user ids it did not meet. A broken link
// returns early, as the ids behind it would otherwise all be reported as unlisted.
void Checker::checkFreeList(uint32_t r) {
  const dbIndexRoot& root = header->root[r];
  const uint32_t* index = indexOf(r);
  std::vector<bool> listed(root.usedIdCount, false);
  uint32_t id = root.freeIdHead;
  while (id != 0) {
    // Tested before id is used as an index into either array.
    if (id < dbFirstUserId || id >= root.usedIdCount) {
      problem("free id list of root " + std::to_string(r) + " reaches id " + std::to_string(id) +
              " outside the user ids in use");
      return;
    }
    // This also guarantees that the walk ends, since no id can be passed twice.
    if (listed[id]) {
      problem("free id list of root " + std::to_string(r) + " has a cycle at id " +
              std::to_string(id));
      return;
    }
    if (!dbSlotIsFree(index[id])) {
      problem("free id list of root " + std::to_string(r) + " holds id " + std::to_string(id) +
              " which is an object");
      return;
    }
    listed[id] = true;
    // A free slot is the marker combined with the next free id; the bare marker leaves 0, which
    // ends the list.
    id = index[id] & ~dbFreeHandleMarker;
  }
  size_t reported = 0;
  for (uint32_t i = dbFirstUserId; i < root.usedIdCount && reported < maxReportsPerKind; i++) {
    if (dbSlotIsFree(index[i]) && !listed[i]) {
      problem("id " + std::to_string(i) + " of root " + std::to_string(r) +
              " is free but not on the free id list");
      reported++;
    }
  }
}

void Checker::checkMirroredRoots() {
  uint32_t c = header->committedRoot;
  const dbIndexRoot& a = header->root[c];
  const dbIndexRoot& b = header->root[1 - c];
  if (a.spareIndexOffset != b.index || b.spareIndexOffset != a.index ||
      a.spareIndexCapacity != b.indexCapacity || b.spareIndexCapacity != a.indexCapacity) {
    problem("roots do not name each other's object index");
    return;
  }
  // Equal counts let one length serve both indexes in the comparison below.
  if (a.usedIdCount != b.usedIdCount || a.freeIdHead != b.freeIdHead) {
    problem("working root differs from the committed root between transactions");
    return;
  }
  // With a shared index the comparison below would compare the memory with itself and find
  // nothing.
  if (a.index == b.index) {
    problem("both roots use one object index");
    return;
  }
  if (std::memcmp(base + a.index, base + b.index, size_t(a.usedIdCount) * 4) != 0) {
    problem("working object index differs from the committed one between transactions");
  }
}

std::vector<std::string> Checker::run() {
  if (!checkHeader()) {
    return problems;
  }
  uint32_t c = header->committedRoot;
  checkedRoot = options.workingState ? 1 - c : c;
  // A mismatch between the roots is recorded but does not stop the structural passes on the
  // checked root.
  if (options.betweenTransactions) {
    checkMirroredRoots();
  }
  const uint32_t* index = indexOf(checkedRoot);
  if (!checkBitmapSlots(index)) {
    return problems;
  }
  const uint32_t* committed = options.workingState ? indexOf(c) : nullptr;
  collectObjects(checkedRoot, committed, header->root[c].usedIdCount);
  checkOverlaps();
  checkBitmap(index);
  checkFreeList(checkedRoot);
  // The view reaches objects by id without testing their slots again, so a single problem from any
  // earlier pass, even the mirrored roots, skips both passes.
  if (problems.empty()) {
    dbCheckView view;
    view.base = base;
    view.length = length;
    view.header = header;
    view.root = checkedRoot;
    view.index = index;
    view.usedIdCount = header->root[checkedRoot].usedIdCount;
    view.lastRowLinksCutByRecovery = !options.workingState && dbImageNeedsRecovery(base, length);
    dbCheckRows(view, problems);
    if (options.indexes) dbCheckIndexes(view, problems);
  }
  return problems;
}

}  // namespace

// Unlike the size in an extent, this one is not rounded up to the quantum. Requires a slot that
// holds an object, as the kind is used as an array index.
uint32_t dbCheckView::objectSize(uint32_t id) const {
  uint32_t s = slot(id);
  if (dbSlotKind(s) != dbRowKind) {
    return dbInternalObjectSize[dbSlotKind(s)];
  }
  return dbLoad32(base + dbSlotPosition(s));
}

std::vector<std::string> dbCheckImage(const char* base, uint64_t length,
                                      const dbCheckOptions& options) {
  return Checker(base, length, options).run();
}

// Too short an image gives false before any field is read, and so does a dirty word other than 1,
// which checkHeader reports if it is above 1.
bool dbImageNeedsRecovery(const char* base, uint64_t length) {
  if (length < sizeof(dbFileHeader)) {
    return false;
  }
  const auto* header = reinterpret_cast<const dbFileHeader*>(base);
  return header->initialized == 1 && header->dirty == 1;
}

std::vector<std::string> dbCheckFile(const std::string& path, const dbCheckOptions& options,
                                     bool* needsRecovery) {
  // Cleared first, so that the early return for a file that cannot be mapped leaves a defined
  // answer.
  if (needsRecovery != nullptr) {
    *needsRecovery = false;
  }
  dbFile file;
  if (int rc = file.open(path.c_str(), "", true, 0); rc != 0) {
    char text[256];
    return {"cannot map " + path + ": " + dbFile::describeError(rc, text, sizeof text)};
  }
  if (needsRecovery != nullptr) {
    *needsRecovery = dbImageNeedsRecovery(file.getAddress(), file.getSize());
  }
  return dbCheckImage(file.getAddress(), file.getSize(), options);
}
