#include "engine/index/execution.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/fatal.h"
#include "engine/base/threadpool.h"
#include "engine/index/hash.h"
#include "engine/index/key.h"
#include "engine/index/ttree.h"
#include "engine/query/cursor.h"
#include "engine/query/expr.h"
#include "engine/query/query.h"
#include "engine/query/select.h"
#include "engine/query/sort.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"

namespace {

const dbTable* tableAt(const char* p) {
  return reinterpret_cast<const dbTable*>(p);
}

bool isFieldLoad(const dbExprNode* e) {
  return e->opcode <= dbvmLoadSelfRawBinary;
}
bool isSelfLoad(const dbExprNode* e) {
  return e->opcode >= dbvmLoadSelfBool && e->opcode <= dbvmLoadSelfRawBinary;
}
bool hasIndex(const dbFieldDescriptor* fd) {
  return fd->hashTable != 0 || fd->tTree != 0;
}

dbIndexKeyField keyFieldOf(const dbFieldDescriptor* fd) {
  return {fd->type, fd->storedSize, fd->storedOffset, fd->comparator};
}

// ---- search values ----

// The value of a constant or parameter operand, before it becomes a key.
struct Operand {
  enum Kind { none, boolean, integer, real, text, reference, raw } kind = none;
  bool b = false;
  std::int64_t i = 0;
  double r = 0;
  const char* s = nullptr;
  oid_t ref = 0;
  const void* bytes = nullptr;
};

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Operand operandValue(const dbExprNode* e, const void* paramBase) {
  Operand v;
  const char* at = e->isParameter() ? reinterpret_cast<const char*>(std::uintptr_t(paramBase) +
                                                                    std::uintptr_t(e->paramAddress))
                                    : nullptr;
  switch (e->opcode) {
    case dbvmVariableBool: v.kind = Operand::boolean, v.b = load<std::uint8_t>(at) != 0; break;
    case dbvmVariableInt1: v.kind = Operand::integer, v.i = load<std::int8_t>(at); break;
    case dbvmVariableInt2: v.kind = Operand::integer, v.i = load<std::int16_t>(at); break;
    case dbvmVariableInt4: v.kind = Operand::integer, v.i = load<std::int32_t>(at); break;
    case dbvmVariableInt8: v.kind = Operand::integer, v.i = load<std::int64_t>(at); break;
    case dbvmVariableReal4: v.kind = Operand::real, v.r = load<float>(at); break;
    case dbvmVariableReal8: v.kind = Operand::real, v.r = load<double>(at); break;
    case dbvmVariableString: v.kind = Operand::text, v.s = at; break;
    case dbvmVariableStringPtr: v.kind = Operand::text, v.s = load<const char*>(at); break;
    case dbvmVariableReference: v.kind = Operand::reference, v.ref = load<oid_t>(at); break;
    case dbvmVariableRawBinary: v.kind = Operand::raw, v.bytes = at; break;
    case dbvmTrue: v.kind = Operand::boolean, v.b = true; break;
    case dbvmFalse: v.kind = Operand::boolean, v.b = false; break;
    case dbvmIntConst: v.kind = Operand::integer, v.i = e->intValue; break;
    case dbvmRealConst: v.kind = Operand::real, v.r = e->realValue; break;
    case dbvmStringConst: v.kind = Operand::text, v.s = e->str.text; break;
    default: break;  // anything else is no constant: no index
  }
  if (v.kind == Operand::text && v.s == nullptr) v.kind = Operand::none;
  return v;
}

// A search key in the field's stored form: its own 8-byte slot, or the address of a text or
// of raw bytes.
struct Key {
  alignas(8) char slot[8] = {};
  const void* address = nullptr;
  bool isRealZero = false;

  // The same key (for BETWEEN with equal bounds).
  bool sameAs(const Key& other, const dbFieldDescriptor* fd) const {
    if (fd->type == tpString) {
      return std::strcmp(static_cast<const char*>(address),
                         static_cast<const char*>(other.address)) == 0;
    }
    if (fd->type == tpRaw) return std::memcmp(address, other.address, fd->storedSize) == 0;
    return std::memcmp(slot, other.slot, sizeof slot) == 0;
  }
};

template <class T>
bool integerKey(std::int64_t v, Key& key) {
  if (v < std::int64_t(std::numeric_limits<T>::min()) ||
      v > std::int64_t(std::numeric_limits<T>::max())) {
    return false;  // the scan compares the whole value: no row of this field holds it
  }
  const T narrow = T(v);
  std::memcpy(key.slot, &narrow, sizeof narrow);
  key.address = key.slot;
  return true;
}

// Makes the key of v for field fd; false when the index cannot answer for v the way a scan
// would, or the types do not meet.
bool makeKey(const dbFieldDescriptor* fd, const Operand& v, Key& key) {
  switch (fd->type) {
    case tpBool:
      if (v.kind != Operand::boolean) return false;
      key.slot[0] = v.b ? 1 : 0;
      key.address = key.slot;
      return true;
    case tpInt1: return v.kind == Operand::integer && integerKey<std::int8_t>(v.i, key);
    case tpInt2: return v.kind == Operand::integer && integerKey<std::int16_t>(v.i, key);
    case tpInt4: return v.kind == Operand::integer && integerKey<std::int32_t>(v.i, key);
    case tpInt8: return v.kind == Operand::integer && integerKey<std::int64_t>(v.i, key);
    case tpReal4: {
      if (v.kind != Operand::real || std::isnan(v.r)) return false;
      const float f = float(v.r);
      if (double(f) != v.r) return false;  // a float key would round the search value
      std::memcpy(key.slot, &f, sizeof f);
      key.address = key.slot;
      key.isRealZero = v.r == 0;
      return true;
    }
    case tpReal8:
      if (v.kind != Operand::real || std::isnan(v.r)) return false;
      std::memcpy(key.slot, &v.r, sizeof v.r);
      key.address = key.slot;
      key.isRealZero = v.r == 0;
      return true;
    case tpString:
      if (v.kind != Operand::text) return false;
      key.address = v.s;
      return true;
    case tpReference:
      if (v.kind != Operand::reference) return false;
      std::memcpy(key.slot, &v.ref, sizeof v.ref);
      key.address = key.slot;
      return true;
    case tpRaw:
      if (v.kind != Operand::raw) return false;
      key.address = v.bytes;
      return true;
    default: dbAssert(false);
  }
  return false;
}

// The first '%', '_' or escape character of a pattern, or null.
const char* findLikeWildcard(const char* pattern, int escape) {
  for (const char* p = pattern; *p != '\0'; p++) {
    if (*p == '%' || *p == '_' || (escape >= 0 && static_cast<unsigned char>(*p) == escape)) {
      return p;
    }
  }
  return nullptr;
}

// The least text above every text that begins with prefix: the prefix without its trailing
// 0xFF bytes, its last other byte raised by one. Empty when the prefix is all 0xFF bytes
// (no text is above them all).
std::string upperBoundOfPrefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = char(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// ---- one lookup ----

// Where the hits of one lookup go: rows of table (whose Metatable row is tableRow) that pass
// filter (when there is one, tested with the selecting cursor's parameters) are handed to
// sink; the sink's refusal ends the lookup.
struct Target {
  dbDatabase& db;
  const dbAnyCursor& cursor;  // the selecting cursor: parameters
  const char* tableRow;
  const dbExprNode* filter;
  dbRowVisitor sink;

  bool operator()(oid_t row) const {
    if (filter != nullptr && !db.testCondition(filter, row, tableRow, &cursor)) return true;
    return sink(row);
  }
};

void hashLookup(const dbFieldDescriptor* fd, const Key& key, const Target& target) {
  dbHashIndex::find(target.db, fd->hashTable, keyFieldOf(fd), key.address, target);
}

void treeLookup(const dbFieldDescriptor* fd, const dbKeyRange& range, const Target& target) {
  dbTTreeIndex::find(target.db, fd->tTree, keyFieldOf(fd), range, target);
}

// An equality: the hash index when the field has one (never for a real key of 0, which the
// hash's bytes would tell from -0.0), else the T-tree. False when neither applies.
bool equalityLookup(const dbFieldDescriptor* fd, const Key& key, const Target& target) {
  if (fd->hashTable != 0 && !key.isRealZero) {
    hashLookup(fd, key, target);
    return true;
  }
  if (fd->tTree == 0) return false;
  treeLookup(fd, {key.address, true, key.address, true}, target);
  return true;
}

// A temporary LIKE node over the field as a field of the current record, sharing the query's
// pattern and escape operands; they are taken back before the node goes.
class SelfLike {
 public:
  SelfLike(const dbExprNode* like, dbFieldDescriptor* fd)
      : node(new dbExprNode(like->opcode, new dbExprNode(dbvmLoadSelfString, fd), like->operand[1],
                            like->opcode == dbvmLikeEsc ? like->operand[2] : nullptr)) {}
  ~SelfLike() {
    node->operand[1] = nullptr;
    node->operand[2] = nullptr;
    delete node;
  }
  SelfLike(const SelfLike&) = delete;
  SelfLike& operator=(const SelfLike&) = delete;
  const dbExprNode* get() const { return node; }

 private:
  dbExprNode* node;
};

// searchFieldIndex: answers comparison c on a field of the target's table through its
// index. andNode: the AND whose first conjunct c is (its right operand filters the hits), or
// null. False when no index applies; nothing was handed on then.
bool searchFieldIndex(dbDatabase& db, const dbAnyCursor& cursor, const char* tableRow,
                      const dbExprNode* c, const dbExprNode* andNode, dbRowVisitor sink) {
  dbFieldDescriptor* fd = c->operand[0]->ref.field;
  const int operands = c->operandCount();
  Operand values[2];
  for (int k = 1; k < operands; k++) {
    values[k - 1] = operandValue(c->operand[k], cursor.getParamBase());
    if (values[k - 1].kind == Operand::none) return false;
  }
  const dbExprNode* filter = andNode != nullptr ? andNode->operand[1] : nullptr;
  Target target{db, cursor, tableRow, filter, sink};
  Key key;
  switch (c->opcode) {
    case dbvmEqInt:
    case dbvmEqBinary:
    case dbvmEqReal:
    case dbvmEqReference:
    case dbvmEqString: return makeKey(fd, values[0], key) && equalityLookup(fd, key, target);
    case dbvmGtInt:
    case dbvmGtBinary:
    case dbvmGtReal:
    case dbvmGtString:
    case dbvmGeInt:
    case dbvmGeBinary:
    case dbvmGeReal:
    case dbvmGeString: {
      if (fd->tTree == 0 || !makeKey(fd, values[0], key)) return false;
      const bool inclusive = c->opcode == dbvmGeInt || c->opcode == dbvmGeBinary ||
                             c->opcode == dbvmGeReal || c->opcode == dbvmGeString;
      treeLookup(fd, {key.address, inclusive, nullptr, true}, target);
      return true;
    }
    case dbvmLtInt:
    case dbvmLtBinary:
    case dbvmLtReal:
    case dbvmLtString:
    case dbvmLeInt:
    case dbvmLeBinary:
    case dbvmLeReal:
    case dbvmLeString: {
      if (fd->tTree == 0 || !makeKey(fd, values[0], key)) return false;
      const bool inclusive = c->opcode == dbvmLeInt || c->opcode == dbvmLeBinary ||
                             c->opcode == dbvmLeReal || c->opcode == dbvmLeString;
      treeLookup(fd, {nullptr, true, key.address, inclusive}, target);
      return true;
    }
    case dbvmBetweenInt:
    case dbvmBetweenBinary:
    case dbvmBetweenReal:
    case dbvmBetweenString: {
      Key high;
      if (!makeKey(fd, values[0], key) || !makeKey(fd, values[1], high)) return false;
      if (fd->hashTable != 0 && !key.isRealZero && key.sameAs(high, fd)) {
        hashLookup(fd, key, target);
        return true;
      }
      if (fd->tTree == 0) return false;
      treeLookup(fd, {key.address, true, high.address, true}, target);
      return true;
    }
    case dbvmLike:
    case dbvmLikeEsc: {
      if (fd->type != tpString || values[0].kind != Operand::text) return false;
      int escape = -1;
      if (c->opcode == dbvmLikeEsc) {
        if (values[1].kind != Operand::text) return false;
        if (values[1].s[0] != '\0') escape = static_cast<unsigned char>(values[1].s[0]);
      }
      const char* pattern = values[0].s;
      const char* w = findLikeWildcard(pattern, escape);
      if (w == nullptr) {  // no wildcard: an equality on the whole pattern
        key.address = pattern;
        return equalityLookup(fd, key, target);
      }
      if (w == pattern && w[1] != '\0') return false;  // no useful prefix
      if (fd->tTree == 0) return false;
      if (w == pattern) {  // the pattern is w alone
        if (*w != '%') return false;
        treeLookup(fd, {}, target);  // every text matches
        return true;
      }
      const std::string prefix(pattern, std::size_t(w - pattern));
      const std::string upper = upperBoundOfPrefix(prefix);
      const dbKeyRange range{prefix.c_str(), true, upper.empty() ? nullptr : upper.c_str(), false};
      if (w[0] == '%' && w[1] == '\0') {  // every key of the range matches
        treeLookup(fd, range, target);
        return true;
      }
      // The LIKE itself must be tested on every key of the range.
      if (andNode != nullptr) {
        target.filter = andNode;
        treeLookup(fd, range, target);
      } else if (c->operand[0]->opcode == dbvmLoadSelfString) {
        target.filter = c;
        treeLookup(fd, range, target);
      } else {
        const SelfLike like(c, fd);
        target.filter = like.get();
        treeLookup(fd, range, target);
      }
      return true;
    }
    default: return false;  // <>, boolean =, anything else: no index
  }
}

// ---- paths through references ----

// Whether a match in the referenced table can be traced back to the queried one through
// inverse references.
bool isInverseReferencePath(const dbExprNode* path, int depth) {
  for (;;) {
    switch (path->opcode) {
      case dbvmLoadReference:
        if (!(path->ref.field->attr & dbFieldDescriptor::ComponentOfArray) &&
            path->ref.field->inverseField == nullptr) {
          return false;
        }
        path = path->ref.base;
        break;
      case dbvmLoadArray:
        if (path->ref.field->inverseField == nullptr) return false;
        path = path->ref.base;
        break;
      case dbvmLoadSelfReference:
      case dbvmLoadSelfArray: return path->ref.field->inverseField != nullptr;
      case dbvmGetAt:
        if (path->operand[1]->opcode != dbvmVariable || path->operand[1]->aux != depth - 1) {
          return false;
        }
        depth -= 1;
        path = path->operand[0];
        break;
      case dbvmDeref: path = path->operand[0]; break;
      default: return false;
    }
  }
}

// Adds the rows of the queried table that refer to row id along path (through the inverse
// fields) and pass filter. False when the cursor refused a row.
bool collectByInverseReferences(dbDatabase& db, dbAnyCursor& cursor, const char* tableRow,
                                const dbExprNode* path, const dbExprNode* filter, oid_t id) {
  while (path->opcode == dbvmGetAt || path->opcode == dbvmDeref ||
         (path->opcode == dbvmLoadReference &&
          (path->ref.field->attr & dbFieldDescriptor::ComponentOfArray))) {
    path = path->opcode == dbvmLoadReference ? path->ref.base : path->operand[0];
  }
  const dbFieldDescriptor* inv = path->ref.field->inverseField;
  dbAssert(inv != nullptr);
  std::vector<oid_t> referring;
  const char* row = db.rowAddress(id);
  if (inv->type == tpArray) {
    const std::uint32_t n = load<std::uint32_t>(row + inv->storedOffset);
    const char* elements = row + load<std::uint32_t>(row + inv->storedOffset + 4);
    for (std::uint32_t k = 0; k < n; k++) {
      const oid_t r = load<oid_t>(elements + 4 * std::size_t(k));
      if (r != 0) referring.push_back(r);
    }
  } else {
    dbDescriptorAssert(inv->type == tpReference, "fd->type == dbField::tpReference");
    const oid_t r = load<oid_t>(row + inv->storedOffset);
    if (r != 0) referring.push_back(r);
  }
  const bool ofQueriedTable =
      path->opcode == dbvmLoadSelfReference || path->opcode == dbvmLoadSelfArray;
  for (oid_t r : referring) {
    if (!db.isLiveRow(r)) continue;
    if (ofQueriedTable) {
      if (filter != nullptr && !db.testCondition(filter, r, tableRow, &cursor)) continue;
      if (!cursor.addId(r)) return false;
    } else if (!collectByInverseReferences(db, cursor, tableRow, path->ref.base, filter, r)) {
      return false;
    }
  }
  return true;
}

// tryIndexSearch. *field is left null for answers through references: their rows are not in
// the order of any field of the queried table, so ORDER BY must sort them.
bool tryIndexSearch(dbDatabase& db, dbAnyCursor& cursor, const dbExprNode* e,
                    const dbExprNode* andNode, dbFieldDescriptor** field) {
  int depth = 0;
  while (e->opcode == dbvmExists) {
    e = e->operand[0];
    depth += 1;
  }
  if (e->operandCount() < 2 || !isFieldLoad(e->operand[0])) return false;
  const dbExprNode* loadNode = e->operand[0];
  dbFieldDescriptor* fd = loadNode->ref.field;
  if (fd == nullptr || !hasIndex(fd)) return false;
  const char* tableRow = db.rowAddress(cursor.getTable()->tableId);
  auto add = [&](oid_t row) { return cursor.addId(row); };

  if (isSelfLoad(loadNode)) {
    if (!searchFieldIndex(db, cursor, tableRow, e, andNode, add)) return false;
    *field = fd;
    return true;
  }
  const dbExprNode* path = loadNode->ref.base;
  const dbExprNode* filter = andNode != nullptr ? andNode->operand[1] : nullptr;
  // The rows of the field's own table that match, found first.
  std::vector<oid_t> matches;
  const char* matchTableRow = db.rowAddress(fd->ownerTable->tableId);
  auto collect = [&](oid_t row) {
    matches.push_back(row);
    return true;
  };
  if (isInverseReferencePath(path, depth)) {
    if (!searchFieldIndex(db, cursor, matchTableRow, e, nullptr, collect)) return false;
    *field = nullptr;
    cursor.enableDuplicateCheck();
    for (oid_t id : matches) {
      if (!collectByInverseReferences(db, cursor, tableRow, path, filter, id)) break;
    }
    return true;
  }
  if (path->opcode == dbvmDeref && path->operand[0]->opcode == dbvmLoadSelfReference) {
    dbFieldDescriptor* refField = path->operand[0]->ref.field;
    dbDescriptorAssert(refField->type == tpReference, "refField->type == dbField::tpReference");
    if (!hasIndex(refField)) return false;
    if (!searchFieldIndex(db, cursor, matchTableRow, e, nullptr, collect)) return false;
    *field = nullptr;
    Target target{db, cursor, tableRow, filter, add};
    for (oid_t id : matches) {
      Key key;
      std::memcpy(key.slot, &id, sizeof id);
      key.address = key.slot;
      equalityLookup(refField, key, target);
      if (cursor.selectionFull()) break;
    }
    return true;
  }
  return false;
}

bool walkOrderedIndex(dbDatabase& db, dbAnyCursor& cursor, dbFieldDescriptor* fd, bool ascending,
                      const dbExprNode* condition) {
  if (fd->tTree == 0 || fd->ownerTable != cursor.getTable()) return false;
  const char* tableRow = db.rowAddress(cursor.getTable()->tableId);
  auto add = [&](oid_t row) { return cursor.addId(row); };
  const Target target{db, cursor, tableRow, condition, add};
  if (ascending) {
    dbTTreeIndex::visitAscending(db, fd->tTree, target);
  } else {
    dbTTreeIndex::visitDescending(db, fd->tTree, target);
  }
  return true;
}

// ---- the parallel scan ----

// The shared state of one scan in parts: part i takes rows i, i + n, i + 2n, ... of the row
// list. Parts write only their own selection; the rows are only read.
struct ParallelScan {
  static constexpr unsigned maxParts = 64;

  dbDatabase* db;
  const dbAnyCursor* cursor;
  const dbExprNode* condition;  // null: every row
  const dbOrderByItem* orderBy;
  const char* tableRow;
  oid_t firstRow;
  unsigned parts;
  dbSelection selections[maxParts];

  struct Task {
    ParallelScan* scan;
    unsigned part;
  };

  static void threadProc(void* arg) {
    const Task* task = static_cast<const Task*>(arg);
    task->scan->scanPart(task->part);
  }

  oid_t nextRow(oid_t id) const {
    return reinterpret_cast<const dbRowHeader*>(db->rowAddress(id))->next;
  }

  void scanPart(unsigned i) {
    oid_t id = firstRow;
    for (unsigned k = 0; k < i && id != 0; k++) id = nextRow(id);
    dbSelection& part = selections[i];
    while (id != 0) {
      if (condition == nullptr || db->testCondition(condition, id, tableRow, cursor)) part.add(id);
      for (unsigned k = 0; k < parts && id != 0; k++) id = nextRow(id);
    }
    if (orderBy != nullptr) part.sort(*db, orderBy, cursor->getParamBase());
  }

  // Merges the sorted parts into out: the least current row each time, the lower part first
  // among equals.
  void merge(dbSelection& out) const {
    struct Position {
      const dbSelection::segment* segment;
      std::uint32_t index;
      oid_t id() const { return segment->ids[index]; }
    };
    Position at[maxParts];
    for (unsigned i = 0; i < parts; i++) at[i] = {selections[i].first, 0};
    const dbSortContext ctx{db, orderBy, cursor->getParamBase()};
    for (;;) {
      int best = -1;
      for (unsigned i = 0; i < parts; i++) {
        if (at[i].segment == nullptr) continue;
        if (best < 0 || dbOrderByCompare(ctx, at[i].id(), db->rowAddress(at[i].id()), at[best].id(),
                                         db->rowAddress(at[best].id())) < 0) {
          best = int(i);
        }
      }
      if (best < 0) return;
      out.add(at[best].id());
      Position& p = at[best];
      if (++p.index == p.segment->nRows) p = {p.segment->next, 0};
    }
  }
};

bool parallelScan(dbDatabase& db, dbAnyCursor& cursor, const dbExprNode* condition,
                  const dbOrderByItem* orderBy, oid_t tableId) {
  auto scan = std::make_unique<ParallelScan>();
  scan->db = &db;
  scan->cursor = &cursor;
  scan->condition = condition->opcode == dbvmVoid ? nullptr : condition;
  scan->orderBy = orderBy;
  scan->tableRow = db.rowAddress(tableId);
  scan->firstRow = tableAt(scan->tableRow)->firstRow;
  scan->parts = std::min(db.getScanThreads(), ParallelScan::maxParts);
  const unsigned n = scan->parts;
  ParallelScan::Task tasks[ParallelScan::maxParts];
  dbPooledThread* threads[ParallelScan::maxParts];
  dbThreadPool& pool = db.getThreadPool();
  for (unsigned i = 0; i + 1 < n; i++) {
    tasks[i] = {scan.get(), i};
    threads[i] = pool.submit(&ParallelScan::threadProc, &tasks[i]);
  }
  scan->scanPart(n - 1);
  for (unsigned i = 0; i + 1 < n; i++) pool.join(threads[i]);

  dbSelection& out = cursor.getSelection();
  if (orderBy == nullptr) {
    for (unsigned i = 0; i < n; i++) out.append(scan->selections[i]);
  } else {
    scan->merge(out);
  }
  return true;
}

}  // namespace

void dbInstallIndexExecution() {
  dbInstallExecutionSeams({
      .tryIndexSearch = &tryIndexSearch,
      .walkOrderedIndex = &walkOrderedIndex,
      .parallelScan = &parallelScan,
  });
}
