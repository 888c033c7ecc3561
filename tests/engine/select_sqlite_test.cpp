// Differential test of query results against SQLite: a random table of about 10,000 rows and
// a few thousand random conditions (and ORDER BY lists) from a grammar of the operators whose
// meaning is the same in both systems, written once in each language. Every condition must
// select the same rows, and with ORDER BY the same sequence of keys.
//
// Mapped: integer and/or/not are bitwise here (&, |, ~ there); length counts bytes here
// (length(CAST(x AS BLOB)) there); a text IN a text is instr over the bytes there; string of an integer is
// a cast there; SQLite's LIKE runs with case_sensitive_like on.
// Left out: NULL (none here), division by zero and integer overflow (a run-time error and
// wrapping here, NULL and a real there: divisors are non-zero constants and values stay far
// from 2^63), string of a real ("%f" here, 15 significant digits there), character indexing
// (out of range is an error here), IS NULL and references, arrays and EXISTS (none there),
// '^' (none there: tested against a model below). Texts hold bytes above 0x7F only from 0x80
// to 0xBF, which SQLite's LIKE also takes one byte at a time, so that '_' means one byte in
// both.
//
// QUERY_DIFF_SEED and QUERY_DIFF_CONDITIONS change the seed and the number of conditions; a
// failure prints the seed and the condition.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "engine/index/indexes.h"
#include "engine/query/compiler.h"
#include "engine/query/evaluator.h"
#include "querytest.h"

namespace {

// The table, once without indexes and once with hash and T-tree indexes on every field a
// condition compares, so that the index paths answer the same conditions.
#define DIFF_FIELDS(Name) \
  class Name {            \
   public:                \
    int32_t id;           \
    int64_t i;            \
    int32_t j;            \
    double r;             \
    bool flag;            \
    const char* s;        \
    const char* t;        \
    DB_TABLE_CLASS();     \
  }
// A field added here must also go, in the same place, into both descriptors, Row, the CREATE TABLE
// statement, its numbered bindings and the record built in the test. The record is filled by
// position, so a changed order would put values in the wrong fields or fail to compile.
DIFF_FIELDS(DiffPlain);
DIFF_FIELDS(DiffIndexed);

}  // namespace

DB_DESCRIBE(DiffPlain, DB_FIELD(id), DB_FIELD(i), DB_FIELD(j), DB_FIELD(r), DB_FIELD(flag),
            DB_FIELD(s), DB_FIELD(t));
DB_TABLE(DiffPlain);
constexpr int32_t bothIndexes = dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed;
// The index kinds differ by field: i, r and s have both, j and t only the T-tree, flag only the
// hash table and id none. Equality and range conditions therefore meet different sets of usable
// indexes.
DB_DESCRIBE(DiffIndexed, DB_FIELD(id), DB_KEY(i, bothIndexes),
            DB_KEY(j, dbFieldDescriptor::TreeIndexed), DB_KEY(r, bothIndexes),
            DB_KEY(flag, dbFieldDescriptor::HashIndexed), DB_KEY(s, bothIndexes),
            DB_KEY(t, dbFieldDescriptor::TreeIndexed));
DB_TABLE(DiffIndexed);

namespace {

// Conditions per table declaration; fewer in the sanitizer builds, which run about ten times
// slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t defaultConditions = 150;
#else
constexpr std::uint64_t defaultConditions = 1000;
#endif

// An unset or empty variable gives the fallback. Text that does not begin with a decimal number
// gives 0, because strtoull reports it that way.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// One expression written in both languages.
struct Expr {
  std::string ours;
  std::string theirs;
};

// The order matters. Type(pick(3)) draws one of the first three and so leaves out boolean, which
// must stay last, and orderBy uses the value as an index into its prefix tables.
enum class Type { integer, real, text, boolean };

// Builds random expressions by recursive descent, writing both spellings side by side from the
// same draws. Each nested call gets a smaller depth, and at zero or below only the first few cases
// of a switch can be drawn, which have nothing deeper than leaves, so the recursion ends.
class Grammar {
 public:
  explicit Grammar(std::uint64_t seed) : rng(seed) {}

  Expr of(Type type, int depth) {
    switch (type) {
      case Type::integer: return integer(depth);
      case Type::real: return real(depth);
      case Type::text: return text(depth);
      default: return boolean(depth);
    }
  }

  // At depth 0 only cases 0 to 3 are possible. Three of them call compare, which asks for operands
  // at depth -1 and so gets plain fields, constants or length(s). The cases past 12 fall to the
  // default, which makes comparisons more frequent than the other forms.
  Expr boolean(int depth) {
    switch (depth <= 0 ? pick(4) : pick(15)) {
      case 0: return compare(Type::integer, depth);
      case 1: return compare(Type::text, depth);
      case 2: return pick(2) ? Expr{"flag", "flag"} : Expr{"not flag", "NOT flag"};
      case 3: return compare(Type::real, depth);
      case 4: return binary(boolean(depth - 1), pick(2) ? "and" : "or", boolean(depth - 1));
      case 5: return unary("not ", "NOT ", boolean(depth - 1));
      case 6: return between(depth);
      case 7: return inList(depth);
      case 8:
      case 9: return like(depth);
      case 10: {  // a text IN a text
        // The operands change places: "a in b" looks for a inside b, while instr takes the text to
        // search first. It returns a position counted from 1, or 0 when nothing is found, hence
        // the "> 0".
        Expr a = text(depth - 1), b = text(depth - 1);
        return {"(" + a.ours + " in " + b.ours + ")",
                "(instr(CAST(" + b.theirs + " AS BLOB), CAST(" + a.theirs + " AS BLOB)) > 0)"};
      }
      case 11: {  // booleans compared
        // Both sides get parentheses of their own because some boolean forms, such as "flag =
        // false" and "not flag", come without them. Otherwise the two comparisons would run
        // together as "flag = false = not flag".
        Expr a = boolean(depth - 1), b = boolean(depth - 1);
        const char* op = pick(2) ? "=" : "<>";
        return {"((" + a.ours + ") " + op + " (" + b.ours + "))",
                "((" + a.theirs + ") " + op + " (" + b.theirs + "))"};
      }
      case 12: return pick(2) ? Expr{"true", "1"} : Expr{"flag = false", "flag = 0"};
      default: return compare(Type(pick(3)), depth);
    }
  }

  Expr integer(int depth) {
    switch (depth <= 0 ? pick(3) : pick(16)) {
      case 0: return pick(2) ? Expr{"i", "i"} : Expr{"j", "j"};
      case 1: return intConstant();
      case 2: return pick(2) ? Expr{"id", "id"} : Expr{"length(s)", "length(CAST(s AS BLOB))"};
      case 3: return binary(integer(depth - 1), "+", integer(depth - 1));
      case 4: return binary(integer(depth - 1), "-", integer(depth - 1));
      // Only a constant from -10 to 10 may multiply, which bounds the growth. The test asks for
      // depth 3 at most, so a comparison's operands have depth 2, and 5000000000 multiplied by 10
      // twice reaches 5 * 10^11, far below 2^63.
      case 5: return binary(integer(depth - 1), "*", smallConstant());
      case 6: return binary(integer(depth - 1), "/", divisor());
      // The space after the minus is needed. With the operand -5 the text is "(- -5)"; without the
      // space it would be "(--5)", and "--" starts a comment in SQL.
      case 7: return unary("- ", "- ", integer(depth - 1));
      case 8: return call("abs", "abs", integer(depth - 1));
      case 9: {
        Expr e = text(depth - 1);
        return {"length(" + e.ours + ")", "length(CAST(" + e.theirs + " AS BLOB))"};
      }
      case 10: {
        Expr a = integer(depth - 1), b = integer(depth - 1);
        return pick(2) ? Expr{"(" + a.ours + " and " + b.ours + ")",
                              "(" + a.theirs + " & " + b.theirs + ")"}
                       : Expr{"(" + a.ours + " or " + b.ours + ")",
                              "(" + a.theirs + " | " + b.theirs + ")"};
      }
      case 11: {
        Expr a = integer(depth - 1);
        return {"(not " + a.ours + ")", "(~" + a.theirs + ")"};
      }
      case 12: {
        // SQLite's cast drops the fraction towards zero, so 2.75 gives 2 and -2.75 gives -2. The
        // negative values of r make a conversion that rounds down show up as a difference.
        Expr a = real(depth - 1);
        return {"integer(" + a.ours + ")", "CAST(" + a.theirs + " AS INTEGER)"};
      }
      default: return pick(2) ? Expr{"i", "i"} : Expr{"j", "j"};
    }
  }

  Expr real(int depth) {
    switch (depth <= 0 ? pick(2) : pick(11)) {
      case 0: return {"r", "r"};
      case 1: return realConstant();
      case 2: {
        Expr a = integer(depth - 1);
        return {"real(" + a.ours + ")", "CAST(" + a.theirs + " AS REAL)"};
      }
      case 3: return binary(real(depth - 1), "+", real(depth - 1));
      // The right side is an integer half of the time, so that mixed arithmetic is covered here as
      // well as in case 9, where the integer stands on the left.
      case 4: return binary(real(depth - 1), "-", pick(2) ? real(depth - 1) : integer(depth - 1));
      case 5: return binary(real(depth - 1), "*", realConstant());
      case 6: return binary(real(depth - 1), "/", realDivisor());
      case 7: return unary("- ", "- ", real(depth - 1));
      case 8: return call("abs", "abs", real(depth - 1));
      case 9: return binary(integer(depth - 1), "+", real(depth - 1));
      default: return {"r", "r"};
    }
  }

  Expr text(int depth) {
    switch (depth <= 0 ? pick(3) : pick(9)) {
      case 0: return {"s", "s"};
      case 1: return {"t", "t"};
      case 2: return textConstant();
      case 3: return binary(text(depth - 1), "||", text(depth - 1));
      // SQLite's built-in upper and lower change ASCII letters only, so the bytes from 0x80 up
      // must come through unchanged here too.
      case 4: return call("upper", "upper", text(depth - 1));
      case 5: return call("lower", "lower", text(depth - 1));
      case 6: {
        Expr a = integer(depth - 1);
        return {"string(" + a.ours + ")", "CAST(" + a.theirs + " AS TEXT)"};
      }
      // The same concatenation written with "+" here. SQLite would add the texts as numbers, so
      // its side gets "||" through the fourth argument of binary.
      case 7: return binary(text(depth - 1), "+", text(depth - 1), "||");
      default: return {"s", "s"};
    }
  }

  // ORDER BY items, none to three; each a field or an expression that does not begin with a
  // parenthesis (which would be taken as the item's own).
  std::vector<std::pair<Expr, bool>> orderBy() {
    std::vector<std::pair<Expr, bool>> items;
    int n = int(pick(4));
    for (int k = 0; k < n; k++) {
      Expr key;
      switch (pick(8)) {
        case 0: key = {"i", "i"}; break;
        case 1: key = {"j", "j"}; break;
        case 2: key = {"r", "r"}; break;
        case 3: key = {"s", "s"}; break;
        case 4: key = {"t", "t"}; break;
        case 5: key = {"flag", "flag"}; break;
        case 6: {
          // The prefix keeps the value and the type: an integer e becomes "0 + (e)", a boolean
          // "true = (e)". It also keeps a lone constant from standing as the whole item, since
          // SQLite reads "ORDER BY 2" as the second result column.
          const Type type = Type(pick(4));
          Expr e = of(type, 1);
          static const char* const ours[] = {"0 + ", "0.0 + ", "'' || ", "true = "};
          static const char* const theirs[] = {"0 + ", "0.0 + ", "'' || ", "1 = "};
          key = {ours[int(type)] + ("(" + e.ours + ")"),
                 theirs[int(type)] + ("(" + e.theirs + ")")};
          break;
        }
        default: {
          Expr e = text(1);
          key = {"upper(" + e.ours + ")", "upper(" + e.theirs + ")"};
        }
      }
      // The second member is true for a descending key.
      items.emplace_back(key, pick(2) == 0);
    }
    return items;
  }

  // Gives 0 to n - 1, so n must be at least 1. Every draw advances the one generator: adding,
  // removing or moving a draw changes all later conditions, and a seed noted from an earlier
  // failure then no longer leads to the same one.
  std::uint32_t pick(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
  }

  std::mt19937_64 rng;

 private:
  Expr compare(Type type, int depth) {
    // For texts the ordering operators compare bytes as unsigned values in SQLite's default
    // collation, so "\x80" comes after "Z" and "zz". A comparison of signed chars would put it
    // first.
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const char* op = ops[pick(6)];
    Expr a, b;
    if (type == Type::real) {
      a = real(depth - 1);
      // One real comparison in three has an integer on the right, so the two number types are
      // compared with each other.
      b = pick(3) == 0 ? integer(depth - 1) : real(depth - 1);
    } else {
      a = of(type, depth - 1);
      b = of(type, depth - 1);
    }
    return binary(a, op, b);
  }

  Expr between(int depth) {
    Type type = Type(pick(3));
    Expr v = of(type, depth - 1), lo = of(type, depth - 1), hi = of(type, depth - 1);
    const bool negated = pick(3) == 0;
    return {
        "(" + v.ours + (negated ? " not" : "") + " between " + lo.ours + " and " + hi.ours + ")",
        "(" + v.theirs + (negated ? " NOT" : "") + " BETWEEN " + lo.theirs + " AND " + hi.theirs +
            ")"};
  }

  Expr inList(int depth) {
    Type type = Type(pick(3));
    Expr v = of(type, depth - 1);
    // The draw for "not" is made inside this expression, and the next statement finds it again by
    // looking for " not" in the text. That works because an operand writes its own not directly
    // after a parenthesis, as in "(not i)". An operand form with a space before "not" would
    // wrongly negate SQLite's side.
    std::string ours = "(" + v.ours + (pick(3) == 0 ? " not" : "") + " in (";
    std::string theirs =
        "(" + v.theirs + (ours.find(" not") != std::string::npos ? " NOT" : "") + " IN (";
    int n = 2 + int(pick(4));
    for (int k = 0; k < n; k++) {
      // An integer is sometimes looked up among real constants and a real among integer ones, as
      // in "i in (3, 0.5)", so that items must be compared by number across the types.
      Expr item = type == Type::text   ? textConstant()
                  : type == Type::real ? (pick(2) ? realConstant() : intConstant())
                                       : (pick(4) == 0 ? realConstant() : intConstant());
      if (k > 0) ours += ", ", theirs += ", ";
      ours += item.ours;
      theirs += item.theirs;
    }
    return {ours + "))", theirs + "))"};
  }

  Expr like(int depth) {
    Expr v = pick(3) == 0 ? text(depth - 1) : pick(2) ? Expr{"s", "s"} : Expr{"t", "t"};
    static const char* pieces[] = {"%", "_", "a", "ab", "b", "\x80", "\xbf", "Z", "%a", "_b", "x"};
    std::string pattern;
    const bool escaped = pick(4) == 0;
    for (int k = 1 + int(pick(4)); k > 0; k--) {
      // A backslash enters the pattern only here, together with the character it escapes. So it
      // never ends a pattern, and none appears without the escape clause. The escaped character
      // may also be an ordinary one: "\a" must match just "a", and "\\" one backslash.
      if (escaped && pick(3) == 0) {
        pattern += "\\";
        pattern += "%_ab\\"[pick(5)];
      } else {
        pattern += pieces[pick(11)];
      }
    }
    const bool negated = pick(4) == 0;
    std::string ours = "(" + v.ours + (negated ? " not" : "") + " like '" + pattern + "'";
    std::string theirs = "(" + v.theirs + (negated ? " NOT" : "") + " LIKE '" + pattern + "'";
    if (escaped) {
      ours += " escape '\\'";
      theirs += " ESCAPE '\\'";
    }
    return {ours + ")", theirs + ")"};
  }

  // The outer parentheses fix the grouping, so the result does not depend on operator precedence
  // being the same in both languages. The spaces around the operator keep "i - -5" from becoming a
  // comment in SQL.
  Expr binary(const Expr& a, const char* op, const Expr& b, const char* theirOp = nullptr) {
    return {"(" + a.ours + " " + op + " " + b.ours + ")",
            "(" + a.theirs + " " + (theirOp ? theirOp : op) + " " + b.theirs + ")"};
  }
  Expr unary(const char* ours, const char* theirs, const Expr& a) {
    return {"(" + std::string(ours) + a.ours + ")", "(" + std::string(theirs) + a.theirs + ")"};
  }
  Expr call(const char* ours, const char* theirs, const Expr& a) {
    return {std::string(ours) + "(" + a.ours + ")", std::string(theirs) + "(" + a.theirs + ")"};
  }
  // The number given to pick is the length of the table, here and in the other constant tables, so
  // both must change together; too large a number would read past the end. The last value does not
  // fit in 32 bits, which puts 64-bit values next to the 32-bit fields.
  Expr intConstant() {
    static const std::int64_t values[] = {0,   1,   2,    3,     7,       10,
                                          100, 999, 1000, 65536, 1000000, 5000000000};
    std::int64_t v = values[pick(12)];
    std::string text = std::to_string(v);
    if (pick(3) == 0) text = "-" + text;
    return {text, text};
  }
  Expr smallConstant() {
    std::string text = std::to_string(int(pick(21)) - 10);
    return {text, text};
  }
  // From 1 to 9, negated half of the time and never zero. With negative values on either side the
  // rounding direction counts: -7 / 2 is -3 in SQLite.
  Expr divisor() {
    std::string text = std::to_string(1 + int(pick(9)));
    if (pick(2)) text = "-" + text;
    return {text, text};
  }
  Expr realConstant() {
    static const char* values[] = {"0.5", "2.5", "0.25", "100.0", "1e3", "3.75", "0.0", "12.125"};
    std::string text = values[pick(8)];
    if (pick(3) == 0) text = "-" + text;
    return {text, text};
  }
  // Powers of two only: dividing by them just changes the exponent, so the quotient is exact and
  // no rounding can separate the two systems.
  Expr realDivisor() {
    static const char* values[] = {"0.5", "2.0", "4.0", "-0.25", "8.0"};
    std::string text = values[pick(5)];
    return {text, text};
  }
  // The values go between quotes as they are, so none may contain a single quote. In "a\x81z" the
  // z ends the hex escape; a letter from a to f or a digit there would be read as part of it.
  Expr textConstant() {
    static const char* values[] = {"",   "a",   "ab",   "abc",       "abd",    "b",
                                   "ba", "Z",   "\x80", "\xbf\xa0",  "a\x81z", "%",
                                   "_",  "a_b", "zz",   "abcdefghij"};
    std::string text = values[pick(16)];
    return {"'" + text + "'", "'" + text + "'"};
  }
};

// The rows: few distinct values, so that conditions and keys meet equal ones often.
struct Row {
  std::int32_t id;
  std::int64_t i;
  std::int32_t j;
  double r;
  bool flag;
  std::string s, t;
};

std::vector<Row> randomRows(std::mt19937_64& rng, int n) {
  static const char* texts[] = {"",  "a",  "ab",  "abc", "abd",  "abcdefghij", "abcdefghik",
                                "b", "ba", "Z",   "zz",  "\x80", "\xbf\xa0",   "a\x81z",
                                "%", "_",  "a_b", "a%b", "a\\b", "x y",        "abcdefgh"};
  auto pick = [&](std::uint32_t k) {
    return std::uniform_int_distribution<std::uint32_t>(0, k - 1)(rng);
  };
  std::vector<Row> rows;
  for (int k = 1; k <= n; k++) {
    Row row;
    row.id = k;
    // The cast comes before the subtraction because pick returns an unsigned number: a draw of 3
    // must give -7, not 4294967289. Three rows in four take i from -10 to 10, the rest from a
    // million either side of zero.
    row.i = pick(4) == 0 ? std::int64_t(pick(2000001)) - 1000000 : std::int64_t(pick(21)) - 10;
    row.j = std::int32_t(pick(2001)) - 1000;
    // Multiples of a quarter from -1000 to 1000, which a double holds exactly: a draw of 4003
    // gives 3 and then 0.75. The conversion to double has to come before the division, or the
    // fraction would be lost.
    row.r = double(int(pick(8001)) - 4000) / 4;
    row.flag = pick(2) == 0;
    row.s = texts[pick(21)];
    // One row in three joins two texts, which gives longer values with shared beginnings.
    if (pick(3) == 0) row.s += texts[pick(21)];
    row.t = texts[pick(21)];
    rows.push_back(row);
  }
  return rows;
}

// An SQLite database in memory holding the same rows.
class Oracle {
 public:
  explicit Oracle(const std::vector<Row>& rows) {
    // EXPECT is used since a constructor cannot contain the ASSERT macros, which return from the
    // function. For the same reason a failed statement ends only exec, not its caller.
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    exec("PRAGMA case_sensitive_like = ON");
    exec("CREATE TABLE t(id INTEGER, i INTEGER, j INTEGER, r REAL, flag INTEGER, s TEXT, t TEXT)");
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
    for (const Row& row : rows) {
      sqlite3_bind_int(insert, 1, row.id);
      sqlite3_bind_int64(insert, 2, row.i);
      sqlite3_bind_int(insert, 3, row.j);
      sqlite3_bind_double(insert, 4, row.r);
      sqlite3_bind_int(insert, 5, row.flag ? 1 : 0);
      // SQLITE_STATIC tells SQLite not to copy the bytes. The strings belong to the caller's rows,
      // which stay alive and unchanged until the step below has stored them.
      sqlite3_bind_text(insert, 6, row.s.c_str(), int(row.s.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 7, row.t.c_str(), int(row.t.size()), SQLITE_STATIC);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
  }
  ~Oracle() { sqlite3_close(db); }

  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  using Key = std::variant<std::int64_t, double, std::string>;
  // The vectors ids and keys run in parallel: keys[k] holds the ORDER BY values of row ids[k]. A
  // non-empty error means the result is unusable, even if some rows were collected before it.
  struct Result {
    std::vector<std::int32_t> ids;
    std::vector<std::vector<Key>> keys;
    std::string error;
  };

  // The ids (and the values of the first `keys` result columns after the id) of sql.
  Result query(const std::string& sql, int keys) {
    Result result;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      result.error = sqlite3_errmsg(db);
      return result;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      result.ids.push_back(sqlite3_column_int(stmt, 0));
      std::vector<Key> key;
      for (int c = 1; c <= keys; c++) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: key.emplace_back(std::int64_t(sqlite3_column_int64(stmt, c))); break;
          case SQLITE_FLOAT: key.emplace_back(sqlite3_column_double(stmt, c)); break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            key.emplace_back(std::string(text != nullptr ? text : "<null>"));
          }
        }
      }
      result.keys.push_back(std::move(key));
    }
    // The message is copied before the statement is finalized, since later calls on the connection
    // can replace it.
    if (rc != SQLITE_DONE) result.error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return result;
  }

 private:
  sqlite3* db = nullptr;
};

template <class Table>
class Differential : public querytest::Database {
 protected:
  static void SetUpTestSuite() {
    // Runs once for each table type, before its tests, and installs the indexes just for the type
    // whose descriptor declares them.
    if (std::is_same_v<Table, DiffIndexed>) dbInstallIndexes();
  }
};

using Tables = testing::Types<DiffPlain, DiffIndexed>;
TYPED_TEST_SUITE(Differential, Tables);

TYPED_TEST(Differential, ConditionsAndOrdersSelectWhatSQLiteSelects) {
  using Table = TypeParam;
  const std::uint64_t seed = envNumber("QUERY_DIFF_SEED", 20261219);
  const std::uint64_t conditions = envNumber("QUERY_DIFF_CONDITIONS", defaultConditions);
  std::mt19937_64 rng(seed);
  const std::vector<Row> rows = randomRows(rng, 10000);
  std::vector<std::int32_t> idOf;  // by object id
  for (const Row& row : rows) {
    Table record{row.id, row.i, row.j, row.r, row.flag, row.s.c_str(), row.t.c_str()};
    const oid_t oid = dbInsert(record).oid;
    // Object ids need not start at 0 or follow each other, so the gaps are filled with -1, which
    // no row has as its id.
    if (idOf.size() <= oid) idOf.resize(oid + 1, -1);
    idOf[oid] = row.id;
  }
  this->db.commit();
  Oracle oracle(rows);
  // A generator separate from that of the rows: drawing more or fewer rows leaves the conditions
  // as they are.
  Grammar grammar(seed + 1);

  int selectedSome = 0, ordered = 0;
  for (std::uint64_t n = 0; n < conditions; n++) {
    Expr condition = grammar.boolean(1 + int(grammar.pick(3)));
    auto order = grammar.orderBy();
    // For the condition (i < j) and the key j descending this builds "(i < j) order by j desc"
    // here and "SELECT id, j FROM t WHERE (i < j) ORDER BY j DESC" there. The keys are also result
    // columns, so that the order can be checked by value.
    std::string ours = condition.ours, theirs = "SELECT id";
    std::string orderOurs, orderTheirs;
    for (std::size_t k = 0; k < order.size(); k++) {
      orderOurs +=
          (k == 0 ? " order by " : ", ") + order[k].first.ours + (order[k].second ? " desc" : "");
      orderTheirs +=
          (k == 0 ? " ORDER BY " : ", ") + order[k].first.theirs + (order[k].second ? " DESC" : "");
      theirs += ", " + order[k].first.theirs;
    }
    theirs += " FROM t WHERE " + condition.theirs + orderTheirs;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", condition " + std::to_string(n) + ": " + ours +
                 orderOurs + "\n  SQLite: " + theirs);

    Oracle::Result expected = oracle.query(theirs, int(order.size()));
    ASSERT_EQ(expected.error, "");
    dbCursor<Table> cursor;
    const std::string text = ours + orderOurs;
    cursor.selectByText(text.c_str());
    ASSERT_EQ(dbThreadCompiler(*this->db.getThreadContext()).lastError().message, "");
    std::vector<std::int32_t> got;
    // The ids are translated into the rows' own before the commit ends the transaction in which
    // the cursor was filled.
    for (oid_t id : querytest::walk(cursor)) got.push_back(idOf[id]);
    this->db.commit();

    if (order.empty()) {
      // Without ORDER BY neither system promises an order, so both lists are sorted first.
      std::vector<std::int32_t> want = expected.ids;
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want);
    } else {
      // Keys are functions of the row: our order as SQLite's keys of the same rows.
      std::vector<int> rank(rows.size() + 1, -1);  // by id: its place in SQLite's result
      for (std::size_t k = 0; k < expected.ids.size(); k++) rank[expected.ids[k]] = int(k);
      ASSERT_EQ(got.size(), expected.ids.size());
      // Rows with equal keys may come in either order. If SQLite gives rows 7, 4, 9 with keys 1,
      // 1, 2, then 4, 7, 9 passes: row 4 has rank 1 and key 1, the key at place 0. Row 9 in front
      // fails, since its key 2 is not 1.
      for (std::size_t k = 0; k < got.size(); k++) {
        ASSERT_NE(rank[got[k]], -1) << "row " << got[k] << " selected here only";
        ASSERT_EQ(expected.keys[std::size_t(rank[got[k]])], expected.keys[k]) << "place " << k;
      }
      ordered += expected.ids.size() > 1;
    }
    selectedSome += !expected.ids.empty() && expected.ids.size() < rows.size();
  }
  // The grammar is useful: most conditions select some rows but not all.
  EXPECT_GT(selectedSome, int(conditions / 3));
  // Three conditions in four get at least one key on average. Only results of two or more rows
  // count, since a shorter one is in order whatever the sort does.
  EXPECT_GT(ordered, int(conditions / 4));
}

// '^' has no counterpart in SQLite: integer and real powers against a model of their rules.
TEST(PowerModel, IntegerAndRealPowersFollowTheirRules) {
  // Powers wrap modulo 2^64, computed unsigned because signed overflow is undefined. Base 2 is a
  // shift, which is undefined from 64 on, so those exponents give 0. A negative exponent leaves a
  // fraction that becomes 0, except for base 1 and for base -1, where parity decides: (-1) ^ -3 is
  // -1.
  auto model = [](std::int64_t base, std::int64_t exponent) -> std::int64_t {
    if (base == 2 && exponent >= 0)
      return exponent < 64 ? std::int64_t(std::uint64_t(1) << exponent) : 0;
    if (exponent < 0) {
      if (base == 1) return 1;
      if (base == -1) return exponent % 2 == 0 ? 1 : -1;
      return 0;
    }
    std::uint64_t r = 1;
    for (std::int64_t k = 0; k < exponent; k++) r *= std::uint64_t(base);  // wraps
    return std::int64_t(r);
  };
  std::mt19937_64 rng(5);
  for (int n = 0; n < 20000; n++) {
    std::int64_t base = std::int64_t(rng() % 41) - 20;
    std::int64_t exponent = std::int64_t(rng() % 140) - 20;
    // Zero to a negative power would be a division by zero, so it is left out, here and for the
    // reals.
    if (base == 0 && exponent < 0) continue;
    ASSERT_EQ(dbPowerInt64(base, exponent), model(base, exponent)) << base << " ^ " << exponent;
  }
  for (int n = 0; n < 20000; n++) {
    double base = double(std::int64_t(rng() % 200) - 100) / 8;
    std::int64_t exponent = std::int64_t(rng() % 41) - 20;
    if (base == 0 && exponent < 0) continue;
    double want = 1;
    for (std::int64_t k = 0; k < (exponent < 0 ? -exponent : exponent); k++) want *= base;
    if (exponent < 0) want = 1 / want;
    const double got = dbPowerRealInt(base, exponent);
    // Repeated multiplication rounds at each step, so the results are compared with a tolerance
    // that grows with the value: about 10^-12 for 1 and 10^8 for 10^20.
    ASSERT_NEAR(got, want, std::abs(want) * 1e-12 + 1e-300) << base << " ^ " << exponent;
  }
}

}  // namespace
