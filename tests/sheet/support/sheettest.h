// Helpers of the spreadsheet tests: temporary folders, outside programs with a time-out, and
// read-back of a workbook by the independent readers (tests/sheet/readback.py).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sheet/workbook.h"

namespace sheettest {

// A fresh folder from mkdtemp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exitCode = -1;  // -1 when killed or not started
  bool timedOut = false;
  std::string output;  // standard output and standard error, interleaved
};

// Runs a program and waits for it, killing it after the time-out; the child is always reaped.
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, std::chrono::seconds timeout);

// The contents as a reader sees them, in the JSON form readback.py expects.
std::string expectedJson(const sheet::WorkbookData& workbook);

// Reads the file with "xlrd" or "gnumeric" and compares it with the workbook; returns an empty
// string on a match, else what the reader reported. A missing reader is a failure, not a skip.
std::string readBack(const std::string& reader, const std::string& file,
                     const sheet::WorkbookData& expected);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace sheettest
