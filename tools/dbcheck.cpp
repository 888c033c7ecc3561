// dbcheck: verifies the structure of database files.
//
//   dbcheck [--working] [--idle] file...
//
// --working checks the working state of a transaction in progress instead of the committed
// state; --idle also checks that both roots describe one state (between transactions).
//
// A file marked as changed needs recovery: it was not closed cleanly (a crash left it, or a
// process has it open), and its next first open restores its last commit. dbcheck says so and
// checks that commit as recovery will find it; --idle does not apply to such a file.
//
// Prints every problem found. Exit code: 0 when every file is sound, 1 when a file has
// problems, 4 when the files are sound but one needs recovery, 2 on misuse.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/check/checker.h"

namespace {

constexpr int exitSound = 0;
constexpr int exitProblems = 1;
constexpr int exitMisuse = 2;
constexpr int exitNeedsRecovery = 4;

}  // namespace

int main(int argc, char** argv) {
  dbCheckOptions options;
  int files = 0;
  bool allSound = true;
  bool recoveryNeeded = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--working") == 0) {
      options.workingState = true;
      continue;
    }
    if (std::strcmp(argv[i], "--idle") == 0) {
      options.betweenTransactions = true;
      continue;
    }
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "dbcheck: unknown option %s\n", argv[i]);
      return exitMisuse;
    }
    files++;
    bool needsRecovery = false;
    auto problems = dbCheckFile(argv[i], options, &needsRecovery);
    if (needsRecovery) {
      std::printf(
          "%s: needs recovery: not closed cleanly; the next open restores its last "
          "commit\n",
          argv[i]);
      if (options.betweenTransactions) {
        dbCheckOptions committed = options;
        committed.betweenTransactions = false;
        problems = dbCheckFile(argv[i], committed);
      }
    }
    for (const std::string& p : problems) {
      std::printf("%s: %s\n", argv[i], p.c_str());
    }
    if (problems.empty()) {
      const bool committedState = needsRecovery && !options.workingState;
      std::printf(committedState ? "%s: last commit OK\n" : "%s: OK\n", argv[i]);
    }
    allSound = allSound && problems.empty();
    recoveryNeeded = recoveryNeeded || needsRecovery;
  }
  if (files == 0) {
    std::fprintf(stderr, "usage: dbcheck [--working] [--idle] file...\n");
    return exitMisuse;
  }
  if (!allSound) return exitProblems;
  return recoveryNeeded ? exitNeedsRecovery : exitSound;
}
