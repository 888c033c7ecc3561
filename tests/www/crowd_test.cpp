// What a public server meets: clients that trickle, clients that never read, idle connections
// and sudden crowds. The server is the system's: 8 workers and 1,000 connection objects, with a
// short read time-out so that the tests take seconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wwwtest.h"

using namespace wwwtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWorkers = 8;
constexpr int kSlots = 1000;
constexpr int kReadTimeout = 2;  // seconds
// Slow and idle clients hold no worker: a normal client is answered well within the time-out.
constexpr auto kAnsweredAtOnce = std::chrono::milliseconds(1500);
// Clients that never read hold a worker until the write time-out.
constexpr auto kAnsweredAfterWrites = std::chrono::seconds(kReadTimeout + 3);
constexpr std::size_t kLargeReply = 8 << 20;  // more than loopback's socket buffers hold

bool startHandler(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/html\r\n\r\n"
      << WWWconnection::outAsIs << "START";
  return true;
}

WWWpageEntry pages[] = {{"", startHandler, 0, nullptr}};

std::string fileReply(const std::string& content) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
         "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + content;
}

const std::string normalRequest = "GET /x.html HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string normalReply = fileReply("<p>x</p>");

// A client connected to port with a small receive buffer (set before the connection, so the
// window stays small), or a plain one.
int connectClient(int port, bool smallReceiveBuffer = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (smallReceiveBuffer) {
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server has closed fd's connection (sent its end or a reset), seen without
// reading from it.
bool connectionEnded(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state != TCP_ESTABLISHED;
}

// True once the server has closed fd (end of stream or reset); reads and drops what came.
bool closedByServer(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

class CrowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clients and server share this process: 1,000 connections need 2,000 descriptors.
    if (!raiseDescriptorLimit(4 * kSlots))
      GTEST_SKIP() << "the hard limit of open files is below " << 4 * kSlots;
    dir.write("x.html", "<p>x</p>");
    dir.write("large.html", std::string(kLargeReply, 'L'));
    cwd = std::make_unique<ChangeDir>(dir.path());
    server = std::make_unique<QueueServer>(static_cast<int>(std::size(pages)), pages, kWorkers,
                                           kSlots, kReadTimeout);
    descriptorsBefore = openDescriptors();
  }
  void TearDown() override {
    server.reset();
    cwd.reset();
  }

  // A normal respondent is answered within the time given.
  void expectNormalClientAnswered(Clock::duration within = kAnsweredAtOnce) {
    auto start = Clock::now();
    EXPECT_EQ(exchange(server->port, normalRequest), normalReply);
    EXPECT_LT(Clock::now() - start, within);
  }

  // The server's descriptors come back to their count before, once the clients are gone.
  void expectDescriptorsBack() {
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= descriptorsBefore; }))
        << openDescriptors() << " descriptors open, " << descriptorsBefore << " before";
  }

  TempDir dir;
  std::unique_ptr<ChangeDir> cwd;
  std::unique_ptr<QueueServer> server;
  int descriptorsBefore = 0;
};

// Clients that send their request one byte at a time, never finishing it, each on a thread
// of its own until the server closes it.
class Tricklers {
 public:
  Tricklers(int port, int n) {
    for (int i = 0; i < n; ++i) {
      fds.push_back(connectClient(port));
      sentBytes.push_back(std::make_unique<std::atomic<int>>(0));
    }
    for (int i = 0; i < n; ++i) threads.emplace_back([this, i] { trickle(i); });
  }
  ~Tricklers() {
    for (std::thread& t : threads) t.join();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // True when every client has begun its request (so the server may be holding it).
  bool allBegun() const {
    for (const auto& n : sentBytes)
      if (n->load() < 2) return false;
    return true;
  }
  int closedCount() const { return closed.load(); }

 private:
  void trickle(int i) {
    const std::string request = "GET /x.html HTTP/1.1\r\nX-slow: " + std::string(200, 's');
    for (char c : request) {
      if (::send(fds[i], &c, 1, MSG_NOSIGNAL) != 1) break;
      ++*sentBytes[i];
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && closedByServer(fds[i])) break;
    }
    ++closed;
  }

  std::vector<int> fds;
  std::vector<std::unique_ptr<std::atomic<int>>> sentBytes;
  std::vector<std::thread> threads;
  std::atomic<int> closed{0};
};

TEST_F(CrowdTest, TricklingClientsCannotHoldTheWorkers) {
  for (int n : {kWorkers, 2 * kWorkers}) {
    SCOPED_TRACE(std::to_string(n) + " trickling clients");
    {
      Tricklers tricklers(server->port, n);
      ASSERT_TRUE(waitFor([&] { return tricklers.allBegun(); }));
      expectNormalClientAnswered();
      // Each is closed when its request is not whole within the read time-out.
      EXPECT_TRUE(waitFor([&] { return tricklers.closedCount() == n; }));
    }
    expectDescriptorsBack();
  }
}

// A request that comes in many parts within the time-out is answered whole: between its
// parts it waits on the accept side with what arrived, and is read on where it stopped.
TEST_F(CrowdTest, ARequestInManyPartsIsAnswered) {
  const std::string startReply =
      "HTTP/1.1 200 OK\r\nContent-Length: 5     \r\nConnection: close\r\n"
      "Content-type: text/html\r\n\r\nSTART";
  const std::pair<std::string, std::string> cases[] = {
      {normalRequest, normalReply},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\npage=&a=xyz", startReply},
  };
  for (const auto& [request, reply] : cases) {
    RawClient client(server->port);
    for (char c : request) {
      ASSERT_TRUE(client.send(std::string(1, c)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the client's pace
    }
    EXPECT_EQ(client.receiveAll(), reply) << request;
  }
}

TEST_F(CrowdTest, ClientsThatNeverReadCannotHoldTheWorkers) {
  std::vector<int> fds;
  for (int i = 0; i < kWorkers; ++i) {
    fds.push_back(connectClient(server->port, true));
    ASSERT_GE(fds.back(), 0);
    const std::string request = "GET /large.html HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // The first bytes of each reply show that a worker is writing to it.
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
  }
  expectNormalClientAnswered(kAnsweredAfterWrites);
  // Each is closed when its reply cannot be written within the time-out.
  for (int fd : fds) {
    EXPECT_TRUE(waitFor([&] { return connectionEnded(fd); }));
    ::close(fd);
  }
  expectDescriptorsBack();
}

// Clients that send more than their request (here bytes beyond the 65,535 the server reads with
// it) and then neither read nor close: closing with those bytes unread must not hold a worker
// longer than the client takes to acknowledge its reply, and each reply still arrives whole.
// The bytes a client sends beyond its request (more than is read with it) are drained after
// the reply without waiting for more: a worker is never held for the drain's 200 ms. The wait
// of a normal client queued behind such clients is compared with its wait behind as many
// plain requests (the machine's own cost of serving them, large under the sanitizers): held
// workers would add 200 ms per connection, kSenders / kWorkers times over.
TEST_F(CrowdTest, ClientsThatSendMoreThanTheirRequestCannotHoldTheWorkers) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the hand-offs between the server's threads take milliseconds each, so
  // that the comparison measures the instrumentation; the threads' races are covered by the
  // other tests of this suite.
  GTEST_SKIP() << "a timing comparison, not meaningful under ThreadSanitizer";
#endif
  constexpr int kSenders = 16 * kWorkers;
  constexpr auto kHeldWorkersWouldAdd = std::chrono::milliseconds(200) * kSenders / kWorkers;
  auto waitBehind = [&](const std::string& request) {
    std::vector<int> fds;
    for (int i = 0; i < kSenders; ++i) {
      fds.push_back(connectClient(server->port));
      EXPECT_GE(fds.back(), 0);
      if (fds.back() < 0) break;
      EXPECT_EQ(::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    const auto start = Clock::now();
    EXPECT_EQ(exchange(server->port, normalRequest), normalReply);
    const auto waited = Clock::now() - start;
    for (int fd : fds) {
      if (fd < 0) continue;
      std::string reply;
      char buf[4096];
      while (reply.size() < normalReply.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(reply, normalReply);
      ::close(fd);
    }
    return waited;
  };
  const auto behindPlain = waitBehind(normalRequest);
  const auto behindSurplus = waitBehind(normalRequest + std::string(70000, 'j'));
  EXPECT_LT(behindSurplus, behindPlain + kHeldWorkersWouldAdd / 2)
      << "behind plain requests "
      << std::chrono::duration_cast<std::chrono::milliseconds>(behindPlain).count()
      << " ms, behind requests with surplus bytes "
      << std::chrono::duration_cast<std::chrono::milliseconds>(behindSurplus).count() << " ms";
  expectDescriptorsBack();
}

TEST_F(CrowdTest, IdleConnectionsWaitOnTheAcceptSide) {
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    fds.push_back(connectClient(server->port));
    ASSERT_GE(fds.back(), 0);
  }
  expectNormalClientAnswered();
  // Without a request, each is closed after the read time-out.
  for (int fd : fds) {
    EXPECT_TRUE(waitFor([&] {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 1 && closedByServer(fd);
    }));
    ::close(fd);
  }
  expectDescriptorsBack();
}

// Connections kept alive between requests wait on the accept side too: more of them than
// workers stay open, a normal client is answered meanwhile, each next request on them is
// answered, and the silent ones are closed after the read time-out.
TEST_F(CrowdTest, KeptAliveConnectionsWaitOnTheAcceptSide) {
  QueueServer keeping(static_cast<int>(std::size(pages)), pages, kWorkers, kSlots, kReadTimeout,
                      /*keepAlive=*/true);
  const std::string keepRequest = "GET /x.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  const std::string keptReply =
      "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: text/html\r\n"
      "Connection: Keep-Alive\r\n\r\n<p>x</p>";
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 2 * kWorkers; ++i) {
    kept.push_back(std::make_unique<RawClient>(keeping.port));
    ASSERT_TRUE(kept.back()->send(keepRequest));
    ASSERT_EQ(kept.back()->receive(keptReply.size()), keptReply);
  }
  auto start = Clock::now();
  EXPECT_EQ(exchange(keeping.port, normalRequest), normalReply);
  EXPECT_LT(Clock::now() - start, kAnsweredAtOnce);
  // Every other one asks again and is answered; the rest stay silent and are closed.
  for (std::size_t i = 0; i < kept.size(); i += 2) {
    ASSERT_TRUE(kept[i]->send(keepRequest));
    EXPECT_EQ(kept[i]->receive(keptReply.size()), keptReply);
  }
  for (auto& client : kept) EXPECT_TRUE(client->closedWithin(20000));
}

// A crowd that connects at one moment: every client is answered, none is closed without a
// reply. Each connects without waiting and sends its request once connected.
TEST_F(CrowdTest, AThousandClientsAtOnceAreAllAnswered) {
  struct Client {
    int fd = -1;
    bool sent = false;
    bool done = false;
    std::string reply;
  };
  std::vector<Client> clients(kSlots);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (Client& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(c.fd, 0);
    int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  std::size_t open = clients.size();
  std::vector<pollfd> fds;
  std::vector<Client*> of;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (open > 0 && Clock::now() < end) {
    fds.clear();
    of.clear();
    for (Client& c : clients) {
      if (c.done) continue;
      fds.push_back({c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
      of.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      Client& c = *of[k];
      if (fds[k].revents == 0) continue;
      if (!c.sent) {
        ASSERT_EQ(::send(c.fd, normalRequest.data(), normalRequest.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(normalRequest.size()));
        c.sent = true;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.reply.append(buf, static_cast<std::size_t>(n));
      } else {
        c.done = true;
        --open;
      }
    }
  }
  int answered = 0;
  for (Client& c : clients) {
    if (c.reply == normalReply) ++answered;
    ::close(c.fd);
  }
  EXPECT_EQ(answered, kSlots);
  expectDescriptorsBack();
}

}  // namespace
