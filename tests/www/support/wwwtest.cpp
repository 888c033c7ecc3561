#include "wwwtest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace wwwtest {

ChangeDir::ChangeDir(const std::string& dir) {
  previous = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
}

ChangeDir::~ChangeDir() {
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
    fd = -1;
  }
}

RawClient::~RawClient() {
  if (fd >= 0) ::close(fd);
}

bool RawClient::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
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
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawClient::closedWithin(int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

void RawClient::shutdownWrite() {
  ::shutdown(fd, SHUT_WR);
}

void RawClient::resetHard() {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  fd = -1;
}

std::string exchange(int port, const std::string& request, int timeoutMs) {
  RawClient c(port);
  if (!c.connected()) return "<no connection>";
  c.send(request);
  return c.receiveAll(timeoutMs);
}

ServerThread::ServerThread(HTTPapi& api_) : api(api_) {
  if (!api.open("127.0.0.1:0", socket_t::sockKindTcp, 64)) throw std::runtime_error("open failed");
  listenPort = listeningPort(*api.listener());
  thread = std::thread([this] {
    WWWconnection con;
    while (api.connect(con)) api.serve(con);
  });
}

void ServerThread::stop() {
  if (!thread.joinable()) return;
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
    int got = s.read(out + done, 1, n - done, 30);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::string errorPage(const std::string& status) {
  return "HTTP/1.1 " + status +
         "\r\nConnection: close\r\n\r\n<HTML><HEAD><TITLE>Invalid request to the "
         "database</TITLE>\r\n"
         "</HEAD><BODY>\n\r<H1>" +
         status + "</H1>\n\r</BODY></HTML>\r\n\r\n";
}

}  // namespace wwwtest
