// Blocking stream sockets: one abstract interface, TCP and local shared-memory implementations.
// No operation throws; failures are reported by results (false, -1, null) and an error code kept
// in the socket object, read with hasNoError() and describeError().
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

class socket_t {
 public:
  // A point in time that bounds a whole read or write; noDeadline waits without limit.
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline noDeadline = Deadline::max();
  // The deadline a time-out in seconds gives from now (-1: noDeadline).
  static Deadline deadlineAfter(time_t seconds);

  enum SockState : std::uint8_t { sockOpen = 0, sockShutdown = 1, sockClosed = 2 };
  enum SockKind : std::uint8_t { sockKindAny = 0, sockKindLocal = 1, sockKindTcp = 2 };

  socket_t() = default;
  socket_t(const socket_t&) = delete;
  socket_t& operator=(const socket_t&) = delete;
  virtual ~socket_t() = default;

  // Receives bytes up to and including a zero byte into buffer (at most size bytes).
  // A time-out of -1 waits without limit; an expired wait returns false and keeps the error code.
  virtual bool receiveText(char* buffer, std::size_t size, time_t timeout = -1) = 0;
  // Sends text and its terminating zero byte.
  virtual bool sendText(const char* text) = 0;
  // Receives at least minimum and at most maximum bytes. Returns the count, which is below the
  // minimum only when the time-out (seconds, -1 = none) expired, or -1 on failure.
  virtual int read(void* buffer, std::size_t minimum, std::size_t maximum, time_t timeout = -1) = 0;
  // Sends all size bytes; true when they were all sent.
  virtual bool write(const void* buffer, std::size_t size) = 0;
  // read and write bounded by a deadline rather than a time-out, so that a caller can bound a
  // whole exchange of several calls. A read that reaches the deadline returns what it has (as
  // a read whose time-out expired); a write that reaches it fails with errorCode() ETIMEDOUT
  // (or the implementation's time-out code), and the connection is then only fit to be closed.
  // These defaults keep the whole-second time-outs of read and ignore the deadline of write.
  virtual int readUntil(void* buffer, std::size_t minimum, std::size_t maximum, Deadline deadline);
  virtual bool writeUntil(const void* buffer, std::size_t size, Deadline deadline);
  virtual bool hasNoError() = 0;
  // Writes the text of the current error code into buffer (at most size bytes, zero-terminated).
  virtual void describeError(char* buffer, std::size_t size) = 0;
  // Blocks until a client connects; the new open socket, or null.
  virtual std::unique_ptr<socket_t> accept() = 0;
  // Wakes a thread blocked in accept() on this socket; callable from another thread.
  virtual bool abortAccept() = 0;
  virtual bool shutdown() = 0;
  virtual bool close() = 0;
  // The peer's dotted IPv4 address, or null.
  virtual std::unique_ptr<char[]> peerAddressText() = 0;
  virtual int nativeHandle() = 0;
  // The current error code: 0, a negative code of the implementation, or an errno value.
  virtual int errorCode() = 0;

  SockState currentState() const { return state.load(std::memory_order_acquire); }
  // The number of threads that wait in a call of this socket (for a client, for bytes or for
  // room), so that a test can see that a call has begun to wait.
  int waitingCalls() const { return waiting.load(); }

  // A listening TCP socket on address "host:port" (host empty or "localhost": every interface).
  static std::unique_ptr<socket_t> createTcpListener(const char* address, int listenQueue);
  // A listening local socket named by address (the listen queue has no effect).
  static std::unique_ptr<socket_t> createLocalListener(const char* address, int listenQueue);
  // A connected socket of the chosen kind; the caller tests hasNoError() on the result.
  static std::unique_ptr<socket_t> connect(const char* address, SockKind kind = sockKindAny,
                                           int attempts = 1, time_t timeout = 0);

 protected:
  // Counts one waiting call for waitingCalls while it lives.
  class WaitScope {
   public:
    explicit WaitScope(socket_t& s) : sock(s) { ++sock.waiting; }
    ~WaitScope() { --sock.waiting; }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

   private:
    socket_t& sock;
  };

  // Written by the owning thread; abortAccept() and shutdown() may write it from another thread.
  std::atomic<SockState> state{sockClosed};
  std::atomic<int> waiting{0};
};

// The TCP implementation (BSD sockets, IPv4). Sockets are close-on-exec; sends never raise
// SIGPIPE; time-outs use poll; interrupted calls are retried.
class tcp_socket final : public socket_t {
 public:
  enum ErrorCode {
    ok = 0,
    notOpened = -1,
    badAddress = -2,
    connectionFailed = -3,
    broken = -4,
    invalidAccessMode = -5
  };

  explicit tcp_socket(const char* address);
  // Wraps a descriptor returned by accept: no address, state sockOpen.
  explicit tcp_socket(int acceptedHandle);
  ~tcp_socket() override;

  bool open(int listenQueue);
  bool connect(int attempts, time_t timeout);

  bool receiveText(char* buffer, std::size_t size, time_t timeout = -1) override;
  bool sendText(const char* text) override;
  int read(void* buffer, std::size_t minimum, std::size_t maximum, time_t timeout = -1) override;
  bool write(const void* buffer, std::size_t size) override;
  int readUntil(void* buffer, std::size_t minimum, std::size_t maximum, Deadline deadline) override;
  bool writeUntil(const void* buffer, std::size_t size, Deadline deadline) override;
  bool hasNoError() override { return error == ok; }
  void describeError(char* buffer, std::size_t size) override;
  std::unique_ptr<socket_t> accept() override;
  bool abortAccept() override;
  bool shutdown() override;
  bool close() override;
  std::unique_ptr<char[]> peerAddressText() override;
  int nativeHandle() override { return handle; }
  int errorCode() override { return error; }

 private:
  // Waits until the handle is ready for events (POLLIN or POLLOUT) or the deadline passes;
  // 1 ready, 0 time-out, -1 failure (error set).
  int waitReady(short events, Deadline deadline);
  void drainBeforeClose();

  int handle = -1;
  int error = ok;
  bool accepted = false;  // an accepted socket closes gracefully (see close)
  bool stalled = false;   // a write reached its deadline: close resets instead
  std::unique_ptr<char[]> address;
};

// True for accept failures that pass: interrupted, aborted connection, out of descriptors or
// memory, and network errors that Linux reports on the listener for a pending connection.
bool socketAcceptErrorIsTransient(int code);

// Splits "host:port". False when there is no ':', the port is not one number, or the host part
// is 256 characters or longer. host receives at most 255 characters and a zero byte.
bool socketSplitAddress(const char* address, char (&host)[256], unsigned short& port);

// Writes strerror_r's text for an errno value, or "unknown error code %u".
void socketDescribeSystemError(int code, char* buffer, std::size_t size);

// Milliseconds from now to deadline, for a wait with a time-out: -1 for noDeadline, never
// below 0.
int socketWaitMs(socket_t::Deadline deadline);

// Orders every memory access before it against every access after it (the local sockets' fence).
void socketFence();
