/*
 * Checks the nodes that expression trees are made of: the tables indexed by opcode, the pool that
 * supplies node memory, deep copying and deletion, and the conversion of integer expressions to
 * real. Creating a node takes memory from one pool shared by the whole process, and deleting a
 * tree puts its nodes back, so the pool tests can observe what the node tests rely on. Because of
 * that sharing, chunk counts are compared with the count at the start of a test, and nodes taken
 * directly are returned at its end. Checks on the order of nodes need the pool to themselves, so
 * no other thread may allocate meanwhile.
 */
#include "engine/query/expr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "engine/base/heap.h"
#include "engine/query/exprdump.h"

namespace {

// Copies a literal into a block from dbHeapAllocate, for a string node to hold. The size includes
// the terminator, which is why the caller passes 4 for "abc".
char* heapText(const char* text) {
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(dbHeapAllocate(size));
  std::memcpy(copy, text, size);
  return copy;
}

TEST(ExprTables, ResultTypesOperandCountsAndMirrorsOfEveryGroup) {
  // One expected line of the three tables. For a comparison, mirror is the opcode that gives the
  // same answer with the operands swapped: a > b is b < a, so dbvmGtInt is paired with dbvmLtInt.
  // dbvmVoid means there is none.
  struct Row {
    int opcode, type, operands, mirror;
  };
  // Loads from the current record have no operand, but dbvmLoadSelfRawBinary counts one: its base,
  // which is null, as the copy test further down shows.
  const Row rows[] = {
      {dbvmLoadBool, exprBoolean, 1, dbvmVoid},
      {dbvmLoadInt8, exprInteger, 1, dbvmVoid},
      {dbvmLoadReal4, exprReal, 1, dbvmVoid},
      {dbvmLoadArray, exprArray, 1, dbvmVoid},
      {dbvmInvokeReference, exprReference, 1, dbvmVoid},
      {dbvmLoadRawBinary, exprRawBinary, 1, dbvmVoid},
      {dbvmLoadSelfString, exprString, 0, dbvmVoid},
      {dbvmInvokeSelfReal8, exprReal, 0, dbvmVoid},
      {dbvmLoadSelfRawBinary, exprRawBinary, 1, dbvmVoid},
      {dbvmInArrayReference, exprBoolean, 2, dbvmVoid},
      {dbvmInString, exprBoolean, 2, dbvmVoid},
      {dbvmLength, exprInteger, 1, dbvmVoid},
      {dbvmGetAt, exprInteger, 2, dbvmVoid},
      {dbvmCharAt, exprInteger, 2, dbvmVoid},
      {dbvmVariableBool, exprBoolean, 0, dbvmVoid},
      {dbvmVariableInt8, exprInteger, 0, dbvmVoid},
      {dbvmVariableReal4, exprReal, 0, dbvmVoid},
      {dbvmVariableStringPtr, exprString, 0, dbvmVoid},
      {dbvmVariableReference, exprReference, 0, dbvmVoid},
      {dbvmVariableArrayOfRefPtr, exprArray, 0, dbvmVoid},
      {dbvmVariableRawBinary, exprRawBinary, 0, dbvmVoid},
      {dbvmVariableInvalid, exprString, 0, dbvmVoid},
      {dbvmFalse, exprBoolean, 0, dbvmVoid},
      {dbvmNull, exprReference, 0, dbvmVoid},
      {dbvmStringConst, exprString, 0, dbvmVoid},
      {dbvmOr, exprBoolean, 2, dbvmOr},
      {dbvmAnd, exprBoolean, 2, dbvmAnd},
      {dbvmNot, exprBoolean, 1, dbvmVoid},
      {dbvmIsNull, exprBoolean, 1, dbvmVoid},
      {dbvmAddInt, exprInteger, 2, dbvmAddInt},
      {dbvmSubInt, exprInteger, 2, dbvmVoid},
      {dbvmMulInt, exprInteger, 2, dbvmMulInt},
      {dbvmDivInt, exprInteger, 2, dbvmVoid},
      {dbvmOrInt, exprInteger, 2, dbvmOrInt},
      {dbvmNotInt, exprInteger, 1, dbvmVoid},
      {dbvmPowerInt, exprInteger, 2, dbvmVoid},
      {dbvmEqInt, exprBoolean, 2, dbvmEqInt},
      {dbvmNeInt, exprBoolean, 2, dbvmNeInt},
      {dbvmGtInt, exprBoolean, 2, dbvmLtInt},
      {dbvmGeInt, exprBoolean, 2, dbvmLeInt},
      {dbvmLtInt, exprBoolean, 2, dbvmGtInt},
      {dbvmLeInt, exprBoolean, 2, dbvmGeInt},
      {dbvmBetweenInt, exprBoolean, 3, dbvmVoid},
      {dbvmNegReal, exprReal, 1, dbvmVoid},
      {dbvmAddReal, exprReal, 2, dbvmAddReal},
      {dbvmSubReal, exprReal, 2, dbvmVoid},
      {dbvmPowerRealInt, exprReal, 2, dbvmVoid},
      {dbvmGtBinary, exprBoolean, 2, dbvmLtBinary},
      {dbvmBetweenBinary, exprBoolean, 3, dbvmVoid},
      {dbvmLeReal, exprBoolean, 2, dbvmGeReal},
      {dbvmBetweenReal, exprBoolean, 3, dbvmVoid},
      {dbvmNeBool, exprBoolean, 2, dbvmNeBool},
      {dbvmEqReference, exprBoolean, 2, dbvmEqReference},
      {dbvmGeString, exprBoolean, 2, dbvmLeString},
      {dbvmBetweenString, exprBoolean, 3, dbvmVoid},
      {dbvmLike, exprBoolean, 2, dbvmVoid},
      {dbvmLikeEsc, exprBoolean, 3, dbvmVoid},
      {dbvmStringLower, exprString, 1, dbvmVoid},
      {dbvmIntToReference, exprReference, 1, dbvmVoid},
      {dbvmIntToReal, exprReal, 1, dbvmVoid},
      {dbvmRealToInt, exprInteger, 1, dbvmVoid},
      {dbvmRealToString, exprString, 1, dbvmVoid},
      {dbvmStringConcat, exprString, 2, dbvmStringConcat},
      {dbvmDeref, exprReference, 1, dbvmVoid},
      {dbvmExists, exprBoolean, 1, dbvmVoid},
      {dbvmVariable, exprFreeVar, 0, dbvmVoid},
      {dbvmList, exprList, 2, dbvmVoid},
      {dbvmFuncStr2Bool, exprBoolean, 1, dbvmVoid},
      {dbvmFuncInt2Int, exprInteger, 1, dbvmVoid},
      {dbvmFuncStr2Real, exprReal, 1, dbvmVoid},
      {dbvmFuncReal2Str, exprString, 1, dbvmVoid},
      {dbvmFuncArg2Real, exprReal, 1, dbvmVoid},
      {dbvmFuncArgArg2Str, exprString, 2, dbvmVoid},
      {dbvmFuncArgArgArg2Bool, exprBoolean, 3, dbvmVoid},
      {dbvmVoid, exprVoid, 0, dbvmVoid},
  };
  for (const Row& r : rows) {
    // Adds the opcode's name to any failure, as the numbers alone would not tell which line is
    // wrong.
    SCOPED_TRACE(dbOpcodeName(r.opcode));
    EXPECT_EQ(dbExprTypeTable[r.opcode], r.type);
    EXPECT_EQ(dbExprOperandCount[r.opcode], r.operands);
    EXPECT_EQ(dbExprMirrorTable[r.opcode], r.mirror);
  }
  // Mirroring a comparison twice gives it back.
  for (int op = dbvmEqInt; op <= dbvmLeString; op++) {
    // The loop runs over opcode numbers, so it depends on the order of the enumeration. Opcodes in
    // the range without a mirror are skipped.
    if (dbExprMirrorTable[op] != dbvmVoid) {
      EXPECT_EQ(dbExprMirrorTable[dbExprMirrorTable[op]], op) << dbOpcodeName(op);
    }
  }
}

TEST(ExprPool, ChunksOf1024AreHandedOutFromTheLastNodeDown) {
  dbExprNodeAllocator& pool = dbExprNodeAllocator::instance;
  // Keeps every node taken, both to hold them out of the pool during the counting and to give them
  // back at the end.
  std::vector<dbExprNode*> taken;
  // Use up whatever is free, until a new chunk is taken.
  size_t chunks = pool.chunkCount();
  while (pool.chunkCount() == chunks) {
    taken.push_back(pool.allocate());
    // Allows up to 1024 nodes left free by earlier tests plus the first of the new chunk. It also
    // stops the loop if the chunk count never changes.
    ASSERT_LE(taken.size(), 1025u);
  }
  dbExprNode* last = taken.back();  // node 1023 of the new chunk
  // The other 1023 nodes must come at falling addresses, ending with node 0 at last - 1023. After
  // that the chunk is used up.
  for (int i = 1; i < 1024; i++) {
    dbExprNode* node = pool.allocate();
    taken.push_back(node);
    ASSERT_EQ(node, last - i) << "allocation " << i << " of the chunk";
  }
  EXPECT_EQ(pool.chunkCount(), chunks + 1);
  taken.push_back(pool.allocate());  // the 1025th allocates a second chunk
  EXPECT_EQ(pool.chunkCount(), chunks + 2);

  dbExprNode* returned = taken.back();
  // Removed from the list while it is back in the pool and added again once reallocated, so that
  // the final loop returns it exactly once.
  taken.pop_back();
  pool.deallocate(returned);
  EXPECT_EQ(pool.allocate(), returned);  // a returned node is the next one handed out
  taken.push_back(returned);
  // A null pointer is accepted and must leave the pool usable for the returns that follow.
  pool.deallocate(nullptr);
  for (dbExprNode* node : taken) pool.deallocate(node);
}

TEST(ExprNodes, DeletingATreeReturnsEveryNodeRootLast) {
  // Four nodes on three levels, with one branch deeper than the other, so deletion has to go below
  // the root's direct operands.
  auto* tree = new dbExprNode(dbvmAnd, new dbExprNode(int64_t(1)),
                              new dbExprNode(dbvmNot, new dbExprNode(dbvmTrue)));
  // After the delete this pointer serves only for comparing addresses and must not be followed.
  dbExprNode* root = tree;
  delete tree;
  dbExprNodeAllocator& pool = dbExprNodeAllocator::instance;
  // The free list is a stack: the root was returned last, so it comes out first.
  dbExprNode* first = pool.allocate();
  EXPECT_EQ(first, root);
  // With the first, these take back as many nodes as the tree had. If the root had been returned
  // twice, it could turn up again among them.
  dbExprNode* more[3] = {pool.allocate(), pool.allocate(), pool.allocate()};
  for (dbExprNode* n : more) EXPECT_NE(n, root);
  pool.deallocate(first);
  for (dbExprNode* n : more) pool.deallocate(n);
}

TEST(ExprNodes, CopyIsDeepAndStringsAreIndependent) {
  // Placed two levels below the root, so a copy that duplicated only the direct operands would
  // still share this node and its text.
  auto* text = new dbExprNode(heapText("abc"), 4);
  dbExprPtr original(new dbExprNode(dbvmEqString, new dbExprNode(dbvmStringLower, text),
                                    new dbExprNode(dbvmVariableString, "x")));
  dbExprPtr copy(new dbExprNode(*original));
  EXPECT_EQ(dbDumpExpr(copy.get()), dbDumpExpr(original.get()));
  EXPECT_NE(copy->operand[0], original->operand[0]);
  const dbExprNode* copiedText = copy->operand[0]->operand[0];
  EXPECT_NE(copiedText->str.text, text->str.text);
  // A parameter's address is the one thing the two trees share: it names a variable outside the
  // tree, and a copy must read the same variable.
  EXPECT_EQ(copy->operand[1]->paramAddress, original->operand[1]->paramAddress);
  // The copy goes first on purpose. Had it shared the text block, the original's text would be
  // read after being freed.
  copy.reset();
  EXPECT_STREQ(text->str.text, "abc");  // deleting the copy left the original intact
  EXPECT_EQ(dbDumpExpr(original.get()), "(eq.string (lower (string 'abc')) (param.string))");
}

TEST(ExprNodes, CopyOfARawLoadOfTheCurrentRecordKeepsANullBase) {
  // A null base stands for the current record, so copying must carry the null over instead of
  // following it as an operand.
  dbExprNode load(dbvmLoadSelfRawBinary, nullptr, nullptr, nullptr);
  load.aux = 70000;  // offsets beyond 16 bits survive
  dbExprPtr copy(new dbExprNode(load));
  EXPECT_EQ(copy->ref.base, nullptr);
  EXPECT_EQ(copy->aux, 70000);
}

TEST(ExprNodes, IntToRealFoldsConstantsInPlaceAndWrapsOtherNodes) {
  auto* seven = new dbExprNode(int64_t(7));
  // The conversion takes over the node passed in, and the caller owns only what it returns. For a
  // constant that is the same node, rewritten from integer 7 to real 7.0, so seven must not be
  // deleted separately.
  dbExprPtr folded(dbConvertIntToReal(seven));
  EXPECT_EQ(folded.get(), seven);
  EXPECT_EQ(folded->opcode, dbvmRealConst);
  EXPECT_EQ(folded->type, exprReal);
  EXPECT_EQ(folded->realValue, 7.0);

  // The cast selects the constructor that takes a parameter's address; a bare null could also be
  // taken as an operand node. The value is unknown when the tree is built, so the conversion must
  // stay in it as a node.
  auto* param = new dbExprNode(dbvmVariableInt4, static_cast<const void*>(nullptr));
  dbExprPtr wrapped(dbConvertIntToReal(param));
  EXPECT_EQ(wrapped->opcode, dbvmIntToReal);
  EXPECT_EQ(wrapped->type, exprReal);
  // The parameter is now an operand of the wrapper and is deleted with it.
  EXPECT_EQ(wrapped->operand[0], param);
}

// Eight threads build, copy and delete trees at once; the pool stays consistent (no node is
// handed out twice) and ThreadSanitizer sees no race.
TEST(ExprPool, EightThreadsAllocateAndReleaseAtOnce) {
  std::vector<std::thread> threads;
  // One counter per thread, so the threads need no lock to record failures.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; i++) {
        // The pair t and i identifies the tree. If the pool gave one node to two threads, one
        // would overwrite the other's number and the comparison below would notice. Both trees are
        // deleted at the end of each pass, so returns and allocations from all threads keep
        // mixing.
        dbExprPtr tree(
            new dbExprNode(dbvmAddInt, new dbExprNode(int64_t(t)), new dbExprNode(int64_t(i))));
        dbExprPtr copy(new dbExprNode(*tree));
        if (copy->operand[0]->intValue != t || copy->operand[1]->intValue != i) {
          failures[size_t(t)] += 1;
        }
      }
    });
  }
  // All threads must have finished before the counters are read; the join makes their writes
  // visible here.
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
