// The connection queue: many clients at once, slow and broken clients, time-outs and stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/fatal.h"
#include "support/wwwtest.h"
#include "www/queue.h"

using namespace wwwtest;
using Clock = std::chrono::steady_clock;

namespace {

// Answers with the values of "id", newest first.
bool idHandler(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/plain\r\n\r\n";
  for (int i = 0; const char* v = con.getValue("id", i); ++i)
    con << WWWconnection::outAsIs << v << WWWconnection::outAsIs << ";";
  return true;
}

// A gate that handlers of the page "wait" block on until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, maxInside = 0, entered = 0;
  void pass() {
    std::unique_lock<std::mutex> l(m);
    ++entered;
    maxInside = std::max(maxInside, ++inside);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --inside;
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return entered >= n; });
  }
};
Gate* gate = nullptr;

bool waitHandler(WWWconnection& con) {
  gate->pass();
  return idHandler(con);
}

WWWpageEntry pages[] = {{"id", idHandler, 0, nullptr}, {"wait", waitHandler, 0, nullptr}};

std::string idReply(const std::string& ids) {
  std::string digits = std::to_string(ids.size());
  return "HTTP/1.1 200 OK\r\nContent-Length: " + digits + std::string(6 - digits.size(), ' ') +
         "\r\nConnection: close\r\nContent-type: text/plain\r\n\r\n" + ids;
}

std::string post(const std::string& body) {
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server with a queue whose accept loop runs on a thread of the test.
struct QueueFixture : QueueServer {
  QueueFixture(int workers, int slots, int readTimeout = 10)
      : QueueServer(static_cast<int>(std::size(pages)), pages, workers, slots, readTimeout) {}
  ~QueueFixture() {
    if (gate) gate->release();  // before the queue stops: blocked handlers finish
  }
};

TEST(Queue, FiveHundredParallelPostsGetOnlyTheirOwnValues) {
  // The system's queue: up to 500 server descriptors beside the 500 of the clients.
  if (!raiseDescriptorLimit(2048)) GTEST_SKIP() << "the hard limit of open files is below 2048";
  QueueFixture f(8, 1000);
  std::vector<std::string> requests, expected;
  for (int i = 0; i < 500; ++i) {
    std::string a = std::to_string(i), b = std::to_string(i + 100000);
    requests.push_back(post("page=id&id=" + a + "&id=" + b));
    expected.push_back(idReply(b + ";" + a + ";"));
  }
  std::vector<std::string> replies = exchangeAll(f.port, requests);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(replies[i], expected[i]) << i;
  EXPECT_TRUE(f.stopAndJoin());
}

TEST(Queue, MoreConnectionsThanSlotsAreAllServed) {
  Gate g;
  gate = &g;
  QueueFixture f(2, 3);
  std::vector<std::string> requests, expected;
  for (int i = 0; i < 12; ++i) {
    requests.push_back(post("page=wait&id=" + std::to_string(i)));
    expected.push_back(idReply(std::to_string(i) + ";"));
  }
  std::thread opener([&] {
    ASSERT_TRUE(g.waitEntered(2));
    // Both workers busy, the third slot taken: the other nine wait in the listen queue.
    EXPECT_TRUE(waitFor([&] { return acceptBacklog(*f.api.listener()) == 9; }));
    g.release();
  });
  std::vector<std::string> replies = exchangeAll(f.port, requests);
  opener.join();
  EXPECT_EQ(replies, expected);
  EXPECT_EQ(g.maxInside, 2);  // never more than the workers at once
  EXPECT_TRUE(f.stopAndJoin());
  gate = nullptr;
}

TEST(Queue, ClientsThatResetOrCloseEarlyDoNotDisturbOthers) {
  QueueFixture f(2, 4);
  for (int round = 0; round < 20; ++round) {
    {
      RawClient reset(f.port);
      reset.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\npage=id");
      reset.resetHard();
    }
    { RawClient silentClose(f.port); }
    {
      RawClient halfRequest(f.port);
      halfRequest.send("GET /?page=id&id=1 HTT");
      halfRequest.shutdownWrite();
    }
    {
      // Closes before reading its large reply: the server's write fails, nothing else.
      RawClient gone(f.port);
      gone.send(post("page=id&id=" + std::string(30000, 'x')));
      gone.resetHard();
    }
  }
  EXPECT_EQ(wwwtest::exchange(f.port, post("page=id&id=7")), idReply("7;"));
  EXPECT_TRUE(f.stopAndJoin());
}

TEST(Queue, SilentConnectionsAreClosedByTheTimeOut) {
  QueueFixture f(2, 8, 1);
  // Both workers are held by clients that send nothing, or stop in the middle.
  RawClient silent(f.port);
  RawClient stalled(f.port);
  stalled.send("POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\npage=id");
  auto start = Clock::now();
  EXPECT_EQ(wwwtest::exchange(f.port, post("page=id&id=3")), idReply("3;"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(silent.closedWithin(20000));
  EXPECT_TRUE(stalled.closedWithin(20000));
  EXPECT_EQ(silent.receiveAll(100), "");
  EXPECT_EQ(stalled.receiveAll(100), "");
  EXPECT_TRUE(f.stopAndJoin());
}

TEST(QueueStop, WhileIdle) {
  QueueFixture f(8, 1000);
  testing::internal::CaptureStderr();
  auto start = Clock::now();
  EXPECT_TRUE(f.stopAndJoin());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  f.queue->stop();  // a second stop does nothing
}

TEST(QueueStop, WhileBusyTheServedConnectionIsFinished) {
  Gate g;
  gate = &g;
  QueueFixture f(1, 4);
  RawClient busy(f.port);
  busy.send(post("page=wait&id=1"));
  ASSERT_TRUE(g.waitEntered(1));
  // Queued behind the busy one: closed unserved at stop.
  RawClient queued(f.port);
  queued.send(post("page=id&id=2"));
  ASSERT_TRUE(waitFor([&] { return acceptBacklog(*f.api.listener()) == 0; }));  // accepted
  std::thread stopper([&] { f.queue->stop(); });
  stopper.join();
  EXPECT_TRUE(waitFor([&] { return f.loopEnded.load(); }));
  EXPECT_TRUE(queued.closedWithin(20000));
  g.release();
  EXPECT_EQ(busy.receiveAll(), idReply("1;"));
  EXPECT_TRUE(f.stopAndJoin());
  gate = nullptr;
}

TEST(QueueStop, WhileWaitingForASlot) {
  Gate g;
  gate = &g;
  QueueFixture f(1, 1);
  RawClient busy(f.port);
  busy.send(post("page=wait&id=1"));
  ASSERT_TRUE(g.waitEntered(1));
  RawClient waiting(f.port);  // stays in the listener's queue: no slot is free
  waiting.send(post("page=id&id=2"));
  ASSERT_TRUE(waitFor([&] { return acceptBacklog(*f.api.listener()) == 1; }));
  f.queue->stop();
  EXPECT_TRUE(waitFor([&] { return f.loopEnded.load(); }));
  g.release();
  EXPECT_EQ(busy.receiveAll(), idReply("1;"));
  EXPECT_TRUE(f.stopAndJoin());
  gate = nullptr;
}

// True once the server has ended fd's connection (its end or a reset came), seen without
// reading from it.
bool endedByServer(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state != TCP_ESTABLISHED;
}

// Requests begin on many watched connections just as the queue stops: once stop and join have
// returned, each connection was answered or closed (none waits unserved for ever), and closing
// them took no linger for their unread requests.
TEST(QueueStop, WhileRequestsBeginOnWatchedConnections) {
  if (!raiseDescriptorLimit(2048)) GTEST_SKIP() << "the hard limit of open files is below 2048";
  constexpr int kClients = 200;
  const std::string request = post("page=id&id=1");
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    QueueFixture f(8, 1000, 20);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(f.port));
    // All accepted; silent, so each waits on the accept side.
    ASSERT_TRUE(waitFor([&] { return acceptBacklog(*f.api.listener()) == 0; }));
    for (auto& c : clients) ASSERT_TRUE(c->send(request));
    auto start = Clock::now();
    ASSERT_TRUE(f.stopAndJoin());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    auto openCount = [&] {
      int open = 0;
      for (auto& c : clients) open += endedByServer(c->descriptor()) ? 0 : 1;
      return open;
    };
    waitFor([&] { return openCount() == 0; }, 5000);
    EXPECT_EQ(openCount(), 0);
  }
}

void printingHook(const char* text) {
  std::fprintf(stderr, "hook saw: %s", text);
}

// The server's assertions end through the engine's: its text, the application's fatal hook,
// the termination line and exit code 3.
TEST(WwwDeathTest, AssertionsEndThroughTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HTTPapi api(nullptr, static_cast<int>(std::size(pages)), pages);
  struct Case {
    const char* expression;
    const char* file;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"nThreads >= 1 && connectionQueueLen >= 1", "queue.cpp",
       [&] { QueueManager(api, nullptr, 0, 10); }},
      {"nThreads >= 1 && connectionQueueLen >= 1", "queue.cpp",
       [&] { QueueManager(api, nullptr, 8, 0); }},
      {"sock != NULL", "wwwapi.cpp",
       [&] {
         WWWconnection con;
         api.connect(con);  // never opened
       }},
      {"address != NULL", "socket.cpp", [] { tcp_socket(nullptr).open(5); }},
      {"address != NULL", "socket.cpp", [] { tcp_socket(nullptr).connect(1, 0); }},
  };
  for (const Case& c : cases) {
    std::string text =
        std::string("Assertion failed: ") + c.expression + ", file " + c.file + ", line [0-9]+\n";
    EXPECT_EXIT(
        {
          dbSetFatalHook(printingHook);
          c.run();
        },
        ::testing::ExitedWithCode(3), text + "hook saw: " + text + "Abnormal program termination")
        << c.expression;
  }
}

// A server whose serve asks the queue to stop.
class StoppingApi : public HTTPapi {
 public:
  using HTTPapi::HTTPapi;
  bool serve(WWWconnection& con) override {
    HTTPapi::serve(con);
    return false;
  }
};

TEST(QueueStop, FromAWorker) {
  StoppingApi api(nullptr, static_cast<int>(std::size(pages)), pages, false, 10);
  ASSERT_TRUE(api.open("127.0.0.1:0", socket_t::sockKindTcp, 16));
  int port = listeningPort(*api.listener());
  QueueManager queue(api, nullptr, 4, 8);
  std::thread loop([&] { queue.runAcceptLoop(); });
  EXPECT_EQ(wwwtest::exchange(port, post("page=id&id=9")), idReply("9;"));
  loop.join();  // the worker's stop ended the accept loop
  queue.join();
  api.close();
}

}  // namespace
