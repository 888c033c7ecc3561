// The sort of selections. One set of algorithms (order tests, introsort with median-of-three
// pivots, heap sort, insertion sort with a sentinel) serves two element types: plain ids,
// compared through the rows (the general form), and ids carried with their row address and
// order-preserving key prefixes, for ORDER BY lists of plain field keys. Both comparisons
// answer the same for every pair of rows, so both forms give the same permutation; the second
// only reads the rows far less often.
#include "engine/query/sort.h"

#include <cstring>
#include <memory>
#include <utility>

#include "engine/base/fatal.h"
#include "engine/query/evaluator.h"
#include "engine/query/expr.h"
#include "engine/query/query.h"
#include "engine/query/selection.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"

namespace {

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
int threeWay(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The text of a string field (its {size, offs} pair at offset in the record).
const char* textOf(const char* record, std::uint32_t offset) {
  return record + load<std::uint32_t>(record + offset + 4);
}

int compareFieldKey(const dbFieldDescriptor* fd, const char* a, const char* b) {
  const char* pa = a + fd->storedOffset;
  const char* pb = b + fd->storedOffset;
  switch (fd->type) {
    case tpBool: return int(load<std::uint8_t>(pa)) - int(load<std::uint8_t>(pb));
    case tpInt1: return int(load<std::int8_t>(pa)) - int(load<std::int8_t>(pb));
    case tpInt2: return int(load<std::int16_t>(pa)) - int(load<std::int16_t>(pb));
    case tpInt4: return threeWay(load<std::int32_t>(pa), load<std::int32_t>(pb));
    case tpInt8: return threeWay(load<std::int64_t>(pa), load<std::int64_t>(pb));
    case tpReal4: return dbRealOrder(load<float>(pa), load<float>(pb));
    case tpReal8: return dbRealOrder(load<double>(pa), load<double>(pb));
    case tpString: return std::strcmp(textOf(a, fd->storedOffset), textOf(b, fd->storedOffset));
    case tpReference: return threeWay(load<oid_t>(pa), load<oid_t>(pb));
    case tpArray:  // arrays sort by their length
      return threeWay(load<std::int32_t>(pa), load<std::int32_t>(pb));
    case tpRaw: return fd->comparator(pa, pb, fd->storedSize);
    default: dbAssert(false); return 0;
  }
}

// An expression key evaluated for one row, in a state of its own.
struct dbKeyValue {
  dbInheritedAttribute state;
  dbExprValue value;
};

void evaluateKey(const dbSortContext& ctx, const dbOrderByItem* item, oid_t id, const char* row,
                 dbKeyValue& key) {
  key.state.db = ctx.db;
  key.state.oid = id;
  key.state.record = row;
  key.state.table = ctx.db->rowAddress(item->table->tableId);
  key.state.paramBase = ctx.paramBase;
  dbDatabase::interpret(item->expr, key.state, key.value);
}

int compareExpressionKey(const dbSortContext& ctx, const dbOrderByItem* item, oid_t idA,
                         const char* a, oid_t idB, const char* b) {
  dbKeyValue ka, kb;
  evaluateKey(ctx, item, idA, a, ka);
  evaluateKey(ctx, item, idB, b, kb);
  const dbExprValue& x = ka.value;
  const dbExprValue& y = kb.value;
  switch (item->expr->type) {
    case exprInteger: return threeWay(x.ivalue, y.ivalue);
    case exprBoolean: return int(x.bvalue != 0) - int(y.bvalue != 0);
    case exprReal: return dbRealOrder(x.fvalue, y.fvalue);
    case exprString: return std::strcmp(x.str.base, y.str.base);
    case exprReference: return threeWay(x.oid, y.oid);
    default: dbAssert(false); return 0;
  }
}

// ---- the algorithms, over any element type with a "greater" test ----

template <class E, class G>
bool inAscendingOrder(const E* a, std::size_t n, const G& gt) {
  for (std::size_t i = 1; i < n; i++) {
    if (gt(a[i - 1], a[i])) return false;
  }
  return true;
}

template <class E, class G>
bool inDescendingOrder(const E* a, std::size_t n, const G& gt) {
  for (std::size_t i = 1; i < n; i++) {
    if (gt(a[i], a[i - 1])) return false;
  }
  return true;
}

template <class E>
void reverseAll(E* a, std::size_t n) {
  for (std::size_t i = 0, j = n; i + 1 < j; i++, j--) std::swap(a[i], a[j - 1]);
}

// Afterwards a[0] is the median of three, a[1] not greater and a[n - 1] not smaller.
template <class E, class G>
void choosePivot(E* a, std::size_t n, const G& gt) {
  // The first value of x' = x * 69069 + 362437 (mod 2^32) from the seed 123456789.
  const std::size_t k = 1527239318u % (n - 1);
  std::swap(a[0], a[k]);
  E A = a[0], B = a[1], C = a[n - 1];
  if (gt(B, A)) {
    if (gt(C, A)) {
      if (gt(B, C)) {
        a[0] = C, a[1] = A, a[n - 1] = B;
      } else {
        a[0] = B, a[1] = A, a[n - 1] = C;
      }
    } else {
      a[0] = A, a[1] = C, a[n - 1] = B;
    }
  } else if (gt(A, C)) {
    if (gt(B, C)) {
      a[0] = B, a[1] = C, a[n - 1] = A;
    } else {
      a[0] = C, a[1] = B, a[n - 1] = A;
    }
  }
}

// A max-heap over 0 .. m in which the children of i are 2i and 2i + 1 (0 has 1 only).
template <class E, class G>
void sift(E* a, std::size_t i, std::size_t m, const G& gt) {
  E v = a[i];
  std::size_t c = 2 * i;
  while (c < m) {
    if (gt(a[c + 1], a[c])) c += 1;
    if (!gt(a[c], v)) break;
    a[i] = a[c];
    i = c;
    c = 2 * c;
  }
  if (c == m && gt(a[m], v)) {
    a[i] = a[m];
    i = m;
  }
  a[i] = v;
}

template <class E, class G>
void heapSort(E* a, std::size_t n, const G& gt) {
  if (n < 2) return;
  std::size_t m = n - 1;
  for (std::size_t i = m / 2 + 1; i-- > 0;) sift(a, i, m, gt);
  while (true) {
    std::swap(a[0], a[m]);
    m -= 1;
    if (m == 0) break;
    sift(a, 0, m, gt);
  }
}

template <class E, class G>
void insertionSort(E* a, std::size_t n, const G& gt) {
  if (n < 2) return;
  std::size_t min = 1;
  for (std::size_t k = 2; k < n; k++) {
    if (gt(a[min], a[k])) min = k;
  }
  if (gt(a[0], a[min])) std::swap(a[0], a[min]);  // a[0] is the sentinel of every shift
  for (std::size_t k = 2; k < n; k++) {
    if (!gt(a[k - 1], a[k])) continue;
    E v = a[k];
    std::size_t j = k;
    do {
      a[j] = a[j - 1];
      j -= 1;
    } while (gt(a[j - 1], v));
    a[j] = v;
  }
}

template <class E, class G>
void introSort(E* a, std::size_t n, int budget, const G& gt) {
  while (n > 50) {
    if (inAscendingOrder(a, n, gt)) return;
    if (budget == 0) {
      heapSort(a, n, gt);
      return;
    }
    budget -= 1;
    choosePivot(a, n, gt);
    // a[1] and a[n - 1] bound the scans, so no index check is needed.
    std::size_t i = 1, j = n - 1;
    do i++;
    while (gt(a[0], a[i]));
    do j--;
    while (gt(a[j], a[0]));
    while (j > i) {
      std::swap(a[i], a[j]);
      do i++;
      while (gt(a[0], a[i]));
      do j--;
      while (gt(a[j], a[0]));
    }
    std::swap(a[0], a[j]);
    introSort(a + j + 1, n - j - 1, budget, gt);
    n = j;
  }
  insertionSort(a, n, gt);
}

template <class E, class G>
void sortAll(E* a, std::size_t n, const G& gt) {
  if (n <= 1) return;
  if (inAscendingOrder(a, n, gt)) return;  // equal neighbours count as in order
  if (inDescendingOrder(a, n, gt)) {
    reverseAll(a, n);
    return;
  }
  introSort(a, n, dbSortDepthBudget(n), gt);
}

// ---- the general form: ids, compared through the rows ----

thread_local const dbSortContext* threadSortContext = nullptr;

struct IdGreater {
  bool operator()(oid_t a, oid_t b) const { return dbSortIdGreater(&a, &b); }
};

// ---- the keyed form: ids with their rows and up to two key prefixes ----

// A field key whose first eight bytes of order fit a 64-bit word compared unsigned.
bool isPrefixable(const dbOrderByItem* item) {
  if (item->field == nullptr) return false;
  switch (item->field->type) {
    case tpBool:
    case tpInt1:
    case tpInt2:
    case tpInt4:
    case tpInt8:
    case tpReal4:
    case tpReal8:
    case tpString:
    case tpReference:
    case tpArray: return true;
    default: return false;
  }
}

std::uint64_t signedKey(std::int64_t v) {
  return std::uint64_t(v) ^ (std::uint64_t(1) << 63);
}

std::uint64_t realKey(double r) {
  if (r != r) return ~std::uint64_t(0);  // every NaN, after every number
  if (r == 0) r = 0.0;                   // -0.0 is 0.0
  std::uint64_t bits;
  std::memcpy(&bits, &r, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t(1) << 63);
}

// The first eight bytes of a text, big-endian, zero after its end.
std::uint64_t textKey(const char* text) {
  std::uint64_t key = 0;
  for (int i = 0; i < 8; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) return i == 0 ? 0 : key << (8 * (8 - i));  // an empty text is 0
    key = (key << 8) | c;
  }
  return key;
}

// The word of one key: the unsigned order of the words is the key's order.
std::uint64_t prefixOf(const dbFieldDescriptor* fd, const char* row) {
  const char* p = row + fd->storedOffset;
  switch (fd->type) {
    case tpBool: return load<std::uint8_t>(p);
    case tpInt1: return signedKey(load<std::int8_t>(p));
    case tpInt2: return signedKey(load<std::int16_t>(p));
    case tpInt4: return signedKey(load<std::int32_t>(p));
    case tpInt8: return signedKey(load<std::int64_t>(p));
    case tpReal4: return realKey(load<float>(p));
    case tpReal8: return realKey(load<double>(p));
    case tpString: return textKey(textOf(row, fd->storedOffset));
    case tpReference: return load<oid_t>(p);
    case tpArray: return signedKey(load<std::int32_t>(p));
  }
  return 0;
}

bool hasZeroByte(std::uint64_t v) {
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

struct KeyedId {
  std::uint64_t key[2];
  const char* row;
  oid_t id;
};

struct KeyedGreater {
  const dbSortContext* ctx;
  const dbOrderByItem* items[2];  // the items whose prefixes are kept
  int prefixes;                   // 1 or 2
  const dbOrderByItem* rest;      // the items after them, compared through the rows

  int compare(const KeyedId& a, const KeyedId& b) const {
    for (int k = 0; k < prefixes; k++) {
      if (a.key[k] != b.key[k]) return a.key[k] < b.key[k] ? -1 : 1;  // descending inverted
      const dbFieldDescriptor* fd = items[k]->field;
      if (fd->type != tpString) continue;
      // A zero byte in the prefix: both texts end inside it, equal.
      const std::uint64_t prefix = items[k]->ascending ? a.key[k] : ~a.key[k];
      if (!hasZeroByte(prefix)) {
        // Both texts run past the prefix: the rest decides.
        int r =
            std::strcmp(textOf(a.row, fd->storedOffset) + 8, textOf(b.row, fd->storedOffset) + 8);
        if (r != 0) return items[k]->ascending ? r : -r;
      }
    }
    if (rest == nullptr) return 0;
    dbSortContext tail = *ctx;
    tail.items = rest;
    return dbOrderByCompare(tail, a.id, a.row, b.id, b.row);
  }
  bool operator()(const KeyedId& a, const KeyedId& b) const { return compare(a, b) > 0; }
};

void sortKeyed(const dbSortContext& ctx, dbSelection& selection) {
  KeyedGreater gt{&ctx, {ctx.items, nullptr}, 1, ctx.items->next};
  if (gt.rest != nullptr && isPrefixable(gt.rest)) {
    gt.items[1] = gt.rest;
    gt.prefixes = 2;
    gt.rest = gt.rest->next;
  }
  const std::size_t n = selection.nRows;
  auto a = std::make_unique_for_overwrite<KeyedId[]>(n);
  std::size_t i = 0;
  selection.forEach([&](oid_t id) {
    KeyedId& e = a[i++];
    e.id = id;
    e.row = ctx.db->rowAddress(id);
    for (int k = 0; k < 2; k++) {
      e.key[k] = 0;
      if (k < gt.prefixes) {
        e.key[k] = prefixOf(gt.items[k]->field, e.row);
        if (!gt.items[k]->ascending) e.key[k] = ~e.key[k];
      }
    }
  });
  sortAll(a.get(), n, gt);
  i = 0;
  for (dbSelection::segment* s = selection.first; s != nullptr; s = s->next) {
    for (std::uint32_t k = 0; k < s->nRows; k++) s->ids[k] = a[i++].id;
  }
}

}  // namespace

int dbOrderByCompare(const dbSortContext& ctx, oid_t idA, const char* a, oid_t idB, const char* b) {
  for (const dbOrderByItem* item = ctx.items; item != nullptr; item = item->next) {
    int r = item->field != nullptr ? compareFieldKey(item->field, a, b)
                                   : compareExpressionKey(ctx, item, idA, a, idB, b);
    if (!item->ascending) r = -r;
    if (r != 0) return r;
  }
  return 0;
}

int dbOrderByCompareIds(const dbSortContext& ctx, oid_t a, oid_t b) {
  return dbOrderByCompare(ctx, a, ctx.db->rowAddress(a), b, ctx.db->rowAddress(b));
}

int dbSortCompareIds(const oid_t* a, const oid_t* b) {
  return dbOrderByCompareIds(*threadSortContext, *a, *b);
}

bool dbSortIdGreater(const oid_t* a, const oid_t* b) {
  return dbSortCompareIds(a, b) > 0;
}

int dbSortDepthBudget(std::size_t n) {
  int digits = 0;
  for (std::size_t q = n / 4; q != 0; q >>= 1) digits++;
  return 2 * (2 + digits);
}

void dbSortOids(oid_t* a, std::size_t n) {
  sortAll(a, n, IdGreater());
}
bool dbOidsInAscendingOrder(const oid_t* a, std::size_t n) {
  return inAscendingOrder(a, n, IdGreater());
}
bool dbOidsInDescendingOrder(const oid_t* a, std::size_t n) {
  return inDescendingOrder(a, n, IdGreater());
}
void dbIntroSortOids(oid_t* a, std::size_t n, int budget) {
  introSort(a, n, budget, IdGreater());
}
void dbChoosePivotOid(oid_t* a, std::size_t n) {
  choosePivot(a, n, IdGreater());
}
void dbHeapSortOids(oid_t* a, std::size_t n) {
  heapSort(a, n, IdGreater());
}
void dbInsertionSortOids(oid_t* a, std::size_t n) {
  insertionSort(a, n, IdGreater());
}
void dbReverseOids(oid_t* a, std::size_t n) {
  reverseAll(a, n);
}

void dbSortOidsWith(const dbSortContext& ctx, oid_t* a, std::size_t n) {
  threadSortContext = &ctx;
  dbSortOids(a, n);
}

void dbSelection::sort(dbDatabase& db, const dbOrderByItem* first, const void* paramBase) {
  if (nRows <= 1 || first == nullptr) return;
  const dbSortContext ctx{&db, first, paramBase};
  if (isPrefixable(first)) {
    sortKeyed(ctx, *this);
    return;
  }
  auto ids = std::make_unique_for_overwrite<oid_t[]>(nRows);
  std::size_t i = 0;
  forEach([&](oid_t id) { ids[i++] = id; });
  dbSortOidsWith(ctx, ids.get(), nRows);
  i = 0;
  for (segment* s = this->first; s != nullptr; s = s->next) {
    for (std::uint32_t k = 0; k < s->nRows; k++) s->ids[k] = ids[i++];
  }
}
