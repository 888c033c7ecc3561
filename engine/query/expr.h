// Expression nodes: the trees that compiled conditions and ORDER BY keys are made of, the
// per-opcode constant tables, and the process-wide pool the nodes come from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/base/sync.h"

class dbFieldDescriptor;
class dbUserDefinedFunction;

// Result type of a node.
enum dbExprType : uint8_t {
  exprInteger = 0,  // 64-bit signed integer
  exprBoolean = 1,
  exprReal = 2,       // double
  exprString = 3,     // zero-terminated text with its size
  exprReference = 4,  // object id; also the type of a dereference (a record address)
  exprArray = 5,
  exprRawBinary = 6,  // address of raw bytes compared by a comparator
  exprFreeVar = 7,    // variable of an EXISTS clause, accepted wherever an index is
  exprList = 8,       // parenthesised list (only inside the compiler)
  exprVoid = 9        // no condition: every record passes
};

// The 170 opcodes. Groups that run over the field types follow the type codes
// tpBool .. tpArray (boolean, integer x4, real x2, string, reference, array).
enum dbvmCode : uint8_t {
  // 0-9: load a field via `base`; 10-18: call a method field via `base`; 19: raw field address
  dbvmLoadBool,
  dbvmLoadInt1,
  dbvmLoadInt2,
  dbvmLoadInt4,
  dbvmLoadInt8,
  dbvmLoadReal4,
  dbvmLoadReal8,
  dbvmLoadString,
  dbvmLoadReference,
  dbvmLoadArray,
  dbvmInvokeBool,
  dbvmInvokeInt1,
  dbvmInvokeInt2,
  dbvmInvokeInt4,
  dbvmInvokeInt8,
  dbvmInvokeReal4,
  dbvmInvokeReal8,
  dbvmInvokeString,
  dbvmInvokeReference,
  dbvmLoadRawBinary,
  // 20-39: the same on the current record
  dbvmLoadSelfBool,
  dbvmLoadSelfInt1,
  dbvmLoadSelfInt2,
  dbvmLoadSelfInt4,
  dbvmLoadSelfInt8,
  dbvmLoadSelfReal4,
  dbvmLoadSelfReal8,
  dbvmLoadSelfString,
  dbvmLoadSelfReference,
  dbvmLoadSelfArray,
  dbvmInvokeSelfBool,
  dbvmInvokeSelfInt1,
  dbvmInvokeSelfInt2,
  dbvmInvokeSelfInt4,
  dbvmInvokeSelfInt8,
  dbvmInvokeSelfReal4,
  dbvmInvokeSelfReal8,
  dbvmInvokeSelfString,
  dbvmInvokeSelfReference,
  dbvmLoadSelfRawBinary,
  // 40-48: value IN array by element type; 49: substring test
  dbvmInArrayBool,
  dbvmInArrayInt1,
  dbvmInArrayInt2,
  dbvmInArrayInt4,
  dbvmInArrayInt8,
  dbvmInArrayReal4,
  dbvmInArrayReal8,
  dbvmInArrayString,
  dbvmInArrayReference,
  dbvmInString,
  dbvmLength,
  dbvmStringLength,  // 50, 51
  dbvmGetAt,         // 52: element address, `aux` = element size
  dbvmCharAt,        // 53
  // 54-67: parameters of kind 1-13 (opcode 53 + kind); 67 is never produced
  dbvmVariableBool,
  dbvmVariableInt1,
  dbvmVariableInt2,
  dbvmVariableInt4,
  dbvmVariableInt8,
  dbvmVariableReal4,
  dbvmVariableReal8,
  dbvmVariableString,
  dbvmVariableStringPtr,
  dbvmVariableReference,
  dbvmVariableArrayOfRef,
  dbvmVariableArrayOfRefPtr,
  dbvmVariableRawBinary,
  dbvmVariableInvalid,
  dbvmTrue,
  dbvmFalse,  // 68, 69
  dbvmCurrent,
  dbvmFirst,
  dbvmLast,
  dbvmNull,  // 70-73
  dbvmIntConst,
  dbvmRealConst,
  dbvmStringConst,  // 74-76
  dbvmOr,
  dbvmAnd,
  dbvmNot,
  dbvmIsNull,  // 77-80
  dbvmNegInt,
  dbvmAddInt,
  dbvmSubInt,
  dbvmMulInt,
  dbvmDivInt,  // 81-85
  dbvmAndInt,
  dbvmOrInt,
  dbvmNotInt,
  dbvmAbsInt,
  dbvmPowerInt,  // 86-90
  dbvmEqInt,
  dbvmNeInt,
  dbvmGtInt,
  dbvmGeInt,
  dbvmLtInt,
  dbvmLeInt,
  dbvmBetweenInt,  // 91-97
  dbvmNegReal,
  dbvmAddReal,
  dbvmSubReal,
  dbvmMulReal,
  dbvmDivReal,  // 98-102
  dbvmAbsReal,
  dbvmPowerReal,
  dbvmPowerRealInt,  // 103-105
  dbvmEqBinary,
  dbvmNeBinary,
  dbvmGtBinary,
  dbvmGeBinary,
  dbvmLtBinary,
  dbvmLeBinary,
  dbvmBetweenBinary,  // 106-112
  dbvmEqReal,
  dbvmNeReal,
  dbvmGtReal,
  dbvmGeReal,
  dbvmLtReal,
  dbvmLeReal,
  dbvmBetweenReal,  // 113-119
  dbvmEqBool,
  dbvmNeBool,
  dbvmEqReference,
  dbvmNeReference,  // 120-123
  dbvmEqString,
  dbvmNeString,
  dbvmGtString,
  dbvmGeString,
  dbvmLtString,
  dbvmLeString,
  dbvmBetweenString,  // 124-130
  dbvmLike,
  dbvmLikeEsc,  // 131, 132
  dbvmStringUpper,
  dbvmStringLower,  // 133, 134
  dbvmIntToReference,
  dbvmIntToReal,
  dbvmRealToInt,  // 135-137
  dbvmIntToString,
  dbvmRealToString,
  dbvmStringConcat,  // 138-140
  dbvmDeref,
  dbvmExists,
  dbvmVariable,
  dbvmList,  // 141-144
  // 145-156: one typed argument (integer, real, string) by result type
  dbvmFuncInt2Bool,
  dbvmFuncReal2Bool,
  dbvmFuncStr2Bool,
  dbvmFuncInt2Int,
  dbvmFuncReal2Int,
  dbvmFuncStr2Int,
  dbvmFuncInt2Real,
  dbvmFuncReal2Real,
  dbvmFuncStr2Real,
  dbvmFuncInt2Str,
  dbvmFuncReal2Str,
  dbvmFuncStr2Str,
  // 157-168: one, two or three arguments of any type, by result type
  dbvmFuncArg2Bool,
  dbvmFuncArg2Int,
  dbvmFuncArg2Real,
  dbvmFuncArg2Str,
  dbvmFuncArgArg2Bool,
  dbvmFuncArgArg2Int,
  dbvmFuncArgArg2Real,
  dbvmFuncArgArg2Str,
  dbvmFuncArgArgArg2Bool,
  dbvmFuncArgArgArg2Int,
  dbvmFuncArgArgArg2Real,
  dbvmFuncArgArgArg2Str,
  dbvmVoid,  // 169
  dbvmOpcodeCount
};
static_assert(dbvmOpcodeCount == 170);
static_assert(dbvmLoadSelfRawBinary == 39 && dbvmVariableBool == 54 && dbvmIntConst == 74);
static_assert(dbvmEqInt == 91 && dbvmEqBinary == 106 && dbvmEqReal == 113 && dbvmEqString == 124);
static_assert(dbvmDeref == 141 && dbvmFuncInt2Bool == 145 && dbvmVoid == 169);

// Constant per-opcode tables of one byte per opcode.
using dbOpcodeTable = std::array<uint8_t, dbvmOpcodeCount>;
extern const dbOpcodeTable dbExprTypeTable;     // result type
extern const dbOpcodeTable dbExprOperandCount;  // leading operand slots that are owned subtrees
extern const dbOpcodeTable dbExprMirrorTable;   // opcode with the operands swapped; dbvmVoid = none

class dbExprNode;

// The process-wide node pool. Nodes are handed out from a free list and taken from the heap
// a chunk of 1024 at a time; chunks go back to the heap only when the pool is destroyed.
class dbExprNodeAllocator {
 public:
  static constexpr size_t chunkSize = 1024;

  dbExprNodeAllocator(const dbExprNodeAllocator&) = delete;
  dbExprNodeAllocator& operator=(const dbExprNodeAllocator&) = delete;

  dbExprNode* allocate();
  // Null does nothing. May be called by a thread that already holds the mutex.
  void deallocate(dbExprNode* node);
  // Re-entrant for its owner: a whole tree is deleted under it (see dbCompiledQuery::release).
  dbMutex& getMutex() { return mutex; }

  // Chunks taken from the heap so far (they only accumulate while the process runs).
  size_t chunkCount();

  // The one pool. Built during static initialisation; destroyed at exit, after which its
  // mutex reports not initialised and late query releases leave their trees alone.
  static dbExprNodeAllocator instance;

 private:
  dbExprNodeAllocator() = default;
  // Frees every chunk (nodes still in use die with them).
  ~dbExprNodeAllocator();

  // freeList and chunks change only under `mutex`. A free node links to the next through
  // its first operand slot; a chunk is 1024 nodes followed by one link to the next chunk.
  dbExprNode* freeList = nullptr;
  struct Chunk;
  Chunk* chunks = nullptr;
  dbMutex mutex;
};

class dbExprNode {
 public:
  uint8_t opcode;
  uint8_t
      type;  // result type; the opcode's entry of dbExprTypeTable unless the compiler changed it
  // By opcode: a field load's stored offset; the element size of dbvmGetAt; the slot of
  // dbvmExists / dbvmVariable; the stored size of the raw field in raw comparisons. 32 bits,
  // so that no offset of a large record is cut.
  int32_t aux;

  // Operand area, overlaid by opcode. The first dbExprOperandCount[opcode] slots of
  // `operand` are subtrees owned by this node; copy and deletion touch only those.
  union {
    dbExprNode* operand[3];
    struct {
      dbExprNode* base;          // loads 0-39: node yielding the address; null = current record
      dbFieldDescriptor* field;  // the loaded field
    } ref;
    struct {
      char* text;   // the node's own copy (engine heap)
      size_t size;  // length + 1
    } str;
    int64_t intValue;
    double realValue;
    const void* paramAddress;  // parameters 54-67: the recorded address
  };
  // A user function's entry (145-168) or the raw field's comparator (106-112).
  const void* entry;

  // Generic form: operands (absent ones null).
  dbExprNode(int opcode, dbExprNode* left = nullptr, dbExprNode* right = nullptr,
             dbExprNode* third = nullptr);
  dbExprNode(int opcode, dbExprNode* left, dbExprNode* right, int32_t aux);
  dbExprNode(int opcode, dbExprNode* operand, int32_t aux);
  // Field load: `aux` := the field's stored offset.
  dbExprNode(int opcode, dbFieldDescriptor* field, dbExprNode* base = nullptr);
  explicit dbExprNode(int64_t value);
  explicit dbExprNode(double value);
  // String constant: takes over `text` (allocated with dbHeapAllocate), `size` = length + 1.
  dbExprNode(char* text, size_t size);
  // Parameter of opcode 54-67 at its recorded address.
  dbExprNode(int opcode, const void* paramAddress);
  // User-function call.
  dbExprNode(int opcode, const void* function, dbExprNode* arg1, dbExprNode* arg2,
             dbExprNode* arg3);
  // Deep copy.
  explicit dbExprNode(const dbExprNode& other);
  dbExprNode& operator=(const dbExprNode&) = delete;

  // Deletes the owned subtrees (last slot first) and a string constant's text.
  ~dbExprNode();

  static void* operator new(size_t size);
  static void operator delete(void* node);

  int operandCount() const { return dbExprOperandCount[opcode]; }
  bool isParameter() const { return opcode >= dbvmVariableBool && opcode <= dbvmVariableInvalid; }
};

// Deletes a node (and its subtree) on scope exit: the compiler holds every half-built
// subtree in one, so a compilation left through an exception returns its nodes to the pool.
struct dbExprNodeDeleter {
  void operator()(dbExprNode* node) const { delete node; }
};
using dbExprPtr = std::unique_ptr<dbExprNode, dbExprNodeDeleter>;

// An integer constant becomes a real constant in place (the same node comes back);
// any other node gets a new int-to-real node above it.
dbExprNode* dbConvertIntToReal(dbExprNode* expr);
