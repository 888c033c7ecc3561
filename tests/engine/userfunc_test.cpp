// User functions: registration by name with the signature code of the function's type, and
// calls through the evaluator's entry point with every argument and result kind.
#include "engine/query/userfunc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/base/heap.h"
#include "engine/base/symbol.h"

namespace {

const char* interned(const char* text) {
  dbSymbolTable::intern(text, 0, true);
  return text;
}

bool isOdd(std::int64_t x) {
  return x % 2 != 0;
}
double half(double x) {
  return x / 2;
}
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
  EXPECT_EQ(dbUserFunctionResultKind(9), 3);
  EXPECT_EQ(dbUserFunctionResultKind(21), 1);
}

}  // namespace
