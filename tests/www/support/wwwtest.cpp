/*
 * Gives the web server tests loopback clients, servers that run on threads of the test, and probes
 * of descriptors and queues. RawClient talks to a server over a plain descriptor and polls before
 * each read, so a silent server ends the read instead of hanging the test. ServerThread serves
 * through HTTPapi one connection at a time, while QueueServer leaves accepting and serving to a
 * QueueManager. Both open port 0 and learn the real port before their thread starts, so a test can
 * connect once the constructor returns. Both shut down in a fixed order: stop accepting, join,
 * then close the api.
 */
#include "wwwtest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace wwwtest {

ChangeDir::ChangeDir(const std::string& dir) {
  // The folder is saved before the change, which throws if dir cannot be entered. The current
  // directory belongs to the process, so other threads see the change too.
  previous = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
}

ChangeDir::~ChangeDir() {
  // The error code overload keeps the destructor from throwing, for instance when the old folder
  // has been removed.
  std::error_code ec;
  std::filesystem::current_path(previous, ec);
}

int listeningPort(socket_t& listener) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(listener.nativeHandle(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

RawClient::RawClient(int port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // The value -1 marks a client without a connection: connected() tests it, and the destructor
    // then closes nothing.
    fd = -1;
  }
}

RawClient::~RawClient() {
  if (fd >= 0) ::close(fd);
}

bool RawClient::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A send may take only part of the bytes, so done moves on by what was taken. MSG_NOSIGNAL
    // turns a broken connection into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawClient::receiveAll(int timeoutMs) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The time-out starts anew for each wait, so it limits silence, not the total time. Whatever
    // came before it is still returned.
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawClient::receive(std::size_t n, int timeoutMs) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    // Asking for no more than what is missing leaves later bytes in the socket for the next call:
    // with n 10 and 6 bytes held, at most 4 are read.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool RawClient::closedWithin(int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  // Poll reports a socket readable both for data and for a close, and recv tells them apart: 0 is
  // an orderly end, negative a reset. If the server did send data, this takes one byte of it.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

void RawClient::shutdownWrite() {
  ::shutdown(fd, SHUT_WR);
}

void RawClient::resetHard() {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  // The destructor must not close this number again, as the system may have given it to another
  // file by then.
  fd = -1;
}

std::string exchange(int port, const std::string& request, int timeoutMs) {
  RawClient c(port);
  // The marker text tells a refused connection from a server that answered nothing.
  if (!c.connected()) return "<no connection>";
  c.send(request);
  return c.receiveAll(timeoutMs);
}

ServerThread::ServerThread(HTTPapi& api_) : api(api_) {
  // Throwing here is harmless for the thread, which has not been started yet.
  if (!api.open("127.0.0.1:0", socket_t::sockKindTcp, 64)) throw std::runtime_error("open failed");
  listenPort = listeningPort(*api.listener());
  thread = std::thread([this] {
    WWWconnection con;
    while (api.connect(con)) {
      // A connection comes back open while its next bytes have not arrived: wait for them.
      while (con.sock != nullptr) {
        api.serve(con);
        if (con.sock == nullptr) break;
        pollfd p{con.sock->nativeHandle(), POLLIN, 0};
        if (::poll(&p, 1, socketWaitMs(con.waitUntil)) <= 0) con.sock.reset();  // time up
      }
    }
  });
}

void ServerThread::stop() {
  if (!thread.joinable()) return;
  // The thread may be blocked in connect, so cancel has to come before the join. The api is closed
  // only after it, since the thread uses it until then. A second stop finds no joinable thread and
  // does nothing.
  api.cancel();
  thread.join();
  api.close();
}

ServerThread::~ServerThread() {
  stop();
}

std::string uniqueName() {
  static int n = 0;
  return "orvtest-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

std::string errorText(socket_t& s) {
  char text[128];
  s.describeError(text, sizeof text);
  return text;
}

bool readExactly(socket_t& s, unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // A minimum of 1 takes whatever is there, and the maximum keeps bytes after the first n
    // unread. A time-out returns 0 and so ends in false as well.
    int got = s.read(out + done, 1, n - done, 30);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

QueueServer::QueueServer(int nPages, WWWpageEntry* pages, int workers, int slots, int readTimeout,
                         bool keepAlive)
    : api(nullptr, nPages, pages, keepAlive, readTimeout) {
  // The survey program's listen queue; the server makes it as deep as the system allows.
  if (!api.open("127.0.0.1:0", socket_t::sockKindTcp, 5)) throw std::runtime_error("open");
  port = listeningPort(*api.listener());
  queue = std::make_unique<QueueManager>(api, nullptr, workers, slots);
  acceptLoop = std::thread([this] {
    queue->runAcceptLoop();
    // Set last, so that stopAndJoin can watch for the end with a time limit, which a plain join
    // lacks.
    loopEnded = true;
  });
}

QueueServer::~QueueServer() {
  queue->stop();
  if (acceptLoop.joinable()) acceptLoop.join();
  // The queue works on api, so it is destroyed before the api is closed.
  queue.reset();
  api.close();
}

bool QueueServer::stopAndJoin() {
  queue->stop();
  // The flag covers the accept loop, within waitFor's default of 20 s; the workers are joined
  // after it.
  bool ended = waitFor([&] { return loopEnded.load(); });
  if (acceptLoop.joinable()) acceptLoop.join();
  queue->join();
  return ended;
}

bool waitFor(const std::function<bool()>& done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the clock, so one that already holds succeeds even with ms 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> exchangeAll(int port, const std::vector<std::string>& requests) {
  std::vector<std::unique_ptr<RawClient>> clients;
  // All requests are sent before any reply is read, so the server has them in hand together.
  for (const std::string& r : requests) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send(r);
  }
  std::vector<std::string> replies(requests.size());
  std::vector<bool> done(requests.size(), false);
  std::size_t open = requests.size();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<pollfd> fds;
  // Finished clients are left out of fds, so index maps a poll slot back to its client: with
  // client 0 done, slot 0 is client 1 and index[0] is 1.
  std::vector<std::size_t> index;
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    fds.clear();
    index.clear();
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (!done[i]) {
        fds.push_back({clients[i]->descriptor(), POLLIN, 0});
        index.push_back(i);
      }
    // Waking at least once a second lets the loop check its deadline while no server byte comes.
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
      if (n > 0) {
        replies[index[k]].append(buf, static_cast<std::size_t>(n));
      } else {
        // An end and an error both finish the client, and the part of the reply received so far is
        // kept.
        done[index[k]] = true;
        --open;
      }
    }
  }
  return replies;
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

bool raiseDescriptorLimit(int n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // The limit is never lowered. With a soft limit of 1024 and a hard one of 4096, n 2000 sets 2000
  // and n 8000 returns false.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= static_cast<rlim_t>(n)) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(n)) return false;
  limit.rlim_cur = static_cast<rlim_t>(n);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int acceptBacklog(socket_t& listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listener.nativeHandle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return static_cast<int>(info.tcpi_unacked);  // of a listener: its accept queue
}

std::string errorPage(const std::string& status) {
  // Tests can compare whole replies with this text, so every byte counts, including the places
  // where \n comes before \r.
  return "HTTP/1.1 " + status +
         "\r\nConnection: close\r\n\r\n<HTML><HEAD><TITLE>Invalid request to the "
         "database</TITLE>\r\n"
         "</HEAD><BODY>\n\r<H1>" +
         status + "</H1>\n\r</BODY></HTML>\r\n\r\n";
}

}  // namespace wwwtest
