// Helpers of the tests of the synchronisation objects between processes; one source of each
// test program includes it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/sync.h"
#include "tests/common/child.h"
#include "tests/common/pipe.h"
#include "tests/common/tempdir.h"

namespace {

// Folders, pipes used as barriers between processes and child processes come from the test
// support; a child here succeeds (exit code 0) when its body returns true.
using orvtest::ChildProcess;
using orvtest::Pipe;
using orvtest::TempDir;

std::function<int()> succeeds(std::function<bool()> body) {
  return [body] { return body() ? 0 : 1; };
}

// The key of database db in dir's folder.
std::string keyIn(const TempDir& dir, const char* db = "t") {
  return dbSyncDatabaseKey(db, dir.file(std::string(db) + ".db").c_str());
}

// Waits until object (an event or an initialisation mutex) counts at least n waiters; false
// after 20 s.
template <class Object>
bool waitForWaiters(const Object& object, std::uint32_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (object.waiters() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---------------------------------------------------------------------------------------------
// In-process objects

}  // namespace
