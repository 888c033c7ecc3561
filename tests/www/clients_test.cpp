// The server through real clients: curl and Python's http.client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/wwwtest.h"
#include "tests/common/program.h"

using namespace wwwtest;

namespace {

// Serves the entry with the empty name. The Curl and PythonKeepAlive tests ask for files that do
// not exist and get its START, so it is also the fallback for a missing file.
bool startHandler(WWWconnection& con) {
  // An append in as-is mode switches the connection to html mode, so outAsIs is repeated before
  // each text that must go out unescaped.
  con << WWWconnection::outAsIs << "Content-type: text/html\r\n\r\n"
      << WWWconnection::outAsIs << "START";
  return true;
}

bool echoHandler(WWWconnection& con) {
  // getValue returns null for a variable that was not sent, so "-" takes its place. With a=1 the
  // body is "a=1", the 3 bytes that the expected Content-Length counts.
  con << WWWconnection::outAsIs << "Content-type: text/plain\r\n\r\n"
      << WWWconnection::outAsIs << "a=" << WWWconnection::outAsIs
      << (con.getValue("a") ? con.getValue("a") : "-");
  return true;
}

bool millionHandler(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/html\r\n\r\n";
  // The length is read before the extension, because extendReply moves it on. Added to the
  // returned buffer start, it places the million bytes right after the header.
  std::size_t at = con.replyLength();
  std::memset(con.extendReply(1000000) + at, 'm', 1000000);
  return true;
}

// The count 3 given to both HTTPapi members below must match the number of entries here.
WWWpageEntry pages[] = {{"", startHandler, 0, nullptr},
                        {"echo", echoHandler, 0, nullptr},
                        {"million", millionHandler, 0, nullptr}};

// Runs a shell command with a bounded time; its output, and its exit status in status (-1
// when it did not end in time).
std::string run(const std::string& command, int& status) {
  // The shell is needed for the quotes and the 2>&1 in the commands. The 60 seconds exceed curl's
  // own limit of 20, so curl gives up first and reports its own error.
  orvtest::ProgramResult result =
      orvtest::runProgram({"/bin/sh", "-c", command}, {}, std::chrono::seconds(60));
  status = result.exitCode;
  return result.output;
}

// Runs two servers over the same pages and directory, one closing after each reply and one keeping
// connections alive.
class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 8 bytes of this file are the Content-Length the tests expect. It is written and its
    // directory made current before the servers start, since they serve it by relative path.
    dir.write("x.html", "<p>x</p>");
    cwd = std::make_unique<ChangeDir>(dir.path());
    server = std::make_unique<ServerThread>(api);
    keepServer = std::make_unique<ServerThread>(keepApi);
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    // The servers go first, so the working directory does not change back under a running one.
    server.reset();
    keepServer.reset();
    cwd.reset();
  }
  // Arguments are pasted into a shell command, so a URL holding '&' must come in single quotes.
  // The -i option puts the header into the output, which lets a test compare the whole reply.
  std::string curl(const std::string& args) {
    int status = 0;
    std::string out = run("curl -q -s -S -i --noproxy '*' --max-time 20 " + args + " 2>&1", status);
    // curl exits with 0 for an error page too, so this checks the transfer and not the HTTP
    // status. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(status, 0) << args << ": " << out;
    return out;
  }
  std::string python(const std::string& script, int port) {
    std::string path = dir.file("client.py");
    // The prefix gives each script its imports and PORT, so a script starts directly with its
    // requests.
    dir.write("client.py",
              "import http.client, sys\nPORT = " + std::to_string(port) + "\n" + script);
    int status = 0;
    std::string out = run("/usr/bin/python3 -I " + path + " 2>&1", status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  TempDir dir;
  HTTPapi api{nullptr, 3, pages, false, 10};
  HTTPapi keepApi{nullptr, 3, pages, true, 10};
  std::unique_ptr<ChangeDir> cwd;
  std::unique_ptr<ServerThread> server, keepServer;
  std::string base;
};

TEST_F(Clients, Curl) {
  EXPECT_EQ(curl(base + "/x.html"),
            "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: text/html\r\n"
            "Connection: close\r\n\r\n<p>x</p>");
  std::string form =
      "HTTP/1.1 200 OK\r\nContent-Length: 3     \r\nConnection: close\r\n"
      "Content-type: text/plain\r\n\r\na=1";
  // The same variables sent in the URL and as a POST body must give the same bytes.
  EXPECT_EQ(curl("'" + base + "/?page=echo&a=1'"), form);
  EXPECT_EQ(curl("--data 'page=echo&a=1' " + base + "/"), form);
  EXPECT_EQ(curl(base + "/missing.png"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5     \r\nConnection: close\r\n"
            "Content-type: text/html\r\n\r\nSTART");
  EXPECT_EQ(curl("-X PUT " + base + "/x.html"), errorPage("405 Method not allowed"));
  // Variables without a page among them are refused, whereas a missing file above falls back to
  // the start page.
  EXPECT_EQ(curl("'" + base + "/?a=1'"), errorPage("406 Not acceptable"));
  std::string big = curl("'" + base + "/?page=million'");
  EXPECT_EQ(big.size(),
            std::strlen("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n"
                        "Content-type: text/html\r\n\r\n") +
                1000000);
}

TEST_F(Clients, PythonHttpClient) {
  std::string out = python(R"(
def show(method, path, body=None, headers={}):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    print(r.status, (r.getheader("Content-Length") or "None").strip(), r.getheader("Connection"), data[:20])
    c.close()
show("GET", "/x.html")
show("GET", "/?page=echo&a=%41")
show("POST", "/", "page=echo&a=2", {"Content-Type": "application/x-www-form-urlencoded"})
show("GET", "/?page=million")
show("GET", "/?b=1")
)",
                           server->port());
  // The handler replies pad Content-Length with blanks, hence the strip in the script. The error
  // page sends no length, which prints as None, and only the first 20 bytes of a body are shown.
  EXPECT_EQ(out,
            "200 8 close b'<p>x</p>'\n"
            "200 3 close b'a=A'\n"
            "200 3 close b'a=2'\n"
            "200 1000000 close b'mmmmmmmmmmmmmmmmmmmm'\n"
            "406 None close b'<HTML><HEAD><TITLE>I'\n");
}

TEST_F(Clients, PythonKeepAlive) {
  // One HTTPConnection carries all three requests. Each reply must be read to its end before the
  // next request, or http.client refuses to send it.
  std::string out = python(R"(
c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
for path in ["/x.html", "/?page=echo&a=1", "/missing"]:
    c.request("GET", path, headers={"Connection": "keep-alive"})
    r = c.getresponse()
    print(r.status, r.getheader("Connection"), r.read())
c.close()
)",
                           keepServer->port());
  EXPECT_EQ(out,
            "200 Keep-Alive b'<p>x</p>'\n"
            "200 Keep-Alive b'a=1'\n"
            "200 Keep-Alive b'START'\n");
}

}  // namespace
