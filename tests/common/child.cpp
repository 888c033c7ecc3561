/*
 * Forks a child to run a function and turns its end into a status. The wait functions meet in one
 * rule: once waitpid has collected the child, reaped is set and the stored status is the answer
 * from then on.
 */
#include "tests/common/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orvtest {

namespace {

ChildStatus statusFrom(int raw) {
  ChildStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.exitCode = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signaled = true;
    s.signal = WTERMSIG(raw);
  }
  return s;
}

}  // namespace

std::string ChildStatus::describe() const {
  // Comes first because a child killed at the time-out is also marked as signaled.
  if (timedOut) return "timed out";
  if (exited) return "exited with code " + std::to_string(exitCode);
  if (signaled) return "killed by signal " + std::to_string(signal);
  return "unknown status";
}

ChildProcess::ChildProcess(std::function<int()> body) {
  start(body);
}

ChildProcess::ChildProcess(std::function<int(Pipe& report)> body)
    : channel(std::make_unique<Pipe>()) {
  // Each side closes the end it does not use. If the parent kept its writing end, its reads would
  // not see the end of the channel when the child exits.
  start([&] {
    channel->closeReadEnd();
    return body(*channel);
  });
  channel->closeWriteEnd();
}

void ChildProcess::start(const std::function<int()>& body) {
  std::fflush(nullptr);  // no buffered output is written twice
  childPid = ::fork();
  if (childPid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (childPid == 0) {
    int code = 250;
    try {
      code = body();
    } catch (...) {
      code = 250;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped) kill(SIGKILL);
}

bool ChildProcess::finished() {
  if (reaped) return true;
  int raw = 0;
  // With WNOHANG the result is 0 while the child still runs, so nothing is recorded.
  if (::waitpid(childPid, &raw, WNOHANG) == childPid) {
    status = statusFrom(raw);
    reaped = true;
  }
  return reaped;
}

ChildStatus ChildProcess::wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::microseconds(100);
  while (!finished()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(SIGKILL);
      status.timedOut = true;
      return status;
    }
    std::this_thread::sleep_for(pause);
    // The pause doubles from 100 microseconds up to 6400, so short children are noticed quickly
    // and long ones cost little polling.
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  return status;
}

ChildStatus ChildProcess::kill(int sig) {
  // A collected process id may be reused by the system, so no signal is sent to it.
  if (reaped) return status;
  ::kill(childPid, sig);
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(childPid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status = statusFrom(raw);
  reaped = true;
  return status;
}

ChildStatus runInChild(std::function<int()> body, int timeoutMs) {
  ChildProcess child(std::move(body));
  return child.wait(timeoutMs);
}

}  // namespace orvtest
