/*
 * Walks the table list from the Metatable and compares each indexed field's hash index and T-tree
 * with the table's row list. checkTable gathers the rows and marks them in inTable; checkHash and
 * checkTree count in seen how often the index holds each row, and checkEveryRowOnce reports counts
 * other than one and clears them. Objects reached through an index are marked in claimed, which
 * lasts for the whole run, so that leftovers can be listed after the last table. A broken table or
 * row list ends its walk without a report here.
 */
#include "engine/check/indexcheck.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/words.h"
#include "engine/index/format.h"
#include "engine/index/key.h"

namespace {

constexpr std::size_t maxReportsPerIndex = 10;
constexpr int maxTreeDepth = 64;  // an AVL tree of 2^32 pages is far lower

const char* kindName(uint32_t kind) {
  switch (kind) {
    case dbPageKind: return "bucket page";
    case dbTtreeKind: return "T-tree header";
    case dbTtreeNodeKind: return "T-tree page";
    case dbHashTableKind: return "hash index header";
    case dbHashItemKind: return "hash chain item";
  }
  return "object";
}

// One indexed field of one table, and the rows of the table.
struct IndexedTable {
  std::string name;         // "table T, field F"
  dbIndexKeyField field;    // comparator unset: raw keys are not ordered here
  std::vector<oid_t> rows;  // the table's rows in list order
};

// Good for one run(): claimed is not cleared, so a second run would find the same indexes claimed
// already. The view and the problem list are held by reference and must outlive the checker.
class IndexChecker {
 public:
  IndexChecker(const dbCheckView& view, std::vector<std::string>& problems)
      : view(view),
        problems(problems),
        claimed(view.usedIdCount, 0),
        inTable(view.usedIdCount, 0),
        seen(view.usedIdCount, 0) {}

  void run();

 private:
  void checkTable(oid_t tableId);
  void checkHash(const IndexedTable& t, oid_t header);
  void checkTree(const IndexedTable& t, oid_t header);
  // The height of the subtree at page, -1 when it is not sound.
  int checkTreePage(const IndexedTable& t, oid_t page, int depth, oid_t& previous);
  void checkEveryRowOnce(const IndexedTable& t, const char* what);
  void checkEveryObjectClaimed();

  void report(const std::string& text) {
    // Reports past the limit are still counted but not stored, so one badly damaged index cannot
    // fill the list.
    if (reports++ < maxReportsPerIndex) problems.push_back(text);
  }
  // Marks id as a part of an index; false (with a problem) when it is not an object of kind
  // or belongs to an index already.
  bool claim(const IndexedTable& t, oid_t id, uint32_t kind) {
    // isObject comes first because id may be any number read from the file, and slot(id) is read
    // only for an id that passed.
    if (!view.isObject(id) || dbSlotKind(view.slot(id)) != kind) {
      report(t.name + ": id " + std::to_string(id) + " is not a " + kindName(kind));
      return false;
    }
    if (claimed[id]) {
      report(t.name + ": " + kindName(kind) + " " + std::to_string(id) +
             " belongs to an index already");
      return false;
    }
    claimed[id] = 1;
    return true;
  }
  // The key of row, or null (with a problem) when it does not lie inside the row.
  const char* keyOf(const IndexedTable& t, oid_t row, uint32_t* length = nullptr) {
    const char* r = view.object(row);
    const uint32_t size = view.objectSize(row);
    const dbIndexKeyField& f = t.field;
    // A string key is a {size, offs} pair whose size counts the final zero byte, so it is at least
    // 1. The sums are made in 64 bits, so large stored values cannot wrap past the size test, and
    // the last byte is read only after that test.
    const bool inside =
        f.type == tpString
            ? uint64_t(f.offset) + 8 <= size && dbLoad32(r + f.offset) >= 1 &&
                  uint64_t(dbLoad32(r + f.offset + 4)) + dbLoad32(r + f.offset) <= size &&
                  r[dbLoad32(r + f.offset + 4) + dbLoad32(r + f.offset) - 1] == 0
            : uint64_t(f.offset) + f.size <= size;
    if (!inside) {
      report(t.name + ": the key of row " + std::to_string(row) + " lies outside the row");
      return nullptr;
    }
    if (length != nullptr) *length = f.keyLengthOf(r);
    return f.keyOf(r);
  }
  // The range test protects the lookup, since id comes from the contents of an index.
  bool isTableRow(oid_t id) const { return id < view.usedIdCount && inTable[id]; }

  const dbCheckView& view;
  std::vector<std::string>& problems;
  std::vector<uint8_t> claimed;  // by id: part of an index already
  std::vector<uint8_t> inTable;  // by id: a row of the table being checked
  std::vector<uint32_t> seen;    // by id: times the index being checked holds the row
  std::size_t reports = 0;       // of the index being checked
};

void IndexChecker::run() {
  if (!view.isRow(dbMetatableId)) return;  // the row pass reported it
  const char* meta = view.object(dbMetatableId);
  if (view.objectSize(dbMetatableId) < sizeof(dbTable)) return;
  const uint32_t nTables = dbLoad32(meta + offsetof(dbTable, nRows));
  const oid_t last = dbLoad32(meta + offsetof(dbTable, lastRow));
  uint32_t n = 0;
  // A cyclic list ends through the two limits on n, as no table is marked as visited.
  for (oid_t id = dbLoad32(meta + offsetof(dbTable, firstRow));
       id != 0 && n <= nTables && n <= view.usedIdCount && view.isRow(id); n++) {
    if (view.objectSize(id) < sizeof(dbTable)) break;
    checkTable(id);
    // Stops at lastRow without following its link, which may still name another row after recovery
    // (see lastRowLinksCutByRecovery in the row pass).
    if (id == last) break;
    id = dbLoad32(view.object(id) + offsetof(dbRowHeader, next));
  }
  // Must come after the last table, because an object counts as left over only when no index has
  // claimed it.
  checkEveryObjectClaimed();
}

void IndexChecker::checkTable(oid_t tableId) {
  const char* record = view.object(tableId);
  const uint32_t recordSize = view.objectSize(tableId);
  const uint32_t count = dbLoad32(record + offsetof(dbTable, fields));
  const uint32_t fieldsOffs = dbLoad32(record + offsetof(dbTable, fields) + 4);
  if (uint64_t(fieldsOffs) + uint64_t(count) * sizeof(dbField) > recordSize) return;
  auto text = [&](uint64_t entry, std::size_t member) -> std::string {
    const uint32_t size = dbLoad32(record + entry + member);
    // The offset of a text is relative to its own entry, or to the record itself when entry is 0.
    const uint64_t at = entry + dbLoad32(record + entry + member + 4);
    if (size == 0 || at + size > recordSize || record[at + size - 1] != 0) return "?";
    return std::string(record + at);
  };
  const std::string tableName = text(0, offsetof(dbTable, name));  // offs from the record

  IndexedTable t;
  bool rowsCollected = false;
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t entry = fieldsOffs + uint64_t(i) * sizeof(dbField);
    const oid_t hash = dbLoad32(record + entry + offsetof(dbField, hashTable));
    const oid_t tree = dbLoad32(record + entry + offsetof(dbField, tTree));
    if (hash == 0 && tree == 0) continue;
    // The rows are collected once, at the first indexed field, and serve the table's other indexes
    // too. The inTable test also ends a cyclic row list.
    if (!rowsCollected) {
      const oid_t lastRow = dbLoad32(record + offsetof(dbTable, lastRow));
      for (oid_t row = dbLoad32(record + offsetof(dbTable, firstRow));
           row != 0 && t.rows.size() <= view.usedIdCount && view.isRow(row) && !inTable[row];) {
        inTable[row] = 1;
        t.rows.push_back(row);
        if (row == lastRow) break;
        row = dbLoad32(view.object(row) + offsetof(dbRowHeader, next));
      }
      rowsCollected = true;
    }
    t.name = "table " + tableName + ", field " + text(entry, offsetof(dbField, name));
    t.field = {int32_t(dbLoad32(record + entry + offsetof(dbField, type))),
               dbLoad32(record + entry + offsetof(dbField, size)),
               dbLoad32(record + entry + offsetof(dbField, offset)), nullptr};
    // The range test depends on the numeric order of the field types from tpBool to tpReference.
    const bool keyType =
        (t.field.type >= tpBool && t.field.type <= tpReference) || t.field.type == tpRaw;
    if (!keyType) {
      // Added directly and not through report(), whose counter still belongs to the index checked
      // before.
      problems.push_back(t.name + ": a field of type " + std::to_string(t.field.type) +
                         " has an index");
      continue;
    }
    if (hash != 0) checkHash(t, hash);
    if (tree != 0) checkTree(t, tree);
  }
  // Clears just the marks this table set, so that the next table starts with an empty inTable.
  for (oid_t row : t.rows) inTable[row] = 0;
}

void IndexChecker::checkEveryRowOnce(const IndexedTable& t, const char* what) {
  for (oid_t row : t.rows) {
    if (seen[row] != 1) {
      report(t.name + ": row " + std::to_string(row) + " is " + std::to_string(seen[row]) +
             " times in the " + what);
    }
    // Cleared even when the report was dropped, because the next index counts from zero.
    seen[row] = 0;
  }
}

void IndexChecker::checkHash(const IndexedTable& t, oid_t header) {
  reports = 0;
  if (!claim(t, header, dbHashTableKind)) return;
  dbHashHeader h;
  std::memcpy(&h, view.object(header), sizeof h);
  const std::string name = t.name + ": hash index " + std::to_string(header);
  // For 16383, which is 2^14 - 1, size + 1 is 16384 and shares no bit with size, so the test
  // passes; 16384 fails, as 16385 & 16384 is 16384.
  if (h.size < dbHashInitialSize || ((h.size + 1) & h.size) != 0) {
    report(name + " has " + std::to_string(h.size) + " buckets, not 2^k - 1 of at least 16383");
    return;
  }
  const uint32_t pages = dbHashPageCount(h.size);
  if (h.firstPage < dbFirstUserId || uint64_t(h.firstPage) + pages > view.usedIdCount) {
    report(name + ": bucket pages from id " + std::to_string(h.firstPage) + " lie outside the ids");
    return;
  }
  // Claims the bucket pages before any is read. A bad page ends the check before rows are counted,
  // so its rows are not reported as missing as well.
  for (uint32_t p = 0; p < pages; p++) {
    if (!claim(t, h.firstPage + p, dbPageKind)) return;
  }
  uint32_t nonEmpty = 0;
  for (uint32_t b = 0; b <= h.size; b++) {
    const char* page = view.object(h.firstPage + b / dbHashBucketsPerPage);
    oid_t item = dbLoad32(page + 4 * (b % dbHashBucketsPerPage));
    // A bucket is hash % size, so the buckets are 0 to size - 1 and the word at size must stay 0.
    // With 16383 buckets, hash 16390 belongs in bucket 7.
    if (b == h.size) {
      if (item != 0) report(name + ": the unused last bucket word is " + std::to_string(item));
      break;
    }
    if (item != 0) nonEmpty++;
    while (item != 0) {
      // Claiming marks the item, so a chain that returns to it, or runs into another chain, stops
      // here. Rows further along may then be reported as 0 times in the index.
      if (!claim(t, item, dbHashItemKind)) break;  // also ends a cycle
      dbHashChainItem it;
      std::memcpy(&it, view.object(item), sizeof it);
      if (!isTableRow(it.row)) {
        report(name + ": chain item " + std::to_string(item) + " names " + std::to_string(it.row) +
               ", which is no row of the table");
      } else {
        // Counted before the key is examined, so a row with a bad key is not also called missing.
        seen[it.row]++;
        uint32_t length;
        if (const char* key = keyOf(t, it.row, &length)) {
          const uint32_t hash = dbHashKeyBytes(key, length);
          // The bucket is judged only when the stored hash is right, which gives a wrong item one
          // report instead of two.
          if (it.hash != hash) {
            report(name + ": chain item " + std::to_string(item) + " of row " +
                   std::to_string(it.row) + " holds hash " + std::to_string(it.hash) +
                   ", its key hashes to " + std::to_string(hash));
          } else if (hash % h.size != b) {
            report(name + ": row " + std::to_string(it.row) + " is in bucket " + std::to_string(b) +
                   " instead of " + std::to_string(hash % h.size));
          }
        }
      }
      item = it.next;
    }
  }
  // used counts buckets and not items: three items in one chain add 1.
  if (nonEmpty != h.used) {
    report(name + ": used is " + std::to_string(h.used) + ", " + std::to_string(nonEmpty) +
           " buckets are not empty");
  }
  checkEveryRowOnce(t, "hash index");
}

void IndexChecker::checkTree(const IndexedTable& t, oid_t header) {
  reports = 0;
  if (!claim(t, header, dbTtreeKind)) return;
  const oid_t root = dbLoad32(view.object(header) + offsetof(dbTTreeHeader, root));
  oid_t previous = 0;
  if (root != 0) checkTreePage(t, root, 0, previous);
  checkEveryRowOnce(t, "T-tree");
}

// Visits left subtree, own items, right subtree, which is key order. previous carries the last row
// with a usable key from page to page, so neighbours on different pages are compared too; 0 means
// none yet.
int IndexChecker::checkTreePage(const IndexedTable& t, oid_t page, int depth, oid_t& previous) {
  const std::string name = t.name + ": T-tree page " + std::to_string(page);
  // Cycles already end at claim(); this limit bounds the recursion on a long chain of distinct
  // pages.
  if (depth > maxTreeDepth) {
    report(name + " lies deeper than " + std::to_string(maxTreeDepth) + " levels");
    return -1;
  }
  if (!claim(t, page, dbTtreeNodeKind)) return -1;
  dbTTreePage p;
  std::memcpy(&p, view.object(page), sizeof p);
  // Must precede the item loop, which uses itemCount to index the fixed array in p.
  if (p.itemCount < 1 || p.itemCount > dbTTreePageItems) {
    report(name + " holds " + std::to_string(p.itemCount) + " items");
    return -1;
  }
  const int left = p.left != 0 ? checkTreePage(t, p.left, depth + 1, previous) : 0;
  for (int i = 0; i < p.itemCount; i++) {
    const oid_t row = p.item[i];
    if (!isTableRow(row)) {
      report(name + ": item " + std::to_string(i) + " names " + std::to_string(row) +
             ", which is no row of the table");
      continue;
    }
    seen[row]++;
    const char* key = keyOf(t, row);
    if (key == nullptr) continue;
    if (previous != 0 && t.field.type != tpRaw) {
      const int c = dbCompareKeys(keyOf(t, previous), key, t.field);
      // Equal keys need rising row ids: rows 18 and 20 with the same key pass in that order, while
      // 20 then 18, or 18 twice, is reported.
      if (c > 0 || (c == 0 && previous >= row)) {
        report(name + ": row " + std::to_string(row) + " follows row " + std::to_string(previous) +
               " out of order");
      }
    }
    // Also set after a row out of order. With keys 1, 9, 5, 6 only the 5 is reported, as 6 is
    // compared with 5.
    previous = row;
  }
  const int right = p.right != 0 ? checkTreePage(t, p.right, depth + 1, previous) : 0;
  // Without both heights the balance cannot be judged, so an unsound subtree makes its parents
  // unsound without further reports.
  if (left < 0 || right < 0) return -1;
  // balance is right minus left: subtrees of heights 2 and 1 need -1, and this page then returns
  // 3.
  if (p.balance != right - left || p.balance < -1 || p.balance > 1) {
    report(name + " has balance " + std::to_string(p.balance) + ", its subtrees are " +
           std::to_string(left) + " and " + std::to_string(right) + " levels high");
  }
  return 1 + (left > right ? left : right);
}

// Keeps its own count because reports belongs to a single index. Pages below a spot where a tree
// check stopped are listed here too, as nothing claimed them.
void IndexChecker::checkEveryObjectClaimed() {
  std::size_t reported = 0;
  for (oid_t id = dbFirstUserId; id < view.usedIdCount && reported < maxReportsPerIndex; id++) {
    if (!view.isObject(id) || claimed[id]) continue;
    const uint32_t kind = dbSlotKind(view.slot(id));
    if (kind == dbRowKind) continue;
    problems.push_back(std::string(kindName(kind)) + " " + std::to_string(id) +
                       " belongs to no index");
    reported++;
  }
}

}  // namespace

void dbCheckIndexes(const dbCheckView& view, std::vector<std::string>& problems) {
  IndexChecker(view, problems).run();
}
