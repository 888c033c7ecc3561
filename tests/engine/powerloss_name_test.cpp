// A power cut may lose a file's name as well as its contents: a file just created is named in
// its directory, which a flush of the file itself need not make durable. A new database file's
// name is made durable before anything is laid out in it, so before its first commit returns.
// Seen from outside: strace lists the system calls of a process that creates a database.

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/storage/database.h"
#include "tests/common/databasedir.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"

namespace {

constexpr const char* strace = "/usr/bin/strace";
constexpr const char* createHere = "ORV_POWERLOSS_CREATE";  // the traced run's database path

std::string self() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, std::size_t(n)) : std::string();
}

TEST(PowerLossName, ANewFileIsNamedDurablyBeforeAnythingIsLaidOutInIt) {
  if (const char* path = std::getenv(createHere); path != nullptr) {
    // The traced run: a first open creates the file, lays it out and commits.
    dbDatabase db;
    ASSERT_TRUE(db.open("name", path));
    db.close();
    return;
  }
  if (!orvtest::programExists(strace)) GTEST_SKIP() << "strace is not installed";
  orvtest::DatabaseDir dir;
  const std::string path = dir.file("new.db");
  const std::string log = dir.file("calls.txt");
  orvtest::ProgramResult traced = orvtest::runProgram(
      {strace, "-f", "-qq", "-e", "trace=openat,fsync,fdatasync,msync", "-o", log, self(),
       "--gtest_filter=PowerLossName.*"},
      // The leak checker stops the world through ptrace, which a traced process cannot.
      {std::string(createHere) + "=" + path, "ASAN_OPTIONS=detect_leaks=0"});
  if (traced.exitCode != 0 && traced.output.find("ptrace") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << traced.describe();
  ASSERT_EQ(traced.exitCode, 0) << traced.describe();

  // The file is created; then its directory is opened and synced, before the first flush.
  std::vector<std::string> calls;
  std::istringstream lines(orvtest::readFile(log));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  const std::regex created("openat\\(AT_FDCWD, \"" + path + "\", [^)]*O_CREAT");
  const std::regex directory("openat\\(AT_FDCWD, \"" + dir.path() +
                             "\", [^)]*O_DIRECTORY[^)]*\\) = ([0-9]+)");
  std::size_t create = calls.size(), synced = calls.size(), flushed = calls.size();
  std::string descriptor;
  std::smatch match;
  for (std::size_t i = 0; i < calls.size(); i++) {
    if (create == calls.size() && std::regex_search(calls[i], created)) create = i;
    if (create < i && descriptor.empty() && std::regex_search(calls[i], match, directory))
      descriptor = match[1];
    if (!descriptor.empty() && synced == calls.size() &&
        std::regex_search(calls[i], std::regex("fsync\\(" + descriptor + "\\) += 0")))
      synced = i;
    if (flushed == calls.size() && calls[i].find("msync(") != std::string::npos) flushed = i;
  }
  std::string all;
  for (const std::string& c : calls) all += c + "\n";
  ASSERT_LT(create, calls.size()) << "the file is not created:\n" << all;
  ASSERT_LT(synced, calls.size()) << "its directory is never synced:\n" << all;
  EXPECT_LT(synced, flushed) << "its directory is synced only after the first flush:\n" << all;
}

}  // namespace
