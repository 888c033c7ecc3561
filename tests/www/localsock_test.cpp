// Local shared-memory sockets: rings, waits, handshake, and peers in other processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/wwwtest.h"
#include "tests/common/child.h"
#include "www/http.h"
#include "www/localsock.h"

using Clock = std::chrono::steady_clock;

using namespace wwwtest;

namespace {

// A listener, and a client and accepted end connected through it in this process.
struct LocalPair {
  // Members are initialised in the order they are declared, so the name must stay above the
  // listener that is created from it.
  std::string name = uniqueName();
  std::unique_ptr<socket_t> listener = socket_t::createLocalListener(name.c_str(), 5);
  std::unique_ptr<socket_t> client;
  std::unique_ptr<socket_t> server;
  // Accept runs on a helper thread so that both halves of the handshake can be under way at once.
  // The join comes before the constructor returns, so server is set and no other thread touches it
  // when a test looks at it.
  LocalPair() {
    std::thread acceptor([&] { server = listener->accept(); });
    client = socket_t::connect(name.c_str(), socket_t::sockKindLocal, 10, 1);
    acceptor.join();
  }
  bool ok() const { return client && client->hasNoError() && server != nullptr; }
};

TEST(LocalSocket, RingHoldsAtMostOneLessThanItsSize) {
  LocalPair p;
  ASSERT_TRUE(p.ok());
  std::vector<unsigned char> data(localRingDataSize - 1, 'a');
  auto start = Clock::now();
  ASSERT_TRUE(p.client->write(data.data(), data.size()));  // 8175 bytes: no wait
  // The generous limit only tells a write that returned at once from one that waited for a reader.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // One more byte waits until the reader takes at least one.
  std::atomic<bool> written{false};
  // This write blocks while the ring is full, so it needs its own thread; the read that frees
  // space comes from this one.
  std::thread writer([&] { written = p.client->write("b", 1); });
  // Without this wait the next check could pass merely because the writer had not started yet.
  ASSERT_TRUE(wwwtest::waitFor([&] { return p.client->waitingCalls() == 1; }));
  EXPECT_FALSE(written.load());
  unsigned char one;
  EXPECT_EQ(p.server->read(&one, 1, 1, 5), 1);
  // The flag is set only after write returns, so it is checked after the join.
  writer.join();
  EXPECT_TRUE(written.load());
  // 8175 bytes are left: 8174 of the first fill and then the late 'b', at index 8174, which is the
  // ring size 8176 minus 2.
  std::vector<unsigned char> rest(localRingDataSize);
  ASSERT_TRUE(readExactly(*p.server, rest.data(), localRingDataSize - 1));
  EXPECT_EQ(rest[localRingDataSize - 2], 'b');
}

TEST(LocalSocket, WriteAcrossTheRingEnd) {
  LocalPair p;
  ASSERT_TRUE(p.ok());
  // Move both positions to 8000, then write 500 bytes: 176 at the end, 324 at the start.
  std::vector<unsigned char> fill(8000, 'f'), got(8000);
  // 8000 bytes fit in the empty ring, so one thread can write and then read them without blocking.
  ASSERT_TRUE(p.client->write(fill.data(), fill.size()));
  ASSERT_TRUE(readExactly(*p.server, got.data(), got.size()));
  std::vector<unsigned char> data(500);
  // 7 is odd, so the pattern repeats only after 256 bytes and misplaced pieces show. The part
  // after the wrap, for example, starts with 176 * 7 = 1232, which is 208 as a byte.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  ASSERT_TRUE(p.client->write(data.data(), data.size()));
  std::vector<unsigned char> back(500);
  // One read returns what lies before the end of the data area; the next the rest.
  EXPECT_EQ(p.server->read(back.data(), 1, 500, 5), 176);
  EXPECT_EQ(p.server->read(back.data() + 176, 1, 324, 5), 324);
  EXPECT_EQ(back, data);
}

TEST(LocalSocket, ReadReturnsWhatIsThereAndTimesOut) {
  LocalPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.server->write("0123456789", 10));
  char buf[100];
  // With a minimum of 1 the read returns the 10 bytes present and does not wait for the 100 it has
  // room for.
  EXPECT_EQ(p.client->read(buf, 1, 100, 5), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  auto start = Clock::now();
  // The ring is empty now. A time-out gives 0, not -1, and leaves the socket without an error, so
  // it can still be used.
  EXPECT_EQ(p.client->read(buf, 1, 100, 1), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(p.client->hasNoError());
  auto peer = p.server->peerAddressText();
  ASSERT_NE(peer, nullptr);
  EXPECT_STREQ(peer.get(), "127.0.0.1");
  EXPECT_FALSE(p.client->sendText("x"));
  EXPECT_EQ(p.client->nativeHandle(), -1);
}

TEST(LocalSocket, WrappingDataArrivesInOrder) {
  LocalPair p;
  ASSERT_TRUE(p.ok());
  // Fixed seeds give the same bytes and the same write sizes on every run.
  std::mt19937 rng(7);
  std::vector<unsigned char> sent(300000);
  for (auto& b : sent) b = static_cast<unsigned char>(rng());
  // 300000 bytes are far more than the ring holds, so the writes can finish only while this thread
  // reads.
  std::thread writer([&] {
    std::size_t at = 0;
    std::mt19937 sizes(3);
    while (at < sent.size()) {
      std::size_t n = std::min<std::size_t>(sent.size() - at, 1 + sizes() % 20000);
      if (!p.client->write(sent.data() + at, n)) return;
      at += n;
    }
  });
  std::vector<unsigned char> got(sent.size());
  EXPECT_TRUE(readExactly(*p.server, got.data(), got.size()));
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST(LocalSocket, AbortAcceptAndMissingListener) {
  std::string name = uniqueName();
  auto listener = socket_t::createLocalListener(name.c_str(), 5);
  ASSERT_TRUE(listener->hasNoError());
  std::unique_ptr<socket_t> got;
  std::thread t([&] { got = listener->accept(); });
  // The abort is meant to hit an accept that is already waiting, so the test waits for it to get
  // there.
  ASSERT_TRUE(wwwtest::waitFor([&] { return listener->waitingCalls() == 1; }));
  EXPECT_TRUE(listener->abortAccept());
  t.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(errorText(*listener), "socket not opened");

  auto start = Clock::now();
  // Nobody listens under this fresh name. Connect gives up after about a second and still returns
  // a socket object, which carries the error text.
  auto client = socket_t::connect(uniqueName().c_str(), socket_t::sockKindLocal, 1, 1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(errorText(*client), "connection timeout expired");
}

TEST(LocalSocket, ShutdownWakesAndCloseTellsThePeer) {
  LocalPair p;
  ASSERT_TRUE(p.ok());
  char buf[8];
  // A time-out of -1 waits without limit, so here only the shutdown of this same end can finish
  // the read.
  std::thread reader([&] { EXPECT_EQ(p.server->read(buf, 1, 8, -1), -1); });
  ASSERT_TRUE(wwwtest::waitFor([&] { return p.server->waitingCalls() == 1; }));
  p.server->shutdown();
  reader.join();
  // A peer that closes normally: the other end's read ends instead of waiting for ever.
  LocalPair q;
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(q.client->write("xy", 2));
  q.client->close();
  // Bytes written before the close are still delivered; only the read after them reports the
  // broken connection.
  EXPECT_EQ(q.server->read(buf, 1, 8, -1), 2);
  EXPECT_EQ(q.server->read(buf, 1, 8, -1), -1);
  EXPECT_EQ(errorText(*q.server), "connection is broken");
}

bool hello(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/plain\r\n\r\n"
      << WWWconnection::outAsIs << con.peer.get();
  return true;
}

TEST(LocalSocket, ServesHttpOverALocalListener) {
  WWWpageEntry table[] = {{"hello", hello, 0, nullptr}};
  HTTPapi api(nullptr, 1, table, false, 10);
  std::string name = uniqueName();
  ASSERT_TRUE(api.open(name.c_str(), socket_t::sockKindLocal, 5));
  // Serves exactly one connection, then the thread ends.
  std::thread server([&] {
    WWWconnection con;
    if (api.connect(con)) api.serve(con);
  });
  auto client = socket_t::connect(name.c_str(), socket_t::sockKindLocal, 10, 1);
  ASSERT_TRUE(client->hasNoError());
  std::string request = "GET /?page=hello HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client->write(request.data(), request.size()));
  std::string reply;
  char buf[512];
  int n;
  // The server closes its end after the reply: the read then ends with "connection is broken".
  while ((n = client->read(buf, 1, sizeof buf, 10)) > 0)
    reply.append(buf, static_cast<std::size_t>(n));
  server.join();
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Length: 9     \r\nConnection: close\r\n"
            "Content-type: text/plain\r\n\r\n127.0.0.1");
  api.close();
}

// A client in a child process sends chunks of random sizes (many larger than a ring); the
// listener's process answers each with the bytes incremented.
TEST(LocalSocketProcesses, ExchangeBothWays) {
  std::string name = uniqueName();
  // The listener exists before the child starts, so the child's connect has something to find.
  auto listener = socket_t::createLocalListener(name.c_str(), 5);
  ASSERT_TRUE(listener->hasNoError());
  // Each return value becomes the exit code and names the step that failed: 1 connect, 2 write, 3
  // read, 4 a wrong byte.
  orvtest::ChildProcess child([&] {
    auto s = socket_t::connect(name.c_str(), socket_t::sockKindLocal, 30, 1);
    if (!s->hasNoError()) return 1;
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i) {
      // From 1 to 40000, so a chunk is never empty. The length goes ahead of the chunk to tell the
      // other side how much to read.
      std::uint32_t n = 1 + rng() % 40000;
      std::vector<unsigned char> chunk(n), back(n);
      for (auto& b : chunk) b = static_cast<unsigned char>(rng());
      if (!s->write(&n, sizeof n) || !s->write(chunk.data(), n)) return 2;
      if (!readExactly(*s, back.data(), n)) return 3;
      // The cast makes 255 + 1 wrap to 0, as the increment of an unsigned char does on the
      // listener's side.
      for (std::uint32_t k = 0; k < n; ++k)
        if (back[k] != static_cast<unsigned char>(chunk[k] + 1)) return 4;
    }
    return 0;
  });
  auto server = listener->accept();
  ASSERT_NE(server, nullptr);
  for (int i = 0; i < 40; ++i) {
    std::uint32_t n = 0;
    ASSERT_TRUE(readExactly(*server, reinterpret_cast<unsigned char*>(&n), sizeof n)) << i;
    std::vector<unsigned char> chunk(n);
    // The whole chunk is taken before any answer is written. If both sides wrote more than a ring
    // holds at the same time, each would wait for the other to read.
    ASSERT_TRUE(readExactly(*server, chunk.data(), n)) << i;
    for (auto& b : chunk) ++b;
    ASSERT_TRUE(server->write(chunk.data(), n)) << i;
  }
  EXPECT_TRUE(child.wait().exitedWith(0));
  // The client's process has ended: this end's next read says so instead of waiting.
  char byte;
  // The result must be -1; a 0 would mean that the 20 seconds ran out without the end of the peer
  // being noticed.
  EXPECT_EQ(server->read(&byte, 1, 1, 20), -1);
  EXPECT_EQ(errorText(*server), "connection is broken");
}

}  // namespace
