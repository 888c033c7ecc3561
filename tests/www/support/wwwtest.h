// Helpers of the web server tests: loopback clients, a server running on a thread of the test,
// and local socket helpers; temporary folders come from the test support.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/tempdir.h"
#include "www/http.h"
#include "www/queue.h"

namespace wwwtest {

using orvtest::TempDir;

// Makes the current directory dir for the scope (the server serves files from it).
class ChangeDir {
 public:
  explicit ChangeDir(const std::string& dir);
  ~ChangeDir();
  ChangeDir(const ChangeDir&) = delete;
  ChangeDir& operator=(const ChangeDir&) = delete;

 private:
  std::string previous;
};

// The port that a listening socket is bound to.
int listeningPort(socket_t& listener);

// A connected loopback client on a raw descriptor.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return fd >= 0; }
  bool send(const std::string& bytes);
  // Reads until the server closes or timeoutMs passes without any byte.
  std::string receiveAll(int timeoutMs = 20000);
  // Reads until n bytes have come, the server closes or timeoutMs passes without any byte.
  std::string receive(std::size_t n, int timeoutMs = 20000);
  // True when the server closed the connection within timeoutMs (no further bytes).
  bool closedWithin(int timeoutMs);
  void shutdownWrite();
  void resetHard();  // closes with SO_LINGER 0: the server sees a reset
  int descriptor() const { return fd; }

 private:
  int fd = -1;
};

// Sends request on a new connection and returns everything the server answered.
std::string exchange(int port, const std::string& request, int timeoutMs = 20000);

// An HTTPapi on 127.0.0.1, port 0, served one connection at a time by a thread.
class ServerThread {
 public:
  ServerThread(HTTPapi& api);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  int port() const { return listenPort; }
  void stop();

 private:
  HTTPapi& api;
  int listenPort = 0;
  std::thread thread;
};

// A name for a local listener that no other test or process uses.
std::string uniqueName();
// The socket's error text.
std::string errorText(socket_t& s);
// Reads exactly n bytes (30 s for each read); false when the connection ends first.
bool readExactly(socket_t& s, unsigned char* out, std::size_t n);

// An HTTPapi served by a QueueManager whose accept loop runs on a thread of the test.
struct QueueServer {
  HTTPapi api;
  std::unique_ptr<QueueManager> queue;
  std::thread acceptLoop;
  std::atomic<bool> loopEnded{false};
  int port = 0;

  QueueServer(int nPages, WWWpageEntry* pages, int workers, int slots, int readTimeout = 10,
              bool keepAlive = false);
  ~QueueServer();
  QueueServer(const QueueServer&) = delete;
  QueueServer& operator=(const QueueServer&) = delete;
  // Stops and joins; true when everything ended within the time limit.
  bool stopAndJoin();
};

// Waits until done() holds, checking every few milliseconds; false after ms without it.
bool waitFor(const std::function<bool()>& done, int ms = 20000);

// Sends every request on its own connection at once, then collects every reply (until each
// connection closes, or 60 s pass).
std::vector<std::string> exchangeAll(int port, const std::vector<std::string>& requests);

// The number of descriptors this process has open.
int openDescriptors();

// Raises this process's soft limit of open files to at least n (within the hard limit).
// False when the hard limit is lower.
bool raiseDescriptorLimit(int n);

// The connections waiting in a TCP listener's accept queue.
int acceptBacklog(socket_t& listener);

// The fixed error page for status.
std::string errorPage(const std::string& status);

}  // namespace wwwtest
