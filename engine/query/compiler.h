// The query compiler: a lexer and recursive-descent parser that turns the pieces of a dbQuery
// into its compiled part for one table, checking types as it builds the tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/heap.h"
#include "engine/query/expr.h"

class dbDatabaseThreadContext;
class dbFieldDescriptor;
class dbTableDescriptor;
class dbQuery;
class dbQueryElement;
class dbOrderByItem;
class dbFollowByItem;

// Token codes; a keyword's code is also its tag in the symbol table (19 and 59 are unused).
enum dbToken : int32_t {
  tknIdent,
  tknLpar,
  tknRpar,
  tknLbr,
  tknRbr,
  tknDot,
  tknComma,
  tknPower,
  tknIconst,
  tknSconst,
  tknFconst,
  tknAdd,
  tknSub,
  tknMul,
  tknDiv,
  tknAnd,
  tknOr,
  tknNot,
  tknNull,
  tknEq = 20,
  tknNe,
  tknGt,
  tknGe,
  tknLt,
  tknLe,
  tknBetween,
  tknEscape,
  tknExists,
  tknLike,
  tknIn,
  tknLength,
  tknLower,
  tknUpper,
  tknAbs,
  tknIs,
  tknInteger,
  tknReal,
  tknString,
  tknFirst,
  tknLast,
  tknCurrent,
  tknVar,
  tknCol,
  tknTrue,
  tknFalse,
  tknWhere,
  tknFollow,
  tknStart,
  tknFrom,
  tknOrder,
  tknBy,
  tknAsc,
  tknDesc,
  tknEof,
  tknInsert,
  tknInto,
  tknSelect,
  tknTable,
  tknAll = 60
};
static_assert(tknEof == 54 && tknTable == 58);

// One function that an application registered for use in queries. The list is process-wide
// and read by compilations without a lock; this system registers none, so it stays empty.
class dbUserDefinedFunction {
 public:
  const void* entry;  // the function the evaluator calls
  const char* name;   // interned
  dbUserDefinedFunction* next;
  int32_t signatureCode;  // 0 to 23: argument count, argument type and result type

  static constexpr int anyType = 8;
  int argumentType() const;   // exprInteger, exprReal, exprString, or anyType
  int argumentCount() const;  // 1 to 3

  // The first registered function of that interned name, or null.
  static dbUserDefinedFunction* lookup(const char* internedName);
  static dbUserDefinedFunction* list;  // head, null at start
};

// An EXISTS variable in scope; lives on the stack of the clause that binds it.
struct dbScopeVariable {
  dbScopeVariable* next;
  const char* name;  // interned
  bool used;         // the body referred to it
  int index;         // its slot, 0 for the outermost
};

// The compiler state of one thread; each dbDatabaseThreadContext holds one, made on first use
// (dbThreadCompiler). Between compilations its fields mean nothing: compile sets every field
// it relies on.
class dbQueryCompiler {
 public:
  static constexpr int maxStringLength = 4096;
  static constexpr int maxNameLength = 4096;
  static constexpr int maxNestedExists = 3;

  // The first construction in the process interns the query keywords with their tags.
  dbQueryCompiler();
  dbQueryCompiler(const dbQueryCompiler&) = delete;
  dbQueryCompiler& operator=(const dbQueryCompiler&) = delete;

  // Compiles the query's pieces for `table`. True when the query now holds a compiled part;
  // false after an error, which has been reported once (code 1 of the table's database, or
  // standard error when the table is bound to none) and is kept in lastError.
  // Requires: the caller holds the query's mutex (dbQuery::prepare does).
  bool compile(dbTableDescriptor* table, dbQuery& query);

  struct Error {
    std::string message;  // empty when the last compilation succeeded
    int position = 0;
  };
  const Error& lastError() const { return error; }

 private:
  struct HeapText {
    void operator()(char* text) const { dbHeapFree(text); }
  };
  using TextPtr = std::unique_ptr<char, HeapText>;

  // Lexer
  int nextToken();
  int scanToken();
  void ungetToken(int token);
  int scanNumber(const char* text, int start);
  int scanString(const char* text, int start);
  int scanName(const char* text, int start);

  // Grammar
  dbExprPtr parseOr();
  dbExprPtr parseAnd();
  dbExprPtr parseComparison();
  dbExprPtr parseRelation(dbExprPtr left, int op, int leftPos);
  dbExprPtr parseBetween(dbExprPtr left, int leftPos);
  dbExprPtr parseIn(dbExprPtr left);
  dbExprPtr expandInList(dbExprPtr left, dbExprPtr list);
  dbExprPtr parseSum();
  dbExprPtr parseProduct();
  dbExprPtr parsePower();
  dbExprPtr parseUserOperator();
  dbExprPtr parsePrimary();
  dbExprPtr parseName();
  dbExprPtr parseExists();
  dbExprPtr parseFunction(int function);
  dbExprPtr parseUserFunctionCall(dbUserDefinedFunction* function);
  dbExprPtr parsePostfix(dbExprPtr expr, dbFieldDescriptor* field, dbTableDescriptor* refTable);
  void parseStartFollow(dbQuery& query);
  void parseFollowBy(dbQuery& query);
  dbOrderByItem* parseOrderBy();

  dbExprPtr arithmetic(int op, dbExprPtr left, dbExprPtr right, int leftPos, int opPos,
                       bool allowStrings);
  dbExprPtr rawComparison(int opcode, dbExprPtr left, dbExprPtr right, dbExprPtr third = {});

  // Reports message at position (-1: the token just read) and leaves the compilation.
  [[noreturn]] void raiseError(const char* message, int position = -1);
  void report(const char* message, int position);

  dbTableDescriptor* table = nullptr;
  const dbQueryElement* piece = nullptr;  // the piece being read; null after the last
  int position = 0;        // offset in the current text piece just past the last token read
  int tokenStart = 0;      // offset of the first character of the last token read
  int wherePosition = 0;   // just past the first `where` of the line; errors never go before it
  int lineCorrection = 0;  // turns an offset into a column of the current line
  int64_t intToken = 0;
  double realToken = 0;
  TextPtr stringToken;         // the last string literal (heap copy), taken over by its node
  size_t stringTokenSize = 0;  // length + 1
  bool tokenPutBack = false;
  int lookahead = tknEof;
  const char* lastName = nullptr;             // the last identifier or keyword read, interned
  dbScopeVariable* scopeVariables = nullptr;  // innermost first
  int scopeDepth = 0;
  int paramKind = 0;
  const void* paramAddress = nullptr;
  dbTableDescriptor* paramTable = nullptr;
  Error error;
};

// The compiler of the thread that owns ctx, made on the first call and owned by ctx.
// Requires: called by the thread that owns ctx.
dbQueryCompiler& dbThreadCompiler(dbDatabaseThreadContext& ctx);

// Writes a text to standard error; the process-wide trace output starts as this.
void dbDefaultTraceOutput(const char* text);
extern void (*dbTraceOutput)(const char* text);
