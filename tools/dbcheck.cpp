// dbcheck: verifies the structure of database files.
//
//   dbcheck [--working] [--idle] file...
//
// --working checks the working state of a transaction in progress instead of the committed
// state; --idle also checks that both roots describe one state (between transactions).
// Prints every problem found; exit code 0 when all files are sound, 1 otherwise, 2 on misuse.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/check/checker.h"

int main(int argc, char** argv) {
  dbCheckOptions options;
  int files = 0;
  bool allSound = true;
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
      return 2;
    }
    files++;
    auto problems = dbCheckFile(argv[i], options);
    for (const std::string& p : problems) {
      std::printf("%s: %s\n", argv[i], p.c_str());
    }
    if (problems.empty()) {
      std::printf("%s: OK\n", argv[i]);
    }
    allSound = allSound && problems.empty();
  }
  if (files == 0) {
    std::fprintf(stderr, "usage: dbcheck [--working] [--idle] file...\n");
    return 2;
  }
  return allSound ? 0 : 1;
}
