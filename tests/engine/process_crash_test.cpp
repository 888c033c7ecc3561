// Every process of several sharing one database killed at once leaves a database that opens
// again at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sharedaccounts.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"

namespace {

// Plays four rounds on one database file: three child processes work on it at once, all are killed
// mid-work, and the parent then opens the file and checks the invariant. Each later round starts
// from whatever the earlier kills left behind.
TEST(KillAllProcesses, EveryProcessKilledAtOnceTheDatabaseOpensAgainAtOnce) {
  DatabaseDir dir;
  std::string path = dir.file("shared.db");
  makeAccounts(path);
  std::mt19937 random(7);
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < 3; p++)
      children.push_back(
          std::make_unique<ChildProcess>([&, p] { return runProcess(path, p, 3, 1 << 30); }));
    // The delay is 100 to 299 ms, so the kill falls at a different point of the work in different
    // rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
    for (auto& child : children) ::kill(child->pid(), SIGKILL);
    // All are waited for before the clock starts.
    for (auto& child : children) {
      ChildStatus status = child->wait(30000);
      EXPECT_TRUE(status.killedBy(SIGKILL)) << status.describe();
    }
    auto started = std::chrono::steady_clock::now();
    expectInvariant(path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
        << "nothing the killed processes left may block the next open";
  }
}

}  // namespace
