// User functions: registration by name with the signature code of the function's type, and
// calls through the evaluator's entry point with every argument and result kind.
#include "engine/query/userfunc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/heap.h"
#include "engine/base/symbol.h"
#include "engine/query/cursor.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"
#include "querycases.h"
#include "tests/common/databasedir.h"
#include "tests/common/tempdir.h"

namespace {

// Calls plain C++ functions in two ways: straight through dbCallUserFunction with a signature
// code, and from query texts run against a table of five rows. The small functions here and before
// the query test are the callees. A dbUserFunction object holds its registration for as long as it
// lives, so it must outlast the lookups and queries that use its name. Functions that return text
// give out a block from dbHeapAllocate, which the direct caller frees.
const char* interned(const char* text) {
  dbSymbolTable::intern(text, 0, true);
  return text;
}

// Comparing with zero also covers negative odd numbers, for which the remainder is -1.
bool isOdd(std::int64_t x) {
  return x % 2 != 0;
}
double half(double x) {
  return x / 2;
}
// Takes n + 2 bytes: "abc" needs 3 for the text, one for the mark and one for the terminator. A
// direct caller must return the block with dbHeapFree.
char* shout(const char* s) {
  const std::size_t n = std::strlen(s);
  char* text = static_cast<char*>(dbHeapAllocate(n + 2));
  std::memcpy(text, s, n);
  text[n] = '!';
  text[n + 1] = '\0';
  return text;
}
std::int64_t kindOf(const dbCallArgument& a) {
  return a.kind;
}
// Picks a fixed member of each argument by position without looking at kind, so the arguments must
// be a real, an integer and a boolean in this order.
double sum3(const dbCallArgument& a, const dbCallArgument& b, const dbCallArgument& c) {
  return a.realValue + double(b.integerValue) + (c.booleanValue ? 100 : 0);
}
bool sameLength(const dbCallArgument& a, const dbCallArgument& b) {
  return std::strlen(a.stringValue) == std::strlen(b.stringValue);
}

TEST(UserFunction, RegistrationGivesTheSignatureOfTheFunctionsType) {
  struct Case {
    const char* name;
    int code;
  };
  dbUserFunction a("udfOdd", &isOdd), b("udfHalf", &half), c("udfShout", &shout),
      d("udfKind", &kindOf), e("udfSum3", &sum3), f("udfSame", &sameLength);
  // The expected codes fit one numbering, with results counted as 0 boolean, 1 integer, 2 real and
  // 3 string. One typed argument gives result * 3 plus 0, 1 or 2 for integer, real or string, so
  // half is 2 * 3 + 1 = 7. Functions of dbCallArgument start at 12 with four codes for each
  // argument count, so sum3 is 12 + 2 * 4 + 2 = 22.
  for (Case k : {Case{"udfOdd", 0}, Case{"udfHalf", 7}, Case{"udfShout", 11}, Case{"udfKind", 13},
                 Case{"udfSum3", 22}, Case{"udfSame", 16}}) {
    dbUserDefinedFunction* found = dbUserDefinedFunction::lookup(interned(k.name));
    ASSERT_NE(found, nullptr) << k.name;
    EXPECT_EQ(found->signatureCode, k.code) << k.name;
  }
  EXPECT_EQ(dbUserDefinedFunction::lookup(interned("udfNone")), nullptr);
}

TEST(UserFunction, TheNewestOfANameWinsAndLeavingUnregisters) {
  dbUserFunction outer("udfTwice", &isOdd);
  {
    // The name now leads to half with code 7; the end of the block destroys inner, and isOdd with
    // code 0 is found again.
    dbUserFunction inner("udfTwice", &half);
    EXPECT_EQ(dbUserDefinedFunction::lookup(interned("udfTwice"))->signatureCode, 7);
  }
  EXPECT_EQ(dbUserDefinedFunction::lookup(interned("udfTwice"))->signatureCode, 0);
}

TEST(UserFunction, CallsPassEveryArgumentAndResultKind) {
  dbCallArgument i{};
  i.kind = dbCallArgument::integer;
  i.integerValue = 7;
  dbCallArgument r{};
  r.kind = dbCallArgument::real;
  r.realValue = 2.5;
  dbCallArgument s{};
  s.kind = dbCallArgument::string;
  s.stringValue = "abc";
  dbCallArgument t{};
  t.kind = dbCallArgument::boolean;
  t.booleanValue = true;

  // The function travels as an untyped address, so the code alone tells how to call it and must
  // match the real signature. The result is read from the member of its own kind.
  EXPECT_TRUE(dbCallUserFunction(0, reinterpret_cast<const void*>(&isOdd), &i).boolean);
  EXPECT_EQ(dbCallUserFunction(7, reinterpret_cast<const void*>(&half), &r).real, 1.25);
  char* text = dbCallUserFunction(11, reinterpret_cast<const void*>(&shout), &s).string;
  EXPECT_STREQ(text, "abc!");
  dbHeapFree(text);
  EXPECT_EQ(dbCallUserFunction(13, reinterpret_cast<const void*>(&kindOf), &t).integer,
            dbCallArgument::boolean);
  const dbCallArgument three[] = {r, i, t};
  EXPECT_EQ(dbCallUserFunction(22, reinterpret_cast<const void*>(&sum3), three).real, 109.5);
  const dbCallArgument two[] = {s, s};
  EXPECT_TRUE(dbCallUserFunction(16, reinterpret_cast<const void*>(&sameLength), two).boolean);
  // The kind follows from the code alone: 9 / 3 = 3, and (21 - 12) % 4 = 1.
  EXPECT_EQ(dbUserFunctionResultKind(9), 3);
  EXPECT_EQ(dbUserFunctionResultKind(21), 1);
}

}  // namespace

// ---- in queries ----

namespace {

struct Raw4 {
  unsigned char b[4];
};

struct Called {
  std::int32_t id;
  double r;
  const char* name;
  Raw4 raw;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Called, DB_FIELD(id), DB_FIELD(r), DB_FIELD(name), DB_RAW(raw));
DB_TABLE(Called);

namespace {

using querycases::RecordingDatabase;

bool startsWithA(const char* s) {
  return s[0] == 'a';
}
std::int64_t times3(std::int64_t x) {
  return 3 * x;
}
// std::to_string writes six decimals, so 3.0 becomes "1.500000". The size copied includes the
// terminator.
char* half2text(double x) {
  const std::string text = std::to_string(x / 2);
  char* out = static_cast<char*>(dbHeapAllocate(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
// Texts only: any other kind of argument gives false.
bool longer(const dbCallArgument& a, const dbCallArgument& b) {
  if (a.kind != dbCallArgument::string || b.kind != dbCallArgument::string) return false;
  return std::strlen(a.stringValue) > std::strlen(b.stringValue);
}
std::int64_t firstByte(const dbCallArgument& a) {
  // -1 lies outside the range of a byte, so an argument of another kind cannot pass for one. The
  // unsigned type keeps bytes above 127 positive.
  return a.kind == dbCallArgument::raw ? static_cast<const unsigned char*>(a.rawValue)[0] : -1;
}

TEST(UserFunctionQueries, EveryArgumentAndResultKindAndTheErrors) {
  dbUserFunction f1("isOdd", &isOdd), f2("half", &half), f3("shout", &shout), f4("kindOf", &kindOf),
      f5("sum3", &sum3), f6("longer", &longer), f7("startsWithA", &startsWithA),
      f8("times3", &times3), f9("half2text", &half2text), f10("firstByte", &firstByte);
  // Declared after the functions and before db: locals are destroyed in reverse order, so the
  // database goes first, then its folder, then the registrations.
  orvtest::DatabaseDir dir;
  RecordingDatabase db;
  ASSERT_TRUE(db.open("called", dir.file("called.dbs").c_str()));
  const char* const names[] = {"abc", "b", "ab", "", "abcd"};
  for (int i = 0; i < 5; i++) {
    Called c{i + 1, i * 1.5, names[i], {{std::uint8_t(10 * i), 0, 0, 0}}};
    dbAnyReference ref;
    db.insert(&Called::dbDescriptor, &ref, &c);
  }
  db.commit();
  struct Case {
    const char* query;
    std::vector<std::int32_t> ids;
    const char* error;  // "message @ position", or null
  };
  // Error positions are offsets from 0 in the query: 5 is the opening bracket in isOdd('a'), and
  // 10 is the end of sum3(1, 2).
  const std::vector<Case> cases = {
      {"isOdd(id)", {1, 3, 5}, nullptr},
      {"isOdd id", {1, 3, 5}, nullptr},
      {"startsWithA(name)", {1, 3, 5}, nullptr},
      {"times3(id) = 9", {3}, nullptr},
      {"half(r) > 1", {3, 4, 5}, nullptr},
      {"half(3) = 1.5", {1, 2, 3, 4, 5}, nullptr},  // the integer becomes a real constant
      {"half2text(r) = '1.500000'", {3}, nullptr},
      {"shout(name) = 'ab!'", {3}, nullptr},
      {"shout(name) like '%!'", {1, 2, 3, 4, 5}, nullptr},
      {"kindOf(id) = 0", {1, 2, 3, 4, 5}, nullptr},
      {"kindOf(id > 2) = 1", {1, 2, 3, 4, 5}, nullptr},
      {"kindOf(name) = 2", {1, 2, 3, 4, 5}, nullptr},
      {"kindOf(r) = 3", {1, 2, 3, 4, 5}, nullptr},
      {"kindOf(current) = 4", {1, 2, 3, 4, 5}, nullptr},
      {"firstByte(raw) = 20", {3}, nullptr},
      {"sum3(r, id, id > 4) > 100", {5}, nullptr},
      {"sum3(r, id, false) = 8.5", {4}, nullptr},  // 4.5 + 4
      {"longer(name, 'ab')", {1, 5}, nullptr},
      {"name longer 'ab'", {1, 5}, nullptr},
      {"name longer 'a' longer 'x'", {}, nullptr},  // (name longer 'a') is a boolean
      {"isOdd('a')", {}, "Incompatible function argument @ 5"},
      {"sum3(1, 2)", {}, "Too few parameters for user defined function @ 10"},
      {"sum3(1, 2, 3, 4)", {}, "Too many parameters for user defined function @ 16"},
      {"longer(1)", {}, "Too few paramters for user defined function @ 9"},
      {"id isOdd id", {}, "Only function with two arguments can be used as operator @ 8"},
      {"nothing(id) = 1", {}, "Field not found @ 0"},
  };
  for (const Case& c : cases) {
    db.error.clear();
    const std::vector<std::int32_t> ids = querycases::selectedIds<Called>(db, c.query, true);
    // A null error is compared as empty text, so a valid query must record no message.
    EXPECT_EQ(db.error, c.error != nullptr ? c.error : "") << c.query;
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  db.close();
}

}  // namespace
