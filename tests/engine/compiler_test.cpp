/*
 * Compiles query texts with dbQueryCompiler and checks either the resulting tree, printed by
 * dbDumpQuery, or the message and position of the error. Most checks sit in one table of cases:
 * QueryBuilder cuts a text with {kind} markers into text and parameter pieces, compileText
 * compiles them against QRec and renders the outcome as one string, and expected renders the case
 * in the same form for the comparison. Separate tests cover length limits, members read directly
 * from the compiled query, node release, keyword tags and user functions. Registered functions
 * hang on a static list, so their fixture empties it after each test.
 */
#include "engine/query/compiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "engine/base/symbol.h"
#include "engine/query/exprdump.h"
#include "engine/query/query.h"
#include "query_testtables.h"

QUERY_TEST_TABLES();

// A record whose later fields lie beyond 64 KiB.
class QBig {
 public:
  // The padding puts the next field at offset 70000 in the object. An offset cut to 16 bits would
  // come out as 70000 - 65536 = 4464, which the test on large offsets would notice.
  char pad[70000];
  int32_t after;
  DB_TABLE_CLASS();
};
DB_DESCRIBE(QBig, DB_RAW(pad), DB_FIELD(after));
DB_TABLE(QBig);

namespace {

// Variables the parameters of the cases are bound to.
struct Variables {
  bool b = false;
  int8_t i1 = 0;
  int16_t i2 = 0;
  int32_t i4 = 0;
  int64_t i8 = 0;
  float r4 = 0;
  double r8 = 0;
  // A {sp} piece passes the address of this pointer, while {s} passes the characters themselves,
  // so the two reach the compiler as different element kinds and give param.stringptr and
  // param.string in the dumps.
  const char* sp = "text";
  oid_t ref = 0;
  char raw[8] = {};
  int arrayStandIn = 0;  // array parameters are never read by the compiler
};

// Builds a query from a text in which {kind} stands for a parameter piece.
class QueryBuilder {
 public:
  // Walks from marker to marker, adding a text piece for the stretch before a marker and a
  // parameter piece for the marker. For example "id={i4}order by name" becomes the text "id=", an
  // Int4 parameter and the text "order by name". An empty spec adds no piece. Each { needs a }
  // after it, because the result of that search is used directly.
  void build(dbQuery& query, const char* spec) {
    const char* p = spec;
    while (*p != '\0') {
      const char* open = std::strchr(p, '{');
      // With no marker left, the rest of the text is the last piece. A text that ends in a marker
      // leaves the loop through its condition instead and gets no empty piece at the end.
      if (open == nullptr) {
        query.appendElement(dbQueryElement::qeText, text(p, std::strlen(p)));
        return;
      }
      // A marker at the very start, or right behind another marker, has no text before it. The
      // test keeps an empty text piece from being added there, so "{raw} < key" starts with the
      // parameter.
      if (open != p) query.appendElement(dbQueryElement::qeText, text(p, size_t(open - p)));
      const char* close = std::strchr(open, '}');
      // The kind is the text between the braces, without them: for "{i4}" the range runs from the
      // i up to, but not including, the closing brace.
      parameter(query, std::string(open + 1, close));
      p = close + 1;
    }
  }

 private:
  // Copies the stretch, since the spec has no terminator where a piece ends, and returns a pointer
  // into the copy. The deque matters: adding at its end leaves the earlier strings where they are,
  // so pointers already handed to the query stay good. A vector would move its strings when it
  // grows, and short strings carry their characters inside the object.
  const char* text(const char* from, size_t length) {
    texts.emplace_back(from, length);
    return texts.back().c_str();
  }

  // Appends the element for one marker. The values come from the shared Variables, so two markers
  // of the same kind in a text are bound to the same address. An unknown kind fails the test and
  // appends nothing, but the build goes on with the remaining text.
  void parameter(dbQuery& q, const std::string& kind) {
    using E = dbQueryElement;
    // The reference kinds also name the table they refer to. {ref} and {refother} bind the same
    // variable and differ just in this table, which is what lets "start from {ref}" compile while
    // "start from {refother}" is refused; {arr} and {arrother} form the same kind of pair.
    dbTableDescriptor* rec = &QRec::dbDescriptor;
    if (kind == "b")
      q.appendElement(E::qeBool, &v.b);
    else if (kind == "i1")
      q.appendElement(E::qeInt1, &v.i1);
    else if (kind == "i2")
      q.appendElement(E::qeInt2, &v.i2);
    else if (kind == "i4")
      q.appendElement(E::qeInt4, &v.i4);
    else if (kind == "i8")
      q.appendElement(E::qeInt8, &v.i8);
    else if (kind == "r4")
      q.appendElement(E::qeReal4, &v.r4);
    else if (kind == "r8")
      q.appendElement(E::qeReal8, &v.r8);
    else if (kind == "s")
      q.appendElement(E::qeString, "in place");
    else if (kind == "sp")
      q.appendElement(E::qeStringIndirect, &v.sp);
    else if (kind == "ref")
      q.appendElement(E::qeReference, &v.ref, rec);
    else if (kind == "refother")
      q.appendElement(E::qeReference, &v.ref, &QOther::dbDescriptor);
    else if (kind == "arr")
      q.appendElement(E::qeArrayOfRef, &v.arrayStandIn, rec);
    else if (kind == "arrp")
      q.appendElement(E::qeArrayOfRefIndirect, &v.arrayStandIn, rec);
    else if (kind == "arrother")
      q.appendElement(E::qeArrayOfRef, &v.arrayStandIn, &QOther::dbDescriptor);
    else if (kind == "raw")
      q.appendElement(E::qeRaw, v.raw);
    else
      ADD_FAILURE() << "unknown parameter kind " << kind;
  }

  // Queries receive addresses inside this member, so the builder has to live as long as the query
  // that it filled is being compiled.
  Variables v;
  std::deque<std::string> texts;  // pieces must stay valid while the query is compiled
};

// One row of the table. A non-null dump means that the text must compile, and message and position
// are then ignored. With a null dump the text must fail with exactly this message and position.
struct Case {
  const char* text;
  const char* dump;     // expected dump, or null when an error is expected
  const char* message;  // expected message
  // Zero-based column within the current line of the current text piece. In "id = 1\n and zz = 2"
  // the name zz is reported at 5, counted from after the line break, and in "id = {i4} and zz = 1"
  // also at 5, counted from the end of the parameter.
  int position;
};

// Dump of the query when it compiles, else "error: <message> @ <position>".
std::string compileText(dbQueryCompiler& compiler, const char* spec) {
  // Declared before the query, so it is destroyed after it. The pieces in the query point into the
  // builder's strings and variables.
  QueryBuilder builder;
  dbQuery query;
  builder.build(query, spec);
  if (compiler.compile(&QRec::dbDescriptor, query)) {
    EXPECT_TRUE(compiler.lastError().message.empty());
    return dbDumpQuery(query);
  }
  EXPECT_FALSE(query.isCompiled());
  EXPECT_EQ(query.orderBy, nullptr);
  EXPECT_EQ(query.followBy, nullptr);
  return "error: " + compiler.lastError().message + " @ " +
         std::to_string(compiler.lastError().position);
}

// Must produce the same layout as compileText, down to the " @ " before the position. When a case
// that should fail compiles, the comparison then shows the unexpected dump next to the wanted
// error, and the other way round.
std::string expected(const Case& c) {
  if (c.dump != nullptr) return c.dump;
  return std::string("error: ") + c.message + " @ " + std::to_string(c.position);
}

// Expands to a brace initializer, so the values have to stay in the order of the members of Case.
// The null message is never read, because expected returns the dump first.
#define OK(text, dump) \
  { text, dump, nullptr, 0 }
// The null dump marks the row as an expected error. Messages are compared letter by letter,
// including the line break or blank that ends some of them, so a change of wording in the compiler
// needs the same change in the table.
#define ERR(text, message, position) \
  { text, nullptr, message, position }

// Reading hints for the dumps. A parameter left of a comparison moves to the right and the
// operator is mirrored: "{i4} < id" becomes gt with the field first, while the literal in "5 < id"
// stays in place. Integers that meet reals are converted, a literal directly (2 becomes real 2)
// and a field through int2real. Chained "or" nests to the right, but an IN list becomes equalities
// joined to the left. EXISTS variables are numbered from 0 by depth, a fourth level is refused,
// and a level whose variable is unused leaves no node.
const Case cases[] = {
    // Empty conditions and the application's own queries
    OK("", "void"),
    OK("order by name, value", "void order by name asc, value asc"),
    OK("id={i4}order by name,value",
       "(eq.int (self.int4 id) (param.int4)) order by name asc, value asc"),
    OK("id>{i4}", "(gt.int (self.int4 id) (param.int4))"),

    // Precedence and associativity
    OK("id + 2 * 3 = 7", "(eq.int (add.int (self.int4 id) (mul.int (int 2) (int 3))) (int 7))"),
    OK("id - 1 - 2 = 0", "(eq.int (sub.int (sub.int (self.int4 id) (int 1)) (int 2)) (int 0))"),
    OK("id / 2 * 3 = 0", "(eq.int (mul.int (div.int (self.int4 id) (int 2)) (int 3)) (int 0))"),
    OK("2 ^ 3 ^ 2 = i8", "(eq.int (pow.int (int 2) (pow.int (int 3) (int 2))) (self.int8 i8))"),
    OK("-2 ^ 2 = 4", "(eq.int (pow.int (int -2) (int 2)) (int 4))"),
    OK("r8 ^ 2 > 1", "(gt.real (pow.realint (self.real8 r8) (int 2)) (real 1))"),
    OK("2 ^ r8 > 1", "(gt.real (pow.real (real 2) (self.real8 r8)) (real 1))"),
    OK("flag or flag and not flag",
       "(or (self.bool flag) (and (self.bool flag) (not (self.bool flag))))"),
    OK("flag or flag or flag", "(or (self.bool flag) (or (self.bool flag) (self.bool flag)))"),
    OK("flag and flag and flag", "(and (self.bool flag) (and (self.bool flag) (self.bool flag)))"),
    OK("not id = 1 and flag", "(and (not (eq.int (self.int4 id) (int 1))) (self.bool flag))"),
    OK("(id and 3) = (id or 4)",
       "(eq.int (and.int (self.int4 id) (int 3)) (or.int (self.int4 id) (int 4)))"),
    OK("(id + 1) * 2 = 4", "(eq.int (mul.int (add.int (self.int4 id) (int 1)) (int 2)) (int 4))"),
    ERR("id or flag", "Bad operands for OR operator", 5),
    ERR("flag and 1", "Bad operands for AND operator", 8),

    // Comparisons of each type, conversions and mirroring
    OK("id = 1.5", "(eq.real (int2real (self.int4 id)) (real 1.5))"),
    OK("2 = 2.0", "(eq.real (real 2) (real 2))"),
    OK("5 < id", "(lt.int (int 5) (self.int4 id))"),
    OK("i1 <= i2", "(le.int (self.int1 i1) (self.int2 i2))"),
    OK("r4 >= r8", "(ge.real (self.real4 r4) (self.real8 r8))"),
    OK("name <> value", "(ne.string (self.string name) (self.string value))"),
    OK("name != 'a'", "(ne.string (self.string name) (string 'a'))"),
    OK("name > 'a'", "(gt.string (self.string name) (string 'a'))"),
    OK("next = 5", "(eq.ref (self.ref next) (int2ref (int 5)))"),
    OK("5 <> next", "(ne.ref (int2ref (int 5)) (self.ref next))"),
    OK("current = next", "(eq.ref current (self.ref next))"),
    OK("next = null", "(eq.ref (self.ref next) null)"),
    OK("flag = true", "(eq.bool (self.bool flag) true)"),
    OK("flag <> false", "(ne.bool (self.bool flag) false)"),
    OK("key = key", "(eq.raw/8 (self.raw key) (self.raw key))"),
    OK("key < {raw}", "(lt.raw/8 (self.raw key) (param.raw))"),
    OK("{raw} < key", "(gt.raw/8 (self.raw key) (param.raw))"),
    OK("{i4} < id", "(gt.int (self.int4 id) (param.int4))"),
    OK("{i4} >= id + 1", "(le.int (add.int (self.int4 id) (int 1)) (param.int4))"),
    OK("{r8} = id", "(eq.real (int2real (self.int4 id)) (param.real8))"),
    OK("{i4} = r8", "(eq.real (int2real (param.int4)) (self.real8 r8))"),
    OK("{s} <= name", "(ge.string (self.string name) (param.string))"),
    ERR("next > next", "References can be checked only for equality", 6),
    ERR("flag < flag", "Boolean variables can be checked only for equality", 6),
    ERR("name = 1", "operands of relation operator should be of integer, real or string type", 6),
    ERR("name < 1.5", "operands of relation operator should be of intger, real or string type", 0),
    ERR("1.5 < name", "operands of relation operator should be of intger, real or string type", 5),
    ERR("{raw} = {raw}",
        "Operations with raw binary types should include at least one record field", 0),

    // BETWEEN, LIKE
    OK("id between 1 and 10", "(between.int (self.int4 id) (int 1) (int 10))"),
    OK("id between 1 and 2.5", "(between.real (int2real (self.int4 id)) (real 1) (real 2.5))"),
    OK("name between 'a' and 'b'", "(between.string (self.string name) (string 'a') (string 'b'))"),
    OK("key between key and {raw}", "(between.raw/8 (self.raw key) (self.raw key) (param.raw))"),
    ERR("{raw} between key and key",
        "Operations with raw binary types should include at least one record field", 20),
    OK("id not between 1 and 2", "(not (between.int (self.int4 id) (int 1) (int 2)))"),
    ERR("id between 1 or 2", "AND expected", 14),
    ERR("name between 1 and 2",
        "operands of BETWEEN operator should be of integer, real or string type", 12),
    ERR("name between 1.5 and 2",
        "operand of BETWEEN operator should be of integer, real or string type", 0),
    ERR("r8 between name and 2",
        "operand of BETWEEN operator should be of integer, real or string type", 10),
    ERR("r8 between 1 and name",
        "operand of BETWEEN operator should be of integer, real or string type", 16),
    OK("name like 'a%'", "(like (self.string name) (string 'a%'))"),
    OK("name like 'a\\%' escape '\\'",
       "(like.escape (self.string name) (string 'a\\%') (string '\\'))"),
    OK("name not like 'x'", "(not (like (self.string name) (string 'x')))"),
    ERR("id like 'x'", "operands of LIKE operator should be of string type", 7),
    ERR("name like 'a' escape 1", "String literal espected after ESCAPE", 20),
    ERR("name not = 1", "LIKE, BETWEEN or IN expected", 8),

    // IN
    OK("id in (1, 2, 3)",
       "(or (or (eq.int (self.int4 id) (int 1)) (eq.int (self.int4 id) (int 2))) "
       "(eq.int (self.int4 id) (int 3)))"),
    OK("id in (1.5, 2)",
       "(or (eq.real (int2real (self.int4 id)) (real 1.5)) (eq.int (self.int4 id) (int 2)))"),
    OK("3 in (1.5, 3)", "(or (eq.real (real 3) (real 1.5)) (eq.int (int 3) (int 3)))"),
    OK("r8 in (1, 2.5)",
       "(or (eq.real (self.real8 r8) (real 1)) (eq.real (self.real8 r8) (real 2.5)))"),
    OK("next in (1, next)",
       "(or (eq.ref (self.ref next) (int2ref (int 1))) (eq.ref (self.ref next) (self.ref next)))"),
    OK("id in (next, 2)",
       "(or (eq.ref (int2ref (self.int4 id)) (self.ref next)) (eq.int (self.int4 id) (int 2)))"),
    OK("name in ('a', value)",
       "(or (eq.string (self.string name) (string 'a')) "
       "(eq.string (self.string name) (self.string value)))"),
    OK("flag in (true, flag)",
       "(or (eq.bool (self.bool flag) true) (eq.bool (self.bool flag) (self.bool flag)))"),
    OK("key in ({raw}, key)",
       "(or (eq.raw/8 (self.raw key) (param.raw)) (eq.raw/8 (self.raw key) (self.raw key)))"),
    OK("id not in (1, 2)",
       "(not (or (eq.int (self.int4 id) (int 1)) (eq.int (self.int4 id) (int 2))))"),
    OK("id in ints", "(in.int4 (self.int4 id) (self.array ints))"),
    OK("next in refs", "(in.ref (self.ref next) (self.array refs))"),
    OK("id in {arr}", "(in.ref (int2ref (self.int4 id)) (param.refarray))"),
    OK("next in {arrp}", "(in.ref (self.ref next) (param.refarrayptr))"),
    OK("'ab' in name", "(in.substring (string 'ab') (self.string name))"),
    ERR("id in (1, 'a')", "Expression 2 in right part of IN operator have incompatible type", 14),
    ERR("name in (1, 'a')", "Expression 1 in right part of IN operator have incompatible type", 16),
    ERR("name in ints",
        "Type of selective expression of IN operator doesn't match type of the array", 12),
    ERR("r8 in refs", "Type of selective expression of IN operator doesn't match type of the array",
        10),
    ERR("id in name", "Left operand of IN expression hasn't string type", 10),
    ERR("id in 5", "List of expressions or array expected", 5),
    ERR("id in (5)", "List of expressions or array expected", 5),

    // IS NULL
    OK("next is null", "(isnull (self.ref next))"),
    OK("next is not null", "(not (isnull (self.ref next)))"),
    OK("next.next is null and flag",
       "(and (isnull (load.ref next (deref (self.ref next)))) (self.bool flag))"),
    ERR("id is null", "IS [NOT] NULL predicate can be applied only to references", 5),
    ERR("next is not 5", "NULL expected", 11),
    ERR("next is 5", "[NOT] NULL expected", 7),

    // EXISTS
    OK("exists i: (ints[i] = 5)",
       "(exists#0 (eq.int (load.int4 ints[] (at/4 (self.array ints) (var#0))) (int 5)))"),
    OK("exists i: (id = 1)", "(eq.int (self.int4 id) (int 1))"),
    OK("exists i: exists j: exists k: (ints[i] = ints[j] and ints[k] = 0)",
       "(exists#0 (exists#1 (exists#2 (and "
       "(eq.int (load.int4 ints[] (at/4 (self.array ints) (var#0))) "
       "(load.int4 ints[] (at/4 (self.array ints) (var#1)))) "
       "(eq.int (load.int4 ints[] (at/4 (self.array ints) (var#2))) (int 0))))))"),
    OK("exists i: exists j: (ints[j] = 1)",
       "(exists#1 (eq.int (load.int4 ints[] (at/4 (self.array ints) (var#1))) (int 1)))"),
    ERR("exists i: exists j: exists k: exists l: (ints[l] = 0)", "Too many nested EXISTS clauses\n",
        37),
    ERR("exists i: ints[i] = 5", "Expresion in EXISTS clause should be of boolean type", 18),
    ERR("exists 5: (id = 1)", "Free variable name expected", 7),
    ERR("exists i (id = 1)", "':' expected", 8),
    ERR("exists i: (ints[i] = 1) and i = 1", "Field not found", 28),

    // Literals
    OK("name = 'it''s'", "(eq.string (self.string name) (string 'it''s'))"),
    OK("name = ''''", "(eq.string (self.string name) (string ''''))"),
    OK("name = ''", "(eq.string (self.string name) (string ''))"),
    ERR("name = 'abc", "Unterminated character constant", 11),
    OK("i8 = 999999999", "(eq.int (self.int8 i8) (int 999999999))"),
    OK("i8 = 12345678901", "(eq.int (self.int8 i8) (int 12345678901))"),
    OK("i8 = 9223372036854775807", "(eq.int (self.int8 i8) (int 9223372036854775807))"),
    OK("i8 = -9223372036854775807", "(eq.int (self.int8 i8) (int -9223372036854775807))"),
    OK("i8 = 000000000000000000000000001", "(eq.int (self.int8 i8) (int 1))"),
    ERR("i8 = 9223372036854775808", "Bad integer constant", 23),
    ERR("i8 = 99999999999999999999999", "Bad integer constant", 27),
    OK("r8 = 1e3", "(eq.real (self.real8 r8) (real 1000))"),
    OK("r8 = 1.5", "(eq.real (self.real8 r8) (real 1.5))"),
    OK("r8 = 2.", "(eq.real (self.real8 r8) (real 2))"),
    OK("r8 = 1.7976931348623157e308", "(eq.real (self.real8 r8) (real 1.7976931348623157e+308))"),
    OK("r8 = 25E-1", "(eq.real (self.real8 r8) (real 2.5))"),
    ERR("r8 = 1e999", "Bad floating point constant", 9),
    ERR("r8 = .5", "operand expected", 5),

    // Unary operators
    OK("i8 = not 5", "(eq.int (self.int8 i8) (int -6))"),
    OK("id = - -5", "(eq.int (self.int4 id) (int 5))"),
    OK("id = -id", "(eq.int (self.int4 id) (neg.int (self.int4 id)))"),
    OK("r8 = -r8", "(eq.real (self.real8 r8) (neg.real (self.real8 r8)))"),
    OK("r8 = -1.5", "(eq.real (self.real8 r8) (real -1.5))"),
    OK("id = not id", "(eq.int (self.int4 id) (not.int (self.int4 id)))"),
    OK("not flag", "(not (self.bool flag))"),
    ERR("-name = 'a'", "Unary minus can be applied only to integer or real expressions", 1),
    ERR("+id = 1", "Using of unary plus operator has no sence", 0),
    ERR("not name", "NOT operator can be applied only to integer or boolean expressions", 3),

    // Arithmetic
    OK("name + value = 'ab'",
       "(eq.string (concat (self.string name) (self.string value)) (string 'ab'))"),
    OK("name || 'x' = 'ab'", "(eq.string (concat (self.string name) (string 'x')) (string 'ab'))"),
    OK("id || 1 = 2", "(eq.int (add.int (self.int4 id) (int 1)) (int 2))"),
    OK("r4 + 1 < r8 * 2",
       "(lt.real (add.real (self.real4 r4) (real 1)) (mul.real (self.real8 r8) (real 2)))"),
    OK("id - r8 / 2 = 0",
       "(eq.real (sub.real (int2real (self.int4 id)) (div.real (self.real8 r8) (real 2))) (real "
       "0))"),
    ERR("name - value = ''", "Operation - is not defined for strings", 6),
    ERR("name * 2 = 1", "operands of arithmentic operator should be of integer or real type", 6),
    ERR("name + 1.5 = 1", "operands of arithmetic operators should be of integer or real type", 0),
    ERR("1.5 + name = 1", "operands of arithmetic operator should be of integer or real type", 5),
    ERR("flag + 1 = 1", "operands of arithmentic operator should be of integer or real type", 6),
    ERR("flag ^ 2 = 1", "operands of arithmentic operator should be of integer or real type", 6),
    ERR("name ^ 1.5 = 1", "operands of arithmetic operators should be of integer or real type", 0),
    ERR("r8 ^ name = 1", "operands of arithmetic operator should be of integer or real type", 4),

    // Built-in functions
    OK("length(name) = 3", "(eq.int (strlen (self.string name)) (int 3))"),
    OK("length ints = 2", "(eq.int (length (self.array ints)) (int 2))"),
    OK("length('abc') = 3", "(eq.int (strlen (string 'abc')) (int 3))"),
    OK("lower(name) = 'a'", "(eq.string (lower (self.string name)) (string 'a'))"),
    OK("upper name = 'A'", "(eq.string (upper (self.string name)) (string 'A'))"),
    OK("abs(id) = 1", "(eq.int (abs.int (self.int4 id)) (int 1))"),
    OK("abs(r8) = 1.5", "(eq.real (abs.real (self.real8 r8)) (real 1.5))"),
    OK("integer(r8) = 1", "(eq.int (real2int (self.real8 r8)) (int 1))"),
    OK("real(id) = 1.5", "(eq.real (int2real (self.int4 id)) (real 1.5))"),
    OK("string(id) = '1'", "(eq.string (int2string (self.int4 id)) (string '1'))"),
    OK("string(r8) = '1'", "(eq.string (real2string (self.real8 r8)) (string '1'))"),
    OK("upper(name)[0] = 65", "(eq.int (charat (upper (self.string name)) (int 0)) (int 65))"),
    ERR("length id = 1", "LENGTH function is defined only for arrays and strings", 6),
    ERR("lower(id) = 'a'", "LOWER function can be applied only to string argument", 5),
    ERR("upper(id) = 'a'", "UPPER function can be applied only to string argument", 5),
    ERR("abs(name) = 1", "ABS function can be applied only to integer or real expression", 3),
    ERR("integer(id) = 1", "INTEGER function can be applied only to expression of real type", 7),
    ERR("real(r8) = 1", "REAL function can be applied only to expression of integer type", 4),
    ERR("string(name) = 'a'", "STRING function can be applied only to integer or real expression",
        6),

    // Indexing, members, dereference
    OK("'abc'[1] = 98", "(eq.int (charat (string 'abc') (int 1)) (int 98))"),
    OK("name[0] = 97", "(eq.int (charat (self.string name) (int 0)) (int 97))"),
    OK("ints[id + 1] = 1",
       "(eq.int (load.int4 ints[] (at/4 (self.array ints) (add.int (self.int4 id) (int 1)))) (int "
       "1))"),
    OK("stamp.year = 2000", "(eq.int (self.int4 stamp.year) (int 2000))"),
    OK("stamp.total = 3", "(eq.int (selfcall.int4 stamp.total) (int 3))"),
    OK("next.id = 1", "(eq.int (load.int4 id (deref (self.ref next))) (int 1))"),
    OK("next.next.name = 'a'",
       "(eq.string (load.string name (deref (load.ref next (deref (self.ref next))))) (string "
       "'a'))"),
    OK("next.stamp.month = 1", "(eq.int (load.int4 stamp.month (deref (self.ref next))) (int 1))"),
    OK("other.x = 1", "(eq.int (load.int4 x (deref (self.ref other))) (int 1))"),
    OK("refs[0].id = 1",
       "(eq.int (load.int4 id (deref (load.ref refs[] (at/4 (self.array refs) (int 0))))) (int "
       "1))"),
    OK("{arr}[0].id = 1",
       "(eq.int (load.int4 id (deref (load.ref (at/4 (param.refarray) (int 0))))) (int 1))"),
    OK("{ref}.id = 1", "(eq.int (load.int4 id (deref (param.ref))) (int 1))"),
    OK("first.id = 1", "(eq.int (load.int4 id (deref first)) (int 1))"),
    OK("last.key = key", "(eq.raw/8 (load.raw key (deref last)) (self.raw key))"),
    ERR("stamp = 1", "'.' expected", 6),
    ERR("next.stamp = 1", "'.' expected", 11),
    ERR("order by next.stamp", "'.' expected", 19),
    ERR("stamp.month2 = 1", "Field not found", 11),
    ERR("id.x = 1", "Left operand of '.' should be structure or reference", 3),
    ERR("next.zz = 1", "Field not found", 6),
    ERR("next.x = 1", "Field not found", 5),
    ERR("next. = 1", "identifier expected", 5),
    ERR("id[1] = 1", "Index can be applied only to arrays", 2),
    ERR("stamp[1] = 1", "Index can be applied only to arrays", 5),
    ERR("ints[name] = 1", "Index should have integer type", 9),
    ERR("ints[1 = 1", "']' expected", 10),
    ERR("(id = 1", "')' expected", 7),

    // Parameters of every kind
    OK("flag = {b}", "(eq.bool (self.bool flag) (param.bool))"),
    OK("id = {i1}", "(eq.int (self.int4 id) (param.int1))"),
    OK("id = {i2}", "(eq.int (self.int4 id) (param.int2))"),
    OK("id = {i8}", "(eq.int (self.int4 id) (param.int8))"),
    OK("r8 = {r4}", "(eq.real (self.real8 r8) (param.real4))"),
    OK("name = {s}", "(eq.string (self.string name) (param.string))"),
    OK("name = {sp}", "(eq.string (self.string name) (param.stringptr))"),
    OK("next = {ref}", "(eq.ref (self.ref next) (param.ref))"),
    OK("{ref} = next", "(eq.ref (self.ref next) (param.ref))"),
    ERR("id = {i4} + 'a'", "operands of arithmentic operator should be of integer or real type", 2),

    // START FROM and FOLLOW BY
    OK("start from first", "void start from first"),
    OK("id > 1 start from last follow by next",
       "(gt.int (self.int4 id) (int 1)) start from last follow by next"),
    OK("start from first follow by next, refs order by id",
       "void start from first follow by refs, next order by id asc"),
    OK("start from {ref}", "void start from parameter"),
    OK("start from {arr}", "void start from parameter array"),
    OK("start from {arrp}", "void start from parameter array pointer"),
    ERR("start from {refother}", "Incompatiable type of reference variable", 0),
    ERR("start from {arrother}", "Incompatiable type of array of reference variable", 0),
    ERR("start from {i4}", "Reference or array of reference variable expected", 0),
    ERR("start next", "FROM expected after START", 5),
    ERR("start from id", "FIRST, LAST or reference varaible expected", 10),
    ERR("start from first follow next", "BY expected after FOLLOW", 23),
    ERR("start from first follow by id",
        "Follow field should be of compatibale reference or array of reference type", 28),
    ERR("start from first follow by other",
        "Follow field should be of compatibale reference or array of reference type", 31),
    ERR("start from first follow by zz", "Field not found", 28),
    ERR("start from first follow by 1", "Field name expected", 26),
    ERR("start from first follow by stamp", "'.' expected", 32),
    ERR("start from first follow by stamp.year",
        "Follow field should be of compatibale reference or array of reference type", 36),

    // ORDER BY
    OK("order by name desc, value asc", "void order by name desc, value asc"),
    OK("order by (name desc)", "void order by name desc"),
    OK("order by (name), (value desc)", "void order by name asc, value desc"),
    OK("id = 1 order by id", "(eq.int (self.int4 id) (int 1)) order by id asc"),
    OK("order by id + 1 desc", "void order by (add.int (self.int4 id) (int 1)) desc"),
    OK("order by length(ints), key", "void order by ints asc, key asc"),
    OK("order by ints, stamp.year", "void order by ints asc, stamp.year asc"),
    OK("order by next.id", "void order by (load.int4 id (deref (self.ref next))) asc"),
    OK("order by length(name)", "void order by (strlen (self.string name)) asc"),
    OK("order by id > 1", "void order by (gt.int (self.int4 id) (int 1)) asc"),
    ERR("order by {arr}", "Expressions in ORDER BY part should have scalar type", 8),
    ERR("order by name)", "Unbalanced parentheses ", 13),
    ERR("order name", "BY expected after ORDER", 5),

    // Comments, lines and WHERE
    OK("id = 1 -- the id", "(eq.int (self.int4 id) (int 1))"),
    OK("-- nothing but a comment", "void"),
    OK("id = 1 -- first\nand flag -- second\n",
       "(and (eq.int (self.int4 id) (int 1)) (self.bool flag))"),
    OK("id - -1 = 0", "(eq.int (sub.int (self.int4 id) (int -1)) (int 0))"),
    ERR("id = 1\n and zz = 2", "Field not found", 5),
    ERR("id = 1 -- ok\nand\nflag = 'a'",
        "operands of relation operator should be of integer, real or string type", 6),
    OK("where id = 1", "(eq.int (self.int4 id) (int 1))"),
    OK("id = where 1", "(eq.int (self.int4 id) (int 1))"),
    ERR("where zz = 1", "Field not found", 6),
    ERR("id where = 1", "Conditional expression should have boolean type\n", 0),
    ERR("flag where = 1", "End of query expected", 5),
    ERR("where where id = 1", "operand expected", 10),

    // Keywords are lower case only; text after a complete query is an error
    ERR("id = 1 AND id = 2", "End of query expected", 7),
    ERR("id = 1 = 1", "End of query expected", 7),
    ERR("id = 1 y", "End of query expected", 7),
    ERR("id = 1 Order by id", "End of query expected", 7),
    ERR("order by (name) desc", "End of query expected", 16),
    ERR("order by (id + 1) * 2", "End of query expected", 18),
    ERR("id = 1 order by id )", "Unbalanced parentheses ", 19),
    ERR("id = 1 start from first order by id id", "End of query expected", 36),
    ERR("Id = 1", "Field not found", 0),
    ERR("ORDER BY id", "Field not found", 0),
    ERR("Where id = 1", "Field not found", 0),
    ERR("f(id) = 1", "Field not found", 0),

    // Condition type, reserved words, lexer errors
    ERR("id + 1", "Conditional expression should have boolean type\n", 0),
    ERR("name", "Conditional expression should have boolean type\n", 0),
    ERR("select", "operand expected", 5),
    ERR("id = all", "operand expected", 7),
    ERR("id in table", "operand expected", 10),
    ERR("id ! 1", "Invalid token '!'", 3),
    ERR("id | 1", "Invalid token '|'", 3),
    ERR("id = #", "Invalid symbol", 5),
    ERR("id = 1 \xc3\xa9", "Invalid symbol", 7),
    ERR("id = ?", "Invalid symbol", 5),

    // A text piece after a parameter counts positions from its own start
    ERR("id = {i4} and zz = 1", "Field not found", 5),
    ERR("id = {i4}\n\n or", "Bad operands for OR operator", 3),
};

// Empty fixture that serves to hand a Case to the test below. New rows in the table need no change
// here.
class CompilerTable : public ::testing::TestWithParam<Case> {};

TEST_P(CompilerTable, CompilesToDumpOrReportsError) {
  // A new compiler for every row, so no row depends on the state that an earlier query left in it.
  dbQueryCompiler compiler;
  const Case& c = GetParam();
  // The query text is added to the failure message because the test name carries just the index of
  // the row, which is hard to match with the table by eye.
  EXPECT_EQ(compileText(compiler, c.text), expected(c)) << "query: " << c.text;
}

// Makes one test per row, numbered from 0 in table order. A row inserted in the middle therefore
// shifts the numbers of all rows after it, which matters to anyone who filters tests by name.
INSTANTIATE_TEST_SUITE_P(Queries, CompilerTable, ::testing::ValuesIn(cases));

std::string repeated(char c, int n) {
  return std::string(size_t(n), c);
}

TEST(CompilerLimits, StringLiteralOf4096CharactersIsAcceptedAnd4097IsNot) {
  dbQueryCompiler compiler;
  std::string ok = "name = '" + repeated('x', 4096) + "'";
  EXPECT_EQ(compileText(compiler, ok.c_str()),
            "(eq.string (self.string name) (string '" + repeated('x', 4096) + "'))");
  // Two quotes inside a literal stand for one, so 8192 of them make 4096 characters. The query
  // passes only if the limit counts characters after the pairs are joined; counted as written, the
  // literal would be twice too long.
  std::string quotes = "name = '" + repeated('\'', 8192) + "'";  // 4096 quote characters
  // Comparing five characters is enough to tell the outcomes apart: a failure would begin with
  // "error", and a dump of this condition begins with "(eq.s".
  EXPECT_EQ(compileText(compiler, quotes.c_str()).substr(0, 5), "(eq.s");
  std::string tooLong = "name = '" + repeated('x', 4097) + "'";
  // The opening "name = '" takes 8 columns, so the first x is at 8 and the 4097th at 8 + 4096 =
  // 4104. The error is thus placed on the first character that no longer fits, not at the start of
  // the literal or at its end.
  EXPECT_EQ(compileText(compiler, tooLong.c_str()),
            "error: String constant too long @ " + std::to_string(8 + 4096));
}

TEST(CompilerLimits, NameOf4096CharactersIsANameAnd4097IsTooLong) {
  dbQueryCompiler compiler;
  std::string ok = repeated('a', 4096) + " = 1";
  // The name gets through the scanner at full length and fails later, when no field of QRec
  // matches it. This error, rather than "Name too long", is the proof that 4096 letters are
  // accepted.
  EXPECT_EQ(compileText(compiler, ok.c_str()), "error: Field not found @ 0");
  std::string tooLong = "id = " + repeated('a', 4097);
  // The name starts at column 5, after "id = ", and the position is that of its 4097th letter: 5 +
  // 4096 = 4101.
  EXPECT_EQ(compileText(compiler, tooLong.c_str()),
            "error: Name too long @ " + std::to_string(5 + 4096));
}

TEST(CompilerQueries, EmptyQueryWithoutPiecesIsTheVoidCondition) {
  dbQueryCompiler compiler;
  dbQuery query;
  ASSERT_TRUE(compiler.compile(&QRec::dbDescriptor, query));
  EXPECT_EQ(dbDumpQuery(query), "void");
  // A successful compilation records the table in the query even when there is no condition to
  // compile. After a failed one the member is null, as a later test checks.
  EXPECT_EQ(query.table, &QRec::dbDescriptor);
}

TEST(CompilerQueries, FieldOffsetsBeyond64KiBAreKeptWhole) {
  dbQueryCompiler compiler;
  dbQuery query("after = 1");
  ASSERT_TRUE(compiler.compile(&QBig::dbDescriptor, query));
  // The tree is the comparison, and its first operand is the left side, the load of the field.
  const dbExprNode* load = query.tree->operand[0];
  // Checked with ASSERT before the field is read through the node, since the lines below make
  // sense just for a load of a field.
  ASSERT_EQ(load->opcode, dbvmLoadSelfInt4);
  // Guards the test itself: if the field moved below 64 KiB, the next comparison would hold even
  // for an offset cut to 16 bits.
  EXPECT_GT(load->ref.field->storedOffset, 65535u);
  // The node carries its own copy of the offset in aux, next to the pointer to the field. Both
  // must agree in full width, and the cast makes the comparison unsigned.
  EXPECT_EQ(uint32_t(load->aux), load->ref.field->storedOffset);
}

TEST(CompilerQueries, ParameterNodesRecordTheBoundAddress) {
  dbQueryCompiler compiler;
  int32_t id = 7;
  oid_t start = 0;
  dbQuery query;
  // No blank separates the parameter from "start": the parameter is a piece of its own, so it ends
  // the token before it and the following text begins a new one.
  query.appendString("id=").appendIntParameter(&id).appendString("start from");
  query.appendElement(dbQueryElement::qeReference, &start, &QRec::dbDescriptor);
  ASSERT_TRUE(compiler.compile(&QRec::dbDescriptor, query));
  // Operand 0 is the field and operand 1 the parameter. The node must hold the address of the
  // variable itself, not its value 7 or the address of some copy.
  EXPECT_EQ(query.tree->operand[1]->paramAddress, &id);
  // The start reference is not part of the condition tree. Its address is kept in the query, and
  // startFrom tells that the start comes from a single reference variable rather than from first,
  // last or an array.
  EXPECT_EQ(query.startParameter, &start);
  EXPECT_EQ(query.startFrom, dbCompiledQuery::StartFromRef);
}

// The two keys show the two forms of an item. A plain field sets field and leaves expr null; a
// computed key such as id + 1 does the reverse. Code that walks the list can tell them apart by
// these pointers.
TEST(CompilerQueries, OrderByFieldKeysPointAtTheFieldAndTable) {
  dbQueryCompiler compiler;
  dbQuery query("order by value desc, id + 1");
  ASSERT_TRUE(compiler.compile(&QRec::dbDescriptor, query));
  const dbOrderByItem* first = query.orderBy;
  // Both pointer checks on the list use ASSERT, since the lines after them go through the pointer
  // and would crash on null.
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->field->name, "value");
  EXPECT_EQ(first->expr, nullptr);
  EXPECT_FALSE(first->ascending);
  EXPECT_EQ(first->table, &QRec::dbDescriptor);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->field, nullptr);
  EXPECT_EQ(first->next->expr->opcode, dbvmAddInt);
  // The list ends after two items, in the order in which the keys were written.
  EXPECT_EQ(first->next->next, nullptr);
}

TEST(CompilerQueries, FailedCompileLeavesNothingAttachedAndNoNodesBehind) {
  dbQueryCompiler compiler;
  // One successful compilation makes the pool fetch memory before the count is taken. Otherwise
  // the first chunk, which has nothing to do with lost nodes, could be counted as growth.
  dbQuery warmUp("id = 1 order by name, value, id");
  ASSERT_TRUE(compiler.compile(&QRec::dbDescriptor, warmUp));
  // Gives the nodes of this query back before counting, so the loop starts from a pool with free
  // nodes.
  warmUp.reset();
  // The pool is a shared instance that other tests may have filled already, so the test compares
  // with the count at this moment and not with a fixed number.
  size_t chunks = dbExprNodeAllocator::instance.chunkCount();
  // Errors deep inside ORDER BY, FOLLOW BY and nested expressions, many times over: if the
  // nodes of failed compilations were dropped, the pool would have to grow.
  for (int i = 0; i < 5000; i++) {
    // The three texts fail at different depths. The first has its condition, start and follow list
    // built when the second order key zz is not found. The second fails inside two EXISTS levels,
    // where an integer product meets a string. The third has finished the LIKE part when AND gets
    // the integer id + 1 as its right side.
    dbQuery q1("id in (1, 2, 3) start from first follow by next, refs order by name, zz");
    dbQuery q2("exists i: exists j: ((ints[i] + ints[j]) * 2 = 'a')");
    dbQuery q3("name like 'a' escape 'b' and id + 1");
    EXPECT_FALSE(compiler.compile(&QRec::dbDescriptor, q1));
    EXPECT_FALSE(compiler.compile(&QRec::dbDescriptor, q2));
    EXPECT_FALSE(compiler.compile(&QRec::dbDescriptor, q3));
  }
  // After 5000 rounds of three failures, 15000 in all, the count must be exactly what it was.
  EXPECT_EQ(dbExprNodeAllocator::instance.chunkCount(), chunks);
}

TEST(CompilerQueries, CompileReleasesThePreviousCompiledPart) {
  dbQueryCompiler compiler;
  dbQuery query("id = 1 start from first follow by next order by name");
  ASSERT_TRUE(compiler.compile(&QRec::dbDescriptor, query));
  // Shows that the first compilation really left a start and follow part, so that the checks after
  // the failure have something to prove.
  EXPECT_NE(query.followBy, nullptr);
  query.setText("zz = 1");
  EXPECT_FALSE(compiler.compile(&QRec::dbDescriptor, query));
  // The failed second compilation must not leave the start position or the table of the first one
  // in the query, where they could be taken for the result of the new text.
  EXPECT_EQ(query.startFrom, dbCompiledQuery::StartFromNone);
  EXPECT_EQ(query.table, nullptr);
}

// A keyword interned before the table's field names keeps its tag; here the table field
// names were interned first, and the compiler built later does not change them.
TEST(CompilerKeywords, KeywordsAreInternedWithTheirTokenCodes) {
  // Needed before the lookups: a word that was not yet known would be entered by the lookup
  // itself, with the tag 0 passed there.
  dbQueryCompiler compiler;
  const char* word = "between";
  // The call passes tag 0 and still gets tknBetween, because a word that is already interned keeps
  // its first tag.
  EXPECT_EQ(dbSymbolTable::intern(word, 0, false), tknBetween);
  const char* name = "value";
  EXPECT_EQ(dbSymbolTable::intern(name, 0, false), tknIdent);
}

// Registered user functions: the compiler's rules for them (none are registered in the
// program itself).
class UserFunctions : public ::testing::Test {
 protected:
  // Supplies an address for the entry member. The tests compile queries and never run them, so it
  // is not called, and it does not matter that its type differs from the signatures given to add.
  static int dummy(int) { return 0; }

  // Puts the function at the head of the list, so the last one added comes first. The code stands
  // for the argument and result types; the calls below say beside each code what it means.
  void add(const char* name, int code) {
    auto f = std::make_unique<dbUserDefinedFunction>();
    f->entry = reinterpret_cast<const void*>(&dummy);
    f->name = name;
    dbSymbolTable::intern(f->name, 0, false);
    f->signatureCode = code;
    f->next = dbUserDefinedFunction::list;
    dbUserDefinedFunction::list = f.get();
    // Moving the unique_ptr hands over ownership without moving the object, so the pointer just
    // stored in the list stays good. The same holds when the vector grows.
    functions.push_back(std::move(f));
  }
  // Runs before the fixture and its functions are destroyed. Without it the static list would keep
  // pointers to freed objects, and later tests in the same process would search them.
  void TearDown() override { dbUserDefinedFunction::list = nullptr; }

  std::vector<std::unique_ptr<dbUserDefinedFunction>> functions;
  dbQueryCompiler compiler;
};

TEST_F(UserFunctions, CallsAreCheckedAgainstTheSignature) {
  add("half", 7);       // real -> real
  add("odd", 0);        // integer -> boolean
  add("near", 16);      // two arguments of any type -> boolean
  add("between3", 20);  // three arguments -> boolean
  // The literal 3 arrives as a real constant, because the signature asks for a real argument and
  // the compiler converts it instead of refusing it.
  EXPECT_EQ(compileText(compiler, "half(3) > 1"), "(gt.real (func.real2real (real 3)) (real 1))");
  // A function of one argument can be written without parentheses, like the built-in ones.
  EXPECT_EQ(compileText(compiler, "odd id"), "(func.int2bool (self.int4 id))");
  EXPECT_EQ(compileText(compiler, "near(id, name)"),
            "(func2.bool (self.int4 id) (self.string name))");
  // A function of two arguments also works as an infix operator and yields the same func2.bool
  // node as the call form, with the left operand as first argument.
  EXPECT_EQ(compileText(compiler, "id near r8"), "(func2.bool (self.int4 id) (self.real8 r8))");
  // The name begins with the keyword between but is read as one word, so this is a call and not
  // the start of a BETWEEN condition.
  EXPECT_EQ(compileText(compiler, "between3(1, 2, 3)"), "(func3.bool (int 1) (int 2) (int 3))");
  // Position 3 is the column just past the name odd, not that of the argument 'a', which starts at
  // 4.
  EXPECT_EQ(compileText(compiler, "odd('a')"), "error: Incompatible function argument @ 3");
  // Position 14 is the length of the text: the missing argument is noticed once the closing
  // parenthesis has been read.
  EXPECT_EQ(compileText(compiler, "between3(1, 2)"),
            "error: Too few parameters for user defined function @ 14");
  // The surplus argument is also reported at the end, at column 20, after the whole list has been
  // read, and not at the 4.
  EXPECT_EQ(compileText(compiler, "between3(1, 2, 3, 4)"),
            "error: Too many parameters for user defined function @ 20");
  // Functions of two arguments have their own wording for a missing argument, so this text differs
  // from the one for three arguments above. Position 7 is again the end of the query.
  EXPECT_EQ(compileText(compiler, "near(1)"),
            "error: Too few paramters for user defined function @ 7");
  // Between two operands a function must take exactly two arguments, and odd takes one. The error
  // is placed at 6, just past the name, which fills columns 3 to 5.
  EXPECT_EQ(compileText(compiler, "id odd id"),
            "error: Only function with two arguments can be used as operator @ 6");
}

}  // namespace
