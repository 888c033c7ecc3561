// The connection's reply and form variables, the page table and dispatch, path decoding.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wwwtest.h"
#include "www/http.h"

namespace {

// Builds the string from pointer and length, so a zero byte inside the reply would not cut it
// short.
std::string replyOf(WWWconnection& con) {
  return std::string(con.replyData(), con.replyLength());
}

TEST(Connection, OutputModesAlternateByThemselves) {
  WWWconnection con;
  // A new connection starts in as-is mode, so the tags pass unchanged and the text between them is
  // escaped.
  con << "<td>"
      << "R&D"
      << "</td>";
  EXPECT_EQ(replyOf(con), "<td>R&amp;D</td>");

  struct Case {
    WWWconnection::OutputMode mode;
    const char* text;
    const char* written;
  };
  // In html mode a lone blank becomes &nbsp; while two blanks stay as they are. In the \xE9 case
  // the hyphen also ends the C++ hex escape, which would otherwise take in the A9.
  const Case cases[] = {
      {WWWconnection::outHtml, "a<b", "a&lt;b"},
      {WWWconnection::outHtml, " ", "&nbsp;"},
      {WWWconnection::outHtml, "  ", "  "},
      {WWWconnection::outHtml, "\"x\">&", "&quot;x&quot;&gt;&amp;"},
      {WWWconnection::outUrl, "x y&z", "x+y%26z"},
      {WWWconnection::outUrl, "\xE9-A9", "%E9%2DA9"},
      {WWWconnection::outAsIs, "<b>&", "<b>&"},
  };
  for (const Case& c : cases) {
    // Without the reset each case would append to the reply of the one before.
    con.reset();
    con << c.mode << c.text;
    EXPECT_EQ(replyOf(con), c.written) << c.text;
    // The reply is followed by a zero byte that its length does not count.
    EXPECT_EQ(con.replyData()[con.replyLength()], '\0');
    // Every append switches: asis -> html, html and url -> asis.
    EXPECT_EQ(con.currentOutputMode(),
              c.mode == WWWconnection::outAsIs ? WWWconnection::outHtml : WWWconnection::outAsIs);
  }
  // An empty text switches the mode like any other.
  con.reset();
  // The empty text uses up the as-is turn, so "<" is written in html mode and comes out escaped.
  con << ""
      << "<";
  EXPECT_EQ(replyOf(con), "&lt;");
  EXPECT_EQ(con.currentOutputMode(), WWWconnection::outAsIs);
}

TEST(Connection, ReplyGrowsByDoublingOrToTheNewLength) {
  WWWconnection con;
  EXPECT_EQ(con.replyCapacity(), 4096u);
  // Doubling 4096 gives 8192, which is less than 10000, so the capacity becomes exactly the length
  // needed.
  con.extendReply(10000);
  EXPECT_EQ(con.replyCapacity(), 10000u);
  WWWconnection other;
  // 4090 bytes still fit into 4096. Ten more make 4100, and here doubling to 8192 is enough.
  other.extendReply(4090);
  other.extendReply(10);
  EXPECT_EQ(other.replyCapacity(), 8192u);
  EXPECT_EQ(other.replyLength(), 4100u);
}

TEST(Connection, LargeReplyBufferIsReleasedAtReset) {
  WWWconnection con;
  con.extendReply(60000);
  con.reset();
  EXPECT_EQ(con.replyCapacity(), 60000u);  // a moderate buffer is kept warm
  // The reset before this set the length to 0, so the buffer grows for 2000000 bytes alone. The
  // size above which a reset gives the buffer back lies somewhere between 60000 and this.
  con.extendReply(2000000);
  con.reset();
  EXPECT_EQ(con.replyCapacity(), 4096u);
  EXPECT_EQ(con.replyLength(), 0u);
  con << "ok";
  EXPECT_EQ(replyOf(con), "ok");
}

// Parses text (with the byte after it owned) and keeps the storage alive.
struct Form {
  // The parser decodes inside this buffer, so it must live as long as the variables are read.
  std::vector<char> bytes;
  char* page;
  Form(WWWconnection& con, const std::string& text) : bytes(text.begin(), text.end()) {
    bytes.push_back('#');  // the byte after the text, overwritten by the parser
    // The size passed leaves out the '#'. The result is the value of the variable "page", or null
    // when the text has none.
    page = con.parseVariables(bytes.data(), text.size());
  }
};

TEST(Connection, FormVariablesAreDecodedInPlace) {
  WWWconnection con;
  Form f(con, "page=insert&q1=Yes&q1=No");
  ASSERT_NE(f.page, nullptr);
  EXPECT_STREQ(f.page, "insert");
  // Index 0 is the value that arrived last, so q1=Yes&q1=No gives No, then Yes, then null.
  EXPECT_STREQ(con.getValue("q1", 0), "No");
  EXPECT_STREQ(con.getValue("q1", 1), "Yes");
  EXPECT_EQ(con.getValue("q1", 2), nullptr);
  // Variable names are compared with case.
  EXPECT_EQ(con.getValue("Q1"), nullptr);

  struct Case {
    const char* text;
    const char* name;
    const char* value;
  };
  // A name runs up to '=', so in "flag&x=1" the '&' belongs to the name. A '%' with fewer than two
  // characters after it is kept as text.
  const Case cases[] = {
      {"a+b=%41%2c", "a b", "A,"},
      {"j=%4a", "j", "J"},
      {"j=%4A", "j", "J"},
      {"flag", "flag", ""},
      {"flag&x=1", "flag&x", "1"},
      {"v=%", "v", "%"},  // '%' at the very end: kept, nothing read beyond
      {"v=%4", "v", "%4"},
      {"v=a%2", "v", "a%2"},
      {"%41=%42%43", "A", "BC"},
  };
  for (const Case& c : cases) {
    con.reset();
    Form g(con, c.text);
    EXPECT_EQ(g.page, nullptr) << c.text;
    EXPECT_STREQ(con.getValue(c.name), c.value) << c.text;
    // The parser replaced the '#' with the zero that ends the last value.
    EXPECT_EQ(g.bytes.back(), '\0') << c.text;
  }
  con.reset();
  Form empty(con, "");
  EXPECT_EQ(empty.page, nullptr);
  // An empty text adds no variable, not even one with an empty name.
  EXPECT_FALSE(con.firstVariable());
}

TEST(Connection, IterationRunsByBucketNewestFirst) {
  WWWconnection con;
  EXPECT_FALSE(con.firstVariable());
  EXPECT_EQ(con.variableName(), nullptr);
  Form f(con, "b=1&a=2&b=3&zz=4");
  std::vector<std::string> seen;
  for (bool more = con.firstVariable(); more; more = con.nextVariable())
    seen.push_back(std::string(con.variableName()) + "=" + con.variableValue());
  // Order by bucket (hash % 1013), newest first within one name's bucket.
  struct Item {
    std::uint32_t bucket;
    int arrival;
    std::string text;
  };
  // The hashes are 98 for "b", 97 for "a" and 2074 for "zz", and 2074 % 1013 is 48. The order is
  // therefore zz=4, a=2, b=3, b=1.
  std::vector<Item> expected = {{wwwStringHash("b") % 1013, 0, "b=1"},
                                {wwwStringHash("a") % 1013, 1, "a=2"},
                                {wwwStringHash("b") % 1013, 2, "b=3"},
                                {wwwStringHash("zz") % 1013, 3, "zz=4"}};
  std::sort(expected.begin(), expected.end(), [](const Item& x, const Item& y) {
    // Lower buckets come first. Within a bucket the later arrival wins, which puts b=3 before b=1.
    return x.bucket != y.bucket ? x.bucket < y.bucket : x.arrival > y.arrival;
  });
  std::vector<std::string> order;
  for (const Item& i : expected) order.push_back(i.text);
  EXPECT_EQ(seen, order);
  // Once the end is reached, further calls keep returning false and the current value is null.
  EXPECT_FALSE(con.nextVariable());
  EXPECT_FALSE(con.nextVariable());
  EXPECT_EQ(con.variableValue(), nullptr);
  con.reset();
  EXPECT_FALSE(con.firstVariable());
  // Recycled entries serve the next request.
  Form g(con, "page=x");
  EXPECT_STREQ(g.page, "x");
}

TEST(Connection, StringHashAddsHighBytesAsNegative) {
  EXPECT_EQ(wwwStringHash(""), 0u);
  EXPECT_EQ(wwwStringHash("a"), 0x61u);
  // Each step shifts the hash by four bits and adds the character: 0x61 * 16 + 0x62 = 0x672.
  EXPECT_EQ(wwwStringHash("ab"), 0x672u);
  // As a signed char 0xE9 is -23, or 0xFFFFFFE9. Folding the top four bits in as 0xF0 gives
  // 0xFFFFFF19, and clearing them leaves 0x0FFFFF19.
  EXPECT_EQ(wwwStringHash("\xE9"), 0x0FFFFF19u);
  // The ELF hash of a long ASCII name.
  auto elf = [](const char* s) {
    std::uint32_t h = 0;
    for (; *s; ++s) {
      h = (h << 4) + static_cast<unsigned char>(*s);
      // The top four bits are folded into bits 4 to 7 and then cleared, so the hash stays below
      // 2^28. With this name they are first set at the seventh character, which is why a long one
      // is used.
      std::uint32_t g = h & 0xF0000000u;
      if (g) h ^= g >> 24;
      h &= ~g;
    }
    return h;
  };
  EXPECT_EQ(wwwStringHash("insert_and_a_long_page_name"), elf("insert_and_a_long_page_name"));
}

TEST(Connection, UserDataIsReleasedByTheDestructor) {
  static int released = 0;
  {
    // The inner block ends the connection's life before the count is checked. The release function
    // gets userData as its argument and must run exactly once.
    WWWconnection con;
    con.userData = &released;
    con.userDataRelease = [](void* p) { ++*static_cast<int*>(p); };
  }
  EXPECT_EQ(released, 1);
}

TEST(FilePath, DecodingAndTraversalCut) {
  struct Case {
    const char* path;
    const char* decoded;
  };
  // The path is decoded before ".." is looked for, so "%2e%2e/secret" is cut to nothing just like
  // "..". The cut keeps what stands before the dots: "docs/../x" leaves "docs/".
  const Case cases[] = {
      {"my+page%2ehtml", "my page.html"},
      {"docs/../x", "docs/"},
      {"..", ""},
      {"%2e%2e/secret", ""},
      {"a%", "a%"},
      {"a%4", "a%4"},
      {"%41%62", "Ab"},
      {"x.y", "x.y"},
  };
  for (const Case& c : cases) {
    std::string buf = c.path;
    // Decoding happens in place and does not change the size of the std::string, so the result is
    // judged by the returned length and as a C string.
    EXPECT_EQ(wwwDecodeFilePath(buf.data()), std::strlen(c.decoded)) << c.path;
    EXPECT_STREQ(buf.c_str(), c.decoded) << c.path;
  }
  // A decoded zero byte stays inside the length, so the caller can refuse the name; the cut
  // at ".." looks past it.
  struct ZeroCase {
    const char* path;
    std::size_t length;
  };
  // "a.txt%00.html" decodes to 5 + 1 + 5 = 11 bytes, and "x%00/../y" is cut after the 3 bytes x,
  // zero and '/'. In "%/G" the two characters are not hex digits, yet they are consumed and leave
  // one zero byte.
  const ZeroCase zeros[] = {{"a.txt%00.html", 11}, {"%00", 1}, {"x%00/../y", 3}, {"%/G", 1}};
  for (const ZeroCase& c : zeros) {
    std::string buf = c.path;
    EXPECT_EQ(wwwDecodeFilePath(buf.data()), c.length) << c.path;
    // A C string length below the returned one shows that a zero byte lies inside the decoded
    // name.
    EXPECT_LT(std::strlen(buf.c_str()), c.length) << c.path;
  }
}

TEST(FindHeader, FoldsLettersOnlyAndStaysInItsRange) {
  char text[] = "GET / HTTP/1.1\r\nCONNECTION: Keep-Alive\r\nHost: x\r\n";
  char* end = text + std::strlen(text);
  // The first line with its CR LF takes 16 bytes, so the match starts at offset 16.
  EXPECT_EQ(wwwFindHeader(text, end, "connection: keep-alive"), text + 16);
  EXPECT_EQ(wwwFindHeader(text, end, "host: "), std::strstr(text, "Host"));
  // A match must lie wholly within the range.
  char* host = std::strstr(text, "Host");
  // The pattern has 6 characters: a range ending 5 after the match start is one short, and one
  // ending 6 after it just fits.
  EXPECT_EQ(wwwFindHeader(text, host + 5, "host: "), nullptr);
  EXPECT_EQ(wwwFindHeader(text, host + 6, "host: "), host);
  // Only letters fold: clearing bit 5 would equate '-' with CR and ':' with 0x1A.
  struct Case {
    const char* text;
    const char* pattern;
  };
  const Case unequal[] = {
      {"Content\rLength: 5", "content-length: "},
      {"Connection\x1a keep-alive", "Connection: keep-alive"},
      {"Connection: keep\ralive", "Connection: keep-alive"},
      {"Host\x1a x", "host: "},
  };
  for (const Case& c : unequal) {
    std::string t = c.text;
    EXPECT_EQ(wwwFindHeader(t.data(), t.data() + t.size(), c.pattern), nullptr) << c.pattern;
  }
}

// ---- page table and dispatch

int hitsStart = 0, hitsInsert = 0;
// Handlers receive only the connection, so they count their calls in globals. A test that reads
// the counters must set them to 0 first.
bool start(WWWconnection& con) {
  ++hitsStart;
  con << "start";
  return true;
}
// Returns false so that the dispatch test can show that a handler's result does not become the
// result of dispatch.
bool insert(WWWconnection&) {
  ++hitsInsert;
  return false;
}
// Writes before it throws, which lets the test see that the text already written survives.
bool thrower(WWWconnection& con) {
  con << "partial";
  throw std::runtime_error("x");
}

// Gives a test a way to put its own listener in place of the one open() would make.
class TestApi : public HTTPapi {
 public:
  using HTTPapi::HTTPapi;
  void setListener(std::unique_ptr<socket_t> s) { sock = std::move(s); }
};

TEST(PageTable, DispatchFindsPagesByteForByte) {
  WWWpageEntry table[] = {{"", start, 0, nullptr},
                          {"start", start, 0, nullptr},
                          {"insert", insert, 0, nullptr},
                          {"oops", thrower, 0, nullptr}};
  TestApi api(nullptr, 4, table);
  WWWconnection con;
  hitsStart = hitsInsert = 0;
  EXPECT_TRUE(api.dispatch(con, ""));
  EXPECT_TRUE(api.dispatch(con, "start"));
  EXPECT_EQ(hitsStart, 2);
  EXPECT_TRUE(api.dispatch(con, "insert"));
  EXPECT_EQ(hitsInsert, 1);
  // Clears what the start handler wrote, so the length of 0 below shows that an unknown name
  // writes nothing. "START" counts as unknown because case matters, and dispatch returns true all
  // the same.
  con.reset();
  EXPECT_TRUE(api.dispatch(con, "START"));
  EXPECT_TRUE(api.dispatch(con, "nothing"));
  EXPECT_EQ(con.replyLength(), 0u);
  // An exception stays inside; the reply keeps what the handler wrote.
  EXPECT_TRUE(api.dispatch(con, "oops"));
  EXPECT_EQ(replyOf(con), "partial");
}

TEST(PageTable, LaterEntryHidesAnEarlierOneOfTheSameName) {
  WWWpageEntry table[] = {{"p", insert, 0, nullptr}, {"p", start, 0, nullptr}};
  TestApi api(nullptr, 2, table);
  WWWconnection con;
  hitsStart = hitsInsert = 0;
  // Both entries are named "p", and only the second one's handler, start, may run.
  api.dispatch(con, "p");
  EXPECT_EQ(hitsStart, 1);
  EXPECT_EQ(hitsInsert, 0);
}

TEST(WwwApi, OpenReportsBadAddressAndReopens) {
  WWWpageEntry table[] = {{"", start, 0, nullptr}};
  TestApi api(nullptr, 1, table);
  testing::internal::CaptureStderr();
  // The address has no port, which makes it a bad address: open returns false and prints one line.
  EXPECT_FALSE(api.open("127.0.0.1", socket_t::sockKindTcp, 5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WWWapi::open: create socket failed: bad address\n");
  // Port 0 lets the system choose a free port, so getsockname is needed to learn which one it was.
  ASSERT_TRUE(api.open("127.0.0.1:0", socket_t::sockKindTcp, 5));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(api.listener()->nativeHandle(), reinterpret_cast<sockaddr*>(&a), &len);
  std::string first = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ASSERT_TRUE(api.open("127.0.0.1:0", socket_t::sockKindTcp, 5));
  // The first listener was closed before the second was made.
  auto probe = socket_t::connect(first.c_str(), socket_t::sockKindTcp, 1, 0);
  // The probe goes to the port of the first listener. Its failure shows that opening again did not
  // leave the old listener behind.
  EXPECT_FALSE(probe->hasNoError());
  api.close();
  EXPECT_EQ(api.listener(), nullptr);
}

TEST(WwwApi, CancelEndsAPendingConnectSilently) {
  WWWpageEntry table[] = {{"", start, 0, nullptr}};
  TestApi api(nullptr, 1, table);
  ASSERT_TRUE(api.open("127.0.0.1:0", socket_t::sockKindTcp, 5));
  testing::internal::CaptureStderr();
  WWWconnection con;
  bool accepted = true;
  // connect blocks in this thread until a call arrives or cancel ends it.
  std::thread t([&] { accepted = api.connect(con); });
  // Waits until the accept is really pending, so that cancel has to wake it and does not merely
  // arrive before it.
  ASSERT_TRUE(wwwtest::waitFor([&] { return api.listener()->waitingCalls() == 1; }));
  api.cancel();
  // The join must come before accepted is read, as it is a plain bool written by the other thread.
  t.join();
  EXPECT_FALSE(accepted);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  api.close();
}

// A listener whose accept fails with scripted error codes before it succeeds.
class ScriptedListener final : public socket_t {
 public:
  explicit ScriptedListener(std::deque<int> failures) : script(std::move(failures)) {
    state = sockOpen;
  }
  // Each call uses up one scripted code and returns null. With the script empty it returns a
  // socket, so n failures followed by success make n + 1 calls.
  std::unique_ptr<socket_t> accept() override {
    ++calls;
    if (!script.empty()) {
      error = script.front();
      script.pop_front();
      return nullptr;
    }
    error = 0;
    return std::make_unique<tcp_socket>("127.0.0.1:1");
  }
  bool receiveText(char*, std::size_t, time_t) override { return false; }
  bool sendText(const char*) override { return false; }
  int read(void*, std::size_t, std::size_t, time_t) override { return -1; }
  bool write(const void*, std::size_t) override { return false; }
  bool hasNoError() override { return error == 0; }
  // Describes the code of the last accept, so the expected message carries the system's own text
  // for it.
  void describeError(char* buf, std::size_t size) override {
    socketDescribeSystemError(error, buf, size);
  }
  bool abortAccept() override { return true; }
  bool shutdown() override { return true; }
  bool close() override { return true; }
  std::unique_ptr<char[]> peerAddressText() override { return nullptr; }
  int nativeHandle() override { return -1; }
  int errorCode() override { return error; }

  std::deque<int> script;
  int error = 0;
  int calls = 0;
};

TEST(AcceptRetry, TransientFailuresAreRetriedAndReportedOnce) {
  // Six failures and then success make the 7 calls checked below. Only the first EMFILE is
  // printed: the second one, ENFILE and ENOBUFS add no further line in the same call.
  ScriptedListener listener({EMFILE, EMFILE, ECONNABORTED, EINTR, ENFILE, ENOBUFS});
  std::atomic<bool> cancelled{false};
  testing::internal::CaptureStderr();
  auto accepted = wwwAcceptRetrying(listener, cancelled, 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(accepted, nullptr);
  EXPECT_EQ(listener.calls, 7);
  EXPECT_EQ(err, "WWWapi::connect: accept failed: Too many open files\n");
}

TEST(AcceptRetry, OtherFailuresAndCancelEndTheLoop) {
  std::atomic<bool> cancelled{false};
  // EMFILE is retried, but EBADF ends the loop with null at the second call, so the last code is
  // never reached.
  ScriptedListener broken({EMFILE, EBADF, EMFILE});
  testing::internal::CaptureStderr();
  EXPECT_EQ(wwwAcceptRetrying(broken, cancelled, 1), nullptr);
  // Ends the capture and drops the text. GoogleTest allows one stderr capture at a time, so the
  // next one could not start otherwise.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(broken.calls, 2);

  // With the flag already set, accept is still tried once. Its failure then ends the loop without
  // a retry or a message.
  cancelled = true;
  ScriptedListener stopped({EMFILE, EMFILE});
  testing::internal::CaptureStderr();
  EXPECT_EQ(wwwAcceptRetrying(stopped, cancelled, 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stopped.calls, 1);
}

TEST(AcceptRetry, ServerConnectRetriesThroughTheListener) {
  WWWpageEntry table[] = {{"", start, 0, nullptr}};
  TestApi api(nullptr, 1, table);
  // The deque type is spelled out because make_unique cannot deduce an argument from a braced
  // list.
  auto listener = std::make_unique<ScriptedListener>(std::deque<int>{EMFILE, ECONNABORTED});
  // The api takes over the listener, so this pointer is kept for reading the call count. It stays
  // valid while the api holds the listener.
  ScriptedListener* raw = listener.get();
  api.setListener(std::move(listener));
  WWWconnection con;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(api.connect(con));
  testing::internal::GetCapturedStderr();
  // Two scripted failures and one success. The accepted socket ends up in con.sock.
  EXPECT_EQ(raw->calls, 3);
  EXPECT_NE(con.sock, nullptr);
}

}  // namespace
