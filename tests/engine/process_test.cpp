// Several processes, each with several threads, sharing one database: writers and readers
// keep an invariant while one process grows the file and the others follow its growth.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sharedaccounts.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"

namespace {

TEST(ProcessSharing, WritersAndReadersOfSeveralProcessesKeepTheInvariant) {
  DatabaseDir dir;
  std::string path = dir.file("shared.db");
  makeAccounts(path);
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < 3; p++)
    children.push_back(
        std::make_unique<ChildProcess>([&, p] { return runProcess(path, p, 3, 60); }));
  for (auto& child : children) {
    ChildStatus status = child->wait(60000);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe();
  }
  expectInvariant(path);
  // The growing thread made the file grow well past its first size.
  EXPECT_GT(orvtest::readFile(path).size(), 2u << 20);
}

}  // namespace
