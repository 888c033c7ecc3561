// Fuzzes HTTPapi::serve over a scripted socket. The first byte of the input sets keep-alive,
// whether the socket is one that serve leaves to its caller between segments (a pollable one:
// every other read finds nothing yet, and serve is called again), and the size of the
// segments in which the rest arrives. Invariants: serve returns true and deletes the
// socket; every reply is one complete HTTP reply; a framed page reply's Content-Length equals
// the length of its body; a reply that says "Connection: close" is the last one.
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "www/http.h"

namespace {

class ScriptedSocket final : public socket_t {
 public:
  ScriptedSocket(const std::uint8_t* data, std::size_t size, std::size_t segment, bool inParts,
                 std::string& out)
      : in(data), left(size), segment(segment), inParts(inParts), written(out) {
    state = sockOpen;
  }
  int read(void* buffer, std::size_t minimum, std::size_t maximum, time_t) override {
    if (minimum > maximum || maximum == 0) std::abort();
    if (inParts && (pause = !pause)) return 0;  // nothing has arrived yet
    if (left == 0) {
      error = -4;
      return -1;  // the peer closed
    }
    std::size_t n = std::min({left, maximum, segment});
    std::memcpy(buffer, in, n);
    in += n;
    left -= n;
    return static_cast<int>(n);  // fewer than the minimum: as if the time-out expired
  }
  bool write(const void* buffer, std::size_t size) override {
    written.append(static_cast<const char*>(buffer), size);
    return true;
  }
  bool receiveText(char*, std::size_t, time_t) override { return false; }
  bool sendText(const char*) override { return false; }
  bool hasNoError() override { return error == 0; }
  void describeError(char* b, std::size_t n) override { std::snprintf(b, n, "%d", error); }
  std::unique_ptr<socket_t> accept() override { return nullptr; }
  bool abortAccept() override { return true; }
  bool shutdown() override { return true; }
  bool close() override { return true; }
  std::unique_ptr<char[]> peerAddressText() override {
    auto t = std::make_unique<char[]>(10);
    std::memcpy(t.get(), "127.0.0.1", 10);
    return t;
  }
  int nativeHandle() override { return inParts ? 0 : -1; }
  int errorCode() override { return error; }

 private:
  const std::uint8_t* in;
  std::size_t left;
  std::size_t segment;
  bool inParts;
  bool pause = false;
  std::string& written;
  int error = 0;
};

bool echo(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/plain\r\n\r\n";
  for (bool more = con.firstVariable(); more; more = con.nextVariable())
    con << WWWconnection::outAsIs << con.variableName() << con.variableValue();
  return true;
}
bool bare(WWWconnection& con) {
  con << WWWconnection::outAsIs << (con.getValue("h") ? con.getValue("h") : "");
  return true;
}
bool thrower(WWWconnection&) {
  throw 1;
}

WWWpageEntry pages[] = {{"", echo, 0, nullptr},
                        {"e", echo, 0, nullptr},
                        {"b", bare, 0, nullptr},
                        {"t", thrower, 0, nullptr}};

void check(bool ok) {
  if (!ok) std::abort();
}

// Checks the replies in out, one after another.
void checkReplies(const std::string& out) {
  std::size_t at = 0;
  while (at < out.size()) {
    check(out.compare(at, 9, "HTTP/1.1 ") == 0);
    std::size_t end = out.find("\r\nContent-Length:", at);
    if (out.compare(at, 17, "HTTP/1.1 200 OK\r\n") != 0 || end != at + 15) {
      // An error page, which always closes the connection: the last reply.
      check(out.find("</BODY></HTML>\r\n\r\n", at) == out.size() - 18);
      return;
    }
    std::size_t digits = at + 33;
    check(out.size() > digits);
    std::size_t length = std::strtoul(out.c_str() + digits, nullptr, 10);
    // The body starts after the first LF LF, LF CR LF or LF CR x after the length field.
    std::size_t bodyStart = std::string::npos;
    for (std::size_t i = digits; i + 1 < out.size(); ++i) {
      if (out[i] != '\n') continue;
      if (out[i + 1] == '\n') {
        bodyStart = i + 2;
        break;
      }
      if (out[i + 1] == '\r') {
        bodyStart = (i + 2 < out.size() && out[i + 2] == '\n') ? i + 3 : i + 2;
        break;
      }
    }
    check(bodyStart != std::string::npos);
    check(bodyStart + length <= out.size());
    // The server's own Connection line comes before any the page writes.
    std::size_t connection = out.find("\r\nConnection: ", at);
    check(connection != std::string::npos && connection < bodyStart);
    bool closes = out.compare(connection + 14, 7, "close\r\n") == 0;
    check(closes || out.compare(connection + 14, 12, "Keep-Alive\r\n") == 0);
    at = bodyStart + length;
    check(!closes || at == out.size());  // "close" is said only when the connection ends
  }
}

}  // namespace

char servingDir[] = "/tmp/http_fuzz-XXXXXX";

void removeServingDir() {
  std::remove((std::string(servingDir) + "/index.html").c_str());
  ::rmdir(servingDir);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Serve from a folder of our own that holds only index.html.
  if (::mkdtemp(servingDir) == nullptr || ::chdir(servingDir) != 0) std::abort();
  std::atexit(removeServingDir);
  std::FILE* f = std::fopen("index.html", "wb");
  std::fputs("<p>index</p>", f);
  std::fclose(f);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static HTTPapi plain(nullptr, 4, pages, false, -1);
  static HTTPapi keep(nullptr, 4, pages, true, -1);
  HTTPapi& api = (data[0] & 0x80) ? keep : plain;
  bool inParts = (data[0] & 0x40) != 0;
  std::size_t segment = 1 + (data[0] & 0x3F) * 97;
  std::string out;
  WWWconnection con;
  con.sock = std::make_unique<ScriptedSocket>(data + 1, size - 1, segment, inParts, out);
  // Left open only while bytes are still to come: each call takes at least one segment.
  for (std::size_t calls = 0; con.sock != nullptr; ++calls) {
    check(calls <= 2 * size + 2);
    check(api.serve(con));
  }
  checkReplies(out);
  return 0;
}
