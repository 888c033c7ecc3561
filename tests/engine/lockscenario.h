// The fixture of the lock scenarios between processes.
//
// Each participant is a child process that opens the database and runs the commands the test
// sends it, one byte each; after each command it reports {its name, the command} on a pipe
// shared by all. The test watches the shared monitor to know that a participant waits.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/database.h"
#include "engine/storage/monitor.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"
#include "tests/common/pipe.h"

namespace lockscenario {

using orvtest::Pipe;

// Commands of a participant.
constexpr char beginShared = 'S', beginExclusive = 'X', endLocks = 'E', growFile = 'G', quit = 'Q',
               opened = 'O';

class LockScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("t.db");
    ASSERT_TRUE(observer.open("t", path.c_str()));
    monitor = dbDatabaseTestPeer(observer).monitor();
    observer.releaseThreadLocks();
  }
  void TearDown() override {
    actors.clear();  // kills what still runs
    observer.close();
  }

  // A participant called name (one letter) that opens the database with lockTimeout.
  void start(char name, std::uint32_t lockTimeout = dbWaitForever) {
    auto commands = std::make_unique<Pipe>();
    Pipe* cmd = commands.get();
    Pipe* out = &events;
    std::string file = path;
    auto child = std::make_unique<orvtest::ChildProcess>([=] {
      dbDatabase db;
      if (!db.open("t", file.c_str(), lockTimeout)) return 1;
      char report[2] = {name, opened};
      out->put(report, 2);
      for (;;) {
        char c = 0;
        if (!cmd->get(&c, 1, 60000)) return 2;
        switch (c) {
          case beginShared:
            if (!db.beginTransaction(dbDatabase::dbSharedLock)) return 3;
            break;
          case beginExclusive:
            if (!db.beginTransaction(dbDatabase::dbExclusiveLock)) return 3;
            break;
          case endLocks: db.releaseThreadLocks(); break;
          case growFile:
            if (!db.beginTransaction(dbDatabase::dbExclusiveLock)) return 3;
            db.allocate(dbDatabaseTestPeer(db).header().size);  // beyond the end: the file grows
            db.commit();
            break;
          case quit: db.close(); return 0;
        }
        report[1] = c;
        out->put(report, 2);
      }
    });
    actors.push_back({name, std::move(commands), std::move(child)});
    expect(name, opened);
  }

  void send(char name, char command) {
    for (auto& a : actors)
      if (a.name == name) a.commands->put(&command, 1);
  }

  // The next report must be {name, command}.
  void expect(char name, char command) {
    char report[2] = {0, 0};
    ASSERT_TRUE(events.get(report, 2, 20000)) << "no report; expected " << name << command;
    std::string wanted{name, command};
    EXPECT_EQ(std::string(report, 2), wanted);
  }

  // The next reports are exactly these, in any order (a releaser and the waiter it woke
  // report independently).
  void expectAll(std::vector<std::string> wanted) {
    std::vector<std::string> got;
    for (std::size_t i = 0; i < wanted.size(); ++i) got.push_back(next());
    std::sort(wanted.begin(), wanted.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, wanted);
  }

  // The next report, whatever it is ("" when none came within ms).
  std::string next(int ms = 20000) {
    char report[2];
    return events.get(report, 2, ms) ? std::string(report, 2) : std::string();
  }

  // Waits until the monitor, read inside the global section, satisfies check.
  void waitForMonitor(const std::function<bool(const dbSharedMonitor&)>& check) {
    for (int i = 0; i < 20000; ++i) {
      bool ok = dbDatabaseTestPeer(observer).readMonitor(check);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the monitor never reached the expected state";
  }

  dbSharedMonitor snapshot() {
    dbSharedMonitor copy;
    dbDatabaseTestPeer(observer).readMonitor([&](const dbSharedMonitor& m) {
      return std::memcpy(&copy, &m, offsetof(dbSharedMonitor, dirtyIndexPages));
    });
    return copy;
  }

  orvtest::ChildStatus finish(char name, int timeoutMs = 30000) {
    for (auto& a : actors)
      if (a.name == name) return a.child->wait(timeoutMs);
    return {};
  }

  void kill(char name) {
    for (auto& a : actors)
      if (a.name == name) a.child->kill();
  }

  // The participants quit in order.
  void quitAll() {
    for (auto& a : actors) {
      a.commands->put(&quit, 1);
      EXPECT_TRUE(a.child->wait().exitedWith(0)) << a.name;
    }
  }

  struct Actor {
    char name;
    std::unique_ptr<Pipe> commands;
    std::unique_ptr<orvtest::ChildProcess> child;
  };

  orvtest::DatabaseDir dir;
  std::string path;
  dbDatabase observer;
  dbSharedMonitor* monitor = nullptr;
  Pipe events;
  std::vector<Actor> actors;
};

}  // namespace lockscenario
