// Running a function in a forked child process, optionally with a channel on which the child
// reports to the parent.
//
// The child runs the function and ends with its result as exit code (through _exit, so no
// destructors or test-framework handlers of the parent's copy run). Assertions of the test
// framework do not work inside the child: return a code instead. The child is always reaped:
// the destructor kills (SIGKILL) and waits for a child that still runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/common/pipe.h"

namespace orvtest {

// How a child ended.
struct ChildStatus {
  bool exited = false;  // ended by exit; exitCode holds the code
  int exitCode = -1;
  bool signaled = false;  // killed by a signal; signal holds it
  int signal = 0;
  bool timedOut = false;  // still ran at the time-out (and was killed by wait)

  bool exitedWith(int code) const { return exited && exitCode == code; }
  bool killedBy(int sig) const { return signaled && signal == sig; }
  std::string describe() const;  // for test messages
};

class ChildProcess {
 public:
  // Forks; the child runs body and _exits with its result (an exception gives 250).
  explicit ChildProcess(std::function<int()> body);
  // The same with a report channel: the child writes into report (its writing end); the
  // parent reads them from reports(), which ends (get returns false) once the child has ended.
  explicit ChildProcess(std::function<int(Pipe& report)> body);
  ~ChildProcess();  // kills and reaps a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return childPid; }

  // The parent's reading end of the report channel. Requires: made with a report channel.
  Pipe& reports() { return *channel; }

  // Waits up to timeoutMs for the child to end. At the time-out the child is killed,
  // reaped and the status says timedOut. Waiting again returns the same status.
  ChildStatus wait(int timeoutMs = 30000);

  // Sends a signal (SIGKILL by default) and reaps the child.
  ChildStatus kill(int sig = 9);

  // True when the child has ended (reaps it if so, without blocking).
  bool finished();

 private:
  void start(const std::function<int()>& body);

  std::unique_ptr<Pipe> channel;
  pid_t childPid = -1;
  bool reaped = false;
  ChildStatus status;
};

// Runs body in a child and waits for it (killing it after timeoutMs).
ChildStatus runInChild(std::function<int()> body, int timeoutMs = 30000);

}  // namespace orvtest
