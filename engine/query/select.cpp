// Query execution: dbDatabase::select chooses one way to find the rows of a compiled query,
// cheapest first (graph walk, every row, one referenced row, index answers, ordered index
// walk, parallel scan, sequential scan), then sorts when the path left the selection
// unordered.
#include "engine/query/select.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/base/fatal.h"
#include "engine/query/compiler.h"
#include "engine/query/cursor.h"
#include "engine/query/evaluator.h"
#include "engine/query/expr.h"
#include "engine/query/query.h"
#include "engine/storage/database.h"

dbExecutionSeams& dbExecutionSeamsInUse() {
  static dbExecutionSeams seams = {
      .tryIndexSearch = [](dbDatabase&, dbAnyCursor&, const dbExprNode*, const dbExprNode*,
                           dbFieldDescriptor**) { return false; },
      .walkOrderedIndex = [](dbDatabase&, dbAnyCursor&, dbFieldDescriptor*, bool,
                             const dbExprNode*) { return false; },
      .parallelScan = [](dbDatabase&, dbAnyCursor&, const dbExprNode*, const dbOrderByItem*,
                         oid_t) { return false; },
  };
  return seams;
}

void dbInstallExecutionSeams(const dbExecutionSeams& seams) {
  dbAssert(seams.tryIndexSearch && seams.walkOrderedIndex && seams.parallelScan);
  dbExecutionSeamsInUse() = seams;
}

namespace {

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

const dbTable* tableAt(const char* p) {
  return reinterpret_cast<const dbTable*>(p);
}

const char* parameterAt(const void* paramBase, const dbExprNode* parameter) {
  return reinterpret_cast<const char*>(std::uintptr_t(paramBase) +
                                       std::uintptr_t(parameter->paramAddress));
}

// The reference parameter of current = parameter (either order), or null.
const dbExprNode* currentIsParameter(const dbExprNode* condition) {
  if (condition->opcode != dbvmEqReference) return nullptr;
  const dbExprNode* l = condition->operand[0];
  const dbExprNode* r = condition->operand[1];
  if (l->opcode == dbvmCurrent && r->opcode == dbvmVariableReference) return r;
  if (r->opcode == dbvmCurrent && l->opcode == dbvmVariableReference) return l;
  return nullptr;
}

// The stack of the START FROM walk: 1024 entries in the frame, a heap array when it grows.
class dbFollowStack {
 public:
  bool empty() const { return used == 0; }
  oid_t pop() { return at[--used]; }
  // Makes room for n more entries: twice the larger of n and the capacity when they do not fit.
  void reserve(std::size_t n) {
    if (used + n <= capacity) return;
    const std::size_t grown = 2 * std::max(n, capacity);
    auto fresh = std::make_unique_for_overwrite<oid_t[]>(grown);
    std::copy(at, at + used, fresh.get());
    heap = std::move(fresh);
    at = heap.get();
    capacity = grown;
  }
  void push(oid_t id) {
    reserve(1);
    at[used++] = id;
  }

 private:
  oid_t frame[1024];
  std::unique_ptr<oid_t[]> heap;
  oid_t* at = frame;
  std::size_t capacity = 1024;
  std::size_t used = 0;
};

}  // namespace

void dbDatabase::selectAll(dbAnyCursor* cursor) {
  dbDescriptorAssert(opened, "opened");
  dbDatabaseThreadContext* ctx = threadContext.get();
  dbDescriptorAssert(ctx != nullptr, "ctx != NULL");
  if (!beginTransaction(cursor->type == dbCursorForUpdate ? dbExclusiveLock : dbSharedLock)) return;
  const dbTable* table = tableAt(rowAddress(cursor->table->tableId));
  cursor->allRecords = true;
  cursor->firstId = table->firstRow;
  cursor->selection.nRows = table->nRows;
  dbL2List::link(&ctx->cursors, cursor);
}

void dbDatabase::select(dbAnyCursor* cursor, dbQuery& query) {
  dbDescriptorAssert(opened, "opened");
  dbDatabaseThreadContext* ctx = threadContext.get();
  dbDescriptorAssert(ctx != nullptr, "ctx != NULL");
  if (!query.prepare(dbThreadCompiler(*ctx), cursor->table, schemaVersion)) return;
  if (!beginTransaction(cursor->type == dbCursorForUpdate ? dbExclusiveLock : dbSharedLock)) return;

  if (query.startFrom != dbCompiledQuery::StartFromNone) {
    dbL2List::link(&ctx->cursors, cursor);
    selectByFollowing(cursor, query);
    return;
  }
  const dbExprNode* const condition = query.tree;
  if (condition->opcode == dbvmVoid && query.orderBy == nullptr) {
    selectAll(cursor);
    return;
  }
  if (const dbExprNode* parameter = currentIsParameter(condition)) {
    // No ORDER BY applies to the one row. An id that names no row selects nothing.
    const oid_t id = load<oid_t>(parameterAt(cursor->paramBase, parameter));
    if (isLiveRow(id)) {
      cursor->selectByReference(dbAnyReference(id));
    } else {
      dbL2List::link(&ctx->cursors, cursor);
    }
    return;
  }
  dbL2List::link(&ctx->cursors, cursor);

  const dbExecutionSeams& seams = dbExecutionSeamsInUse();
  const dbOrderByItem* orderBy = query.orderBy;
  const dbExprNode* node = condition;
  dbFieldDescriptor* field = nullptr;
  // After an index answer the selection is in order when one field key names the answering
  // field (a descending key reverses it); otherwise it is sorted.
  auto orderIndexAnswer = [&](bool inOrderPossible) {
    if (orderBy == nullptr) return;
    if (inOrderPossible && orderBy->next == nullptr && orderBy->field != nullptr &&
        orderBy->field == field) {
      if (!orderBy->ascending) cursor->selection.reverse();
      return;
    }
    cursor->selection.sort(*this, orderBy, cursor->paramBase);
  };
  if (node->opcode == dbvmAnd) {
    // AND is right-associative: a and b and c is answered through a, filtered by b and c.
    if (seams.tryIndexSearch(*this, *cursor, node->operand[0], node, &field)) {
      orderIndexAnswer(true);
      return;
    }
  } else {
    if (node->opcode == dbvmOr) cursor->enableDuplicateCheck();
    while (node->opcode == dbvmOr && !cursor->selectionFull() &&
           seams.tryIndexSearch(*this, *cursor, node->operand[0], nullptr, &field)) {
      node = node->operand[1];
    }
    if (!cursor->selectionFull() && seams.tryIndexSearch(*this, *cursor, node, nullptr, &field)) {
      orderIndexAnswer(node == condition);
      return;
    }
  }

  if (orderBy != nullptr && orderBy->next == nullptr && orderBy->field != nullptr &&
      orderBy->field->tTree != 0 &&
      seams.walkOrderedIndex(*this, *cursor, orderBy->field, orderBy->ascending,
                             node->opcode == dbvmVoid ? nullptr : node)) {
    if (node != condition) cursor->selection.sort(*this, orderBy, cursor->paramBase);
    return;
  }

  const oid_t tableId = cursor->table->tableId;
  if (cursor->selection.nRows == 0 && scanThreadCount > 1 &&
      tableAt(rowAddress(tableId))->nRows >= 1000 && cursor->limit >= dbAnyCursor::defaultLimit &&
      seams.parallelScan(*this, *cursor, node, orderBy, tableId)) {
    return;
  }
  if (!cursor->selectionFull()) scanTable(cursor, node, tableId);
  if (orderBy != nullptr) cursor->selection.sort(*this, orderBy, cursor->paramBase);
}

void dbDatabase::scanTable(dbAnyCursor* cursor, const dbExprNode* condition, oid_t tableId) {
  const char* tableRow = rowAddress(tableId);
  oid_t id = tableAt(tableRow)->firstRow;
  if (condition->opcode == dbvmVoid) {
    while (id != 0 && cursor->addId(id)) {
      id = reinterpret_cast<const dbRowHeader*>(rowAddress(id))->next;
    }
    return;
  }
  while (id != 0) {
    const char* row = rowAddress(id);
    dbInheritedAttribute state;  // a fresh state, its temporary area empty, for every row
    state.db = this;
    state.oid = id;
    state.table = tableRow;
    state.record = row;
    state.paramBase = cursor->paramBase;
    dbExprValue cell;
    interpret(condition, state, cell);
    if (cell.bvalue != 0 && !cursor->addId(id)) return;
    id = reinterpret_cast<const dbRowHeader*>(row)->next;
  }
}

void dbDatabase::selectByFollowing(dbAnyCursor* cursor, dbQuery& query) {
  dbFollowStack stack;
  // Ids from outside the table's own lists (parameters, stored references) are pushed only
  // when they name rows: null, out-of-range, free and internal ids are skipped.
  auto pushRow = [&](oid_t id) {
    if (isLiveRow(id)) stack.push(id);
  };
  auto pushArray = [&](const oid_t* elements, std::uint32_t n) {
    stack.reserve(n);
    for (std::uint32_t k = n; k-- > 0;)
      pushRow(load<oid_t>(reinterpret_cast<const char*>(elements + k)));
  };
  const char* tableRow = rowAddress(cursor->table->tableId);
  switch (query.startFrom) {
    case dbCompiledQuery::StartFromFirst: pushRow(tableAt(tableRow)->firstRow); break;
    case dbCompiledQuery::StartFromLast: pushRow(tableAt(tableRow)->lastRow); break;
    case dbCompiledQuery::StartFromRef:
      pushRow(load<oid_t>(static_cast<const char*>(query.startParameter)));
      break;
    case dbCompiledQuery::StartFromArrayOfRef:
    case dbCompiledQuery::StartFromArrayOfRefIndirect: {
      const auto* array =
          query.startFrom == dbCompiledQuery::StartFromArrayOfRef
              ? static_cast<const dbArrayValue*>(query.startParameter)
              : load<const dbArrayValue*>(static_cast<const char*>(query.startParameter));
      pushArray(static_cast<const oid_t*>(array->base()), array->length());
      break;
    }
    default: dbAssert(false);
  }
  cursor->enableDuplicateCheck();
  const dbExprNode* condition = query.tree;
  const bool everyRow = condition->opcode == dbvmVoid;
  while (!stack.empty()) {
    const oid_t id = stack.pop();
    if (everyRow || testCondition(condition, id, tableRow, cursor)) {
      if (!cursor->addId(id)) break;
    } else {
      cursor->mark(id);  // not visited again; its references are still followed
    }
    for (const dbFollowByItem* item = query.followBy; item != nullptr; item = item->next) {
      const dbFieldDescriptor* fd = item->field;
      const char* row = rowAddress(id);
      if (fd->type == tpArray) {
        const std::uint32_t n = load<std::uint32_t>(row + fd->storedOffset);
        const char* elements = row + load<std::uint32_t>(row + fd->storedOffset + 4);
        stack.reserve(n);
        for (std::uint32_t k = n; k-- > 0;) {
          const oid_t ref = load<oid_t>(elements + 4 * std::size_t(k));
          if (!cursor->hasMark(ref)) pushRow(ref);
        }
      } else {
        dbDescriptorAssert(fd->type == tpReference, "fd->type == dbField::tpReference");
        const oid_t ref = load<oid_t>(row + fd->storedOffset);
        if (!cursor->hasMark(ref)) pushRow(ref);
      }
    }
  }
  if (query.orderBy != nullptr) cursor->selection.sort(*this, query.orderBy, cursor->paramBase);
}
