/*
 * Builds, copies and frees the nodes of expression trees and holds the per-opcode tables they
 * depend on. Constructors given an opcode look up the node's result type in one table; the operand
 * counts in another decide which child slots the copy constructor and destructor follow. A parent
 * owns its children, so deleting a root releases the whole tree together with the text of its
 * string constants. Node memory comes from one shared pool: operator new and operator delete move
 * nodes off and onto a mutex-guarded free list, which is refilled a chunk at a time.
 */
#include "engine/query/expr.h"

#include <cstring>
#include <new>

#include "engine/base/heap.h"
#include "engine/schema/class.h"

namespace {

// Result type of the field types tpBool .. tpArray.
constexpr uint8_t typeOfField[10] = {exprBoolean,   exprInteger, exprInteger, exprInteger,
                                     exprInteger,   exprReal,    exprReal,    exprString,
                                     exprReference, exprArray};

// Result type by opcode. The loops address opcodes by offset within a run, so they rely on the
// order of the enumeration: an opcode moved or inserted inside a run shifts the types of its
// neighbours without a compile error. Opcodes not set here keep 0.
constexpr dbOpcodeTable makeTypeTable() {
  dbOpcodeTable t{};
  for (int i = 0; i < 10; i++) {
    t[dbvmLoadBool + i] = typeOfField[i];
    t[dbvmLoadSelfBool + i] = typeOfField[i];
  }
  // These runs have no array member, so the loop stops before exprArray, the tenth entry.
  for (int i = 0; i < 9; i++) {
    t[dbvmInvokeBool + i] = typeOfField[i];
    t[dbvmInvokeSelfBool + i] = typeOfField[i];
    t[dbvmInArrayBool + i] = exprBoolean;
  }
  t[dbvmLoadRawBinary] = t[dbvmLoadSelfRawBinary] = exprRawBinary;
  t[dbvmInString] = exprBoolean;
  t[dbvmLength] = t[dbvmStringLength] = t[dbvmGetAt] = t[dbvmCharAt] = exprInteger;
  constexpr uint8_t params[] = {exprBoolean, exprInteger, exprInteger,   exprInteger, exprInteger,
                                exprReal,    exprReal,    exprString,    exprString,  exprReference,
                                exprArray,   exprArray,   exprRawBinary, exprString};
  for (int i = 0; i < 14; i++) t[dbvmVariableBool + i] = params[i];
  t[dbvmTrue] = t[dbvmFalse] = exprBoolean;
  for (int op = dbvmCurrent; op <= dbvmNull; op++) t[op] = exprReference;
  t[dbvmIntConst] = exprInteger;
  t[dbvmRealConst] = exprReal;
  t[dbvmStringConst] = exprString;
  for (int op = dbvmOr; op <= dbvmIsNull; op++) t[op] = exprBoolean;
  for (int op = dbvmNegInt; op <= dbvmPowerInt; op++) t[op] = exprInteger;
  for (int op = dbvmEqInt; op <= dbvmBetweenInt; op++) t[op] = exprBoolean;
  for (int op = dbvmNegReal; op <= dbvmPowerRealInt; op++) t[op] = exprReal;
  for (int op = dbvmEqBinary; op <= dbvmLikeEsc; op++) t[op] = exprBoolean;
  t[dbvmStringUpper] = t[dbvmStringLower] = exprString;
  t[dbvmIntToReference] = exprReference;
  t[dbvmIntToReal] = exprReal;
  t[dbvmRealToInt] = exprInteger;
  t[dbvmIntToString] = t[dbvmRealToString] = t[dbvmStringConcat] = exprString;
  t[dbvmDeref] = exprReference;
  t[dbvmExists] = exprBoolean;
  t[dbvmVariable] = exprFreeVar;
  t[dbvmList] = exprList;
  constexpr uint8_t results[] = {exprBoolean, exprInteger, exprReal, exprString};
  for (int r = 0; r < 4; r++) {
    // The result varies slowest: three argument kinds lie under each result, so r = 2, a = 1 is
    // offset 7 and gets exprReal.
    for (int a = 0; a < 3; a++) t[dbvmFuncInt2Bool + r * 3 + a] = results[r];
    t[dbvmFuncArg2Bool + r] = results[r];
    t[dbvmFuncArgArg2Bool + r] = results[r];
    t[dbvmFuncArgArgArg2Bool + r] = results[r];
  }
  t[dbvmVoid] = exprVoid;
  return t;
}

// Number of leading operand slots that hold child nodes. A count too low would leave children
// shared between copies and never freed; one too high would treat other data in the slots as node
// pointers.
constexpr dbOpcodeTable makeOperandCountTable() {
  dbOpcodeTable t{};  // every opcode not listed has no operands
  for (int op = dbvmLoadBool; op <= dbvmLoadRawBinary; op++) t[op] = 1;
  t[dbvmLoadSelfRawBinary] = 1;  // the `base` slot, always null
  for (int op = dbvmInArrayBool; op <= dbvmInString; op++) t[op] = 2;
  t[dbvmLength] = t[dbvmStringLength] = 1;
  t[dbvmGetAt] = t[dbvmCharAt] = 2;
  t[dbvmOr] = t[dbvmAnd] = 2;
  t[dbvmNot] = t[dbvmIsNull] = t[dbvmNegInt] = 1;
  for (int op = dbvmAddInt; op <= dbvmOrInt; op++) t[op] = 2;
  t[dbvmNotInt] = t[dbvmAbsInt] = 1;
  for (int op = dbvmPowerInt; op <= dbvmLeInt; op++) t[op] = 2;
  t[dbvmBetweenInt] = 3;
  t[dbvmNegReal] = 1;
  for (int op = dbvmAddReal; op <= dbvmDivReal; op++) t[op] = 2;
  t[dbvmAbsReal] = 1;
  for (int op = dbvmPowerReal; op <= dbvmLeBinary; op++) t[op] = 2;
  t[dbvmBetweenBinary] = 3;
  for (int op = dbvmEqReal; op <= dbvmLeReal; op++) t[op] = 2;
  t[dbvmBetweenReal] = 3;
  for (int op = dbvmEqBool; op <= dbvmLeString; op++) t[op] = 2;
  t[dbvmBetweenString] = 3;
  t[dbvmLike] = 2;
  t[dbvmLikeEsc] = 3;
  for (int op = dbvmStringUpper; op <= dbvmRealToString; op++) t[op] = 1;
  t[dbvmStringConcat] = 2;
  t[dbvmDeref] = t[dbvmExists] = 1;
  t[dbvmList] = 2;
  for (int op = dbvmFuncInt2Bool; op <= dbvmFuncArg2Str; op++) t[op] = 1;
  for (int op = dbvmFuncArgArg2Bool; op <= dbvmFuncArgArg2Str; op++) t[op] = 2;
  for (int op = dbvmFuncArgArgArg2Bool; op <= dbvmFuncArgArgArg2Str; op++) t[op] = 3;
  return t;
}

constexpr dbOpcodeTable makeMirrorTable() {
  dbOpcodeTable t{};
  // dbvmVoid marks an opcode without a mirror; dbvmLike, for one, keeps it.
  for (auto& m : t) m = dbvmVoid;
  for (int op :
       {dbvmOr, dbvmAnd, dbvmAddInt, dbvmMulInt, dbvmAndInt, dbvmOrInt, dbvmAddReal, dbvmMulReal,
        dbvmEqBool, dbvmNeBool, dbvmEqReference, dbvmNeReference, dbvmStringConcat}) {
    t[op] = uint8_t(op);
  }
  // =, <>, >, >=, <, <= become =, <>, <, <=, >, >=
  constexpr int swapped[6] = {0, 1, 4, 5, 2, 3};
  // Each run holds its six comparisons in the order above. For i = 2, swapped gives 4, so a > b
  // turns into b < a.
  for (int first : {dbvmEqInt, dbvmEqBinary, dbvmEqReal, dbvmEqString}) {
    for (int i = 0; i < 6; i++) t[first + i] = uint8_t(first + swapped[i]);
  }
  return t;
}

}  // namespace

// The tables are computed by constexpr functions, so no start-up code has to fill them before
// other static objects read them.
const dbOpcodeTable dbExprTypeTable = makeTypeTable();
const dbOpcodeTable dbExprOperandCount = makeOperandCountTable();
const dbOpcodeTable dbExprMirrorTable = makeMirrorTable();

// ---- pool ----

struct dbExprNodeAllocator::Chunk {
  // Raw aligned bytes, so a new chunk constructs no nodes; a constructor runs in a slot only once
  // it is handed out.
  alignas(dbExprNode) unsigned char nodes[chunkSize][sizeof(dbExprNode)];
  Chunk* next;
};

namespace {
// A free node's storage holds the link to the next free node.
struct FreeNode {
  FreeNode* next;
};
}  // namespace

dbExprNodeAllocator dbExprNodeAllocator::instance;

// Pops the free list, or takes a new chunk when it is empty. The result is uninitialized storage
// for one node.
dbExprNode* dbExprNodeAllocator::allocate() {
  dbCriticalSection cs(mutex);
  if (freeList == nullptr) {
    void* memory = dbHeapAllocate(sizeof(Chunk));
    Chunk* chunk = static_cast<Chunk*>(memory);
    chunk->next = chunks;
    chunks = chunk;
    for (size_t i = 0; i + 1 < chunkSize; i++) {  // node 1022 ends up first
      auto* free = reinterpret_cast<FreeNode*>(chunk->nodes[i]);
      free->next = reinterpret_cast<FreeNode*>(freeList);
      freeList = reinterpret_cast<dbExprNode*>(free);
    }
    // The last slot skips the free list and goes straight to the caller. With 1024 slots this call
    // returns node 1023 and the next ones 1022, 1021 and so on.
    return reinterpret_cast<dbExprNode*>(chunk->nodes[chunkSize - 1]);
  }
  dbExprNode* node = freeList;
  freeList = reinterpret_cast<dbExprNode*>(reinterpret_cast<FreeNode*>(node)->next);
  return node;
}

// The node's destructor must already have run, because the link overwrites the start of its
// storage.
void dbExprNodeAllocator::deallocate(dbExprNode* node) {
  if (node == nullptr) return;
  dbCriticalSection cs(mutex);
  reinterpret_cast<FreeNode*>(node)->next = reinterpret_cast<FreeNode*>(freeList);
  freeList = node;
}

// The count does not drop when nodes are freed: chunks stay until the pool is destroyed.
size_t dbExprNodeAllocator::chunkCount() {
  dbCriticalSection cs(mutex);
  size_t n = 0;
  for (Chunk* c = chunks; c != nullptr; c = c->next) n++;
  return n;
}

// Releases whole chunks without running node destructors, so no node may be used or deleted
// afterwards.
dbExprNodeAllocator::~dbExprNodeAllocator() {
  dbCriticalSection cs(mutex);
  while (chunks != nullptr) {
    Chunk* next = chunks->next;
    dbHeapFree(chunks);
    chunks = next;
  }
  freeList = nullptr;
}

// ---- nodes ----

void* dbExprNode::operator new(size_t size) {
  (void)size;
  // Slots have the size of dbExprNode, so a larger derived class must not be allocated through
  // this operator.
  return dbExprNodeAllocator::instance.allocate();
}

void dbExprNode::operator delete(void* node) {
  dbExprNodeAllocator::instance.deallocate(static_cast<dbExprNode*>(node));
}

// Takes ownership of the operands within the opcode's count.
dbExprNode::dbExprNode(int op, dbExprNode* left, dbExprNode* right, dbExprNode* third)
    : opcode(uint8_t(op)),
      type(dbExprTypeTable[op]),
      aux(0),
      operand{left, right, third},
      entry(nullptr) {}

dbExprNode::dbExprNode(int op, dbExprNode* left, dbExprNode* right, int32_t value)
    : opcode(uint8_t(op)),
      type(dbExprTypeTable[op]),
      aux(value),
      operand{left, right, nullptr},
      entry(nullptr) {}

dbExprNode::dbExprNode(int op, dbExprNode* left, int32_t value)
    : opcode(uint8_t(op)),
      type(dbExprTypeTable[op]),
      aux(value),
      operand{left, nullptr, nullptr},
      entry(nullptr) {}

// The field descriptor is only referenced, and copies of the node share it. aux keeps the field's
// stored offset.
dbExprNode::dbExprNode(int op, dbFieldDescriptor* fd, dbExprNode* base)
    : opcode(uint8_t(op)),
      type(dbExprTypeTable[op]),
      aux(int32_t(fd->storedOffset)),
      operand{nullptr, nullptr, nullptr},
      entry(nullptr) {
  // ref shares storage with the operand slots, base being the first, so it is set after they are
  // cleared.
  ref.base = base;
  ref.field = fd;
}

dbExprNode::dbExprNode(int64_t value)
    : opcode(dbvmIntConst), type(exprInteger), aux(0), operand{}, entry(nullptr) {
  intValue = value;
}

dbExprNode::dbExprNode(double value)
    : opcode(dbvmRealConst), type(exprReal), aux(0), operand{}, entry(nullptr) {
  realValue = value;
}

// Takes ownership of text, which must come from dbHeapAllocate since the destructor frees it with
// dbHeapFree. Copying duplicates exactly size bytes, so size must include any terminating zero.
dbExprNode::dbExprNode(char* text, size_t size)
    : opcode(dbvmStringConst), type(exprString), aux(0), operand{}, entry(nullptr) {
  str.text = text;
  str.size = size;
}

dbExprNode::dbExprNode(int op, const void* address)
    : opcode(uint8_t(op)), type(dbExprTypeTable[op]), aux(0), operand{}, entry(nullptr) {
  paramAddress = address;
}

dbExprNode::dbExprNode(int op, const void* function, dbExprNode* arg1, dbExprNode* arg2,
                       dbExprNode* arg3)
    : opcode(uint8_t(op)),
      type(dbExprTypeTable[op]),
      aux(0),
      operand{arg1, arg2, arg3},
      entry(function) {}

// Deep copy: children and string text are duplicated, while field descriptors, parameter addresses
// and function entries are shared.
dbExprNode::dbExprNode(const dbExprNode& other)
    : opcode(other.opcode), type(other.type), aux(other.aux), operand{}, entry(other.entry) {
  // Carries over whatever the slots hold, such as an integer, a real or an address; owned pointers
  // are replaced below.
  std::memcpy(static_cast<void*>(operand), other.operand, sizeof operand);
  if (opcode == dbvmStringConst) {
    str.text = static_cast<char*>(dbHeapAllocate(other.str.size));
    std::memcpy(str.text, other.str.text, other.str.size);
    return;
  }
  for (int i = operandCount() - 1; i >= 0; i--) {
    operand[i] = other.operand[i] != nullptr ? new dbExprNode(*other.operand[i]) : nullptr;
  }
}

dbExprNode::~dbExprNode() {
  if (opcode == dbvmStringConst) {
    dbHeapFree(str.text);
    return;
  }
  // Stops at the operand count because later slots may hold something other than a node, such as a
  // field descriptor.
  for (int i = operandCount() - 1; i >= 0; i--) {
    delete operand[i];
  }
}

// The caller must continue with the returned node: a constant is changed in place, anything else
// becomes the child of a new conversion node that owns it.
dbExprNode* dbConvertIntToReal(dbExprNode* expr) {
  if (expr->opcode == dbvmIntConst) {
    // The integer is read before the real overwrites it, so 3 becomes 3.0; magnitudes above 2^53
    // may be rounded.
    expr->realValue = double(expr->intValue);
    expr->opcode = dbvmRealConst;
    expr->type = exprReal;
    return expr;
  }
  return new dbExprNode(dbvmIntToReal, expr);
}
