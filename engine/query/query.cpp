/*
 * Keeps a query as a linked chain of text and parameter pieces and manages the memory of the chain
 * and of its compiled form. Appending extends the chain at its tail, prepare passes it to the
 * compiler when the compiled form does not fit, and reset splices it into the shared pool, then
 * releases the compiled form. Appending leaves a compiled tree in place, so changing a compiled
 * query starts with reset.
 */
#include "engine/query/query.h"

#include <cstddef>

#include "engine/base/heap.h"
#include "engine/query/compiler.h"
#include "engine/query/expr.h"

// ---- element pool ----

dbQueryElementAllocator dbQueryElementAllocator::instance;

void* dbQueryElementAllocator::allocate(size_t size) {
  dbCriticalSection cs(mutex);
  // A reused piece is handed out without a look at size, so every request must be for the same
  // size.
  if (freeChain != nullptr) {
    dbQueryElement* piece = freeChain;
    freeChain = piece->next;
    return piece;
  }
  return dbHeapAllocate(size);
}

void dbQueryElementAllocator::releaseChain(dbQueryElement* first, dbQueryElement* last) {
  if (first == nullptr) return;
  dbCriticalSection cs(mutex);
  last->next = freeChain;
  freeChain = first;
}

dbQueryElementAllocator::~dbQueryElementAllocator() {
  dbCriticalSection cs(mutex);
  while (freeChain != nullptr) {
    dbQueryElement* next = freeChain->next;
    delete freeChain;
    freeChain = next;
  }
}

void* dbQueryElement::operator new(size_t size) {
  return dbQueryElementAllocator::instance.allocate(size);
}

void dbQueryElement::operator delete(void* piece) {
  dbHeapFree(piece);
}

// ---- items ----

dbOrderByItem::~dbOrderByItem() {
  delete expr;
}

void* dbOrderByItem::operator new(size_t size) {
  return dbHeapAllocate(size);
}
void dbOrderByItem::operator delete(void* item) {
  dbHeapFree(item);
}
void* dbFollowByItem::operator new(size_t size) {
  return dbHeapAllocate(size);
}
void dbFollowByItem::operator delete(void* item) {
  dbHeapFree(item);
}

// ---- compiled part ----

void dbCompiledQuery::release() {
  if (tree != nullptr) {
    dbMutex& poolMutex = dbExprNodeAllocator::instance.getMutex();
    dbCriticalSection cs(poolMutex);
    if (poolMutex.isInitialized()) {  // not after the pool's teardown at exit
      delete tree;
      while (orderBy != nullptr) {
        dbOrderByItem* next = orderBy->next;
        delete orderBy;
        orderBy = next;
      }
      while (followBy != nullptr) {
        dbFollowByItem* next = followBy->next;
        delete followBy;
        followBy = next;
      }
    }
    tree = nullptr;
  }
  // schemaVersion keeps its old value: the null tree alone makes prepare compile again.
  startFrom = StartFromNone;
  followBy = nullptr;
  orderBy = nullptr;
  table = nullptr;
}

// ---- query ----

dbQuery::dbQuery() = default;

dbQuery::dbQuery(const char* text) {
  appendElement(dbQueryElement::qeText, text);
}

dbQuery::~dbQuery() {
  reset();
}

dbQuery& dbQuery::reset() {
  if (elements != nullptr) {  // `tail` is the `next` of the last piece: O(1)
    // tail holds the address of a field, so the field's offset is subtracted to reach its piece.
    // In an empty query tail points at elements, which lies in no piece, hence the check above.
    auto* last = reinterpret_cast<dbQueryElement*>(reinterpret_cast<char*>(tail) -
                                                   offsetof(dbQueryElement, next));
    dbQueryElementAllocator::instance.releaseChain(elements, last);
  }
  elements = nullptr;
  // Otherwise the next append would write into a piece that now belongs to the pool.
  tail = &elements;
  lastWasText = false;
  release();
  return *this;
}

dbQuery& dbQuery::setText(const char* text) {
  reset();
  return appendElement(dbQueryElement::qeText, text);
}

dbQuery& dbQuery::appendElement(dbQueryElement::ElementType kind, const void* address,
                                dbTableDescriptor* refTable) {
  auto* piece = new dbQueryElement(kind, address, refTable);
  *tail = piece;
  tail = &piece->next;
  lastWasText = (kind == dbQueryElement::qeText);
  return *this;
}

bool dbQuery::prepare(dbQueryCompiler& compiler, dbTableDescriptor* forTable,
                      uint32_t currentSchema) {
  dbCriticalSection cs(mutex);
  // A thread that waited for the mutex finds the tree built by the other one and returns here.
  if (tree != nullptr && table == forTable && schemaVersion == currentSchema) return true;
  schemaVersion = currentSchema;
  return compiler.compile(forTable, *this);
}
