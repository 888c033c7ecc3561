#include "engine/base/fatal.h"

#include <gtest/gtest.h>
#include <cstdio>

namespace {

void hookEchoes(const char* text) {
  std::fprintf(stderr, "[hook] %s|", text);
  std::fflush(stderr);
}

TEST(FatalDeathTest, FailedAssertionNamesExpressionFileAndLineAndExitsWith3) {
  int answer = 41;
  EXPECT_EXIT(dbAssert(answer == 42), testing::ExitedWithCode(3),
              "^Assertion failed: answer == 42, file fatal_test.cpp, line [0-9]+\n"
              "Abnormal program termination\n$");
}

// Assertions are checked in every build, also with NDEBUG (the normal build defines it): the
// expression is evaluated exactly once, and a true one lets the program go on.
TEST(FatalTest, AssertionEvaluatesItsExpressionOnceInEveryBuild) {
  int evaluated = 0;
  auto check = [&] { return ++evaluated == 1; };
  dbAssert(check());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EXIT(dbAssert(check()), testing::ExitedWithCode(3), "Assertion failed: check\\(\\)");
}

TEST(FatalDeathTest, FatalErrorWritesTextAsGivenThenTerminationLine) {
  // A text without a line end gets one before the termination line.
  EXPECT_EXIT(dbFatalError("Lock is revoked by some other client"), testing::ExitedWithCode(3),
              "^Lock is revoked by some other client\nAbnormal program termination\n$");
  EXPECT_EXIT(dbFatalErrorf("Not enough memory: failed to allocate %d bytes\n", 4096),
              testing::ExitedWithCode(3),
              "^Not enough memory: failed to allocate 4096 bytes\nAbnormal program termination\n$");
}

TEST(FatalDeathTest, HookSeesTheTextBeforeTheProcessEnds) {
  EXPECT_EXIT(
      {
        dbSetFatalHook(hookEchoes);
        dbFatalError("Failed to extend file: No space left on device\n");
      },
      testing::ExitedWithCode(3),
      "\\[hook\\] Failed to extend file: No space left on device\n\\|Abnormal program termination");
}

TEST(FatalTest, SetHookReturnsThePreviousOne) {
  EXPECT_EQ(dbSetFatalHook(hookEchoes), nullptr);
  EXPECT_EQ(dbSetFatalHook(nullptr), hookEchoes);
}

}  // namespace
