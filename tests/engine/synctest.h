// Helpers of the tests of the synchronisation objects between processes; one source of each
// test program includes it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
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

// Waits until process pid sleeps in a blocking OFD lock request (the wait of an opener of the
// initialisation mutex); false after 20 s.
bool waitUntilBlockedOnLock(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
  char expected[64];
  std::snprintf(expected, sizeof expected, "%ld 0x", static_cast<long>(SYS_fcntl));
  for (int i = 0; i < 20000; ++i) {
    FILE* f = std::fopen(path, "r");
    char line[256] = "";
    // The system does not show it (not readable here, or no such file on this kernel): give
    // it time.
    if (f == nullptr && (errno != ENOENT || access("/proc/self/syscall", F_OK) != 0)) {
      usleep(300000);
      return true;
    }
    if (f != nullptr) {
      bool shown = std::fgets(line, sizeof line, f) != nullptr;
      std::fclose(f);
      if (!shown) {
        usleep(300000);
        return true;
      }
    }
    unsigned long fd = 0, cmd = 0;
    if (std::strncmp(line, expected, std::strlen(expected)) == 0 &&
        std::sscanf(line + std::strlen(expected) - 2, "%lx %lx", &fd, &cmd) == 2 &&
        cmd == F_OFD_SETLKW)
      return true;
    usleep(1000);
  }
  return false;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---------------------------------------------------------------------------------------------
// In-process objects

}  // namespace
