/*
 * Passes bytes between test processes or threads over one kernel pipe without letting a reader
 * hang. Writes loop until all bytes are out, and timed reads poll before each read. The two
 * descriptors are the only state, and -1 marks an end that is closed.
 */
#include "tests/common/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace orvtest {

Pipe::Pipe() {
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
}

Pipe::~Pipe() {
  closeReadEnd();
  closeWriteEnd();
}

bool Pipe::put(const void* bytes, std::size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    ssize_t w = ::write(fds[1], p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool Pipe::get(void* bytes, std::size_t n, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole request, so bytes that trickle in do not restart the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char* p = static_cast<char*>(bytes);
  std::size_t got = 0;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Zero passes, so a timeout of 0 still polls once and takes what is already there.
    if (left < 0) return false;
    pollfd ready{fds[0], POLLIN, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc != 1) return false;
    ssize_t r = ::read(fds[0], p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

char Pipe::get(int timeoutMs) {
  char c = 0;
  return get(&c, 1, timeoutMs) ? c : 0;
}

std::string Pipe::drain() {
  std::string text;
  char buffer[256];
  pollfd ready{fds[0], POLLIN, 0};
  while (::poll(&ready, 1, 0) == 1) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void Pipe::closeReadEnd() {
  if (fds[0] >= 0) ::close(fds[0]);
  // The -1 keeps the destructor from closing a descriptor number that may since belong to another
  // file.
  fds[0] = -1;
}

void Pipe::closeWriteEnd() {
  if (fds[1] >= 0) ::close(fds[1]);
  fds[1] = -1;
}

}  // namespace orvtest
