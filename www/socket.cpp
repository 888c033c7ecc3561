// TCP sockets over BSD sockets, the socket factories and the shared helpers.
#include "www/socket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/base/fatal.h"
#include "www/localsock.h"

namespace {

using Clock = std::chrono::steady_clock;

// The size counts the terminating zero, so "ab" takes 3 bytes. Null is not accepted here; the
// address constructor tests for it before calling.
std::unique_ptr<char[]> copyText(const char* text) {
  std::size_t n = std::strlen(text) + 1;
  auto copy = std::make_unique<char[]>(n);
  std::memcpy(copy.get(), text, n);
  return copy;
}

void copyLimited(char* buffer, std::size_t size, const char* text) {
  if (size == 0) return;
  std::snprintf(buffer, size, "%s", text);
}

// Turns off Nagle's algorithm, so small pieces go out without waiting for earlier ones to be
// acknowledged. sendText depends on this most, since it passes one byte per call.
bool setNoDelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// Resolves host to its IPv4 addresses; null when it has none.
struct AddressList {
  addrinfo* head = nullptr;
  AddressList() = default;
  // The object owns the list behind head, and a copy would free it twice. The destructor frees it
  // on each early return of open and connect.
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (head) ::freeaddrinfo(head);
  }
  bool resolve(const char* host) {
    addrinfo hints{};
    // Asking for IPv4 only is what lets open and connect read ai_addr as a sockaddr_in. Naming one
    // socket type keeps an address from being listed once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    return ::getaddrinfo(host, nullptr, &hints, &head) == 0 && head != nullptr;
  }
};

}  // namespace

// Splits at the first colon: "db1:5100" gives hostLength 3, host "db1" and port 5100. The port is
// stored before the host length is tested, so a false result may leave port changed while host is
// untouched.
bool socketSplitAddress(const char* address, char (&host)[256], unsigned short& port) {
  const char* colon = std::strchr(address, ':');
  if (colon == nullptr) return false;
  if (std::sscanf(colon + 1, "%hu", &port) != 1) return false;
  std::size_t hostLength = static_cast<std::size_t>(colon - address);
  if (hostLength >= sizeof host) return false;
  std::memcpy(host, address, hostLength);
  host[hostLength] = '\0';
  return true;
}

void socketDescribeSystemError(int code, char* buffer, std::size_t size) {
  if (size == 0) return;
  char text[256];
  errno = 0;
  // GNU strerror_r returns the text (possibly not in text); it says "Unknown error" when it has none.
  const char* message = strerror_r(code, text, sizeof text);
  // Codes of zero or below are not errno values. They are printed as unsigned, so -6 appears as
  // 4294967290.
  if (message == nullptr || code <= 0 || std::strncmp(message, "Unknown error", 13) == 0) {
    std::snprintf(buffer, size, "unknown error code %u", static_cast<unsigned>(code));
  } else {
    copyLimited(buffer, size, message);
  }
}

int socketWaitMs(socket_t::Deadline deadline) {
  if (deadline == socket_t::noDeadline) return -1;
  // Rounding up matters: with 0.3 ms left, rounding down would give 0, and the caller would report
  // a time-out before the deadline. The count is then capped because poll takes an int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void socketFence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Decides for wwwAcceptRetrying whether to pause and try again or to give up. EINVAL, which a
// listener that was shut down reports, falls to the default and so ends the loop.
bool socketAcceptErrorIsTransient(int code) {
  switch (code) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:  // a firewall refused the pending connection
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------------
// socket_t

socket_t::Deadline socket_t::deadlineAfter(time_t seconds) {
  if (seconds < 0) return noDeadline;
  return Clock::now() + std::chrono::seconds(seconds);
}

// Turns the deadline into whole seconds for read, rounded up: 1.2 s left becomes 2, so the call
// may overrun by less than a second. A class whose read calls readUntil must override this, as
// tcp_socket does, or the two would call each other without end.
int socket_t::readUntil(void* buffer, std::size_t minimum, std::size_t maximum, Deadline deadline) {
  time_t seconds = -1;
  if (deadline != noDeadline) {
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
    seconds = left > 0 ? static_cast<time_t>(left) : 0;
  }
  return read(buffer, minimum, maximum, seconds);
}

bool socket_t::writeUntil(const void* buffer, std::size_t size, Deadline) {
  return write(buffer, size);
}

// ---------------------------------------------------------------------------------------------
// tcp_socket

tcp_socket::tcp_socket(const char* address_) : address(address_ ? copyText(address_) : nullptr) {}

// Takes ownership of the descriptor. The accepted flag later makes close drain the connection;
// address stays null, so open and connect must not be called on such an object.
tcp_socket::tcp_socket(int acceptedHandle) : handle(acceptedHandle), accepted(true) {
  state.store(sockOpen, std::memory_order_release);
}

// Harmless on a socket that was never opened or is already closed, because close returns early
// when the state is sockClosed.
tcp_socket::~tcp_socket() {
  close();
}

bool tcp_socket::open(int listenQueue) {
  dbAssert(address != NULL);
  char host[256];
  unsigned short port = 0;
  if (!socketSplitAddress(address.get(), host, port)) {
    error = badAddress;
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return false;
  }
  sockaddr_in insock{};
  insock.sin_family = AF_INET;
  insock.sin_port = htons(port);
  if (host[0] == '\0' || ::strcasecmp(host, "localhost") == 0) {
    insock.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    AddressList list;
    if (!list.resolve(host)) {
      ::close(fd);
      error = badAddress;
      return false;
    }
    // A name may resolve to several addresses; the listener binds to the first one only.
    insock.sin_addr = reinterpret_cast<sockaddr_in*>(list.head->ai_addr)->sin_addr;
  }
  // Must be set before bind. It lets a restarted server take its port again while old connections
  // still linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&insock), sizeof insock) != 0 ||
      ::listen(fd, listenQueue) != 0) {
    // errno is saved first because the close that follows may overwrite it.
    error = errno;
    ::close(fd);
    return false;
  }
  handle = fd;
  error = ok;
  // Stored after handle and error: a thread that sees sockOpen through the acquire load in
  // currentState then also sees the valid handle.
  state.store(sockOpen, std::memory_order_release);
  return true;
}

// Each round tries every resolved address. Only a refused connection moves on to the next address
// or round; another error ends the call with its errno. The timeout is the pause between rounds,
// not a limit on connecting: attempts 3 and timeout 1 give up to three rounds with two pauses. An
// attempts value of 0 or less still makes one round.
bool tcp_socket::connect(int attempts, time_t timeout) {
  dbAssert(address != NULL);
  char host[256];
  unsigned short port = 0;
  AddressList list;
  if (!socketSplitAddress(address.get(), host, port) || !list.resolve(host)) {
    error = badAddress;
    return false;
  }
  while (true) {
    for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        error = errno;
        return false;
      }
      sockaddr_in insock = *reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      // The list was resolved without a service, so its entries carry no port; it is filled in
      // here.
      insock.sin_port = htons(port);
      int rc;
      do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&insock), sizeof insock);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) {
        if (!setNoDelay(fd)) {
          error = errno;
          ::close(fd);
          return false;
        }
        handle = fd;
        error = ok;
        state.store(sockOpen, std::memory_order_release);
        return true;
      }
      error = errno;
      ::close(fd);
      if (error != ECONNREFUSED) return false;
    }
    if (--attempts <= 0) {
      error = connectionFailed;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(timeout));
  }
}

// The remaining time is computed anew on each pass, so signals that interrupt poll do not lengthen
// the wait. An error or hang-up on the socket also counts as ready; the recv or send that follows
// then reports it.
int tcp_socket::waitReady(short events, Deadline deadline) {
  WaitScope counted(*this);
  while (true) {
    pollfd pfd{handle, events, 0};
    int rc = ::poll(&pfd, 1, socketWaitMs(deadline));
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) {
      error = errno;
      return -1;
    }
  }
}

int tcp_socket::read(void* buffer, std::size_t minimum, std::size_t maximum, time_t timeout) {
  // The time-out becomes one fixed point in time, so all the receives of this call share it
  // instead of each getting the full span.
  return readUntil(buffer, minimum, maximum, deadlineAfter(timeout));
}

int tcp_socket::readUntil(void* buffer, std::size_t minimum, std::size_t maximum,
                          Deadline deadline) {
  if (currentState() != sockOpen) {
    error = notOpened;
    return -1;
  }
  auto* out = static_cast<char*>(buffer);
  std::size_t count = 0;
  while (true) {
    if (deadline != noDeadline) {
      // Polling first keeps the blocking recv below from waiting past the deadline. On expiry the
      // bytes so far are returned, perhaps 0, and error is left as it was.
      int ready = waitReady(POLLIN, deadline);
      if (ready < 0) return -1;
      if (ready == 0) return static_cast<int>(count);
    }
    ssize_t received;
    {
      WaitScope counted(*this);  // blocks when there is no deadline
      received = ::recv(handle, out + count, maximum - count, 0);
    }
    if (received < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
    // The peer ended its stream. The result is -1 even if some bytes arrived earlier in this call,
    // so their count is not reported.
    if (received == 0) {
      error = broken;
      return -1;
    }
    count += static_cast<std::size_t>(received);
    // Each recv asks for all the room left, but the loop ends once the minimum is met. With
    // minimum 4 and maximum 100, receiving 3 and then 50 bytes returns 53.
    if (count >= minimum || count >= maximum) return static_cast<int>(count);
  }
}

bool tcp_socket::write(const void* buffer, std::size_t size) {
  return writeUntil(buffer, size, noDeadline);
}

bool tcp_socket::writeUntil(const void* buffer, std::size_t size, Deadline deadline) {
  if (currentState() != sockOpen) {
    error = notOpened;
    return false;
  }
  // With a deadline the sends do not block; a full send buffer is waited for by poll.
  const int flags = MSG_NOSIGNAL | (deadline == noDeadline ? 0 : MSG_DONTWAIT);
  auto* in = static_cast<const char*>(buffer);
  // send may take only part of the data: of 10000 bytes it may accept 4000, and the next pass
  // offers the other 6000. A size of 0 succeeds without sending.
  while (size != 0) {
    ssize_t sent;
    {
      WaitScope counted(*this);  // blocks when there is no deadline
      sent = ::send(handle, in, size, flags);
    }
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int ready = waitReady(POLLOUT, deadline);
        if (ready < 0) return false;
        if (ready == 0) {
          error = ETIMEDOUT;
          // Part of the data may already be sent, so the stream cannot be continued. This flag
          // makes close reset the connection.
          stalled = true;
          return false;
        }
        continue;
      }
      error = errno;
      return false;
    }
    if (sent == 0) {
      error = broken;
      return false;
    }
    in += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Takes one byte per recv so that nothing after the zero byte is consumed; a following read starts
// exactly there. The deadline covers the whole text, not each byte.
bool tcp_socket::receiveText(char* buffer, std::size_t size, time_t timeout) {
  if (currentState() != sockOpen) {
    error = notOpened;
    return false;
  }
  const Deadline deadline = deadlineAfter(timeout);
  for (std::size_t i = 0;; ++i) {
    // The zero byte needs room too: "abc" requires size 4. When the buffer fills without one, the
    // bytes already taken are gone from the stream.
    if (i == size) {
      error = EMSGSIZE;
      return false;
    }
    if (deadline != noDeadline) {
      int ready = waitReady(POLLIN, deadline);
      if (ready <= 0) return false;
    }
    ssize_t received;
    do {
      received = ::recv(handle, buffer + i, 1, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      error = errno;
      return false;
    }
    if (received == 0) {
      error = broken;
      return false;
    }
    if (buffer[i] == '\0') return true;
  }
}

bool tcp_socket::sendText(const char* text) {
  if (currentState() != sockOpen) {
    error = notOpened;
    return false;
  }
  // The count includes the zero byte, which receiveText needs as its end mark.
  std::size_t n = std::strlen(text) + 1;
  for (std::size_t i = 0; i < n; ++i) {
    ssize_t sent;
    do {
      sent = ::send(handle, text + i, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      error = errno;
      return false;
    }
    if (sent == 0) {
      error = broken;
      return false;
    }
  }
  return true;
}

void tcp_socket::describeError(char* buffer, std::size_t size) {
  switch (error) {
    case ok: copyLimited(buffer, size, "ok"); break;
    case notOpened: copyLimited(buffer, size, "socket not opened"); break;
    case badAddress: copyLimited(buffer, size, "bad address"); break;
    case connectionFailed:
      copyLimited(buffer, size, "exceed limit of attempts of connection to server");
      break;
    case broken: copyLimited(buffer, size, "connection is broken"); break;
    case invalidAccessMode: copyLimited(buffer, size, "invalid access mode"); break;
    // Positive errno values end up here; the negative codes of this class are named above.
    default: socketDescribeSystemError(error, buffer, size); break;
  }
}

std::unique_ptr<socket_t> tcp_socket::accept() {
  if (currentState() != sockOpen) {
    error = notOpened;
    return nullptr;
  }
  int fd;
  {
    WaitScope counted(*this);
    do {
      // An interrupted accept is repeated only while the socket is open. abortAccept changes the
      // state before it shuts the descriptor down, so a stop is noticed here instead of starting
      // another wait.
      fd = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && currentState() == sockOpen);
  }
  if (fd < 0) {
    // A failure caused by abortAccept or shutdown is reported as notOpened, not as the kernel's
    // error.
    error = currentState() == sockOpen ? errno : notOpened;
    return nullptr;
  }
  if (!setNoDelay(fd)) {
    error = errno;
    ::close(fd);
    return nullptr;
  }
  error = ok;
  return std::make_unique<tcp_socket>(fd);
}

// A listener is not closed here: another thread may be inside accept() on its descriptor, and a
// closed descriptor number could be reused under it. Shutting the listener down wakes accept()
// (it fails with EINVAL); the owning thread closes the descriptor later.
bool tcp_socket::abortAccept() {
  SockState expected = sockOpen;
  // Only the caller that moves the state from open to shutdown touches the handle. After close the
  // exchange fails, so a descriptor number that may already belong to something else is left
  // alone.
  if (state.compare_exchange_strong(expected, sockShutdown)) ::shutdown(handle, SHUT_RDWR);
  return true;
}

bool tcp_socket::shutdown() {
  SockState expected = sockOpen;
  // A repeated call, or one on a closed socket, skips the system call and still returns true.
  if (state.compare_exchange_strong(expected, sockShutdown)) {
    if (::shutdown(handle, SHUT_RDWR) != 0) {
      error = errno;
      return false;
    }
  }
  error = ok;
  return true;
}

// Sends FIN, then reads and drops what the client still sends until every byte for it has been
// sent: closing with unread bytes makes the kernel reset the connection, and a reset drops what
// is still waiting to be sent. A client that keeps sending thus holds the caller only while its
// reply goes out, not for the whole budget. When no byte is pending the descriptor is closed at
// once (with nothing unread, close ends the stream after the reply). Bounded in time and bytes.
void tcp_socket::drainBeforeClose() {
  if (::shutdown(handle, SHUT_WR) != 0) return;
  constexpr auto budget = std::chrono::milliseconds(200);
  // This is 1 MiB, or 256 full reads of the 4096-byte sink. The time limit is tested only when no
  // byte is waiting, so this limit is what stops a client that sends without a pause.
  constexpr std::size_t budgetBytes = 1 << 20;
  const Deadline end = Clock::now() + budget;
  std::size_t drained = 0;
  char sink[4096];
  while (drained < budgetBytes) {
    ssize_t n = ::recv(handle, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;  // closed, or failed
    if (drained == 0) return;                                         // nothing was pending
    int unsent = 0;
    // Counts the bytes the kernel has not yet sent, leaving out those sent but not acknowledged.
    // At 0 the reply is on its way and waiting longer gains nothing.
    if (::ioctl(handle, SIOCOUTQNSD, &unsent) != 0 || unsent == 0) return;
    const int left = socketWaitMs(end);
    if (left == 0) return;
    // Until a byte comes, or for another look at what is still to be sent.
    pollfd pfd{handle, POLLIN, 0};
    ::poll(&pfd, 1, std::min(left, 1));
  }
}

bool tcp_socket::close() {
  // The exchange lets exactly one caller do the closing; later ones see sockClosed and return
  // true. The previous state also matters below: after a shutdown both directions have ended, so
  // there is nothing to drain.
  SockState previous = state.exchange(sockClosed);
  if (previous == sockClosed) return true;
  if (stalled) {
    // A peer that stopped reading: the unsent rest is dropped with a reset, not kept by the
    // kernel for a peer that may never read it.
    linger abort{1, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else if (accepted && previous == sockOpen) {
    drainBeforeClose();
  }
  int fd = handle;
  handle = -1;
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) {
    error = errno;
    return false;
  }
  error = ok;
  return true;
}

std::unique_ptr<char[]> tcp_socket::peerAddressText() {
  if (currentState() != sockOpen) {
    error = notOpened;
    return nullptr;
  }
  sockaddr_in insock{};
  socklen_t len = sizeof insock;
  if (::getpeername(handle, reinterpret_cast<sockaddr*>(&insock), &len) != 0) {
    error = errno;
    return nullptr;
  }
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &insock.sin_addr, text, sizeof text) == nullptr) {
    error = errno;
    return nullptr;
  }
  error = ok;
  return copyText(text);
}

// ---------------------------------------------------------------------------------------------
// Factories

std::unique_ptr<socket_t> socket_t::createTcpListener(const char* address, int listenQueue) {
  auto sock = std::make_unique<tcp_socket>(address);
  // The result is not tested here: a socket that failed to open is still returned with its error
  // code, and WWWapi::open asks hasNoError.
  sock->open(listenQueue);
  return sock;
}

std::unique_ptr<socket_t> socket_t::createLocalListener(const char* address, int /*listenQueue*/) {
  auto sock = std::make_unique<local_win_socket>(address);
  sock->open();
  return sock;
}

namespace {

bool addressIsOnThisMachine(const char* address) {
  const char* colon = std::strchr(address, ':');
  // Without a colon the text cannot be a TCP address, so it is taken as the name of a local
  // socket.
  if (colon == nullptr) return true;
  std::size_t hostLength = static_cast<std::size_t>(colon - address);
  // Comparing the length first keeps "localhost2:80", whose host has 10 characters, from matching.
  if (hostLength == 9 && std::strncmp(address, "localhost", 9) == 0) return true;
  char own[256];
  // If the machine's own name cannot be read, the address counts as remote and connect uses TCP.
  if (::gethostname(own, sizeof own) != 0) return false;
  // A name cut to fit the buffer may lack its zero byte, which strlen below relies on.
  own[sizeof own - 1] = '\0';
  return std::strlen(own) == hostLength && std::strncmp(own, address, hostLength) == 0;
}

}  // namespace

std::unique_ptr<socket_t> socket_t::connect(const char* address, SockKind kind, int attempts,
                                            time_t timeout) {
  // With sockKindAny, "localhost:5100" selects the local socket; sockKindTcp uses TCP even for
  // this machine.
  bool local = kind == sockKindLocal || (kind == sockKindAny && addressIsOnThisMachine(address));
  if (local) {
    auto sock = std::make_unique<local_win_socket>(address);
    sock->connect(attempts, timeout);
    return sock;
  }
  auto sock = std::make_unique<tcp_socket>(address);
  sock->connect(attempts, timeout);
  return sock;
}
