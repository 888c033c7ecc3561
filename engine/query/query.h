// Query objects: a sequence of text pieces and parameters bound by address, and the compiled
// form of it (condition tree, ORDER BY, FOLLOW BY, START FROM).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/sync.h"

class dbExprNode;
class dbFieldDescriptor;
class dbTableDescriptor;
class dbQueryCompiler;

// One piece of a query: query text or a parameter bound to the application's variable.
class dbQueryElement {
 public:
  // Kinds. The compiler turns a parameter of kind k into a node of opcode 53 + k.
  enum ElementType : uint8_t {
    qeText,                // `location`: the zero-terminated text
    qeBool,                // address of a 1-byte boolean
    qeInt1,                // address of a signed 8-bit integer
    qeInt2,                // ... 16-bit
    qeInt4,                // ... 32-bit
    qeInt8,                // ... 64-bit
    qeReal4,               // address of a float
    qeReal8,               // address of a double
    qeString,              // the zero-terminated text itself, read at each execution
    qeStringIndirect,      // address of a variable holding a pointer to the text
    qeReference,           // address of a 32-bit object id
    qeArrayOfRef,          // address of an in-memory array of references
    qeArrayOfRefIndirect,  // address of a variable holding a pointer to such an array
    qeRaw                  // address of the raw bytes
  };

  dbQueryElement* next;
  const void* location;
  uint8_t type;
  dbTableDescriptor* refTable;  // reference parameters: the table referred to; else null

  dbQueryElement(ElementType kind, const void* address, dbTableDescriptor* table)
      : next(nullptr), location(address), type(kind), refTable(table) {}

  // Pieces come from the process-wide element pool; delete is used only when the pool
  // itself is destroyed.
  static void* operator new(size_t size);
  static void operator delete(void* piece);
};

// The one process-wide pool of pieces. Released pieces stay in the chain for reuse and go
// back to the heap only when the pool is destroyed at exit.
class dbQueryElementAllocator {
 public:
  dbQueryElementAllocator(const dbQueryElementAllocator&) = delete;
  dbQueryElementAllocator& operator=(const dbQueryElementAllocator&) = delete;

  void* allocate(size_t size);
  // Puts the chain first..last (linked by `next`) in front of the free chain in one step;
  // a null first does nothing.
  void releaseChain(dbQueryElement* first, dbQueryElement* last);

  static dbQueryElementAllocator instance;

 private:
  dbQueryElementAllocator() = default;
  ~dbQueryElementAllocator();

  dbMutex mutex;  // guards freeChain
  dbQueryElement* freeChain = nullptr;
};

// One ORDER BY key: a field of the current record or an expression. Owns `expr`.
class dbOrderByItem {
 public:
  dbOrderByItem* next = nullptr;
  dbFieldDescriptor* field = nullptr;  // field key; null for an expression key
  dbTableDescriptor* table = nullptr;  // the table compiled for
  dbExprNode* expr = nullptr;          // expression key of a scalar type; null for a field key
  bool ascending = true;

  dbOrderByItem() = default;
  dbOrderByItem(const dbOrderByItem&) = delete;
  dbOrderByItem& operator=(const dbOrderByItem&) = delete;
  ~dbOrderByItem();

  static void* operator new(size_t size);
  static void operator delete(void* item);
};

// One FOLLOW BY field: a reference or array-of-references field into the query's table.
class dbFollowByItem {
 public:
  dbFollowByItem* next = nullptr;
  dbFieldDescriptor* field = nullptr;

  static void* operator new(size_t size);
  static void operator delete(void* item);
};

// The compiled part of a query. Owns its tree, items and the items' key expressions.
class dbCompiledQuery {
 public:
  enum StartFrom : uint8_t {
    StartFromNone,
    StartFromFirst,
    StartFromLast,
    StartFromRef,
    StartFromArrayOfRef,
    StartFromArrayOfRefIndirect
  };

  dbExprNode* tree = nullptr;        // null while not compiled; a void node for an empty condition
  dbOrderByItem* orderBy = nullptr;  // in the order of the text
  dbFollowByItem* followBy = nullptr;  // in the reverse of the text order
  dbTableDescriptor* table = nullptr;  // the table the tree was compiled for
  uint32_t schemaVersion = 0;          // the database's schema version at the last compilation
  uint8_t startFrom = StartFromNone;
  const void* startParameter = nullptr;  // START FROM a parameter: its recorded address

  dbCompiledQuery() = default;
  dbCompiledQuery(const dbCompiledQuery&) = delete;
  dbCompiledQuery& operator=(const dbCompiledQuery&) = delete;

  bool isCompiled() const { return tree != nullptr; }
  // Returns the tree and the items to the node pool (left alone once the pool is gone at
  // exit) and clears the compiled part.
  void release();
};

// A query condition built from text pieces and parameters.
class dbQuery : public dbCompiledQuery {
 public:
  dbQuery();
  explicit dbQuery(const char* text);
  ~dbQuery();

  // Every piece back to the pool, then the compiled part released.
  dbQuery& reset();
  dbQuery& setText(const char* text);
  dbQuery& appendElement(dbQueryElement::ElementType kind, const void* address,
                         dbTableDescriptor* refTable = nullptr);
  dbQuery& appendIntParameter(const int32_t* address) {
    return appendElement(dbQueryElement::qeInt4, address);
  }
  // After a text piece the string is a string parameter; otherwise it is query text.
  dbQuery& appendString(const char* text) {
    return appendElement(lastWasText ? dbQueryElement::qeString : dbQueryElement::qeText, text);
  }
  dbQuery& addIntParameter(const int32_t* address) { return appendIntParameter(address); }
  dbQuery& addString(const char* text) { return appendString(text); }

  // The compile-again rule of every select: compiles the query for `table` with the
  // calling thread's compiler when it is not compiled, was compiled for another table,
  // or under another schema version. Returns whether the compiled part may be used.
  // Serialised by the query's mutex; the compiled part is read without it afterwards, so
  // the query must not be rebuilt while another thread executes it.
  bool prepare(dbQueryCompiler& compiler, dbTableDescriptor* table, uint32_t currentSchema);

  const dbQueryElement* firstElement() const { return elements; }

 private:
  dbMutex mutex;  // serialises compilation of this query between threads
  // Following `next` from `elements` reaches every piece once and ends at the piece whose
  // `next` is `*tail`; `tail` is &elements while the query is empty.
  dbQueryElement* elements = nullptr;
  dbQueryElement** tail = &elements;
  bool lastWasText = false;
};
