// Running an outside program (a reader of our files, a real client) with a bounded time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvtest {

struct ProgramResult {
  int exitCode = -1;  // -1 when killed, not started or not found
  bool timedOut = false;
  std::string output;  // standard output and standard error, interleaved

  std::string describe() const;  // for test messages
};

// Runs argv[0] (a path) with argv, its standard input from /dev/null, and waits for it. The
// given environment entries ("NAME=value") replace inherited ones of the same name; an entry
// "NAME" alone removes the inherited one. At the time-out the program and every process it
// started are killed; the child is always reaped.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Whether an executable exists at path.
bool programExists(const std::string& path);

}  // namespace orvtest
