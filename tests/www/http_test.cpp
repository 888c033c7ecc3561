// Raw HTTP requests against a server on a loopback port, each with its exact reply.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wwwtest.h"

using namespace wwwtest;

namespace {

// Answers under two names in the table, "" and "start", so a reply of START shows either that a
// request fell through to the empty name or that it asked for the page itself.
bool startHandler(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/html\r\n\r\n"
      << WWWconnection::outAsIs << "START";
  return true;
}

// Lists the variables sorted by name (the iteration order is tested with the connection),
// then the stub.
bool echoHandler(WWWconnection& con) {
  // The header text must end with an empty line before any body is written; a reply without one is
  // turned into a 404, as the row for "nolf" expects.
  con << WWWconnection::outAsIs << "Content-type: text/plain\r\n\r\n";
  std::vector<std::string> listing;
  for (bool more = con.firstVariable(); more; more = con.nextVariable())
    listing.push_back(std::string(con.variableName()) + "=" + con.variableValue() + ";");
  // Whole "name=value;" strings are sorted, so page=echo&a=1&b=2 is listed as a=1;b=2;page=echo;
  // and the expected texts must be written in that order.
  std::sort(listing.begin(), listing.end());
  for (const std::string& item : listing) con << WWWconnection::outAsIs << item.c_str();
  con << WWWconnection::outAsIs << "stub=" << WWWconnection::outAsIs << con.stub;
  return true;
}

// Writes text with no header end in it, so the server has no place to split header from body; the
// expected reply is an error page without this text.
bool noEmptyLineHandler(WWWconnection& con) {
  con << WWWconnection::outAsIs << "just a body";
  return true;
}

bool fiveHandler(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/html\r\n\r\n"
      << WWWconnection::outAsIs << "abcde";
  return true;
}

bool millionHandler(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/html\r\n\r\n";
  // The offset is taken before the reply grows, because the body goes right after the header text
  // already written. The pointer used for filling is the one extendReply returns, counted from the
  // start of the reply.
  std::size_t at = con.replyLength();
  char* reply = con.extendReply(1000000);
  std::memset(reply + at, 'm', 1000000);
  return true;
}

// A header end of LF CR followed by a byte other than LF.
bool lfCrHandler(WWWconnection& con) {
  con << WWWconnection::outAsIs << "X-a: 1\n\rBODY";
  return true;
}

// Fails after part of a reply is already written. The expected 500 page shows that the word "half"
// must be dropped and not sent ahead of the error.
bool throwingHandler(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/html\r\n\r\nhalf";
  throw std::runtime_error("handler failed");
}

// The names are what the page variable is compared with, byte for byte. The entry "" also answers
// requests whose path gives no file to serve.
WWWpageEntry pages[] = {
    {"", startHandler, 0, nullptr},    {"start", startHandler, 0, nullptr},
    {"echo", echoHandler, 0, nullptr}, {"nolf", noEmptyLineHandler, 0, nullptr},
    {"five", fiveHandler, 0, nullptr}, {"million", millionHandler, 0, nullptr},
    {"lfcr", lfCrHandler, 0, nullptr}, {"throw", throwingHandler, 0, nullptr},
};

// The framed reply of a page whose handler wrote handlerText (header lines, empty line, body).
std::string formReply(const std::string& handlerText, std::size_t bodyLength,
                      bool keepAlive = false) {
  std::string digits = std::to_string(bodyLength);
  // The length is padded with blanks to six characters: 5 becomes "5     ", while 1000000 has
  // seven digits and stays as it is. A reply compared without this padding would differ in its
  // header.
  std::string field = digits.size() < 6 ? digits + std::string(6 - digits.size(), ' ') : digits;
  return "HTTP/1.1 200 OK\r\nContent-Length: " + field + "\r\n" +
         (keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n") + handlerText;
}

// Differs from a page reply in two ways that matter to an exact comparison: the length is not
// padded ("<p>x</p>" gives "Content-Length: 8"), and Content-Type comes before Connection.
std::string fileReply(const std::string& content, bool keepAlive = false) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
         "\r\nContent-Type: text/html\r\nConnection: " + (keepAlive ? "Keep-Alive" : "close") +
         "\r\n\r\n" + content;
}

const std::string startReply = formReply("Content-type: text/html\r\n\r\nSTART", 5);

std::string echoReply(const std::string& listing, const std::string& host = "localhost") {
  std::string body = listing + "stub=http://" + host + "/";
  return formReply("Content-type: text/plain\r\n\r\n" + body, body.size());
}

// Lays out a folder to serve and, beside it, a file that must stay out of reach, then runs a
// server in this process with the inner folder as the working directory. Each test gets a fresh
// folder and server, so a test may delete files.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("index.html", "<p>index</p>");
    dir.write("x.html", "<p>x</p>");
    dir.write("my page.html", "spaced");
    // Lies one level above the served folder. It is the target of the traversal requests and of
    // the link out.html, so its text in a reply would mean that a path got out.
    dir.write("secret.txt", "outside");
    ::mkdir(dir.file("site").c_str(), 0700);
    site = dir.file("site");
    auto put = [&](const std::string& name, const std::string& content) {
      dir.write("site/" + name, content);
    };
    put("index.html", "<p>index</p>");
    put("x.html", "<p>x</p>");
    put("my page.html", "spaced");
    // The name is a, a backslash and b. The file has to exist, or the start page expected for
    // /a%5cb would only prove that nothing was found. The same goes for docs/inner.html.
    put("a\\b", "backslash");
    ::mkdir((site + "/docs").c_str(), 0700);
    put("docs/inner.html", "inner");
    // A link's target is resolved from the folder that holds the link, so this one reaches
    // secret.txt in the parent, while in.html stays inside the folder.
    ASSERT_EQ(::symlink("../secret.txt", (site + "/out.html").c_str()), 0);
    ASSERT_EQ(::symlink("x.html", (site + "/in.html").c_str()), 0);
    // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer,
    // so the request for it also shows that the server does not get stuck there.
    ASSERT_EQ(::mkfifo((site + "/fifo").c_str(), 0600), 0);
    // Must come before the server starts, because files are served from the working directory and
    // the parent folder has files of the same names.
    cwd = std::make_unique<ChangeDir>(site);
    server = std::make_unique<ServerThread>(api);
  }
  void TearDown() override {
    // The server goes before the ChangeDir object, so that it is not left serving while the
    // working directory is given up.
    server.reset();
    cwd.reset();
  }

  TempDir dir;
  std::string site;
  // Declared before the server so that it outlives it: members are destroyed in reverse order.
  // Keep-alive is off here, and the read time-out is 10 seconds.
  HTTPapi api{nullptr, static_cast<int>(std::size(pages)), pages, false, 10};
  std::unique_ptr<ChangeDir> cwd;
  std::unique_ptr<ServerThread> server;
};

// One row of the table: a label printed on failure, the bytes sent exactly as written, and the
// whole reply, header included.
struct RawCase {
  const char* what;
  std::string request;
  std::string reply;
};

TEST_F(HttpTest, RawRequestsGetTheirExactReplies) {
  const std::string million(1000000, 'm');
  // Rows that expect the start page for a file that exists show that its content is withheld. In
  // the forms, length 17 covers all of page=echo&a=1&b=2, and 13 stops after a=1, so XYZ is left
  // out. The length 99999999999999999999 does not fit in 64 bits; it is ignored, as -5 is, and the
  // body then ends at its CR LF.
  const std::vector<RawCase> cases = {
      {"GET of a file", "GET /x.html HTTP/1.1\r\nHost: h\r\n\r\n", fileReply("<p>x</p>")},
      {"GET / serves index.html", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", fileReply("<p>index</p>")},
      {"missing file: the page \"\" answers", "GET /missing.png HTTP/1.1\r\n\r\n", startReply},
      {"absolute target without Host", "GET http://example.org/x.html HTTP/1.1\r\n\r\n",
       fileReply("<p>x</p>")},
      {"absolute target gives the host", "GET http://example.org/?page=echo HTTP/1.1\r\n\r\n",
       echoReply("page=echo;", "example.org")},
      {"Host field wins over the target",
       "GET http://example.org/?page=echo HTTP/1.1\r\nHOST: Other.Host:81\r\n\r\n",
       echoReply("page=echo;", "Other.Host:81")},
      {"absolute target without '/' after the host", "GET http://example.org HTTP/1.1\r\n\r\n",
       errorPage("400 Bad Request")},
      {"percent-encoded path", "GET /my%20page.html HTTP/1.1\r\n\r\n", fileReply("spaced")},
      {"plus in a path", "GET /my+page.html HTTP/1.1\r\n\r\n", fileReply("spaced")},
      {"traversal", "GET /../secret.txt HTTP/1.1\r\n\r\n", startReply},
      {"encoded traversal", "GET /%2e%2e/secret.txt HTTP/1.1\r\n\r\n", startReply},
      {"absolute path", "GET /%2fetc%2fpasswd HTTP/1.1\r\n\r\n", startReply},
      {"drive letter", "GET /C:x.html HTTP/1.1\r\n\r\n", startReply},
      {"leading backslash", "GET /%5cx.html HTTP/1.1\r\n\r\n", startReply},
      {"inner backslash", "GET /a%5cb HTTP/1.1\r\n\r\n", startReply},
      {"a directory", "GET /docs HTTP/1.1\r\n\r\n", startReply},
      {"a file in a subfolder", "GET /docs/inner.html HTTP/1.1\r\n\r\n", startReply},
      {"symbolic link out of the folder", "GET /out.html HTTP/1.1\r\n\r\n", startReply},
      {"symbolic link inside the folder", "GET /in.html HTTP/1.1\r\n\r\n", fileReply("<p>x</p>")},
      {"a FIFO", "GET /fifo HTTP/1.1\r\n\r\n", startReply},
      {"a decoded zero byte in the name", "GET /x.html%00.png HTTP/1.1\r\n\r\n", startReply},
      {"a decoded zero byte at the end", "GET /x.html%00 HTTP/1.1\r\n\r\n", startReply},
      {"GET form", "GET /x?page=echo&a=1&b=2 HTTP/1.1\r\n\r\n", echoReply("a=1;b=2;page=echo;")},
      {"POST form with Content-Length",
       "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\npage=echo&a=1&b=2",
       echoReply("a=1;b=2;page=echo;")},
      {"Content-Length shorter than the body",
       "POST / HTTP/1.1\r\nContent-Length: 13\r\n\r\npage=echo&a=1XYZ",
       echoReply("a=1;page=echo;")},
      {"body ended by CR LF", "POST / HTTP/1.1\r\n\r\npage=echo&a=1\r\n",
       echoReply("a=1;page=echo;")},
      {"negative Content-Length is ignored",
       "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\npage=echo&a=1\r\n",
       echoReply("a=1;page=echo;")},
      {"overflowing Content-Length is ignored",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\npage=echo&a=1\r\n",
       echoReply("a=1;page=echo;")},
      {"'%' at the end of a form text", "GET /?page=echo&a=% HTTP/1.1\r\n\r\n",
       echoReply("a=%;page=echo;")},
      {"'%' and one byte at the end", "GET /?page=echo&a=%4 HTTP/1.1\r\n\r\n",
       echoReply("a=%4;page=echo;")},
      {"no page variable", "GET /?a=1 HTTP/1.1\r\n\r\n", errorPage("406 Not acceptable")},
      {"empty POST body", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       errorPage("406 Not acceptable")},
      {"unknown page", "GET /?page=nope HTTP/1.1\r\n\r\n", errorPage("404 Not found")},
      {"page names compare byte for byte", "GET /?page=START HTTP/1.1\r\n\r\n",
       errorPage("404 Not found")},
      {"page start", "GET /?page=start HTTP/1.1\r\n\r\n", startReply},
      {"PUT", "PUT /x.html HTTP/1.1\r\n\r\n", errorPage("405 Method not allowed")},
      {"lower-case get", "get /x.html HTTP/1.1\r\n\r\n", errorPage("405 Method not allowed")},
      {"target without '/'", "GET x\r\n\r\n", errorPage("400 Bad Request")},
      {"target without a blank after it", "GET /x.html\r\n\r\n", errorPage("400 Bad Request")},
      {"empty line that is not CR LF", "GET / HTTP/1.1\r\n\rX", errorPage("400 Bad Request")},
      {"handler that writes no empty line", "GET /?page=nolf HTTP/1.1\r\n\r\n",
       errorPage("404 Not found")},
      {"5-byte body", "GET /?page=five HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5     \r\nConnection: close\r\n"
       "Content-type: text/html\r\n\r\nabcde"},
      {"1,000,000-byte body", "GET /?page=million HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n"
       "Content-type: text/html\r\n\r\n" +
           million},
      {"header end LF CR and another byte", "GET /?page=lfcr HTTP/1.1\r\n\r\n",
       formReply("X-a: 1\n\rBODY", 4)},
      {"handler that throws", "GET /?page=throw HTTP/1.1\r\n\r\n",
       errorPage("500 Internal server error")},
  };
  for (const RawCase& c : cases) {
    // All rows go to the same server, so a request that stopped it would also fail the rows after
    // it. A mismatch does not end the loop, and the label names the row.
    EXPECT_EQ(exchange(server->port(), c.request), c.reply) << c.what;
  }
}

TEST_F(HttpTest, RootWithoutIndexFileGetsTheStartPage) {
  // The parent folder still has its own index.html, so the start page also shows that no file from
  // there is served instead.
  ASSERT_EQ(::unlink((site + "/index.html").c_str()), 0);
  EXPECT_EQ(exchange(server->port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), startReply);
}

TEST_F(HttpTest, OversizedHeaderAndBody) {
  // No header end within the buffer: 400 and the connection is closed.
  std::string header = "GET /x.html HTTP/1.1\r\nX-long: " + std::string(70000, 'a');
  EXPECT_EQ(exchange(server->port(), header), errorPage("400 Bad Request"));
  // A body that does not end within the buffer.
  std::string post =
      "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\npage=echo&a=" + std::string(99988, 'b');
  // "page=echo&a=" is 12 bytes, and with 99,988 more the body has exactly the announced 100,000.
  // The refusal is therefore about size, not about a length that does not match. The header is
  // complete here, which is why the answer is 413 and not 400.
  EXPECT_EQ(exchange(server->port(), post), errorPage("413 Request Entity Too Large"));
}

TEST_F(HttpTest, IncompleteHeaderGetsNoReply) {
  // The first request stops before its empty line; the second ends its lines with LF alone, which
  // does not count as the end of a header.
  for (const char* request : {"GET / HTTP/1.1\r\nHost: h\r\n", "GET / HTTP/1.1\n\n"}) {
    RawClient c(server->port());
    ASSERT_TRUE(c.send(request));
    // Ends the client's sending side only. The server sees the end of the input at once instead of
    // waiting out its time-out, and the client could still receive a reply if one came.
    c.shutdownWrite();
    EXPECT_EQ(c.receiveAll(), "") << request;
  }
}

TEST_F(HttpTest, RequestInShortSegmentsIsAnswered) {
  // The last segments are shorter than 5 bytes: each read asks for at least 1 byte.
  RawClient c(server->port());
  for (const char* part : {"GET /x.html HTTP/1.1\r\n", "\r", "\n"}) {
    ASSERT_TRUE(c.send(part));
    // Gives each part time to arrive by itself; sent back to back, the parts could be joined into
    // one read and the test would no longer cover short segments.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(c.receiveAll(), fileReply("<p>x</p>"));
  RawClient post(server->port());
  // Without a Content-Length the body ends at CR LF, so the server must keep reading after
  // "page=echo", although that is already a usable form.
  for (const char* part : {"POST / HTTP/1.1\r\n\r\n", "page=echo", "&a=1", "\r\n"}) {
    ASSERT_TRUE(post.send(part));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(post.receiveAll(), echoReply("a=1;page=echo;"));
}

TEST_F(HttpTest, KeepAliveOffClosesAfterTheFirstRequest) {
  // Both requests go out in one piece, so the second is already with the server when the first is
  // answered. Only one reply may come, and it says close although the client asked to keep the
  // connection.
  std::string two =
      "GET /x.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
      "GET /x.html HTTP/1.1\r\n\r\n";
  EXPECT_EQ(exchange(server->port(), two), fileReply("<p>x</p>"));
}

// A server with keep-alive on and a read time-out of 1 second.
class HttpKeepAliveTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    // The base class has started a server without keep-alive. Only that server is replaced; the
    // folder and the working directory it prepared stay in use.
    server.reset();
    keepServer = std::make_unique<ServerThread>(keepApi);
  }
  void TearDown() override {
    // This server has to go before the base class gives up the working directory that it serves
    // from.
    keepServer.reset();
    HttpTest::TearDown();
  }
  HTTPapi keepApi{nullptr, static_cast<int>(std::size(pages)), pages, true, 1};
  std::unique_ptr<ServerThread> keepServer;
};

TEST_F(HttpKeepAliveTest, PipelinedRequestsAreAnsweredInOrder) {
  // The first three requests ask to keep the connection, in three spellings. The fourth does not,
  // so its reply is the last and the fifth request gets none. The POST has no length: its body
  // ends at CR LF, and the next request must be read from right after it.
  std::string requests =
      "GET /x.html HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"
      "POST / HTTP/1.1\r\nconnection: KEEP-ALIVE\r\n\r\npage=echo&a=1\r\n"
      "GET /?page=five HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
      "GET /index.html HTTP/1.1\r\n\r\n"
      "GET /x.html HTTP/1.1\r\n\r\n";
  std::string echoBody = "a=1;page=echo;stub=http://localhost/";
  std::string expected =
      fileReply("<p>x</p>", true) +
      formReply("Content-type: text/plain\r\n\r\n" + echoBody, echoBody.size(), true) +
      formReply("Content-type: text/html\r\n\r\nabcde", 5, true) + fileReply("<p>index</p>");
  EXPECT_EQ(exchange(keepServer->port(), requests), expected);
}

// With keep-alive on, a reply says "Connection: Keep-Alive" only when the connection is then
// kept; a request without the client's field gets "Connection: close", and the close.
TEST_F(HttpKeepAliveTest, ReplySaysKeepAliveOnlyWhenTheConnectionIsKept) {
  const std::string keepField = "Connection: keep-alive\r\n";
  struct Case {
    const char* what;
    std::string request;  // the client's Connection field is added where it says {keep}
    std::string kept;     // the reply when the client asks to keep the connection
    std::string closed;   // the reply when it does not
  };
  const std::string echoBody = "a=1;page=echo;stub=http://localhost/";
  const std::string echoText = "Content-type: text/plain\r\n\r\n" + echoBody;
  const Case cases[] = {
      {"a file", "GET /x.html HTTP/1.1\r\n{keep}\r\n", fileReply("<p>x</p>", true),
       fileReply("<p>x</p>")},
      {"a GET form", "GET /?page=echo&a=1 HTTP/1.1\r\n{keep}\r\n",
       formReply(echoText, echoBody.size(), true), formReply(echoText, echoBody.size())},
      {"a POST form", "POST / HTTP/1.1\r\n{keep}Content-Length: 13\r\n\r\npage=echo&a=1",
       formReply(echoText, echoBody.size(), true), formReply(echoText, echoBody.size())},
      {"a missing file", "GET /missing HTTP/1.1\r\n{keep}\r\n",
       formReply("Content-type: text/html\r\n\r\nSTART", 5, true),
       formReply("Content-type: text/html\r\n\r\nSTART", 5)},
  };
  for (const Case& c : cases) {
    for (bool asked : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (asked ? ", kept" : ", not kept"));
      std::string request = c.request;
      // The field brings its own CR LF, so replacing the mark by nothing leaves a well-formed
      // header too. Each request must contain the mark: without it find gives npos, and replace
      // throws.
      request.replace(request.find("{keep}"), 6, asked ? keepField : "");
      RawClient client(keepServer->port());
      ASSERT_TRUE(client.send(request));
      const std::string& reply = asked ? c.kept : c.closed;
      // Reads by size because a kept connection does not end after the reply; reading to the end
      // would wait for the server's time-out.
      EXPECT_EQ(client.receive(reply.size()), reply);
      if (asked) {
        // Still open: a second request on it is answered, and closes it.
        ASSERT_TRUE(client.send("GET /x.html HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.receive(fileReply("<p>x</p>").size()), fileReply("<p>x</p>"));
      }
      // Holds in both cases: the last request sent on the connection, the first or the second, had
      // no Connection field.
      EXPECT_TRUE(client.closedWithin(20000));
    }
  }
}

// Connection, Content-Length and Host are looked for in the header of the request being
// parsed only, never in the bytes of a pipelined next request that came with it.
TEST_F(HttpKeepAliveTest, FieldsOfAPipelinedNextRequestDoNotCount) {
  // Each field here would change the first reply if it were counted. Keep-alive would hold the
  // connection open, the length 5 would cut page=echo&a=1 down to "page=", and the host would
  // appear in the stub in place of localhost.
  const std::string next =
      "POST /?page=echo HTTP/1.1\r\nHost: next.example\r\nContent-Length: 5\r\n"
      "Connection: keep-alive\r\n\r\npage=";
  struct Case {
    const char* what;
    std::string first;
    std::string reply;
  };
  const std::string echoBody = "a=1;page=echo;stub=http://localhost/";
  const std::string echoed =
      formReply("Content-type: text/plain\r\n\r\n" + echoBody, echoBody.size());
  const Case cases[] = {
      {"keep-alive of the next request", "GET /x.html HTTP/1.1\r\n\r\n", fileReply("<p>x</p>")},
      {"Content-Length and Host of the next request", "POST / HTTP/1.1\r\n\r\npage=echo&a=1\r\n",
       echoed},
  };
  for (const Case& c : cases) {
    RawClient client(keepServer->port());
    // Sent as one string so that the next request is likely to be in the server's buffer while the
    // first is parsed.
    ASSERT_TRUE(client.send(c.first + next));
    EXPECT_EQ(client.receiveAll(), c.reply) << c.what;
  }
}

// Field names fold letters only: '-' is no CR and ':' no 0x1A.
TEST_F(HttpKeepAliveTest, FieldNamesFoldLettersOnly) {
  struct Case {
    const char* what;
    std::string requests;
    std::string reply;
  };
  const std::string echoBody = "a=1;page=echo;stub=http://localhost/";
  // Setting bit 0x20 folds letters to lower case, but it also turns 0x1A into 0x3A, which is ':',
  // and CR (0x0D) into 0x2D, which is '-'. With such folding the first case would be kept alive
  // and answered twice, and the second would have its body cut to five bytes.
  const Case cases[] = {
      {"Connection with 0x1A for ':'",
       "GET /x.html HTTP/1.1\r\nConnection\x1a keep-alive\r\n\r\nGET /x.html HTTP/1.1\r\n\r\n",
       fileReply("<p>x</p>")},
      {"Content with CR for '-'", "POST / HTTP/1.1\r\nContent\rLength: 5\r\n\r\npage=echo&a=1\r\n",
       formReply("Content-type: text/plain\r\n\r\n" + echoBody, echoBody.size())},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exchange(keepServer->port(), c.requests), c.reply) << c.what;
}

TEST_F(HttpKeepAliveTest, MissingFileGetsOneReply) {
  // The start page stands in for the missing file and is a complete reply, so the connection is
  // kept and the next bytes sent must be those for x.html, with no error page between them.
  std::string requests =
      "GET /missing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
      "GET /x.html HTTP/1.1\r\n\r\n";
  EXPECT_EQ(exchange(keepServer->port(), requests),
            formReply("Content-type: text/html\r\n\r\nSTART", 5, true) + fileReply("<p>x</p>"));
}

TEST_F(HttpKeepAliveTest, ReadTimeOutClosesSilentAndStalledConnections) {
  // The three stages at which a client can stall: before any byte, inside the header, and inside a
  // body that has no end yet.
  for (const char* sent : {"", "GET /x.html HTTP/1.1\r\nHo", "POST / HTTP/1.1\r\n\r\npage=ec"}) {
    // Timed from before the connection: the server's wait cannot have begun earlier.
    auto start = std::chrono::steady_clock::now();
    RawClient c(keepServer->port());
    ASSERT_TRUE(c.send(sent));
    EXPECT_TRUE(c.closedWithin(20000)) << sent;
    EXPECT_EQ(c.receiveAll(100), "") << sent;
    // The lower bound shows that the time-out closed the connection and not an immediate refusal;
    // 900 ms leaves some room below the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << sent;
  }
  // A client that trickles its request is closed when the whole request is not in within the
  // time-out (1 s here), however often its bytes come.
  for (const std::string& request :
       {std::string("GET /x.html HTTP/1.1\r\nX-slow: ") + std::string(1000, 'a'),
        std::string("POST / HTTP/1.1\r\n\r\npage=echo&a=") + std::string(1000, 'b')}) {
    auto start = std::chrono::steady_clock::now();
    RawClient c(keepServer->port());
    std::size_t sent = 0;
    // One byte goes out about every 100 ms, the time closedWithin waits. A time-out that began
    // anew with each byte would never expire; the loop would then run to its 20-second limit and
    // fail the 5-second check below. With one limit for the whole request, only around ten bytes
    // get through.
    while (sent < request.size() && c.send(request.substr(sent, 1)) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      ++sent;
      if (c.closedWithin(100)) break;
    }
    EXPECT_LT(sent, request.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // The server goes on serving.
  EXPECT_EQ(exchange(keepServer->port(), "GET /x.html HTTP/1.1\r\n\r\n"), fileReply("<p>x</p>"));
}

}  // namespace
