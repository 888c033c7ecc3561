// TCP sockets: addresses, reads with minimum, maximum and time-out, states, errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/wwwtest.h"
#include "www/localsock.h"
#include "www/socket.h"

using namespace wwwtest;
using Clock = std::chrono::steady_clock;

namespace {

std::string errorText(socket_t& s) {
  char text[128];
  s.describeError(text, sizeof text);
  return text;
}

bool closeOnExec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// A listener on 127.0.0.1 with an accepted server end and a connected client end.
struct Pair {
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The listener is
  // initialised before the constructor body runs, which then reads the real port from it.
  std::unique_ptr<socket_t> listener = socket_t::createTcpListener("127.0.0.1:0", 5);
  std::unique_ptr<socket_t> client;
  std::unique_ptr<socket_t> server;
  Pair() {
    std::string address = "127.0.0.1:" + std::to_string(listeningPort(*listener));
    // One thread can do both ends: the kernel completes the handshake while the connection waits
    // in the listener's queue, so connect returns before accept is called.
    client = socket_t::connect(address.c_str(), socket_t::sockKindTcp);
    server = listener->accept();
  }
};

TEST(TcpSocket, BadAddresses) {
  // 256 characters is one more than the longest host that the address split takes; AddressSplit
  // below tests the same border.
  std::string longHost(256, 'h');
  // The cases lack a colon, lack a port number, have a port that is no number, and have a host
  // that is too long.
  for (std::string address : {std::string("127.0.0.1"), std::string("127.0.0.1:"),
                              std::string("127.0.0.1:x"), longHost + ":80"}) {
    // A failed call still hands back an object, which carries the error, so the result is used
    // here without a null check.
    auto listener = socket_t::createTcpListener(address.c_str(), 5);
    EXPECT_FALSE(listener->hasNoError()) << address;
    EXPECT_EQ(errorText(*listener), "bad address") << address;
    auto client = socket_t::connect(address.c_str(), socket_t::sockKindTcp);
    EXPECT_EQ(errorText(*client), "bad address") << address;
  }
  // This address is well formed, and the reserved domain .invalid never resolves, so the failure
  // comes from the name lookup. It gives the same text as a malformed address.
  auto unresolved = socket_t::connect("no-such-host.invalid:80", socket_t::sockKindTcp);
  EXPECT_EQ(errorText(*unresolved), "bad address");
}

TEST(TcpSocket, LocalhostInAnyCaseListensOnEveryInterface) {
  for (const char* host : {"localhost", "LocalHost", ""}) {
    std::string address = std::string(host) + ":0";
    auto listener = socket_t::createTcpListener(address.c_str(), 5);
    ASSERT_TRUE(listener->hasNoError()) << host;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener->nativeHandle(), reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname fills the address in network byte order, so the constant is converted before the
    // comparison.
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY)) << host;
  }
  // The counterpart: a numeric loopback address binds to that interface alone.
  auto bound = socket_t::createTcpListener("127.0.0.1:0", 5);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(bound->nativeHandle(), reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(TcpSocket, ReadHonoursMinimumAndMaximum) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  ASSERT_TRUE(p.client->write("0123456789", 10));
  char buf[64];
  // Wait until all ten bytes are there, then ask for at least 5 and at most 7.
  ASSERT_TRUE(waitFor([&] {
    // FIONREAD counts the unread bytes without taking them. Without this wait the first read could
    // return 5 or 6 bytes, since its minimum would already be met.
    int pending = 0;
    return ::ioctl(p.server->nativeHandle(), FIONREAD, &pending) == 0 && pending == 10;
  }));
  // With ten bytes pending, the maximum of 7 decides, not the minimum of 5. The remaining 3 bytes
  // stay in the socket for the next read, whose minimum is 1.
  EXPECT_EQ(p.server->read(buf, 5, 7, -1), 7);
  EXPECT_EQ(std::string(buf, 7), "0123456");
  EXPECT_EQ(p.server->read(buf, 1, 64, -1), 3);
  // Peer closes after 3 bytes while 5 are wanted.
  ASSERT_TRUE(p.client->write("abc", 3));
  p.client->close();
  // The three bytes that did arrive are not reported: a stream that ends below the minimum counts
  // as a failure, not as a short read.
  EXPECT_EQ(p.server->read(buf, 5, 64, -1), -1);
  EXPECT_EQ(errorText(*p.server), "connection is broken");
}

TEST(TcpSocket, ReadTimeOutReturnsWhatArrived) {
  Pair p;
  char buf[16];
  auto start = Clock::now();
  // Nothing is sent, so the read ends by its time-out of 1 second. The result 0 with no error set
  // tells a time-out from a failure, which gives -1. The bound of 900 ms leaves some slack for the
  // timer.
  EXPECT_EQ(p.server->read(buf, 1, sizeof buf, 1), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(p.server->hasNoError());
  // Trickling data: the whole wait stays within the time-out. The first byte is there before
  // the read begins, so a slow machine still sees at least one.
  ASSERT_TRUE(p.client->write("x", 1));
  // Bytes are sent at about 0, 300 and 600 ms, three in all. The minimum of 10 is never reached,
  // so only the time-out of 2 seconds can end the read.
  std::thread trickle([&] {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      p.client->write("x", 1);
    }
  });
  start = Clock::now();
  int got = p.server->read(buf, 10, sizeof buf, 2);
  auto spent = Clock::now() - start;
  // The thread uses p and must be joined before p goes out of scope.
  trickle.join();
  EXPECT_GE(got, 1);
  EXPECT_LE(got, 3);
  EXPECT_LT(spent, std::chrono::milliseconds(3500));
}

TEST(TcpSocket, ConnectGivesUpAfterItsAttempts) {
  // A port held by a socket that is bound but does not listen: connections are refused.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The bind left sin_port at 0, so the address is read back to learn which port the kernel chose.
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto start = Clock::now();
  // Two attempts with a pause of 1 second between them. Loopback refuses at once, so the time
  // measured below must come from the pause.
  auto s = socket_t::connect(address.c_str(), socket_t::sockKindTcp, 2, 1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(errorText(*s), "exceed limit of attempts of connection to server");
  auto once = socket_t::connect(address.c_str(), socket_t::sockKindTcp, 1, 5);
  EXPECT_EQ(errorText(*once), "exceed limit of attempts of connection to server");
  ::close(held);
}

TEST(TcpSocket, StatesShutdownAndClose) {
  Pair p;
  EXPECT_TRUE(p.server->shutdown());
  // A second shutdown succeeds too, as does the second close further down.
  EXPECT_TRUE(p.server->shutdown());
  char buf[4];
  // The time-out of -1 sets no limit, so this line also shows that a read after shutdown fails at
  // once instead of waiting for the peer.
  EXPECT_EQ(p.server->read(buf, 1, 4, -1), -1);
  EXPECT_EQ(errorText(*p.server), "socket not opened");
  EXPECT_FALSE(p.server->write("x", 1));
  EXPECT_EQ(p.server->peerAddressText(), nullptr);
  EXPECT_TRUE(p.server->close());
  EXPECT_TRUE(p.server->close());
  EXPECT_EQ(p.server->accept(), nullptr);
  EXPECT_EQ(errorText(*p.server), "socket not opened");
}

TEST(TcpSocket, PeerAddressAndCloseOnExec) {
  Pair p;
  auto peer = p.server->peerAddressText();
  ASSERT_NE(peer, nullptr);
  // The text holds the address alone, without the port.
  EXPECT_STREQ(peer.get(), "127.0.0.1");
  EXPECT_TRUE(closeOnExec(p.listener->nativeHandle()));
  EXPECT_TRUE(closeOnExec(p.server->nativeHandle()));
  EXPECT_TRUE(closeOnExec(p.client->nativeHandle()));
}

TEST(TcpSocket, TextsRoundTrip) {
  Pair p;
  ASSERT_TRUE(p.client->sendText("hello"));
  char buf[16];
  ASSERT_TRUE(p.server->receiveText(buf, sizeof buf, 5));
  EXPECT_STREQ(buf, "hello");
  ASSERT_TRUE(p.client->sendText("too long for it"));
  // The text has 15 characters and the buffer 4 bytes, so the receive fails.
  EXPECT_FALSE(p.server->receiveText(buf, 4, 5));
  char silent[4];
  // A fresh connection carries no bytes, so this receive can end only by its time-out, which
  // returns false but sets no error.
  Pair q;
  EXPECT_FALSE(q.server->receiveText(silent, sizeof silent, 1));
  EXPECT_TRUE(q.server->hasNoError());
}

TEST(TcpSocket, WriteToAResetPeerFailsWithoutSignal) {
  // SIGPIPE at its default action would end this process.
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  Pair p;
  // Lingering switched on with a time of zero makes close send a reset instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(p.client->nativeHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  p.client->close();
  std::string big(1 << 20, 'x');
  bool ok = true;
  // Early writes may still land in the socket buffer before the reset is noticed, so up to 20 MiB
  // is tried, stopping at the first failure.
  for (int i = 0; i < 20 && ok; ++i) ok = p.server->write(big.data(), big.size());
  EXPECT_FALSE(ok);
  EXPECT_FALSE(p.server->hasNoError());
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(TcpSocket, AbortAcceptWakesABlockedAccept) {
  auto listener = socket_t::createTcpListener("127.0.0.1:0", 5);
  std::unique_ptr<socket_t> got;
  bool returned = false;
  std::thread t([&] {
    got = listener->accept();
    returned = true;
  });
  // Without this wait abortAccept could run before the thread is inside accept, and the wake-up
  // would not be tested.
  ASSERT_TRUE(waitFor([&] { return listener->waitingCalls() == 1; }));  // blocked in accept
  EXPECT_TRUE(listener->abortAccept());
  // The join also orders memory: got and returned are plain variables written by the thread and
  // may be read only after it.
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(errorText(*listener), "socket not opened");
  EXPECT_TRUE(listener->close());
}

TEST(TcpSocket, ErrorTexts) {
  char text[64];
  socketDescribeSystemError(ECONNREFUSED, text, sizeof text);
  EXPECT_STREQ(text, "Connection refused");
  socketDescribeSystemError(99999, text, sizeof text);
  EXPECT_STREQ(text, "unknown error code 99999");
  // A size of 5 leaves room for four characters and the terminator.
  socketDescribeSystemError(ECONNREFUSED, text, 5);
  EXPECT_STREQ(text, "Conn");
}

TEST(SocketFactory, KindAnyChoosesLocalForThisMachine) {
  char own[256] = {};
  // The last byte stays zero, so the name is terminated even if the system fills the whole length
  // given.
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  struct Case {
    std::string address;
    bool local;
  };
  // Short attempts: nothing listens; only the kind of socket made matters.
  const Case cases[] = {{"localhost:1", true},
                        {"plainname" + std::to_string(::getpid()), true},
                        {std::string(own) + ":1", true},
                        {"127.0.0.1:1", false},
                        {"LOCALHOST:1", false}};
  for (const Case& c : cases) {
    // The object exists although the connection fails, so its type can be examined.
    auto s = socket_t::connect(c.address.c_str(), socket_t::sockKindAny, 1, 0);
    EXPECT_EQ(dynamic_cast<local_win_socket*>(s.get()) != nullptr, c.local) << c.address;
  }
  auto tcp = socket_t::connect("localhost:1", socket_t::sockKindTcp, 1, 0);
  EXPECT_NE(dynamic_cast<tcp_socket*>(tcp.get()), nullptr);
}

TEST(SocketFactory, AddressSplit) {
  char host[256];
  unsigned short port = 0;
  EXPECT_TRUE(socketSplitAddress("example.org:8001", host, port));
  EXPECT_STREQ(host, "example.org");
  EXPECT_EQ(port, 8001);
  EXPECT_TRUE(socketSplitAddress(":80", host, port));
  EXPECT_STREQ(host, "");
  // 255 characters and the terminator exactly fill host; one more is refused.
  EXPECT_TRUE(socketSplitAddress((std::string(255, 'h') + ":1").c_str(), host, port));
  EXPECT_FALSE(socketSplitAddress((std::string(256, 'h') + ":1").c_str(), host, port));
  EXPECT_FALSE(socketSplitAddress("h:", host, port));
  EXPECT_FALSE(socketSplitAddress("h", host, port));
}

}  // namespace
