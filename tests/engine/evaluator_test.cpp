// The evaluator and its operations: loads of every kind, parameters, navigation, EXISTS, the
// operators of every type, run-time errors and the temporary storage of a state.
#include "engine/query/evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/heap.h"
#include "engine/query/compiler.h"
#include "engine/query/userfunc.h"
#include "querytest.h"

namespace {

// Structure embedded in EvalRec with two data fields and two methods that queries read like
// fields, as in tag.shout or, through a reference, next.tag.shout.
struct Tag {
  const char* label;
  int32_t weight;
  // A method field of string type: a heap text the evaluator takes over.
  char* shout() const {
    // The block holds n characters, the exclamation mark and the terminator: for "hi", n is 2 and
    // 4 bytes are taken. Subtracting 32 turns only ASCII lower-case letters into capitals ('h' 104
    // becomes 'H' 72), so labels used with this method must consist of such letters.
    const std::size_t n = std::strlen(label);
    char* text = static_cast<char*>(dbHeapAllocate(n + 2));
    for (std::size_t i = 0; i < n; i++) text[i] = char(label[i] - 32);
    text[n] = '!';
    text[n + 1] = '\0';
    return text;
  }
  int32_t twice() const { return 2 * weight; }
  DB_STRUCT_CLASS();
};

// The row type of these tests, with one field for each kind of load: every integer and real width,
// strings, a reference, arrays of several element types, an embedded structure and raw bytes. A
// changed field has to be changed in DB_DESCRIBE below too.
class EvalRec {
 public:
  bool flag;
  int8_t i1;
  int16_t i2;
  int32_t i4;
  int64_t i8;
  float r4;
  double r8;
  const char* s;
  const char* t;
  dbReference<EvalRec> next;
  dbArray<int8_t> bytes;
  dbArray<int32_t> ints;
  dbArray<float> floats;
  dbArray<const char*> words;
  dbArray<dbReference<EvalRec>> refs;
  Tag tag;
  // Described with DB_RAW, so a query compares it as plain bytes with a raw parameter rather than
  // as a string.
  char key[4];
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Tag, DB_FIELD(label), DB_FIELD(weight), DB_METHOD(shout), DB_METHOD(twice));
DB_DESCRIBE(EvalRec, DB_FIELD(flag), DB_FIELD(i1), DB_FIELD(i2), DB_FIELD(i4), DB_FIELD(i8),
            DB_FIELD(r4), DB_FIELD(r8), DB_FIELD(s), DB_FIELD(t), DB_FIELD(next), DB_FIELD(bytes),
            DB_FIELD(ints), DB_FIELD(floats), DB_FIELD(words), DB_FIELD(refs), DB_FIELD(tag),
            DB_RAW(key));
DB_TABLE(EvalRec);

namespace {

// In two's complement the smallest value has no positive counterpart, so its negation wraps to
// itself. The rows and expected results below use this limit often.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using Value = std::variant<bool, int64_t, double, std::string, oid_t>;

// Gives each test two linked rows and two ways to evaluate: condition() runs a compiled search
// condition through testCondition, while value() interprets one scalar expression directly and
// returns it with its type. Rows are inserted anew for every test, so a test may add or remove
// rows freely.
class Evaluation : public querytest::Database {
 protected:
  // The base SetUp must run first, because the inserts need its database. The second row goes in
  // before the first, since the first stores the second's oid in next and refs; this also makes
  // secondId the table's first row and rowId its last.
  void SetUp() override {
    Database::SetUp();
    // Value initialization leaves the arrays empty and next null. The tests for empty arrays and
    // null references depend on that.
    EvalRec second{};
    second.i4 = 5;
    second.s = "second";
    second.t = "";
    second.tag = {"yo", 1};
    // The literal holds 'k', '2', the written zero and the implicit terminator, so exactly the
    // four bytes of key are copied.
    std::memcpy(second.key, "k2\0", 4);
    secondId = dbInsert(second).oid;

    EvalRec first{};
    first.flag = true;
    first.i1 = -1;
    first.i2 = 300;
    // Zero on purpose: i4 is the divisor in the division error and in the tests that a guarded
    // operand is not evaluated.
    first.i4 = 0;
    first.i8 = kMin;
    // 0.1f differs from the double 0.1, so conditions on r4 use a range or a float parameter
    // rather than equality with a literal.
    first.r4 = 0.1f;
    first.r8 = 1.5;
    first.s = "abc";
    first.t = "";
    first.next = dbReference<EvalRec>(secondId);
    // As unsigned bytes these are 1 and 255, which the IN tests use to check that a value is
    // narrowed to the element's width.
    first.bytes = {1, -1};
    first.ints = {1, 2, 3};
    first.floats = {0.1f, 2.5f};
    first.words = {"x", "yes", "abc"};
    first.refs = {dbReference<EvalRec>(secondId)};
    first.tag = {"hi", 7};
    std::memcpy(first.key, "k1\0", 4);
    rowId = dbInsert(first).oid;
  }

  // The compiled query of text for EvalRec (its error message, empty when it compiled).
  std::string compile(dbQuery& query) {
    bool ok = query.prepare(dbThreadCompiler(*db.getThreadContext()), &EvalRec::dbDescriptor, 0);
    return ok ? "" : dbThreadCompiler(*db.getThreadContext()).lastError().message;
  }

  // EXPECT_EQ only records a compile error and goes on, so the check after it is needed to keep an
  // uncompiled query from being evaluated. The false returned then is no answer; the test has
  // already failed.
  bool condition(dbQuery& query, oid_t row) {
    EXPECT_EQ(compile(query), "");
    if (!query.isCompiled()) return false;
    return db.testCondition(query.tree, row, db.rowAddress(EvalRec::dbDescriptor.tableId), nullptr);
  }
  bool condition(const char* text) {
    dbQuery query(text);
    return condition(query, rowId);
  }

  // The value of a scalar expression for the first row (compiled as an ORDER BY key).
  Value value(const std::string& expr) {
    // A search condition has to be boolean, but an ORDER BY key may have any scalar type, so the
    // prefix lets the compiler accept the expression by itself.
    std::string text = "order by " + expr;
    dbQuery query(text.c_str());
    EXPECT_EQ(compile(query), "") << expr;
    // The false returned here makes the variant hold a bool, so callers that expect a number or a
    // text fail on the type and never compare a wrong value.
    if (!query.isCompiled() || query.orderBy->expr == nullptr) return false;
    const dbExprNode* key = query.orderBy->expr;
    // Set up by hand because no selection runs: the state names the database, the current row with
    // its oid, and the table row.
    dbInheritedAttribute state;
    state.db = &db;
    state.oid = rowId;
    state.record = db.rowAddress(rowId);
    state.table = db.rowAddress(EvalRec::dbDescriptor.tableId);
    dbExprValue cell;
    dbDatabase::interpret(key, state, cell);
    // The static type of the node tells which member of the cell was filled in.
    switch (key->type) {
      case exprBoolean: return cell.bvalue != 0;
      case exprInteger: return cell.ivalue;
      case exprReal: return cell.fvalue;
      case exprString:
        // A string's size counts its terminator: "abc" has size 4. Comparing with strlen also
        // finds a zero byte in the middle of the text.
        EXPECT_EQ(cell.str.size, std::strlen(cell.str.base) + 1) << expr;
        // Copied into a std::string because a computed text may lie in the temporary storage of
        // state, which ends with this function.
        return std::string(cell.str.base);
      default: return cell.oid;
    }
  }

  oid_t rowId = 0;
  oid_t secondId = 0;
};

TEST_F(Evaluation, LoadsOfEveryKind) {
  // Each line holds for the first row. Only the smallest int64 is below -9223372036854775807, so
  // that comparison pins i8 down without writing a literal whose magnitude does not fit. tag.twice
  // is 2 * 7 = 14. first and last follow insertion order: first is the second record, which next
  // refers to, and last is the current one.
  const char* trueConditions[] = {
      "flag",
      "i1 = -1",
      "i2 = 300",
      "i4 = 0",
      "i8 < -9223372036854775807",
      "r4 > 0.0999 and r4 < 0.1001",
      "r8 = 1.5",
      "s = 'abc'",
      "t = ''",
      "next.i4 = 5",
      "next.s = 'second'",
      "next.next is null",
      "length(ints) = 3 and ints[0] = 1 and ints[2] = 3",
      "bytes[1] = -1",
      "floats[1] = 2.5",
      "words[1] = 'yes' and words[0] = 'x'",
      "refs[0].i4 = 5",
      "tag.label = 'hi' and tag.weight = 7",
      "tag.twice = 14",
      "tag.shout = 'HI!'",
      "next.tag.shout = 'YO!'",
      "current <> next",
      "first = next and last = current",
      "not (t <> '')",
  };
  for (const char* text : trueConditions) EXPECT_TRUE(condition(text)) << text;
  // One condition that must fail, since an evaluator that answered true to everything would pass
  // the whole list above.
  EXPECT_FALSE(condition("i4 = 5"));
  // The void condition passes every record.
  dbQuery empty("");
  EXPECT_TRUE(condition(empty, secondId));
}

// A parameter element carries the address of a variable, not its value. The test compares each
// kind with the matching field, then changes variables between evaluations of one query.
TEST_F(Evaluation, ParametersOfEveryKindAreReadAtEachEvaluation) {
  bool b = true;
  int8_t v1 = -1;
  int16_t v2 = 300;
  int32_t v4 = 0;
  int64_t v8 = kMin;
  float f4 = 0.1f;
  double f8 = 1.5;
  char inPlace[8] = "abc";
  const char* pointer = "abc";
  oid_t ref = 0;
  // Oid 1 is not the row next refers to, so the first IN test on this array must answer false.
  dbArray<dbReference<EvalRec>> array = {dbReference<EvalRec>(1)};
  // Points at the same array, so one assignment to array is seen by both the direct and the
  // indirect parameter kind.
  const dbArrayValue* arrayPointer = &array;
  char raw[4] = {'k', '1', 0, 0};
  using E = dbQueryElement;
  struct Case {
    const char* text;
    E::ElementType kind;
    const void* address;
  };
  // Assigned before the evaluations; the table below holds only the address of ref.
  ref = secondId;
  const Case cases[] = {
      {"flag = ", E::qeBool, &b},
      {"i1 = ", E::qeInt1, &v1},
      {"i2 = ", E::qeInt2, &v2},
      {"i4 = ", E::qeInt4, &v4},
      {"i8 = ", E::qeInt8, &v8},
      {"r4 = ", E::qeReal4, &f4},
      {"r8 = ", E::qeReal8, &f8},
      {"s = ", E::qeString, inPlace},
      {"s = ", E::qeStringIndirect, &pointer},
      {"next = ", E::qeReference, &ref},
      {"key = ", E::qeRaw, raw},
  };
  for (const Case& c : cases) {
    dbQuery query;
    // Only a reference parameter is given a table descriptor, which states what it refers to. The
    // kind is printed as well, because two cases share the text "s = ".
    query.appendElement(E::qeText, c.text)
        .appendElement(c.kind, c.address,
                       c.kind == E::qeReference ? &EvalRec::dbDescriptor : nullptr);
    EXPECT_TRUE(condition(query, rowId)) << c.text << int(c.kind);
  }
  // Arrays of references: a value in place and one through a pointer.
  for (E::ElementType kind : {E::qeArrayOfRef, E::qeArrayOfRefIndirect}) {
    dbQuery query;
    query.appendElement(E::qeText, "next in ")
        .appendElement(kind,
                       kind == E::qeArrayOfRef ? static_cast<const void*>(&array)
                                               : static_cast<const void*>(&arrayPointer),
                       &EvalRec::dbDescriptor);
    EXPECT_FALSE(condition(query, rowId));
    array = {dbReference<EvalRec>(7), dbReference<EvalRec>(secondId)};
    EXPECT_TRUE(condition(query, rowId));  // the same compiled query sees the new value
    array = {};
    EXPECT_FALSE(condition(query, rowId));
    // Puts back the array without a match, so the pass for the other kind also starts from false.
    array = {dbReference<EvalRec>(1)};
  }
  // A changed variable changes the answer without a new compilation.
  dbQuery query;
  query.appendElement(E::qeText, "i4 = ").appendElement(E::qeInt4, &v4);
  EXPECT_TRUE(condition(query, rowId));
  // The first row has i4 = 0 and the second 5, so changing v4 from 0 to 5 swaps which of them
  // matches.
  v4 = 5;
  EXPECT_FALSE(condition(query, rowId));
  EXPECT_TRUE(condition(query, secondId));
}

// Integer results are checked with their type. Division and negative powers drop the fraction, and
// results beyond 64 bits wrap instead of raising an error.
TEST_F(Evaluation, IntegerOperations) {
  // Computed unsigned, since signed overflow is undefined in C++. 3 ^ 41 is about 3.6e19, beyond
  // 2^64 (about 1.8e19), so the expected value is what remains modulo 2^64.
  std::uint64_t power3 = 1;
  for (int i = 0; i < 41; i++) power3 *= 3;
  // Powers group from the right: 2 ^ 3 ^ 2 is 2 ^ 9 = 512, not 64. A negative exponent gives 0
  // except for bases 1 and -1, where only its parity counts. On integers, and, or and not work on
  // bits: 300 is 256 + 44, so i2 and 255 is 44, while not 5 is -6. i8 * i8 is 2^126, whose low 64
  // bits are all zero.
  const std::pair<const char*, int64_t> cases[] = {
      {"7 / -2", -3},
      {"-7 / 2", -3},
      {"7 - 2 * 3", 1},
      {"2 ^ 10", 1024},
      {"2 ^ 63", kMin},
      {"2 ^ 64", 0},
      {"2 ^ 1000", 0},
      {"2 ^ -1", 0},
      {"3 ^ -2", 0},
      {"0 + (-1) ^ -3", -1},
      {"0 + (-1) ^ -4", 1},
      {"1 ^ -5", 1},
      {"0 ^ 0", 1},
      {"5 ^ 0", 1},
      {"2 ^ 3 ^ 2", 512},
      {"3 ^ 41", int64_t(power3)},  // wraps
      // The smallest value: division by -1, negation and abs stay in range; sums wrap.
      {"i8 / -1", kMin},
      {"-i8", kMin},
      {"abs(i8)", kMin},
      {"i8 - 1", kMax},
      {"i8 * -1", kMin},
      {"i8 * i8", 0},
      {"0 + i8 ^ 2", 0},
      {"i2 and 255", 44},
      {"i2 or 1", 301},
      {"not i1", 0},
      {"not 5", -6},
      {"abs(-4)", 4},
      {"length(t)", 0},
      {"length(s)", 3},
      {"length(ints) + 0", 3},
      {"s[1]", 98},
      {"integer(1.5)", 1},
      {"integer(-1.5)", -1},
      {"integer(r8 * 1e300)", kMax},  // saturated
      {"integer(-r8 * 1e300)", kMin},
      {"integer(r8 * 1e18)", 1500000000000000000},
  };
  for (const auto& [expr, expected] : cases) {
    Value v = value(expr);
    // Checked first because std::get throws on another alternative. It also proves that the
    // expression was compiled with an integer result.
    ASSERT_TRUE(std::holds_alternative<int64_t>(v)) << expr;
    EXPECT_EQ(std::get<int64_t>(v), expected) << expr;
  }
}

TEST_F(Evaluation, RealOperations) {
  // An integer operand next to a real one is widened: i2 + 0.5 is 300.5. An integer exponent
  // leaves the result real, as r8 ^ 2 = 2.25 shows.
  const std::pair<const char*, double> cases[] = {
      {"2.0 ^ 0.5", std::sqrt(2.0)},
      {"2.0 ^ -2", 0.25},
      {"r8 ^ 2", 2.25},
      {"0.0 ^ 0.0", 1.0},
      {"real(i2) / 4", 75.0},
      {"-r8", -1.5},
      {"abs(-r8)", 1.5},
      {"r8 * 2 + 1", 4.0},
      {"r8 - 0.5", 1.0},
      {"i2 + 0.5", 300.5},
  };
  for (const auto& [expr, expected] : cases) {
    Value v = value(expr);
    ASSERT_TRUE(std::holds_alternative<double>(v)) << expr;
    EXPECT_DOUBLE_EQ(std::get<double>(v), expected) << expr;
  }
  // 1.5e308 is still finite, and the multiplication by 10 passes the largest double. Overflow of
  // reals yields infinity, not a run-time error.
  EXPECT_TRUE(std::isinf(std::get<double>(value("r8 * 1e308 * 10"))));
}

TEST_F(Evaluation, StringOperations) {
  const std::string hundred(100, 'h');
  // Reals are written in fixed point with six decimals. 1e30 has no exact double, so its text
  // shows the digits of the nearest one. In '\xe9z' the C++ escape ends before z, which is no hex
  // digit, leaving the byte 0xE9 and a letter. The last case passes one temporary text into the
  // building of another.
  const std::pair<std::string, std::string> cases[] = {
      {"string(-5)", "-5"},
      {"string(0)", "0"},
      {"string(i8)", "-9223372036854775808"},
      {"string(r8)", "1.500000"},
      {"string(-r8 / 3)", "-0.500000"},
      {"string(1e30)", "1000000000000000019884624838656.000000"},
      {"upper('aBc1')", "ABC1"},
      {"lower('aBc1')", "abc1"},
      {"upper('\xe9z')", "\xe9Z"},  // bytes above 0x7F are left alone
      {"s + t", "abc"},
      {"s || '-' || s", "abc-abc"},
      {"'a' + '" + hundred + "'", "a" + hundred},  // the right text longer than the left
      {"tag.shout", "HI!"},
      {"string(length(s)) + s", "3abc"},
  };
  for (const auto& [expr, expected] : cases) {
    Value v = value(expr);
    ASSERT_TRUE(std::holds_alternative<std::string>(v)) << expr;
    EXPECT_EQ(std::get<std::string>(v), expected) << expr;
  }
  // The largest double in fixed point: 309 digits, the point and six more.
  Value big = value("string(1.7976931348623157e308)");
  EXPECT_EQ(std::get<std::string>(big).size(), 316u);
}

TEST_F(Evaluation, ComparisonsLikeAndIn) {
  // '%abd' on 'abcabd' needs a retry: the first attempt fails at the third character. For IN, 257
  // cut to eight bits is 1 and 255 becomes -1, both in bytes; 0.1 becomes 0.1f and is found, while
  // 1e300 becomes infinity and matches nothing. The byte 0xC3 would sort below 'z' if characters
  // were compared as signed. In the last three cases i4 is 0, so evaluating 1 / i4 would end in a
  // division error.
  const std::pair<const char*, bool> cases[] = {
      // LIKE
      {"'abc' like 'a%'", true},
      {"'abc' like '%c'", true},
      {"'abc' like 'a_c'", true},
      {"'abc' like '%%'", true},
      {"'abc' like 'ab'", false},
      {"'abc' like 'a_'", false},
      {"'' like '%'", true},
      {"'' like '_'", false},
      {"'ABC' like 'abc'", false},
      {"'abcabd' like '%abd'", true},
      {"'aXbXc' like 'a%b%c'", true},
      {"'aXbXd' like 'a%b%c'", false},
      {"s not like 'b%'", true},
      // LIKE with ESCAPE
      {"'a%b' like 'a\\%b' escape '\\'", true},
      {"'axb' like 'a\\%b' escape '\\'", false},
      {"'a_b' like 'a\\_b' escape '\\'", true},
      {"'axb' like 'a\\_b' escape '\\'", false},
      {"'a\\b' like 'a\\b' escape '\\'", false},  // an escape not followed by the character
      {"'a%b' like 'a%b' escape '%'", true},      // '%' as escape escapes nothing
      {"'abc' like 'a%' escape ''", true},        // empty ESCAPE: plain LIKE
      {"'a_c' like 'a_c' escape ''", true},
      // a string IN a string
      {"'b' in 'abc'", true},
      {"'abcd' in 'abc'", false},
      {"'' in 'abc'", true},
      {"'' in ''", true},
      {"'bc' in s", true},
      // IN over arrays, the value cut to the element's width
      {"1 in ints", true},
      {"4 in ints", false},
      {"257 in bytes", true},
      {"255 in bytes", true},
      {"2 in bytes", false},
      {"0.1 in floats", true},
      {"2.5 in floats", true},
      {"0.2 in floats", false},
      {"1e300 in floats", false},
      {"'abc' in words", true},
      {"'yes' in words", true},
      {"'ye' in words", false},
      {"next in refs", true},
      {"current in refs", false},
      {"i4 in (1, 0, 2)", true},
      // BETWEEN
      {"2 between 1 and 3", true},
      {"0 between 1 and 3", false},
      {"3 between 1 and 3", true},
      {"1.5 between 1 and 2", true},
      {"'b' between 'a' and 'c'", true},
      {"'c' between 'a' and 'b'", false},
      {"s not between 'b' and 'z'", true},
      // strings compare bytes as unsigned values
      {"'\xc3' > 'z'", true},
      {"'ab' < 'abc'", true},
      {"'' < 'a'", true},
      {"s >= 'abc' and s <= 'abc'", true},
      {"flag = true and flag <> false", true},
      // The right operand of OR is not evaluated when the left decides; BETWEEN's upper bound
      // only when the lower test holds.
      {"i4 = 0 or 1 / i4 > 2", true},
      {"i4 = 1 and 1 / i4 > 2", false},
      {"i4 between 1 and 1 / i4", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(condition(text), expected) << text;
}

// A text of 600 characters with marks at both ends, so a search must find a match at offset 0 and
// one that ends on the last character.
TEST_F(Evaluation, SubstringSearchInLongTexts) {
  std::string text(600, 'x');
  text.replace(0, 3, "abc");
  text.replace(597, 3, "xyz");
  // Taken after the last change to text, because a later change could invalidate the pointer.
  const char* pointer = text.c_str();
  struct Case {
    const char* pattern;
    bool found;
  };
  // "abd" agrees with the start of the text for two characters and then fails. "zx" must not
  // match, because the only z is the last character; a search running past the end could go wrong
  // here.
  for (Case c : {Case{"abc", true}, Case{"xyz", true}, Case{"", true}, Case{"abd", false},
                 Case{"zx", false}, Case{"cx", true}}) {
    dbQuery query;
    query.appendElement(dbQueryElement::qeText, "'")
        .appendElement(dbQueryElement::qeText, c.pattern);
    std::string condition_text = std::string("'") + c.pattern + "' in ";
    dbQuery q;
    q.appendElement(dbQueryElement::qeText, condition_text.c_str())
        .appendElement(dbQueryElement::qeStringIndirect, &pointer);
    EXPECT_EQ(condition(q, rowId), c.found) << c.pattern;
  }
}

// Inside EXISTS an index beyond the end finishes the loop with false, where the same index outside
// it is a run-time error.
TEST_F(Evaluation, ExistsLoops) {
  // The values of ints are 1, 2 and 3. A sum of 5 needs 2 + 3, so the inner loop has to start
  // again for each outer value. Three loops reach 9 only as 3 + 3 + 3, with every variable on its
  // last element, and 10 is out of reach, so that case runs through all combinations. 99 is the
  // code of 'c', the last character of s.
  const std::pair<const char*, bool> cases[] = {
      {"exists i: (ints[i] = 3)", true},  // the last element: after count passes
      {"exists i: (ints[i] = 4)", false},
      {"exists i: (ints[i] = 2 and ints[i] < 3)", true},
      {"exists i: (s[i] = 99)", true},
      {"exists i: (t[i] = 0)", false},  // an empty text has no character
      {"exists i: (words[i] = 'abc')", true},
      {"exists i: (refs[i].i4 = 5)", true},
      {"next.i4 = 5 and exists i: (next.ints[i] = 1)", false},  // an empty array
      // Nested: the outer variable out of range inside the inner loop ends the outer one.
      {"exists i: (exists j: (ints[i] + ints[j] = 100))", false},
      {"exists i: (exists j: (ints[i] + ints[j] = 5))", true},
      {"exists i: (exists j: (exists k: (ints[i] + ints[j] + ints[k] = 9)))", true},
      {"exists i: (exists j: (exists k: (ints[i] + ints[j] + ints[k] = 10)))", false},
      {"not exists i: (ints[i] = 9)", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(condition(text), expected) << text;
  dbQuery empty("exists i: (ints[i] = 1)");
  // The second row's ints is empty, so the loop ends before any element is compared.
  EXPECT_FALSE(condition(empty, secondId));
}

TEST_F(Evaluation, RunTimeErrorsEndTheProgramWithTheirCodeAndText) {
  // A reference to a row that was removed, one beyond the index and one to an internal object
  // read as null references.
  EvalRec stray{};
  stray.s = stray.t = "";
  stray.tag = {"", 0};
  // Inserted only to be removed, which leaves an oid that no longer names a row.
  oid_t removed = dbInsert(stray).oid;
  db.remove(&EvalRec::dbDescriptor, removed);
  for (oid_t bad : {removed, oid_t(0x7FFFFF00), oid_t(2)}) {
    stray.next = dbReference<EvalRec>(bad);
    dbInsert(stray);
  }
  db.commit();
  db.beginTransaction(dbDatabase::dbSharedLock);
  // r8 - 1.5 is exactly zero because 1.5 has an exact binary form. A negative base with a real
  // exponent is refused even when the exponent is whole, as in -8.0 ^ 2.0. next.next.i4 fails
  // because the second row's next is null.
  const std::pair<const char*, const char*> cases[] = {
      {"7 / i4 = 1", "Division by zero\n"},
      {"r8 / (r8 - 1.5) = 1", "Division by zero\n"},
      {"0 ^ -1 = 1", "Raise zero to negative power\n"},
      {"0.0 ^ -1.0 = 1", "Raise zero to negative power\n"},
      {"0.0 ^ -1 = 1", "Raise zero to negative power\n"},
      {"-8.0 ^ 2.0 = 1", "Power operator returns complex result\n"},
      {"-r8 ^ 0.5 = 1", "Power operator returns complex result\n"},
      {"ints[3] = 0", "Index 3 is out of range\n"},
      {"ints[-1] = 0", "Index -1 is out of range\n"},
      {"s[3] = 0", "Index 3 is out of range\n"},  // the terminator is not a character
      {"t[0] = 0", "Index 0 is out of range\n"},
      {"next.next.i4 = 0", "Null object reference is accessed\n"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_ENGINE_ASSERT(condition(text), message) << text;
  }
  dbCursor<EvalRec> cursor;
  // Only the rows inserted above have an empty s. The test on s must come first: it keeps next.i4
  // from being read for the second row, whose null reference would give the same message for
  // another reason.
  EXPECT_ENGINE_ASSERT(cursor.selectByText("s = '' and next.i4 = 0"),
                       "Null object reference is accessed\n");
}

TEST_F(Evaluation, UserFunctionsTakeTheirArgumentsAndResults) {
  // Comparing with zero rather than one also accepts negative odd numbers, whose remainder is -1.
  static auto odd = [](int64_t x) { return x % 2 != 0; };
  static auto twice = [](const char* s) {
    const std::size_t n = std::strlen(s);
    // Two copies of n characters and one terminator; the second memcpy brings the terminator
    // along. For "abc" that is 7 bytes.
    char* text = static_cast<char*>(dbHeapAllocate(2 * n + 1));
    std::memcpy(text, s, n);
    std::memcpy(text + n, s, n + 1);
    return text;
  };
  // Takes its arguments in the general form, where kind tells which value is set. The 100 is added
  // only if the third argument arrives as a string.
  static auto mix = [](const dbCallArgument& a, const dbCallArgument& b, const dbCallArgument& c) {
    return double(a.integerValue) + b.realValue + (c.kind == dbCallArgument::string ? 100 : 0);
  };
  // The unary plus turns each lambda into a plain function pointer. The objects must exist before
  // the conditions below are compiled, as those use the names given here.
  dbUserFunction f1("evOdd", +odd), f2("evTwice", +twice), f3("evMix", +mix);
  EXPECT_TRUE(condition("evOdd(i2 + 1)"));
  EXPECT_FALSE(condition("evOdd i2"));
  EXPECT_EQ(std::get<std::string>(value("evTwice(s)")), "abcabc");
  // 300 from i2, 1.5 from r8 and 100 for the string kind make 401.5.
  EXPECT_DOUBLE_EQ(std::get<double>(value("evMix(i2, r8, s)")), 401.5);
}

// The temporary area is part of the state object, so a pointer within the object's own bounds
// comes from the area and any other from the heap. The sizes fit an area of 8192 bytes: 8000 + 192
// fills it exactly.
TEST(EvaluationState, TemporariesFillTheAreaThenTakeHeapBlocks) {
  dbInheritedAttribute state;
  const char* areaStart = reinterpret_cast<const char*>(&state);
  const char* areaEnd = areaStart + sizeof state;
  auto inArea = [&](const char* p) { return p >= areaStart && p < areaEnd; };
  char* a = state.allocateString(8000);
  EXPECT_TRUE(inArea(a));
  char* b = state.allocateString(192);  // the area is now used to its last byte
  EXPECT_TRUE(inArea(b));
  // Blocks follow each other without padding, so no alignment beyond that of char may be expected.
  EXPECT_EQ(b, a + 8000);
  char* c = state.allocateString(1);
  EXPECT_FALSE(inArea(c));

  dbInheritedAttribute other;
  areaStart = reinterpret_cast<const char*>(&other);
  areaEnd = areaStart + sizeof other;
  char* d = other.allocateString(8000);
  char* e = other.allocateString(500);  // does not fit the rest: a heap block
  // The 500 bytes went to the heap without using up the 192 left in the area, so this block starts
  // right after the first one.
  char* f = other.allocateString(100);  // fits the rest of the area
  EXPECT_TRUE(inArea(d));
  EXPECT_FALSE(inArea(e));
  EXPECT_TRUE(inArea(f));
  EXPECT_EQ(f, d + 8000);
  std::memset(e, 'e', 500);  // the heap block is usable; both states free their blocks
  EXPECT_STREQ(other.storeString("copy"), "copy");
}

// The conversions must give a defined result for every input, where a plain C++ cast of an
// out-of-range real to an integer is undefined.
TEST(EvaluationState, ConversionsSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dbRealToInt(nan), 0);
  EXPECT_EQ(dbRealToInt(inf), kMax);
  EXPECT_EQ(dbRealToInt(-inf), kMin);
  // 2^63 is one more than kMax and is cut to it, while -2^63 in the next check is exactly kMin and
  // needs no cutting.
  EXPECT_EQ(dbRealToInt(9223372036854775808.0), kMax);
  EXPECT_EQ(dbRealToInt(-9223372036854775808.0), kMin);
  EXPECT_EQ(dbRealToInt(-2.9), -2);
  EXPECT_EQ(dbRealToFloat(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(dbRealToFloat(-1e300), -std::numeric_limits<float>::infinity());
  // This double lies slightly above the largest float but rounds to it, so it must not become
  // infinity as 1e300 does.
  EXPECT_EQ(dbRealToFloat(3.4028235e38), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(dbRealToFloat(nan)));
  EXPECT_EQ(dbRealToFloat(0.1), 0.1f);
  EXPECT_EQ(dbPowerInt64(-2, 63), kMin);
  EXPECT_EQ(dbPowerInt64(7, kMin), 0);  // the smallest exponent has magnitude 2^63
  // kMin is even, so -1 raised to it gives 1.
  EXPECT_EQ(dbPowerInt64(-1, kMin), 1);
  EXPECT_EQ(dbPowerRealInt(2.0, -1), 0.5);
  EXPECT_EQ(dbPowerRealInt(-1.0, kMin), 1.0);
}

}  // namespace
