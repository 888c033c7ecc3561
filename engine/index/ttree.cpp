#include "engine/index/ttree.h"

#include <cstring>

#include "engine/base/fatal.h"
#include "engine/index/format.h"
#include "engine/storage/database.h"

namespace {

constexpr int maxItems = int(dbTTreePageItems);

// The sides of a page, as the balance counts them: -1 left, +1 right.
constexpr int leftSide = -1, rightSide = 1;
std::uint32_t& link(dbTTreePage* p, int side) {
  return side < 0 ? p->left : p->right;
}
std::uint32_t link(const dbTTreePage* p, int side) {
  return side < 0 ? p->left : p->right;
}

void count(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

const dbTTreeHeader* readHeader(dbDatabase& db, oid_t header) {
  return reinterpret_cast<const dbTTreeHeader*>(db.getObject(header));
}
dbTTreeHeader* writeHeader(dbDatabase& db, oid_t header) {
  return reinterpret_cast<dbTTreeHeader*>(db.getObjectForUpdate(header));
}

// The pages of one tree whose keys Key compares (a policy of key.h: the code is made once per
// key type). Pages are reached by id; a page changes only through write, which gives a
// version private to the transaction (a pointer from write stays valid while other objects are
// allocated, copied or freed).
template <class Key>
class Pages {
 public:
  Pages(dbDatabase& db, const dbIndexKeyField& field) : db(db), field(field) {}

  const dbTTreePage* read(oid_t id) const {
    return reinterpret_cast<const dbTTreePage*>(db.getObject(id));
  }
  dbTTreePage* write(oid_t id) { return reinterpret_cast<dbTTreePage*>(db.getObjectForUpdate(id)); }
  // The key of a row of the tree (every item names a row).
  const void* keyOf(oid_t row) const { return field.keyOf(db.getObject(row)); }
  int compareKeys(const void* a, const void* b) const { return Key::compare(a, b, field); }

  // The order of the item (key, row) against an item of the tree: by key, then by row id.
  int compare(const void* key, oid_t row, oid_t item) const {
    const int c = compareKeys(key, keyOf(item));
    if (c != 0) return c;
    return row < item ? -1 : row > item ? 1 : 0;
  }

  oid_t allocate(oid_t row);
  // Inserts into the subtree whose root id is page (replaced when the root changes); true
  // when the subtree grew one level.
  bool insert(oid_t& page, oid_t row, const void* key);
  // Removes from the subtree at page: -1 not found, 0 removed, 1 removed and the subtree is
  // one level lower.
  int remove(oid_t& page, oid_t row, const void* key);
  void freeSubtree(oid_t page);

  dbDatabase& db;
  const dbIndexKeyField& field;

 private:
  // Inserts into the subtree on side (a new page when there is none) and rebalances; true
  // when this subtree grew one level.
  bool insertBelow(oid_t& page, int side, oid_t row, const void* key);
  // After the subtree on side became one level lower; true when this one did too.
  bool rebalanceShrunk(oid_t& page, int side);
  oid_t greatestRow(oid_t page) const;
  oid_t smallestRow(oid_t page) const;
};

template <class Key>
oid_t Pages<Key>::allocate(oid_t row) {
  const oid_t id = db.allocateInternalObject(dbTtreeNodeKind);
  dbTTreePage* p = write(id);
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  p->itemCount = 1;
  p->item[0] = row;
  return id;
}

template <class Key>
bool Pages<Key>::insert(oid_t& page, oid_t row, const void* key) {
  const dbTTreePage* pg = read(page);
  const int n = pg->itemCount;
  if (compare(key, row, pg->item[0]) < 0) {
    if (pg->left == 0 && n < maxItems) {
      dbTTreePage* p = write(page);
      std::memmove(p->item + 1, p->item, 4 * std::size_t(n));
      p->item[0] = row;
      p->itemCount = std::uint16_t(n + 1);
      return false;
    }
    return insertBelow(page, leftSide, row, key);
  }
  if (compare(key, row, pg->item[n - 1]) > 0) {
    if (pg->right == 0 && n < maxItems) {
      dbTTreePage* p = write(page);
      p->item[n] = row;
      p->itemCount = std::uint16_t(n + 1);
      return false;
    }
    return insertBelow(page, rightSide, row, key);
  }
  // Between the first and the last item: the first item above it, among items 1 to n - 1.
  int lo = 1, hi = n - 1;
  while (lo < hi) {
    const int m = (lo + hi) / 2;
    const int c = compare(key, row, pg->item[m]);
    dbAssert(c != 0);  // the row is in the tree already
    if (c < 0) {
      hi = m;
    } else {
      lo = m + 1;
    }
  }
  dbTTreePage* p = write(page);
  if (n < maxItems) {
    std::memmove(p->item + lo + 1, p->item + lo, 4 * std::size_t(n - lo));
    p->item[lo] = row;
    p->itemCount = std::uint16_t(n + 1);
    return false;
  }
  // A full page keeps its count: one item leaves toward the lower subtree (the left one
  // when both are equal) and goes in again from here.
  count(dbTTreeIndex::events().pushedOut);
  oid_t out;
  if (p->balance >= 0) {
    out = p->item[0];
    std::memmove(p->item, p->item + 1, 4 * std::size_t(lo - 1));
    p->item[lo - 1] = row;
  } else {
    out = p->item[n - 1];
    std::memmove(p->item + lo + 1, p->item + lo, 4 * std::size_t(n - 1 - lo));
    p->item[lo] = row;
  }
  return insert(page, out, keyOf(out));
}

template <class Key>
bool Pages<Key>::insertBelow(oid_t& page, int side, oid_t row, const void* key) {
  const oid_t below = link(read(page), side);
  bool grew = true;
  if (below == 0) {
    const oid_t fresh = allocate(row);
    link(write(page), side) = fresh;
  } else {
    oid_t child = below;
    grew = insert(child, row, key);
    if (child != below) link(write(page), side) = child;
  }
  if (!grew) return false;
  dbTTreePage* p = write(page);
  if (p->balance == -side) {  // the other side was higher: now both are
    p->balance = 0;
    return false;
  }
  if (p->balance == 0) {
    p->balance = std::int8_t(side);
    return true;
  }
  const oid_t c = link(p, side);
  dbTTreePage* C = write(c);
  if (C->balance == side) {  // single rotation
    count(dbTTreeIndex::events().insertSingleRotations);
    link(p, side) = link(C, -side);
    link(C, -side) = page;
    p->balance = 0;
    C->balance = 0;
    page = c;
  } else {  // double rotation
    count(dbTTreeIndex::events().insertDoubleRotations);
    const oid_t m = link(C, -side);
    dbTTreePage* M = write(m);
    link(C, -side) = link(M, side);
    link(M, side) = c;
    link(p, side) = link(M, -side);
    link(M, -side) = page;
    p->balance = std::int8_t(M->balance == side ? -side : 0);
    C->balance = std::int8_t(M->balance == -side ? side : 0);
    M->balance = 0;
    page = m;
  }
  return false;
}

template <class Key>
oid_t Pages<Key>::greatestRow(oid_t page) const {
  const dbTTreePage* p = read(page);
  while (p->right != 0) p = read(p->right);
  return p->item[p->itemCount - 1];
}

template <class Key>
oid_t Pages<Key>::smallestRow(oid_t page) const {
  const dbTTreePage* p = read(page);
  while (p->left != 0) p = read(p->left);
  return p->item[0];
}

template <class Key>
int Pages<Key>::remove(oid_t& page, oid_t row, const void* key) {
  const dbTTreePage* pg = read(page);
  const int n = pg->itemCount;
  if (compare(key, row, pg->item[0]) < 0) {
    const oid_t left = pg->left;
    if (left == 0) return -1;
    oid_t child = left;
    const int h = remove(child, row, key);
    if (child != left) write(page)->left = child;
    if (h <= 0) return h;
    return rebalanceShrunk(page, leftSide) ? 1 : 0;
  }
  if (compare(key, row, pg->item[n - 1]) > 0) {
    const oid_t right = pg->right;
    if (right == 0) return -1;
    oid_t child = right;
    const int h = remove(child, row, key);
    if (child != right) write(page)->right = child;
    if (h <= 0) return h;
    return rebalanceShrunk(page, rightSide) ? 1 : 0;
  }
  int lo = 0, hi = n - 1;
  while (lo < hi) {
    const int m = (lo + hi) / 2;
    if (compare(key, row, pg->item[m]) <= 0) {
      hi = m;
    } else {
      lo = m + 1;
    }
  }
  if (pg->item[lo] != row) return -1;
  const int i = lo;
  dbTTreePage* p = write(page);
  if (n == 1 && (p->left == 0 || p->right == 0)) {
    const oid_t rest = p->left != 0 ? p->left : p->right;
    count(dbTTreeIndex::events().pagesFreed);
    db.freeInternalObject(page);
    page = rest;
    return 1;
  }
  // A page with subtrees that holds 123 or fewer items keeps its count by borrowing the
  // neighbouring item from a subtree.
  if (n <= maxItems - 2 && p->left != 0 && p->balance <= 0) {
    count(dbTTreeIndex::events().borrowed);
    const oid_t g = greatestRow(p->left);
    std::memmove(p->item + 1, p->item, 4 * std::size_t(i));
    p->item[0] = g;
    oid_t child = p->left;
    const int h = remove(child, g, keyOf(g));
    dbAssert(h >= 0);
    p->left = child;
    return h > 0 && rebalanceShrunk(page, leftSide) ? 1 : 0;
  }
  if (n <= maxItems - 2 && p->right != 0) {
    count(dbTTreeIndex::events().borrowed);
    const oid_t s = smallestRow(p->right);
    std::memmove(p->item + i, p->item + i + 1, 4 * std::size_t(n - 1 - i));
    p->item[n - 1] = s;
    oid_t child = p->right;
    const int h = remove(child, s, keyOf(s));
    dbAssert(h >= 0);
    p->right = child;
    return h > 0 && rebalanceShrunk(page, rightSide) ? 1 : 0;
  }
  std::memmove(p->item + i, p->item + i + 1, 4 * std::size_t(n - 1 - i));
  p->item[n - 1] = 0;
  p->itemCount = std::uint16_t(n - 1);
  return 0;
}

template <class Key>
bool Pages<Key>::rebalanceShrunk(oid_t& page, int side) {
  dbTTreePage* p = write(page);
  if (p->balance == side) {  // the shrunk side was higher: now both are
    p->balance = 0;
    return true;
  }
  if (p->balance == 0) {
    p->balance = std::int8_t(-side);
    return false;
  }
  const oid_t c = link(p, -side);  // the higher side's child
  dbTTreePage* C = write(c);
  if (C->balance == side) {  // double rotation
    count(dbTTreeIndex::events().removeDoubleRotations);
    const oid_t m = link(C, side);
    dbTTreePage* M = write(m);
    link(C, side) = link(M, -side);
    link(M, -side) = c;
    link(p, -side) = link(M, side);
    link(M, side) = page;
    p->balance = std::int8_t(M->balance == -side ? side : 0);
    C->balance = std::int8_t(M->balance == side ? -side : 0);
    M->balance = 0;
    page = m;
    return true;
  }
  count(dbTTreeIndex::events().removeSingleRotations);  // single rotation
  link(p, -side) = link(C, side);
  link(C, side) = page;
  page = c;
  if (C->balance == 0) {
    p->balance = std::int8_t(-side);
    C->balance = std::int8_t(side);
    return false;
  }
  p->balance = 0;
  C->balance = 0;
  return true;
}

template <class Key>
void Pages<Key>::freeSubtree(oid_t page) {
  const dbTTreePage* p = read(page);
  const oid_t left = p->left, right = p->right;
  db.freeInternalObject(page);
  if (left != 0) freeSubtree(left);
  if (right != 0) freeSubtree(right);
}

// A range lookup. A descent that compares the lower bound with each page's first item only
// finds the first item in the range; from there the walk goes on in key order, with the pages
// still to come on a stack.
template <class Key>
class RangeWalk {
 public:
  RangeWalk(const Pages<Key>& pages, const dbKeyRange& range, dbRowVisitor visit)
      : pages(pages), range(range), visit(visit) {}

  bool walk(oid_t root) {
    // The last page on the way down whose first item lies below the range: the range may
    // begin inside it. The pages where the way went left follow, innermost last.
    oid_t candidate = 0;
    for (oid_t page = root; page != 0;) {
      const dbTTreePage* p = pages.read(page);
      // Both children's first keys are fetched while this page's is compared.
      if (p->left != 0) __builtin_prefetch(pages.keyOf(pages.read(p->left)->item[0]));
      if (p->right != 0) __builtin_prefetch(pages.keyOf(pages.read(p->right)->item[0]));
      if (range.low != nullptr && below(p->item[0])) {
        candidate = page;
        page = p->right;
      } else {
        push(page);
        page = p->left;
      }
    }
    if (candidate != 0) {
      const dbTTreePage* p = pages.read(candidate);
      prefetchSearch(p);
      int lo = 1, hi = p->itemCount;
      while (lo < hi) {
        const int m = (lo + hi) / 2;
        if (below(p->item[m])) {
          lo = m + 1;
        } else {
          hi = m;
        }
      }
      // The right subtree's way down is on the stack already.
      if (!scan(p, lo)) return false;
    }
    while (depth > 0) {
      const dbTTreePage* p = pages.read(stack[--depth]);
      if (!scan(p, 0)) return false;
      for (oid_t page = p->right; page != 0; page = pages.read(page)->left) push(page);
    }
    return true;
  }

 private:
  // The keys of the first four steps of a binary search in p are fetched at once, not one
  // after the other.
  void prefetchSearch(const dbTTreePage* p) const {
    const int n = p->itemCount;
    for (int step = 2; step <= 16; step *= 2) {
      for (int k = 1; k < step; k += 2) {
        __builtin_prefetch(pages.keyOf(p->item[n * k / step]));
      }
    }
  }
  // Visits the items of p from start on; false when the walk must stop.
  bool scan(const dbTTreePage* p, int start) {
    for (int i = start; i < p->itemCount; i++) {
      if (beyond(p->item[i]) || !visit(p->item[i])) return false;
    }
    return true;
  }
  void push(oid_t page) {
    dbAssert(depth < maxDepth);
    stack[depth++] = page;
  }
  bool below(oid_t row) const {
    const int c = pages.compareKeys(range.low, pages.keyOf(row));
    return range.lowInclusive ? c > 0 : c >= 0;
  }
  // NaN keys follow every number and no condition holds for them: they end every range.
  bool beyond(oid_t row) const {
    const void* key = pages.keyOf(row);
    if (Key::isNaN(key)) return true;
    if (range.high == nullptr) return false;
    const int c = pages.compareKeys(key, range.high);
    return range.highInclusive ? c > 0 : c >= 0;
  }

  // An AVL tree of 2^32 pages is less than 48 levels high.
  static constexpr int maxDepth = 64;

  const Pages<Key>& pages;
  const dbKeyRange& range;
  dbRowVisitor visit;
  oid_t stack[maxDepth];
  int depth = 0;
};

bool walkAscending(dbDatabase& db, oid_t page, dbRowVisitor visit) {
  const dbTTreePage* p = reinterpret_cast<const dbTTreePage*>(db.getObject(page));
  if (p->left != 0 && !walkAscending(db, p->left, visit)) return false;
  for (int i = 0; i < p->itemCount; i++) {
    if (!visit(p->item[i])) return false;
  }
  return p->right == 0 || walkAscending(db, p->right, visit);
}

bool walkDescending(dbDatabase& db, oid_t page, dbRowVisitor visit) {
  const dbTTreePage* p = reinterpret_cast<const dbTTreePage*>(db.getObject(page));
  if (p->right != 0 && !walkDescending(db, p->right, visit)) return false;
  for (int i = p->itemCount; i-- > 0;) {
    if (!visit(p->item[i])) return false;
  }
  return p->left == 0 || walkDescending(db, p->left, visit);
}

}  // namespace

dbTTreeEvents& dbTTreeIndex::events() {
  static dbTTreeEvents counters;
  return counters;
}

oid_t dbTTreeIndex::create(dbDatabase& db) {
  const oid_t header = db.allocateInternalObject(dbTtreeKind);
  writeHeader(db, header)->root = 0;
  return header;
}

void dbTTreeIndex::insert(dbDatabase& db, oid_t header, oid_t row, const dbIndexKeyField& field) {
  dbWithKeyType(field, [&](auto key) {
    Pages<decltype(key)> pages(db, field);
    const oid_t root = readHeader(db, header)->root;
    if (root == 0) {
      const oid_t page = pages.allocate(row);
      writeHeader(db, header)->root = page;
      return;
    }
    oid_t page = root;
    pages.insert(page, row, pages.keyOf(row));
    if (page != root) writeHeader(db, header)->root = page;
  });
}

void dbTTreeIndex::remove(dbDatabase& db, oid_t header, oid_t row, const dbIndexKeyField& field) {
  dbWithKeyType(field, [&](auto key) {
    Pages<decltype(key)> pages(db, field);
    const oid_t root = readHeader(db, header)->root;
    oid_t page = root;
    const int h = root == 0 ? -1 : pages.remove(page, row, pages.keyOf(row));
    dbAssert(h >= 0);
    if (page != root) writeHeader(db, header)->root = page;
  });
}

bool dbTTreeIndex::find(dbDatabase& db, oid_t header, const dbIndexKeyField& field,
                        const dbKeyRange& range, dbRowVisitor visit) {
  const oid_t root = readHeader(db, header)->root;
  if (root == 0) return true;
  return dbWithKeyType(field, [&](auto key) {
    const Pages<decltype(key)> pages(db, field);
    return RangeWalk<decltype(key)>(pages, range, visit).walk(root);
  });
}

bool dbTTreeIndex::visitAscending(dbDatabase& db, oid_t header, dbRowVisitor visit) {
  const oid_t root = readHeader(db, header)->root;
  return root == 0 || walkAscending(db, root, visit);
}

bool dbTTreeIndex::visitDescending(dbDatabase& db, oid_t header, dbRowVisitor visit) {
  const oid_t root = readHeader(db, header)->root;
  return root == 0 || walkDescending(db, root, visit);
}

void dbTTreeIndex::clear(dbDatabase& db, oid_t header) {
  const oid_t root = readHeader(db, header)->root;
  if (root == 0) return;
  const dbIndexKeyField none{};
  Pages<dbRawKey>(db, none).freeSubtree(root);  // no key is compared
  writeHeader(db, header)->root = 0;
}

void dbTTreeIndex::destroy(dbDatabase& db, oid_t header) {
  clear(db, header);
  db.freeInternalObject(header);
}
