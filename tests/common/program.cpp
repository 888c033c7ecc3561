/*
 * Runs a program in a child process and collects its output under one deadline that covers both
 * reading and exiting. The argument and environment arrays are finished before the fork, so the
 * child only sets up its group and streams and execs. The parent reads until the output ends, then
 * reaps the child.
 */
#include "tests/common/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace orvtest {

std::string ProgramResult::describe() const {
  if (timedOut) return "timed out:\n" + output;
  return "exit code " + std::to_string(exitCode) + ":\n" + output;
}

bool programExists(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds timeout) {
  ProgramResult result;
  if (argv.empty()) return result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // An entry without '=' gives its whole text, because find returns npos: "NAME" and "NAME=value"
  // both give NAME.
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string_view name = nameOf(*e);
    bool replaced = false;
    for (const std::string& given : environment) replaced = replaced || nameOf(given) == name;
    if (!replaced) envStrings.emplace_back(*e);
  }
  // A bare "NAME" has already kept the inherited entry out above and adds nothing here, which
  // removes the variable.
  for (const std::string& e : environment)
    if (e.find('=') != std::string::npos) envStrings.push_back(e);
  std::vector<char*> env;
  // Pointers are taken only when envStrings is complete, since further growth could move the
  // strings.
  for (std::string& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    result.output = "fork failed";
    return result;
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // a group of its own, so that a time-out also ends the programs it started
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::execve(args[0], args.data(), env.data());
    const char* message = "exec failed\n";
    (void)!::write(2, message, std::strlen(message));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ::setpgid(pid, pid);  // also here, so that the group exists whichever runs first
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto timeLeft = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  auto killGroup = [&] {
    result.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  char buffer[4096];
  for (;;) {
    const long long left = timeLeft();
    if (left <= 0) {
      killGroup();
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    // The one-second cap keeps a long timeout within poll's int; a poll that ends without data
    // just checks the deadline again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, 1000LL)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of data comes only when the last holder of the writing end closes it, which includes
    // programs the child started.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // The output has ended; the program still gets until the deadline to exit.
  int status = 0;
  for (;;) {
    // After the kill a blocking wait is enough; before it, WNOHANG keeps the deadline in force.
    const pid_t done = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0) {
      if (timeLeft() <= 0) {
        killGroup();
      } else {
        ::usleep(10000);
      }
    }
  }
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace orvtest
