/*
 * Turns the text and parameter pieces of a query into a typed expression tree, with optional START
 * FROM, FOLLOW BY and ORDER BY parts. compile resets the parser state and calls parseOr, which
 * descends through AND, comparison, sum, product, power and infix function to parsePrimary;
 * operand types are checked and converted as nodes are built. The methods share one token of
 * lookahead: parsePrimary fetches the first token of an operand itself, and an expression method
 * returns with lookahead on the first token after its expression. raiseError reports an error and
 * throws, and compile catches that and returns false. The parse state lives in the compiler
 * object, so one object serves one compilation at a time.
 */
#include "engine/query/compiler.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/base/fatal.h"
#include "engine/base/symbol.h"
#include "engine/query/query.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"

namespace {

// Thrown by raiseError after the report and caught only by compile: it unwinds the parser,
// and the owning pointers on the way return every half-built subtree to the node pool.
struct dbCompileError {};

struct Keyword {
  const char* name;
  int tag;
};

// The constructor interns each word with its tag, and scanName later gets that tag back from the
// symbol table instead of tknIdent.
constexpr Keyword keywordTable[] = {
    {"all", tknAll},         {"abs", tknAbs},       {"and", tknAnd},         {"asc", tknAsc},
    {"between", tknBetween}, {"by", tknBy},         {"current", tknCurrent}, {"desc", tknDesc},
    {"escape", tknEscape},   {"exists", tknExists}, {"first", tknFirst},     {"false", tknFalse},
    {"follow", tknFollow},   {"from", tknFrom},     {"in", tknIn},           {"is", tknIs},
    {"integer", tknInteger}, {"insert", tknInsert}, {"into", tknInto},       {"last", tknLast},
    {"length", tknLength},   {"like", tknLike},     {"lower", tknLower},     {"not", tknNot},
    {"null", tknNull},       {"or", tknOr},         {"order", tknOrder},     {"real", tknReal},
    {"select", tknSelect},   {"start", tknStart},   {"string", tknString},   {"table", tknTable},
    {"true", tknTrue},       {"upper", tknUpper},   {"where", tknWhere}};
// A keyword added to or dropped from the table must change this count too.
static_assert(std::size(keywordTable) == 35);

// One flag for the process: however many compilers the threads create, the keywords go into the
// symbol table once.
std::once_flag keywordsInterned;

// Characters are classified by explicit ranges, never by the locale.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}
// Neither this class nor isSpace and isDigit admits the terminating zero, so the scanning loops
// stop at the end of a text without a length check.
bool isNamePart(char c) {
  return isNameStart(c) || isDigit(c);
}
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The types ORDER BY accepts for a computed key; raw binary, arrays and lists are left out.
bool isScalar(int type) {
  return type == exprInteger || type == exprBoolean || type == exprReal || type == exprString ||
         type == exprReference;
}

// Types a user function of any argument type may receive.
bool isCallArgument(int type) {
  return isScalar(type) || type == exprRawBinary;
}

// The field is tested along with the opcode because rawComparison goes on to read the stored size
// and comparator through it.
bool isRawFieldLoad(const dbExprNode* e) {
  return (e->opcode == dbvmLoadRawBinary || e->opcode == dbvmLoadSelfRawBinary) &&
         e->ref.field != nullptr;
}

// Builds an operator node that takes over its operands; absent ones become null. The operands are
// released, so the caller's pointers are empty afterwards and anything needed from them, such as
// their type, must be read before the call.
dbExprPtr node(int opcode, dbExprPtr a = {}, dbExprPtr b = {}, dbExprPtr c = {}) {
  dbExprNode* left = a.release();
  dbExprNode* right = b.release();
  dbExprNode* third = c.release();
  return dbExprPtr(new dbExprNode(opcode, left, right, third));
}

// The conversion takes the node and may hand back another one, so callers must go on with the
// result and not with the pointer they passed.
dbExprPtr toReal(dbExprPtr e) {
  return dbExprPtr(dbConvertIntToReal(e.release()));
}

dbExprPtr toReference(dbExprPtr e) {
  return node(dbvmIntToReference, std::move(e));
}

// Heap deletion of the items built so far when a compilation fails.
struct OrderByChain {
  // next is read before the item is deleted. These deleters free a chain iteratively, so its
  // length costs no stack.
  void operator()(dbOrderByItem* item) const {
    while (item != nullptr) {
      dbOrderByItem* next = item->next;
      delete item;
      item = next;
    }
  }
};
struct FollowByChain {
  void operator()(dbFollowByItem* item) const {
    while (item != nullptr) {
      dbFollowByItem* next = item->next;
      delete item;
      item = next;
    }
  }
};

}  // namespace

// ---- user-defined functions ----

dbUserDefinedFunction* dbUserDefinedFunction::list = nullptr;

namespace {
// Indexed by signatureCode, in step with udfArgumentCount. Codes 0 to 11 repeat integer, real,
// string. The order is bound to the opcodes as well, since a call node gets the opcode
// dbvmFuncInt2Bool + signatureCode.
constexpr uint8_t udfArgumentType[24] = {
    exprInteger, exprReal,    exprString, exprInteger, exprReal, exprString, exprInteger, exprReal,
    exprString,  exprInteger, exprReal,   exprString,  8,        8,          8,           8,
    8,           8,           8,          8,           8,        8,          8,           8};
// Codes 0 to 15 take one argument, 16 to 19 two and 20 to 23 three. parseUserFunctionCall has room
// for three, so a larger count here needs a larger array there.
constexpr uint8_t udfArgumentCount[24] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
}  // namespace

int dbUserDefinedFunction::argumentType() const {
  return udfArgumentType[signatureCode];
}
int dbUserDefinedFunction::argumentCount() const {
  return udfArgumentCount[signatureCode];
}

// Compares addresses, not characters: the name passed in must be the interned pointer, as lastName
// is. A string with equal text at another address is not found.
dbUserDefinedFunction* dbUserDefinedFunction::lookup(const char* internedName) {
  for (dbUserDefinedFunction* f = list; f != nullptr; f = f->next) {
    if (f->name == internedName) return f;
  }
  return nullptr;
}

// ---- trace output ----

void dbDefaultTraceOutput(const char* text) {
  // fputs adds no newline, so the text has to bring its own.
  std::fputs(text, stderr);
}
void (*dbTraceOutput)(const char* text) = dbDefaultTraceOutput;

// ---- compiler ----

dbQueryCompiler::dbQueryCompiler() {
  // Must have happened before the first scanName, or a word such as "and" would come back as an
  // identifier. call_once also makes threads that arrive together wait until the table is filled.
  std::call_once(keywordsInterned, [] {
    for (const Keyword& k : keywordTable) {
      const char* name = k.name;
      dbSymbolTable::intern(name, k.tag, false);
    }
  });
}

// Each thread context gets its own compiler on first use and keeps it, because the scanner and
// scope state are plain members without a lock. The deleter is stored with the pointer, so it is
// freed along with the context's pointer.
dbQueryCompiler& dbThreadCompiler(dbDatabaseThreadContext& ctx) {
  if (ctx.compiler == nullptr) {
    ctx.compiler = {new dbQueryCompiler(), [](dbQueryCompiler* compiler) { delete compiler; }};
  }
  return *ctx.compiler;
}

// Records the error in the compiler and passes it on, to the database when the table belongs to
// one, else to stderr. It returns normally; raiseError is the variant that abandons the parse.
void dbQueryCompiler::report(const char* message, int pos) {
  error.message = message;
  error.position = pos;
  dbDatabase* db = table != nullptr ? table->db : nullptr;
  // DETACHED_TABLE is a marker in place of a database address and must not be called through.
  if (db != nullptr && db != DETACHED_TABLE) {
    db->reportError(dbQueryError, message, pos);
  } else {
    std::fprintf(stderr, "%s in position %d\n", message, pos);
  }
}

// Converts an offset in the current text piece to the position shown to the user, reports it and
// throws, so control never comes back to the caller. A negative pos means the last character
// scanned.
void dbQueryCompiler::raiseError(const char* message, int pos) {
  if (pos < 0) {
    pos = position - 1 < 0 ? 0 : position - 1;
  } else if (pos < wherePosition) {
    // Errors raised for something before the condition are moved to just behind WHERE.
    pos = wherePosition;
  }
  // Makes the position relative to the current line. With a newline at offset 9, lineCorrection is
  // -10 and offset 14 is reported as 4. An offset noted before that newline, say 6, would turn
  // negative and is left as it is.
  if (pos + lineCorrection >= 0) pos += lineCorrection;
  report(message, pos);
  throw dbCompileError();
}

// ---- lexer ----

void dbQueryCompiler::ungetToken(int token) {
  // Puts back the tag alone. That is enough as long as nothing was scanned since, because
  // lastName, intToken, stringToken and the parameter members still hold the token's value. There
  // is room for one token.
  lookahead = token;
  tokenPutBack = true;
}

int dbQueryCompiler::nextToken() {
  if (tokenPutBack) {
    tokenPutBack = false;
    return lookahead;
  }
  // lookahead is set here as well, so a bare call to nextToken in a condition also moves the
  // parser on.
  return lookahead = scanToken();
}

// Walks the chain of query pieces: a text piece yields tokens until its terminating zero, any
// other piece is one tknVar. Values of tokens go into members, which the next token of the same
// kind overwrites.
int dbQueryCompiler::scanToken() {
  while (true) {
    tokenStart = position;
    // Once the last piece is used up, further calls keep answering tknEof.
    if (piece == nullptr) return tknEof;
    if (piece->type != dbQueryElement::qeText) {
      // The parameter's kind, address and table stay in these members until the grammar picks them
      // up; the next parameter replaces them.
      paramKind = piece->type;
      paramAddress = piece->location;
      paramTable = piece->refTable;
      piece = piece->next;
      return tknVar;
    }
    const char* text = static_cast<const char*>(piece->location);
    int p = position;
    while (isSpace(text[p])) {
      if (text[p] == '\n') {
        // The negated offset of the line's first character. wherePosition refers to the line just
        // left, so it is dropped too.
        lineCorrection = -(p + 1);
        wherePosition = 0;
      }
      p += 1;
    }
    tokenStart = p;
    char c = text[p];
    // Points behind the first character already, so one-character tokens can return at once;
    // two-character operators add one more.
    position = p + 1;
    switch (c) {
      case '\0':
        // End of this text piece. A following piece counts positions and lines afresh.
        piece = piece->next;
        if (piece == nullptr) return tknEof;
        // Offsets count from the start of a piece, and a parameter piece does not touch position,
        // so the text after a parameter also begins at 0.
        position = 0;
        lineCorrection = 0;
        wherePosition = 0;
        continue;
      case '(': return tknLpar;
      case ')': return tknRpar;
      case '[': return tknLbr;
      case ']': return tknRbr;
      case '.': return tknDot;
      case ',': return tknComma;
      case '^': return tknPower;
      case ':': return tknCol;
      case '*': return tknMul;
      case '/': return tknDiv;
      case '+': return tknAdd;
      case '=': return tknEq;
      case '-':
        // "a - -1" with a space is a subtraction of a negative number, while "a --1" starts a
        // comment.
        if (text[p + 1] != '-') return tknSub;
        p += 2;  // comment to the end of the line; the newline is skipped as space
        while (text[p] != '\n' && text[p] != '\0') p += 1;
        // The loop starts again on the newline or the terminating zero, so line counting and the
        // step to the next piece happen in their usual places.
        position = p;
        continue;
      case '<':
        if (text[p + 1] == '=') {
          position += 1;
          return tknLe;
        }
        if (text[p + 1] == '>') {
          position += 1;
          return tknNe;
        }
        return tknLt;
      case '>':
        if (text[p + 1] == '=') {
          position += 1;
          return tknGe;
        }
        return tknGt;
      case '!':
        if (text[p + 1] != '=') raiseError("Invalid token '!'");
        position += 1;
        return tknNe;
      case '|':
        if (text[p + 1] != '|') raiseError("Invalid token '|'");
        position += 1;
        // Gives the same token as '+', so arithmetic sees no difference between the two spellings
        // of string concatenation.
        return tknAdd;
      case '\'': return scanString(text, p);
      default:
        if (isDigit(c)) return scanNumber(text, p);
        if (isNameStart(c)) return scanName(text, p);
        raiseError("Invalid symbol");
    }
  }
}

// Copies the constant without its quotes into stringToken, with doubled quotes reduced to one. For
// 'it''s' the value is it's, four characters, and stringTokenSize is 5 because it counts the
// terminating zero.
int dbQueryCompiler::scanString(const char* text, int start) {
  std::string value;
  int p = start + 1;
  while (true) {
    char c = text[p];
    if (c == '\0') {
      position = p + 1;  // reported at the end of the text
      raiseError("Unterminated character constant");
    }
    if (c == '\'') {
      if (text[p + 1] != '\'') break;
      p += 1;  // a doubled quote stands for one
    }
    // Tested before the character is added, so a constant of exactly maxStringLength characters is
    // still accepted.
    if (value.size() == size_t(maxStringLength)) {
      position = p + 1;
      raiseError("String constant too long");
    }
    value.push_back(c);
    p += 1;
  }
  position = p + 1;
  stringTokenSize = value.size() + 1;
  // A new constant replaces and frees one that was not taken. Users must release the buffer into a
  // node before they fetch another token.
  stringToken.reset(static_cast<char*>(dbHeapAllocate(stringTokenSize)));
  std::memcpy(stringToken.get(), value.c_str(), stringTokenSize);
  return tknSconst;
}

// Scans the digits first and decides by the character after them: "12" is an integer, while "12.5"
// and "12e3" are read again from the start as reals. The sign is not part of the number;
// parsePrimary handles it.
int dbQueryCompiler::scanNumber(const char* text, int start) {
  int end = start;
  while (isDigit(text[end])) end += 1;
  char after = text[end];
  if (after == '.' || after == 'e' || after == 'E') {
    const char* first = text + start;
    // from_chars ignores the locale, so the decimal separator is a point everywhere. It also tells
    // where the number ended, which becomes the scan position.
    auto [ptr, ec] = std::from_chars(first, first + std::strlen(first), realToken);
    position = int(ptr - text);
    if (ec != std::errc()) raiseError("Bad floating point constant");
    return tknFconst;
  }
  position = end;
  // Nine digits reach at most 999999999, so this loop cannot overflow. Longer runs go through
  // from_chars, which refuses a value out of range.
  if (end - start <= 9) {
    int64_t value = 0;
    for (int i = start; i < end; i++) value = value * 10 + (text[i] - '0');
    intToken = value;
  } else {
    auto [ptr, ec] = std::from_chars(text + start, text + end, intToken);
    if (ec != std::errc() || ptr != text + end) raiseError("Bad integer constant");
  }
  return tknIconst;
}

int dbQueryCompiler::scanName(const char* text, int start) {
  int end = start;
  while (isNamePart(text[end])) {
    // Reached when one more name character follows maxNameLength accepted ones; a name of exactly
    // that length passes.
    if (end - start == maxNameLength) {
      position = end + 1;
      raiseError("Name too long");
    }
    end += 1;
  }
  position = end;
  std::string word(text + start, size_t(end - start));
  const char* name = word.c_str();
  // intern receives name as a variable and leaves the interned pointer in it. lastName must be
  // that pointer: word is gone on return, and fields, functions and scope variables are found by
  // address.
  int tag = dbSymbolTable::intern(name, tknIdent, true);
  lastName = name;
  return tag;
}

// ---- grammar ----

dbExprPtr dbQueryCompiler::parseOr() {
  dbExprPtr left = parseAnd();
  if (lookahead != tknOr) return left;
  int opPos = position;
  dbExprPtr right = parseOr();
  if (left->type == exprInteger && right->type == exprInteger) {
    return node(dbvmOrInt, std::move(left), std::move(right));
  }
  if (left->type == exprBoolean && right->type == exprBoolean) {
    return node(dbvmOr, std::move(left), std::move(right));
  }
  raiseError("Bad operands for OR operator", opPos);
}

dbExprPtr dbQueryCompiler::parseAnd() {
  dbExprPtr left = parseComparison();
  if (lookahead != tknAnd) return left;
  // position now stands behind the operator, so an error in the operand types points there and not
  // at the end of the right operand.
  int opPos = position;
  dbExprPtr right = parseAnd();
  if (left->type == exprInteger && right->type == exprInteger) {
    return node(dbvmAndInt, std::move(left), std::move(right));
  }
  if (left->type == exprBoolean && right->type == exprBoolean) {
    return node(dbvmAnd, std::move(left), std::move(right));
  }
  raiseError("Bad operands for AND operator", opPos);
}

// Parses a sum and at most one comparison after it. Without a comparison operator the sum itself
// is returned, which lets arithmetic pass through this level unchanged.
dbExprPtr dbQueryCompiler::parseComparison() {
  int leftPos = position;
  dbExprPtr left = parseSum();
  int op = lookahead;
  bool negated = false;
  // NOT behind an operand belongs to the operator after it: "x not in (1, 2)" is built as x in (1,
  // 2) and wrapped in dbvmNot at the end.
  if (op == tknNot) {
    int notPos = position;
    op = nextToken();
    if (op != tknLike && op != tknBetween && op != tknIn) {
      raiseError("LIKE, BETWEEN or IN expected", notPos);
    }
    negated = true;
  }
  dbExprPtr result;
  // Relies on the six relation tokens being consecutive, from tknEq to tknLe.
  if (op >= tknEq && op <= tknLe) {
    result = parseRelation(std::move(left), op, leftPos);
  } else if (op == tknLike) {
    int likePos = position;
    dbExprPtr right = parseSum();
    if (left->type != exprString || right->type != exprString) {
      raiseError("operands of LIKE operator should be of string type", likePos);
    }
    if (lookahead == tknEscape) {
      int escapePos = position;
      if (nextToken() != tknSconst) raiseError("String literal espected after ESCAPE", escapePos);
      // Takes the string buffer before nextToken runs, as a further constant would replace it.
      dbExprPtr escape(new dbExprNode(stringToken.release(), stringTokenSize));
      // The other LIKE form ends in parseSum, which leaves lookahead on the next token. This one
      // ends on a token of its own, so it has to step on, and so does the IS branch below.
      lookahead = nextToken();
      result = node(dbvmLikeEsc, std::move(left), std::move(right), std::move(escape));
    } else {
      result = node(dbvmLike, std::move(left), std::move(right));
    }
  } else if (op == tknBetween) {
    result = parseBetween(std::move(left), leftPos);
  } else if (op == tknIn) {
    result = parseIn(std::move(left));
  } else if (op == tknIs) {
    int isPos = position;
    if (left->type != exprReference) {
      raiseError("IS [NOT] NULL predicate can be applied only to references", isPos);
    }
    int token = nextToken();
    if (token == tknNull) {
      result = node(dbvmIsNull, std::move(left));
    } else if (token == tknNot) {
      int notPos = position;
      if (nextToken() != tknNull) raiseError("NULL expected", notPos);
      result = node(dbvmNot, node(dbvmIsNull, std::move(left)));
    } else {
      raiseError("[NOT] NULL expected", isPos);
    }
    lookahead = nextToken();
  } else {
    return left;
  }
  return negated ? node(dbvmNot, std::move(result)) : std::move(result);
}

// Picks the opcode family by the operand types and adds cop for the relation, so the six opcodes
// of a family must have the order of the tokens. For "age <= 30" cop is 5 and the opcode dbvmEqInt
// + 5.
dbExprPtr dbQueryCompiler::parseRelation(dbExprPtr left, int op, int leftPos) {
  int opPos = position;
  dbExprPtr right = parseSum();
  int cop = op - tknEq;  // 0 to 5: =, <>, >, >=, <, <=
  int lt = left->type, rt = right->type;
  dbExprPtr result;
  // One real operand is enough to make the comparison real: in "price > 10" the 10 is converted.
  // This is tested first, so the later cases need not consider reals.
  if (lt == exprReal || rt == exprReal) {
    if (lt == exprInteger) {
      left = toReal(std::move(left));
    } else if (lt != exprReal) {
      raiseError("operands of relation operator should be of intger, real or string type", leftPos);
    }
    if (rt == exprInteger) {
      right = toReal(std::move(right));
    } else if (rt != exprReal) {
      raiseError("operands of relation operator should be of intger, real or string type", opPos);
    }
    result = node(dbvmEqReal + cop, std::move(left), std::move(right));
  } else if (lt == exprInteger && rt == exprInteger) {
    result = node(dbvmEqInt + cop, std::move(left), std::move(right));
  } else if (lt == exprString && rt == exprString) {
    result = node(dbvmEqString + cop, std::move(left), std::move(right));
  } else if ((lt == exprReference || lt == exprInteger) &&
             (rt == exprReference || rt == exprInteger)) {
    // Two integers were handled above, so at least one side is a reference here and the other may
    // be an integer that is converted. Only the first two values of cop can reach the opcode.
    if (op != tknEq && op != tknNe) {
      raiseError("References can be checked only for equality", opPos);
    }
    if (lt == exprInteger) left = toReference(std::move(left));
    if (rt == exprInteger) right = toReference(std::move(right));
    result = node(dbvmEqReference + cop, std::move(left), std::move(right));
  } else if (lt == exprBoolean && rt == exprBoolean) {
    if (op != tknEq && op != tknNe) {
      raiseError("Boolean variables can be checked only for equality", opPos);
    }
    result = node(dbvmEqBool + cop, std::move(left), std::move(right));
  } else if (lt == exprRawBinary && rt == exprRawBinary) {
    result = rawComparison(dbvmEqBinary + cop, std::move(left), std::move(right));
  } else {
    raiseError("operands of relation operator should be of integer, real or string type", opPos);
  }
  // A parameter on the left moves to the right, so that the field is found on the left.
  if (result->operand[0]->isParameter()) {
    // The relation has to turn with the operands: param < age becomes age > param. A raw
    // comparison keeps its size and comparator, which are stored in the node and not in an
    // operand.
    std::swap(result->operand[0], result->operand[1]);
    result->opcode = dbExprMirrorTable[result->opcode];
  }
  return result;
}

// Raw comparisons take the stored size and comparator of a raw record field among the
// operands: the left one when it is such a field, else (not for BETWEEN) the right one.
dbExprPtr dbQueryCompiler::rawComparison(int opcode, dbExprPtr left, dbExprPtr right,
                                         dbExprPtr third) {
  const dbExprNode* source = nullptr;
  if (isRawFieldLoad(left.get())) {
    source = left.get();
  } else if (!third && isRawFieldLoad(right.get())) {
    source = right.get();
  }
  // Without a field there is no size and no comparator to compare by, as with two raw parameters.
  if (source == nullptr) {
    raiseError("Operations with raw binary types should include at least one record field");
  }
  dbFieldDescriptor* fd = source->ref.field;
  dbExprPtr result = node(opcode, std::move(left), std::move(right), std::move(third));
  // source still points to a live node, now owned by result. The size goes to aux and the
  // comparator to entry.
  result->aux = int32_t(fd->storedSize);
  result->entry = reinterpret_cast<const void*>(fd->comparator);
  return result;
}

dbExprPtr dbQueryCompiler::parseBetween(dbExprPtr left, int leftPos) {
  int betweenPos = position;
  dbExprPtr low = parseSum();
  // parseSum stops at AND, so this AND is taken here and never reaches parseAnd. In "x between 1
  // and 5 and y" the second AND is the logical one.
  if (lookahead != tknAnd) raiseError("AND expected");
  int andPos = position;
  dbExprPtr high = parseSum();
  // Pointers to the operands, not copies, so the loop below can replace each one by its converted
  // form and pair it with its own error position.
  dbExprPtr* operands[3] = {&left, &low, &high};
  const int positions[3] = {leftPos, betweenPos, andPos};
  auto all = [&](int type) {
    return left->type == type && low->type == type && high->type == type;
  };
  // One real among the three makes the test real. In "x between 1 and 2.5" with an integer x, both
  // x and 1 are converted.
  if (left->type == exprReal || low->type == exprReal || high->type == exprReal) {
    for (int i = 0; i < 3; i++) {
      dbExprPtr& e = *operands[i];
      if (e->type == exprInteger) {
        e = toReal(std::move(e));
      } else if (e->type != exprReal) {
        raiseError("operand of BETWEEN operator should be of integer, real or string type",
                   positions[i]);
      }
    }
    return node(dbvmBetweenReal, std::move(left), std::move(low), std::move(high));
  }
  if (all(exprInteger))
    return node(dbvmBetweenInt, std::move(left), std::move(low), std::move(high));
  if (all(exprString)) {
    return node(dbvmBetweenString, std::move(left), std::move(low), std::move(high));
  }
  if (all(exprRawBinary)) {  // the left operand must be the raw record field
    return rawComparison(dbvmBetweenBinary, std::move(left), std::move(low), std::move(high));
  }
  raiseError("operands of BETWEEN operator should be of integer, real or string type", betweenPos);
}

// Three forms by the type of the right side: a string searches a string, an array keeps its own
// opcode per element type, and a list in parentheses is expanded into comparisons.
dbExprPtr dbQueryCompiler::parseIn(dbExprPtr left) {
  int inPos = position;
  dbExprPtr right = parseSum();
  switch (right->type) {
    case exprString:
      if (left->type != exprString) raiseError("Left operand of IN expression hasn't string type");
      return node(dbvmInString, std::move(left), std::move(right));
    case exprArray: {
      // An array-of-references parameter has no field descriptor, so its opcodes must be tested
      // before ref.field is followed.
      int elemType =
          right->opcode == dbvmVariableArrayOfRef || right->opcode == dbvmVariableArrayOfRefPtr
              ? tpReference
              : right->ref.field->components->type;
      int lt = left->type;
      // Apart from an integer looked up among references, there is no conversion: a real is not
      // accepted for an array of integers, nor an integer for an array of reals.
      bool admitted = (lt == exprBoolean && elemType == tpBool) ||
                      (lt == exprInteger && elemType >= tpInt1 && elemType <= tpInt8) ||
                      (lt == exprReal && (elemType == tpReal4 || elemType == tpReal8)) ||
                      (lt == exprString && elemType == tpString) ||
                      ((lt == exprReference || lt == exprInteger) && elemType == tpReference);
      if (!admitted) {
        raiseError("Type of selective expression of IN operator doesn't match type of the array");
      }
      if (lt == exprInteger && elemType == tpReference) left = toReference(std::move(left));
      // The opcodes from dbvmInArrayBool on follow the order of the field types.
      return node(dbvmInArrayBool + elemType, std::move(left), std::move(right));
    }
    case exprList: return expandInList(std::move(left), std::move(right));
    default: raiseError("List of expressions or array expected", inPos);
  }
}

// x IN (a, b, c) becomes ((x = a) OR (x' = b)) OR (x'' = c), x' and x'' deep copies of x.
dbExprPtr dbQueryCompiler::expandInList(dbExprPtr left, dbExprPtr list) {
  // The list chain holds the items last first; take them out in text order.
  std::vector<dbExprPtr> items;
  for (dbExprNode* l = list.get(); l != nullptr; l = l->operand[0]) {
    items.emplace_back(l->operand[1]);
    // Cuts the item from the list node. Otherwise list.reset below would delete it while items
    // owns it too.
    l->operand[1] = nullptr;
  }
  list.reset();
  std::reverse(items.begin(), items.end());
  // The first item is compared with x itself; copies are made before any conversion.
  std::vector<dbExprPtr> lefts(items.size());
  // The copies are taken while left is still whole; it moves to slot 0 afterwards. A list has at
  // least two items, because parsePrimary builds one only after a comma, so size() - 1 does not
  // wrap.
  for (size_t k = items.size() - 1; k > 0; k--) lefts[k].reset(new dbExprNode(*left));
  lefts[0] = std::move(left);

  dbExprPtr result;
  for (size_t k = 0; k < items.size(); k++) {
    dbExprPtr x = std::move(lefts[k]);
    dbExprPtr item = std::move(items[k]);
    // Each item chooses its comparison by itself. For an integer x, "x in (1, 2.5)" gives (x = 1)
    // or (real x = 2.5): the first stays an integer comparison, and only the second copy of x is
    // converted.
    int lt = x->type, it = item->type;
    dbExprPtr cmp;
    if (lt == exprInteger && it == exprReal) {
      cmp = node(dbvmEqReal, toReal(std::move(x)), std::move(item));
    } else if (lt == exprInteger && it == exprReference) {
      cmp = node(dbvmEqReference, toReference(std::move(x)), std::move(item));
    } else if (lt == exprInteger && it == exprInteger) {
      cmp = node(dbvmEqInt, std::move(x), std::move(item));
    } else if (lt == exprReal && it == exprReal) {
      cmp = node(dbvmEqReal, std::move(x), std::move(item));
    } else if (lt == exprReal && it == exprInteger) {
      cmp = node(dbvmEqReal, std::move(x), toReal(std::move(item)));
    } else if (lt == exprString && it == exprString) {
      cmp = node(dbvmEqString, std::move(x), std::move(item));
    } else if (lt == exprReference && it == exprReference) {
      cmp = node(dbvmEqReference, std::move(x), std::move(item));
    } else if (lt == exprReference && it == exprInteger) {
      cmp = node(dbvmEqReference, std::move(x), toReference(std::move(item)));
    } else if (lt == exprBoolean && it == exprBoolean) {
      cmp = node(dbvmEqBool, std::move(x), std::move(item));
    } else if (lt == exprRawBinary && it == exprRawBinary) {
      cmp = rawComparison(dbvmEqBinary, std::move(x), std::move(item));
    } else {
      char message[80];
      std::snprintf(message, sizeof message,
                    "Expression %d in right part of IN operator have incompatible type",
                    int(k + 1));
      raiseError(message);
    }
    // The first comparison starts the chain and later ones are joined on the right, so items are
    // tested from left to right in the tree.
    result = result ? node(dbvmOr, std::move(result), std::move(cmp)) : std::move(cmp);
  }
  return result;
}

// Shared by sums and products. allowStrings is true for sums alone, so strings around '*' or '/'
// end in the final error, while '+' concatenates them.
dbExprPtr dbQueryCompiler::arithmetic(int op, dbExprPtr left, dbExprPtr right, int leftPos,
                                      int opPos, bool allowStrings) {
  static constexpr int realOp[] = {dbvmAddReal, dbvmSubReal, dbvmMulReal, dbvmDivReal};
  static constexpr int intOp[] = {dbvmAddInt, dbvmSubInt, dbvmMulInt, dbvmDivInt};
  // The order of the two tables above: add, subtract, multiply, divide.
  int index = op == tknAdd ? 0 : op == tknSub ? 1 : op == tknMul ? 2 : 3;
  int lt = left->type, rt = right->type;
  if (lt == exprReal || rt == exprReal) {
    if (lt == exprInteger) {
      left = toReal(std::move(left));
    } else if (lt != exprReal) {
      raiseError("operands of arithmetic operators should be of integer or real type", leftPos);
    }
    if (rt == exprInteger) {
      right = toReal(std::move(right));
    } else if (rt != exprReal) {
      raiseError("operands of arithmetic operator should be of integer or real type", opPos);
    }
    return node(realOp[index], std::move(left), std::move(right));
  }
  if (lt == exprInteger && rt == exprInteger) {
    return node(intOp[index], std::move(left), std::move(right));
  }
  if (allowStrings && lt == exprString && rt == exprString) {
    if (op == tknSub) raiseError("Operation - is not defined for strings", opPos);
    return node(dbvmStringConcat, std::move(left), std::move(right));
  }
  raiseError("operands of arithmentic operator should be of integer or real type", opPos);
}

// A loop and not recursion, so equal operators group from the left: 10 - 3 - 2 is (10 - 3) - 2 =
// 5. parseProduct works the same way.
dbExprPtr dbQueryCompiler::parseSum() {
  int leftPos = position;
  dbExprPtr left = parseProduct();
  while (lookahead == tknAdd || lookahead == tknSub) {
    int op = lookahead;
    int opPos = position;
    dbExprPtr right = parseProduct();
    left = arithmetic(op, std::move(left), std::move(right), leftPos, opPos, true);
  }
  return left;
}

dbExprPtr dbQueryCompiler::parseProduct() {
  int leftPos = position;
  dbExprPtr left = parsePower();
  while (lookahead == tknMul || lookahead == tknDiv) {
    int op = lookahead;
    int opPos = position;
    dbExprPtr right = parsePower();
    left = arithmetic(op, std::move(left), std::move(right), leftPos, opPos, false);
  }
  return left;
}

dbExprPtr dbQueryCompiler::parsePower() {
  int leftPos = position;
  dbExprPtr left = parseUserOperator();
  if (lookahead != tknPower) return left;
  int opPos = position;
  // Recursion on the right groups from the right: 2 ^ 3 ^ 2 is 2 ^ 9 = 512.
  dbExprPtr right = parsePower();
  int lt = left->type, rt = right->type;
  if (lt == exprInteger && rt == exprInteger) {
    return node(dbvmPowerInt, std::move(left), std::move(right));
  }
  if (lt == exprReal || rt == exprReal) {
    if (lt == exprInteger) {
      left = toReal(std::move(left));
    } else if (lt != exprReal) {
      raiseError("operands of arithmetic operators should be of integer or real type", leftPos);
    }
    // An integer exponent of a real base is not converted but has an opcode of its own. In the
    // opposite case, 2 ^ 0.5, the base was converted above and the real form is used.
    if (rt == exprInteger) return node(dbvmPowerRealInt, std::move(left), std::move(right));
    if (rt != exprReal) {
      raiseError("operands of arithmetic operator should be of integer or real type", opPos);
    }
    return node(dbvmPowerReal, std::move(left), std::move(right));
  }
  raiseError("operands of arithmentic operator should be of integer or real type", opPos);
}

// term {function-name term}: a registered two-argument function used as an infix operator.
dbExprPtr dbQueryCompiler::parseUserOperator() {
  dbExprPtr left = parsePrimary();
  // Binds tighter than '^' and groups from the left: a f b f c is f(f(a, b), c). lastName belongs
  // to lookahead here, so it must be looked up before parsePrimary scans on.
  while (lookahead == tknIdent) {
    dbUserDefinedFunction* f = dbUserDefinedFunction::lookup(lastName);
    // The name is no function, so it stays in lookahead for the caller to judge.
    if (f == nullptr) break;
    int namePos = position;
    if (f->argumentCount() != 2) {
      raiseError("Only function with two arguments can be used as operator", namePos);
    }
    dbExprPtr right = parsePrimary();
    if (!isCallArgument(left->type) || !isCallArgument(right->type)) {
      raiseError(
          "User function should receive parameter of boolean, integer, real, string, "
          "reference or user defined type",
          namePos);
    }
    dbExprNode* l = left.release();
    dbExprNode* r = right.release();
    // Operand types are checked but not converted, so the function receives them as written.
    left.reset(new dbExprNode(dbvmFuncInt2Bool + f->signatureCode,
                              reinterpret_cast<const void*>(f->entry), l, r, nullptr));
  }
  return left;
}

// Reads one operand with its prefix operators and postfixes. Every path that returns leaves
// lookahead on the token after the operand; those that end in parsePostfix, a nested parse or a
// parse method get this from it.
dbExprPtr dbQueryCompiler::parsePrimary() {
  int token = nextToken();
  if (token == tknWhere) {
    // Remembers the place behind the first WHERE on the line, the lower limit for error positions
    // in raiseError.
    if (wherePosition == 0) wherePosition = position;
    token = nextToken();
  }
  switch (token) {
    case tknIdent: return parseName();
    case tknLpar: {
      dbExprPtr expr = parseOr();
      dbExprPtr list;
      // Builds the chain from the front: (a, b, c) becomes List(List(List(null, a), b), c), so a
      // walk along operand[0] meets c first. expr holds the newest item until a comma or the
      // closing parenthesis follows; without a comma it is returned as a plain expression.
      while (lookahead == tknComma) {
        dbExprNode* previous = list.release();
        dbExprNode* item = expr.release();
        list.reset(new dbExprNode(dbvmList, previous, item));
        expr = parseOr();
      }
      if (lookahead != tknRpar) raiseError("')' expected");
      if (list) {
        dbExprNode* previous = list.release();
        dbExprNode* item = expr.release();
        expr.reset(new dbExprNode(dbvmList, previous, item));
      }
      lookahead = nextToken();
      return expr;
    }
    // nextToken runs before the node is built. It could change intToken only if another integer
    // followed directly, and no rule accepts two constants in a row. The same holds for reals.
    case tknIconst: lookahead = nextToken(); return dbExprPtr(new dbExprNode(intToken));
    case tknFconst: lookahead = nextToken(); return dbExprPtr(new dbExprNode(realToken));
    case tknTrue:
    case tknFalse:
    case tknNull:
      lookahead = nextToken();
      return node(token == tknTrue ? dbvmTrue : token == tknFalse ? dbvmFalse : dbvmNull);
    case tknSconst: {
      // Built before nextToken, which would replace the buffer if another string followed.
      dbExprPtr text(new dbExprNode(stringToken.release(), stringTokenSize));
      lookahead = nextToken();
      return parsePostfix(std::move(text), nullptr, nullptr);
    }
    case tknAdd: raiseError("Using of unary plus operator has no sence");
    case tknSub: {
      int minusPos = position;
      // Takes a primary, so minus binds tighter than '^': -2 ^ 2 is (-2) ^ 2 = 4. Constants are
      // negated in place and need no node.
      dbExprPtr e = parsePrimary();
      if (e->opcode == dbvmIntConst) {
        e->intValue = int64_t(0 - uint64_t(e->intValue));  // two's complement, no overflow
      } else if (e->type == exprInteger) {
        e = node(dbvmNegInt, std::move(e));
      } else if (e->opcode == dbvmRealConst) {
        e->realValue = -e->realValue;
      } else if (e->type == exprReal) {
        e = node(dbvmNegReal, std::move(e));
      } else {
        raiseError("Unary minus can be applied only to integer or real expressions", minusPos);
      }
      return e;
    }
    case tknNot: {
      int notPos = position;
      // Takes a whole comparison but not what AND or OR adds: "not a = 1 and b" is (not (a = 1))
      // and b. An integer operand is inverted bit by bit.
      dbExprPtr e = parseComparison();
      if (e->opcode == dbvmIntConst) {
        e->intValue = ~e->intValue;
      } else if (e->type == exprInteger) {
        e = node(dbvmNotInt, std::move(e));
      } else if (e->type == exprBoolean) {
        e = node(dbvmNot, std::move(e));
      } else {
        raiseError("NOT operator can be applied only to integer or boolean expressions", notPos);
      }
      return e;
    }
    case tknExists: return parseExists();
    case tknLength:
    case tknLower:
    case tknUpper:
    case tknAbs:
    case tknInteger:
    case tknReal:
    case tknString: return parseFunction(token);
    case tknFirst:
    case tknLast:
    case tknCurrent: {
      lookahead = nextToken();
      int opcode = token == tknFirst ? dbvmFirst : token == tknLast ? dbvmLast : dbvmCurrent;
      // These are references into the queried table, which is passed along so that a member after
      // '.' is looked up there.
      return parsePostfix(node(opcode), nullptr, table);
    }
    case tknVar: {
      // The parameter kinds and the variable opcodes have the same order, with kind 1 at
      // dbvmVariableBool.
      dbExprPtr param(new dbExprNode(dbvmVariableBool - 1 + paramKind, paramAddress));
      // Copied first, because nextToken may scan another parameter and overwrite paramTable.
      dbTableDescriptor* refTable = paramTable;
      lookahead = nextToken();
      return parsePostfix(std::move(param), nullptr, refTable);
    }
    case tknStart:
    case tknOrder:
    case tknEof:
      lookahead = token;  // an empty condition: left for the parts that follow
      return node(dbvmVoid);
    default: raiseError("operand expected");
  }
}

// Resolves a name in a fixed order: EXISTS variables from the innermost outwards, then fields of
// the table, then functions. An earlier match hides the later ones.
dbExprPtr dbQueryCompiler::parseName() {
  int namePos = tokenStart;
  const char* name = lastName;
  for (dbScopeVariable* v = scopeVariables; v != nullptr; v = v->next) {
    if (v->name == name) {
      // Tells parseExists that its body depends on the variable.
      v->used = true;
      lookahead = nextToken();
      return dbExprPtr(new dbExprNode(dbvmVariable, nullptr, v->index));
    }
  }
  // For a structure, load stays empty, since a structure as a whole has no value; parsePostfix
  // then insists on a member.
  if (dbFieldDescriptor* fd = table->findField(name)) {
    dbExprPtr load;
    if (fd->type == tpRaw) {
      load.reset(new dbExprNode(dbvmLoadSelfRawBinary, fd));
    } else if (fd->type != tpStructure) {
      load.reset(new dbExprNode(dbvmLoadSelfBool + fd->type, fd));
    }
    lookahead = nextToken();
    return parsePostfix(std::move(load), fd, nullptr);
  }
  if (dbUserDefinedFunction* f = dbUserDefinedFunction::lookup(name)) {
    // lookahead is not advanced here, because the call begins with parsePrimary, which fetches its
    // own first token.
    return parseUserFunctionCall(f);
  }
  raiseError("Field not found", namePos);
}

dbExprPtr dbQueryCompiler::parseExists() {
  if (nextToken() != tknIdent) raiseError("Free variable name expected");
  // Lives on this stack frame and is linked in front of the outer variables. If the body raises an
  // error the unlinking below is skipped, so compile must clear scopeVariables. The index is the
  // nesting depth: 0 for the outermost, used again by the next EXISTS beside it.
  dbScopeVariable binding{scopeVariables, lastName, false, scopeDepth};
  scopeVariables = &binding;
  if (++scopeDepth > maxNestedExists) raiseError("Too many nested EXISTS clauses\n");
  int namePos = position;
  if (nextToken() != tknCol) raiseError("':' expected", namePos);
  // The body is one primary, so a condition with operators needs parentheses: exists i: (a[i] =
  // 1).
  dbExprPtr body = parsePrimary();
  if (body->type != exprBoolean) {
    raiseError("Expresion in EXISTS clause should be of boolean type");
  }
  // With the variable unused there is nothing to search over, and the body stands for the whole
  // clause.
  if (binding.used) body.reset(new dbExprNode(dbvmExists, body.release(), binding.index));
  dbAssert(scopeVariables == &binding);
  scopeDepth -= 1;
  scopeVariables = binding.next;
  return body;
}

// Maps the function token and the argument type to an opcode; -1 stands for a type the function
// does not take, and message is then reported.
dbExprPtr dbQueryCompiler::parseFunction(int function) {
  int fnPos = position;
  dbExprPtr arg = parsePrimary();
  int t = arg->type;
  int opcode = -1;
  const char* message = nullptr;
  switch (function) {
    case tknLength:
      opcode = t == exprArray ? dbvmLength : t == exprString ? dbvmStringLength : -1;
      message = "LENGTH function is defined only for arrays and strings";
      break;
    case tknLower:
      opcode = t == exprString ? dbvmStringLower : -1;
      message = "LOWER function can be applied only to string argument";
      break;
    case tknUpper:
      opcode = t == exprString ? dbvmStringUpper : -1;
      message = "UPPER function can be applied only to string argument";
      break;
    case tknAbs:
      opcode = t == exprInteger ? dbvmAbsInt : t == exprReal ? dbvmAbsReal : -1;
      message = "ABS function can be applied only to integer or real expression";
      break;
    case tknInteger:
      opcode = t == exprReal ? dbvmRealToInt : -1;
      message = "INTEGER function can be applied only to expression of real type";
      break;
    case tknReal:
      opcode = t == exprInteger ? dbvmIntToReal : -1;
      message = "REAL function can be applied only to expression of integer type";
      break;
    case tknString:
      opcode = t == exprInteger ? dbvmIntToString : t == exprReal ? dbvmRealToString : -1;
      message = "STRING function can be applied only to integer or real expression";
      break;
    default: dbAssert(false);
  }
  if (opcode < 0) raiseError(message, fnPos);
  // An argument in parentheses returns with lookahead behind ')', so an index on the result, as in
  // upper(name)[0], is read here.
  return parsePostfix(node(opcode, std::move(arg)), nullptr, nullptr);
}

dbExprPtr dbQueryCompiler::parseUserFunctionCall(dbUserDefinedFunction* f) {
  int namePos = position;
  dbExprPtr arg = parsePrimary();
  dbExprPtr result;
  if (f->argumentCount() == 1) {
    // The one conversion made for arguments: an integer passed to a one-argument real function.
    // Other fixed types must match exactly.
    if (f->argumentType() == exprReal && arg->type == exprInteger) {
      arg = toReal(std::move(arg));
    } else if (f->argumentType() == dbUserDefinedFunction::anyType) {
      if (!isCallArgument(arg->type)) {
        raiseError(
            "User function should receive parameter of boolean, integer, real, "
            "string, reference or user defined type",
            namePos);
      }
    } else if (arg->type != f->argumentType()) {
      raiseError("Incompatible function argument", namePos);
    }
    result.reset(new dbExprNode(dbvmFuncInt2Bool + f->signatureCode,
                                reinterpret_cast<const void*>(f->entry), arg.release(), nullptr,
                                nullptr));
  } else {
    if (arg->type != exprList) raiseError("Too few paramters for user defined function");
    std::vector<dbExprPtr> items;  // last item first
    for (dbExprNode* l = arg.get(); l != nullptr; l = l->operand[0]) {
      if (!isCallArgument(l->operand[1]->type)) {
        raiseError(
            "User function should receive parameters of boolean, integer, real, "
            "string, reference or user defined type",
            namePos);
      }
      // Tested before an item is added, so items never outgrows argumentCount and the copy into
      // args stays within its three places.
      if (int(items.size()) == f->argumentCount()) {
        raiseError("Too many parameters for user defined function");
      }
      items.emplace_back(l->operand[1]);
      // The item now belongs to items; cleared so that arg does not delete it a second time, also
      // when an error unwinds both.
      l->operand[1] = nullptr;
    }
    arg.reset();
    if (int(items.size()) < f->argumentCount()) {
      raiseError("Too few parameters for user defined function");
    }
    dbExprNode* args[3] = {nullptr, nullptr, nullptr};
    // Turns the order round: of three items, items[0] is the last argument and goes to args[2].
    for (size_t i = 0; i < items.size(); i++) args[items.size() - 1 - i] = items[i].release();
    result.reset(new dbExprNode(dbvmFuncInt2Bool + f->signatureCode,
                                reinterpret_cast<const void*>(f->entry), args[0], args[1],
                                args[2]));
  }
  return parsePostfix(std::move(result), nullptr, nullptr);
}

// {[ index ] | . name} after a value `e` (absent for a structure field) of the known field
// `fd` (possibly absent), referring into `refTable` (possibly absent).
dbExprPtr dbQueryCompiler::parsePostfix(dbExprPtr e, dbFieldDescriptor* fd,
                                        dbTableDescriptor* refTable) {
  // Each round takes one index or member. e is the value so far, and fd describes it when a field
  // is known. e is empty only while the path runs through structures of the record itself, as in
  // address.city, which ends in one load from the record.
  while (true) {
    if (lookahead == tknLbr) {
      if (!e || (e->type != exprArray && e->type != exprString)) {
        raiseError("Index can be applied only to arrays");
      }
      dbExprPtr index = parseOr();
      if (lookahead != tknRbr) raiseError("']' expected");
      if (index->type != exprInteger && index->type != exprFreeVar) {
        raiseError("Index should have integer type");
      }
      if (e->type == exprString) {
        lookahead = nextToken();
        // A character is the end of the path; no further index or member is read.
        return node(dbvmCharAt, std::move(e), std::move(index));
      }
      int elementSize = 4;  // an element of an array-of-references parameter
      if (fd != nullptr) {
        // The table is taken from the array's descriptor before fd moves on to the element, for
        // use if a '.' follows the element.
        if (refTable == nullptr) refTable = fd->refTable;
        fd = fd->components;
        elementSize = int32_t(fd->storedSize);
      }
      dbExprNode* array = e.release();
      e.reset(new dbExprNode(dbvmGetAt, array, index.release(), elementSize));
    } else if (lookahead == tknDot) {
      int dotPos = position;
      if (nextToken() != tknIdent) raiseError("identifier expected", dotPos);
      // A step into a structure produces no node. It just narrows fd, and the load below uses the
      // member's descriptor.
      if (fd != nullptr && fd->type == tpStructure) {
        fd = fd->findComponent(lastName);
        if (fd == nullptr) raiseError("Field not found");
      } else {
        if (!e || e->type != exprReference) {
          raiseError("Left operand of '.' should be structure or reference", dotPos);
        }
        // A table known from the parameter, the array or FIRST, LAST and CURRENT comes before that
        // of the field.
        dbTableDescriptor* target = refTable != nullptr ? refTable
                                    : fd != nullptr     ? fd->refTable
                                                        : nullptr;
        fd = target != nullptr ? target->findField(lastName) : nullptr;
        if (fd == nullptr) raiseError("Field not found");
        e = node(dbvmDeref, std::move(e));
        // That table served this step. The next reference on the path is described by its own
        // field.
        refTable = nullptr;
      }
    } else {
      // A structure, named directly or reached through a reference or an array, is
      // never a value: a member must follow.
      if (!e || (fd != nullptr && fd->type == tpStructure)) raiseError("'.' expected");
      return e;
    }
    // Load the element or member just named.
    dbExprNode* base = e.release();
    // After a step, fd is null only for an element of an array parameter, which has no descriptor.
    if (fd == nullptr) {
      e.reset(new dbExprNode(dbvmLoadReference, base));  // element of a reference array
    } else if (fd->type == tpRaw) {
      // Without a base the value is read from the record under test, with one from the
      // dereferenced record or the array element.
      e.reset(new dbExprNode(base ? dbvmLoadRawBinary : dbvmLoadSelfRawBinary, fd, base));
    } else if (fd->type == tpStructure) {
      e.reset(base);  // waits for a member
    } else {
      e.reset(
          new dbExprNode(base ? dbvmLoadBool + fd->type : dbvmLoadSelfBool + fd->type, fd, base));
    }
    lookahead = nextToken();
  }
}

// Entered with lookahead on START. FOLLOW is recognised here alone, so it needs a START FROM
// before it.
void dbQueryCompiler::parseStartFollow(dbQuery& query) {
  int startPos = position;
  if (nextToken() != tknFrom) raiseError("FROM expected after START", startPos);
  int fromPos = position;
  switch (nextToken()) {
    case tknFirst: query.startFrom = dbCompiledQuery::StartFromFirst; break;
    case tknLast: query.startFrom = dbCompiledQuery::StartFromLast; break;
    case tknVar:
      switch (paramKind) {
        case dbQueryElement::qeReference:
          // The variable must refer to the queried table, since the search starts at the rows it
          // names.
          if (paramTable != table) raiseError("Incompatiable type of reference variable");
          query.startFrom = dbCompiledQuery::StartFromRef;
          break;
        case dbQueryElement::qeArrayOfRef:
        case dbQueryElement::qeArrayOfRefIndirect:
          if (paramTable != table) raiseError("Incompatiable type of array of reference variable");
          query.startFrom = paramKind == dbQueryElement::qeArrayOfRef
                                ? dbCompiledQuery::StartFromArrayOfRef
                                : dbCompiledQuery::StartFromArrayOfRefIndirect;
          break;
        default: raiseError("Reference or array of reference variable expected");
      }
      // Keeps the location given by the query element, not a value read from it.
      query.startParameter = paramAddress;
      break;
    default: raiseError("FIRST, LAST or reference varaible expected", fromPos);
  }
  lookahead = nextToken();
  if (lookahead == tknFollow) parseFollowBy(query);
}

void dbQueryCompiler::parseFollowBy(dbQuery& query) {
  int followPos = position;
  if (nextToken() != tknBy) raiseError("BY expected after FOLLOW", followPos);
  std::unique_ptr<dbFollowByItem, FollowByChain> items;
  do {
    int namePos = position;
    if (nextToken() != tknIdent) raiseError("Field name expected", namePos);
    dbFieldDescriptor* fd = table->findField(lastName);
    if (fd == nullptr) raiseError("Field not found");
    // A structure cannot be followed itself, so the path must go on through '.' until it reaches
    // another kind of field.
    while (fd->type == tpStructure) {
      if (nextToken() != tknDot) raiseError("'.' expected");
      int dotPos = position;
      if (nextToken() != tknIdent) raiseError("Field name expected", dotPos);
      fd = fd->findComponent(lastName);
      if (fd == nullptr) raiseError("Field not found");
    }
    bool reference = fd->type == tpReference && fd->refTable == table;
    // The target table may be recorded with the element or with the array; the element's entry
    // comes first.
    bool referenceArray =
        fd->type == tpArray && fd->components->type == tpReference &&
        (fd->components->refTable != nullptr ? fd->components->refTable : fd->refTable) == table;
    if (!reference && !referenceArray) {
      raiseError("Follow field should be of compatibale reference or array of reference type");
    }
    auto* item = new dbFollowByItem;
    item->field = fd;
    // New items go to the front, so "follow by a, b" leaves the chain b, a.
    item->next = items.release();
    items.reset(item);
  } while (nextToken() == tknComma);
  // Attached to the query before the rest of the text is checked, which is why compile takes the
  // chain back on an error.
  query.followBy = items.release();
}

dbOrderByItem* dbQueryCompiler::parseOrderBy() {
  int orderPos = position;
  if (nextToken() != tknBy) raiseError("BY expected after ORDER", orderPos);
  std::unique_ptr<dbOrderByItem, OrderByChain> first;
  dbOrderByItem* last = nullptr;
  int parentheses = 0;
  do {
    int itemPos = position;
    int token = nextToken();
    // An opening parenthesis in front of a key is taken as part of the list, not of the
    // expression, so that DESC and ASC may stand inside: for "(a, b desc)" the count is 1 from a
    // until the ')' after desc brings it to 0.
    if (token == tknLpar) {
      parentheses += 1;
    } else {
      ungetToken(token);
    }
    dbExprPtr key = parseOr();
    auto* item = new dbOrderByItem;
    // Linked in before the checks below, so that an error there frees the item with the chain.
    // Items are appended, because their order is the sort order.
    if (last == nullptr) {
      first.reset(item);
    } else {
      last->next = item;
    }
    last = item;
    int op = key->opcode;
    // A plain field of the record is sorted through its descriptor, and its node is dropped with
    // key. This relies on the load opcodes being consecutive from dbvmLoadSelfBool to
    // dbvmLoadSelfArray.
    if ((op >= dbvmLoadSelfBool && op <= dbvmLoadSelfArray) || op == dbvmLoadSelfRawBinary) {
      item->field = key->ref.field;
    } else if (op == dbvmLength && key->operand[0]->opcode == dbvmLoadSelfArray) {
      item->field = key->operand[0]->ref.field;  // arrays sort by their length
    } else if (!isScalar(key->type)) {
      raiseError("Expressions in ORDER BY part should have scalar type", itemPos);
    } else {
      item->expr = key.release();
    }
    dbAssert(item->expr != nullptr || item->field != nullptr);
    item->table = table;
    if (lookahead == tknDesc) {
      item->ascending = false;
      lookahead = nextToken();
    } else if (lookahead == tknAsc) {
      lookahead = nextToken();
    }
    if (lookahead == tknRpar) {
      if (parentheses == 0) raiseError("Unbalanced parentheses ");
      parentheses -= 1;
      lookahead = nextToken();
    }
  } while (lookahead == tknComma);
  return first.release();
}

// Returns true with tree, order and table stored in the query, or false after one reported error.
// The compiler is reused, so every scanner and scope member is set afresh before the first token
// is read.
bool dbQueryCompiler::compile(dbTableDescriptor* forTable, dbQuery& query) {
  query.release();
  error = Error();
  table = forTable;
  scopeVariables = nullptr;
  scopeDepth = 0;
  piece = query.firstElement();
  position = 0;
  tokenStart = 0;
  wherePosition = 0;
  lineCorrection = 0;
  tokenPutBack = false;
  lookahead = tknEof;
  try {
    dbExprPtr tree = parseOr();
    // exprVoid is the empty condition. This case reports without throwing: nothing has been stored
    // in the query yet, and tree frees itself on return.
    if (tree->type != exprBoolean && tree->type != exprVoid) {
      report("Conditional expression should have boolean type\n", 0);
      return false;
    }
    if (lookahead == tknStart) parseStartFollow(query);
    std::unique_ptr<dbOrderByItem, OrderByChain> orderBy;
    if (lookahead == tknOrder) orderBy.reset(parseOrderBy());
    // A token no part has taken, such as a second operand without an operator, is reported at its
    // own start.
    if (lookahead != tknEof) raiseError("End of query expected", tokenStart);
    // Handed over after the last check, so a failed compilation does not leave a tree or a sort
    // order from this text in the query.
    query.orderBy = orderBy.release();
    query.tree = tree.release();
    query.table = forTable;
    return true;
  } catch (const dbCompileError&) {
    // tree and orderBy were freed while the exception unwound. The follow chain already hung on
    // the query, so it is freed here.
    std::unique_ptr<dbFollowByItem, FollowByChain> items(query.followBy);
    query.followBy = nullptr;
    query.startFrom = dbCompiledQuery::StartFromNone;
    // Scope variables were linked from stack frames that no longer exist.
    scopeVariables = nullptr;
    scopeDepth = 0;
    // Frees a string constant that was scanned but never put into a node.
    stringToken.reset();
    return false;
  }
}
