// HTTPapi: reading and answering the requests of one connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "www/http.h"
#include "www/wwwdb.h"

namespace {

constexpr std::size_t maxRequest = HTTPapi::requestBufferSize - 1;  // received bytes at most
constexpr std::int32_t noContentLength = 0x7FFFFFFF;

// "HTTP/1.1 200 OK\r\nContent-Length:" then seven blanks: the length goes over the last six.
constexpr char replyPrefix[] = "HTTP/1.1 200 OK\r\nContent-Length:       \r\n";
constexpr std::size_t lengthFieldStart = 17 + 16;  // the second of the seven blanks
constexpr std::size_t lengthFieldSize = 6;

// The Content-Length value after "content-length:" (blanks skipped); a missing, negative or
// overflowing number counts as absent.
std::int32_t parseContentLength(const char* field) {
  const char* p = field + std::strlen("content-length:");
  while (*p == ' ') ++p;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return noContentLength;
  long long value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > INT32_MAX) return noContentLength;
  }
  return static_cast<std::int32_t>(value);
}

// Opens path for serving, or returns -1. Served are only regular files directly in the
// current directory, and symbolic links there whose target lies inside it; never the
// database file. Requires: path was decoded by wwwDecodeFilePath.
int openServedFile(const char* path, dbDatabase* db) {
  if (path[0] == '\0' || std::strpbrk(path, "/\\:") != nullptr) return -1;
  struct stat st {};
  if (::lstat(path, &st) != 0) return -1;
  std::string target = path;
  if (S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path, nullptr);
    char* folder = ::realpath(".", nullptr);
    bool inside = false;
    if (resolved != nullptr && folder != nullptr) {
      std::size_t n = std::strlen(folder);
      const char* sep = (n == 1) ? "" : "/";  // the root folder is "/"
      std::string prefix = std::string(folder) + sep;
      inside = std::strncmp(resolved, prefix.c_str(), prefix.size()) == 0;
      if (inside) target = resolved;
    }
    std::free(resolved);
    std::free(folder);
    if (!inside) return -1;
  } else if (!S_ISREG(st.st_mode)) {
    return -1;
  }
  // Non-blocking, so that a FIFO swapped in meanwhile cannot hold the worker at open.
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || wwwIsDatabaseFile(db, st)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to size bytes; the number read.
std::size_t readFully(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// End of the request line: the first CR, LF or zero byte.
char* requestLineEnd(char* buf) {
  return buf + std::strcspn(buf, "\r\n");
}

char* findInLine(char* from, char* lineEnd, char c) {
  void* p = std::memchr(from, c, static_cast<std::size_t>(lineEnd - from));
  return static_cast<char*>(p);
}

// Ends the Host field's value at its line end.
void cutHost(char* host) {
  if (host != nullptr) host[std::strcspn(host, "\r\n")] = '\0';
}

char foldLetter(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

char* wwwFindHeader(char* begin, char* end, const char* pattern) {
  std::size_t n = std::strlen(pattern);
  if (static_cast<std::size_t>(end - begin) < n) return nullptr;
  for (char* start = begin; start + n <= end; ++start) {
    std::size_t i = 0;
    while (i < n && foldLetter(start[i]) == foldLetter(pattern[i])) ++i;
    if (i == n) return start;
  }
  return nullptr;
}

void wwwAppendErrorPage(WWWconnection& con, const char* status) {
  con.setOutputMode(WWWconnection::outAsIs);
  std::string page = std::string("HTTP/1.1 ") + status +
                     "\r\nConnection: close\r\n\r\n<HTML><HEAD><TITLE>Invalid request to the "
                     "database</TITLE>\r\n</HEAD><BODY>\n\r<H1>" +
                     status + "</H1>\n\r</BODY></HTML>\r\n\r\n";
  con.append(page.c_str());
  con.setOutputMode(WWWconnection::outAsIs);
}

HTTPapi::HTTPapi(dbDatabase* db_, int nEntries, WWWpageEntry* entries, bool keepAlive_,
                 int readTimeout_)
    : WWWapi(db_, nEntries, entries), keepConnections(keepAlive_) {
  timeout = readTimeout_;
}

bool HTTPapi::sendReply(WWWconnection& con, const char* data, std::size_t length) {
  return con.sock->writeUntil(data, length, socket_t::deadlineAfter(timeout));
}

// Sends an error reply and ends the connection.
void HTTPapi::sendError(WWWconnection& con, const char* status) {
  wwwAppendErrorPage(con, status);
  if (con.sock != nullptr) {
    sendReply(con, con.replyData(), con.replyLength());
    con.sock.reset();
  }
}

bool HTTPapi::answerFormRequest(WWWconnection& con, char* begin, char* end, const char* host,
                                bool& result, bool keep) {
  char saved = *end;
  char* page = con.parseVariables(begin, static_cast<std::size_t>(end - begin));
  if (page == nullptr) {
    wwwAppendErrorPage(con, "406 Not acceptable");
    sendReply(con, con.replyData(), con.replyLength());
    result = true;
    *end = saved;
    return false;
  }
  // The first text is copied (mode outAsIs -> outHtml); the Connection line, which holds no
  // character to escape, brings the mode back to outAsIs for the handler.
  con.append(replyPrefix);
  con.append(keep ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n");
  std::string stub = std::string("http://") + host + "/";
  con.stub = stub.c_str();
  bool found, threw;
  dispatchPage(con, page, found, threw);
  result = true;
  con.stub = nullptr;
  if (threw) {
    con.reset();
    wwwAppendErrorPage(con, "500 Internal server error");
    sendReply(con, con.replyData(), con.replyLength());
    *end = saved;
    return false;
  }
  // The header ends at the first LF followed by LF, or by CR (LF CR LF, or LF CR and any byte).
  char* reply = con.replyData();
  std::size_t length = con.replyLength();
  reply[length] = '\0';
  std::size_t bodyStart = 0;
  for (std::size_t i = lengthFieldStart; i + 1 < length; ++i) {
    if (reply[i] != '\n') continue;
    if (reply[i + 1] == '\n') {
      bodyStart = i + 2;
      break;
    }
    if (reply[i + 1] == '\r') {
      bodyStart = (i + 2 < length && reply[i + 2] == '\n') ? i + 3 : i + 2;
      break;
    }
  }
  if (bodyStart == 0) {
    con.reset();
    wwwAppendErrorPage(con, "404 Not found");
    sendReply(con, con.replyData(), con.replyLength());
    *end = saved;
    return false;
  }
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%zu", length - bodyStart);
  std::size_t width = static_cast<std::size_t>(n);
  if (width > lengthFieldSize) {
    // A body of a million bytes or more: widen the field instead of overwriting its CR LF.
    std::size_t extra = width - lengthFieldSize;
    std::size_t tail = lengthFieldStart + lengthFieldSize;
    reply = con.extendReply(extra);
    std::memmove(reply + tail + extra, reply + tail, length - tail);
    length += extra;
  }
  std::memcpy(reply + lengthFieldStart, digits, width);
  bool sent = sendReply(con, reply, length);
  *end = saved;
  return sent && result && keep;
}

// Sends the file open at fd (closed here) with its header.
HTTPapi::Next HTTPapi::serveFile(WWWconnection& con, int fd, bool keep) {
  struct stat st {};
  ::fstat(fd, &st);
  std::size_t size = static_cast<std::size_t>(st.st_size);
  char header[200];
  std::snprintf(header, sizeof header,
                "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nContent-Type: text/html\r\n"
                "Connection: %s\r\n\r\n",
                size, keep ? "Keep-Alive" : "close");
  con.setOutputMode(WWWconnection::outAsIs);
  con.append(header);
  std::size_t at = con.replyLength();
  std::size_t got = 0;
  try {
    char* reply = con.extendReply(size);
    got = readFully(fd, reply + at, size);
  } catch (const std::bad_alloc&) {
    got = 0;  // a file too large for memory is answered like one that cannot be read
    size = std::max<std::size_t>(size, 1);
  }
  ::close(fd);
  if (got < size) {
    con.reset();
    sendError(con, "500 Internal server error");
    return Next::done;
  }
  if (sendReply(con, con.replyData(), con.replyLength()) && keep) return Next::nextRequest;
  con.sock.reset();
  return Next::done;
}

HTTPapi::Next HTTPapi::answerGet(WWWconnection& con, char* buf, char* host, bool keep) {
  char* lineEnd = requestLineEnd(buf);
  char* slash = findInLine(buf, lineEnd, '/');
  if (slash == nullptr) {
    sendError(con, "400 Bad Request");
    return Next::done;
  }
  char* path = slash + 1;
  if (slash[1] == '/') {
    char* targetHost = slash + 2;
    char* hostEnd = findInLine(targetHost, lineEnd, '/');
    if (hostEnd == nullptr) {
      sendError(con, "400 Bad Request");
      return Next::done;
    }
    *hostEnd = '\0';
    if (host == nullptr) host = targetHost;
    path = hostEnd + 1;
  }
  char* blank = path <= lineEnd ? findInLine(path, lineEnd, ' ') : nullptr;
  if (blank == nullptr) {
    sendError(con, "400 Bad Request");
    return Next::done;
  }
  *blank = '\0';
  char index[] = "index.html";
  if (path == blank) path = index;
  if (host == nullptr) host = const_cast<char*>("localhost");

  bool result = true;
  if (char* query = std::strchr(path, '?')) {
    char* formEnd = query + std::strlen(query);
    if (answerFormRequest(con, query + 1, formEnd, host, result, keep)) return Next::nextRequest;
    con.sock.reset();
    return Next::done;
  }
  // A decoded name that holds a zero byte names no file (it would be cut there).
  std::size_t length = wwwDecodeFilePath(path);
  int fd = std::strlen(path) == length ? openServedFile(path, db) : -1;
  if (fd >= 0) return serveFile(con, fd, keep);
  // A missing (or refused) file: the page with the empty name answers.
  char defaultForm[] = "page=\0";
  if (answerFormRequest(con, defaultForm, defaultForm + 5, host, result, keep))
    return Next::nextRequest;
  con.sock.reset();
  return Next::done;
}

HTTPapi::More HTTPapi::readMore(WWWconnection& con, char* buf, std::size_t& used,
                                socket_t::Deadline deadline) {
  // What has arrived is taken at once; when nothing has, a socket that the caller can watch
  // is left to it (so that a slow client holds no worker while it is silent).
  int got = con.sock->readUntil(buf + used, 1, maxRequest - used, std::chrono::steady_clock::now());
  if (got == 0 && con.sock->nativeHandle() < 0)
    got = con.sock->readUntil(buf + used, 1, maxRequest - used, deadline);
  if (got < 0) return More::gone;
  if (got == 0) {
    if (con.sock->nativeHandle() < 0 || std::chrono::steady_clock::now() >= deadline)
      return More::gone;  // the request's time is up: closed without a reply
    return More::later;
  }
  used += static_cast<std::size_t>(got);
  buf[used] = '\0';
  return More::got;
}

HTTPapi::Next HTTPapi::answerPost(WWWconnection& con, char* buf, std::size_t& used,
                                  std::size_t& bodyPos, std::int32_t contentLength, char* host,
                                  bool keep, socket_t::Deadline deadline) {
  // The body runs to Content-Length bytes, or to the first CR or LF before that.
  std::size_t limit = static_cast<std::size_t>(contentLength);
  std::size_t start = bodyPos;
  std::size_t scan = start;
  bool endedByLine = false;
  while (true) {
    while (scan < used && scan - start < limit && buf[scan] != '\r' && buf[scan] != '\n') ++scan;
    if (scan - start >= limit) break;
    if (scan < used) {
      endedByLine = true;
      break;
    }
    if (used >= maxRequest) {
      sendError(con, "413 Request Entity Too Large");
      return Next::done;
    }
    switch (readMore(con, buf, used, deadline)) {
      case More::got: break;
      case More::later: return Next::later;
      case More::gone: con.sock.reset(); return Next::done;  // failure, peer gone or time up
    }
  }
  cutHost(host);
  if (host == nullptr) host = const_cast<char*>("localhost");
  bool result = true;
  if (!answerFormRequest(con, buf + start, buf + scan, host, result, keep)) {
    con.sock.reset();
    return Next::done;
  }
  if (endedByLine)
    while (scan < used && (buf[scan] == '\r' || buf[scan] == '\n')) ++scan;
  bodyPos = scan;
  return Next::nextRequest;
}

bool HTTPapi::serve(WWWconnection& con) {
  if (con.peer == nullptr) con.peer = con.sock->peerAddressText();
  WWWconnection::Receiving& in = con.receiving;
  if (in.buffer == nullptr) in.buffer = std::make_unique_for_overwrite<char[]>(requestBufferSize);
  // The request buffer: buf[0, used) received (also bytes kept from an earlier call: a
  // request in part, or one pipelined behind the last), buf[used] == 0.
  char* buf = in.buffer.get();
  std::size_t& used = in.used;
  serveRequests(con, buf, used);
  if (con.sock == nullptr) {
    con.dropReceiving();
  } else if (!in.begun) {
    // Kept alive and idle: the next request gets the read time-out to begin.
    con.waitUntil = socket_t::deadlineAfter(timeout);
    if (used == 0) in.buffer.reset();
  } else {
    con.waitUntil = in.deadline;  // a request in part: the rest must come within its time
  }
  return true;
}

void HTTPapi::serveRequests(WWWconnection& con, char* buf, std::size_t& used) {
  WWWconnection::Receiving& in = con.receiving;
  while (true) {
    con.reset();
    buf[used] = '\0';
    // The read time-out bounds the whole request, not each read: a client that trickles its
    // bytes cannot keep the request open longer than that.
    if (!in.begun) in.deadline = socket_t::deadlineAfter(timeout);
    in.begun = true;
    const socket_t::Deadline deadline = in.deadline;
    // Header: ends at a CR that follows an LF; that CR must be followed by LF. The scan starts
    // afresh over what arrived, so a request may come in any number of parts.
    std::size_t pos = 0;
    while (true) {
      while (pos < used && buf[pos] != '\0' &&
             !(buf[pos] == '\r' && pos > 0 && buf[pos - 1] == '\n'))
        ++pos;
      bool needNextByte = pos < used && buf[pos] == '\r' && pos + 1 == used;
      if (pos < used && !needNextByte) break;
      if (used >= maxRequest) {
        sendError(con, "400 Bad Request");
        return;
      }
      // At least one byte: a request whose last segment is short must not wait for more.
      switch (readMore(con, buf, used, deadline)) {
        case More::got: break;
        case More::later: return;
        case More::gone: con.sock.reset(); return;  // failure, peer gone or time up: no reply
      }
    }
    if (buf[pos] != '\r' || buf[pos + 1] != '\n') {
      sendError(con, "400 Bad Request");
      return;
    }
    std::size_t bodyPos = pos + 2;

    // The fields are looked for in this request's header only: [buf, the empty line). Nothing
    // is written into the buffer before the request is whole (it may be scanned again).
    char* headerEnd = buf + pos;
    std::int32_t contentLength = noContentLength;
    if (char* field = wwwFindHeader(buf, headerEnd, "content-length: "))
      contentLength = parseContentLength(field);
    bool clientKeepAlive = wwwFindHeader(buf, headerEnd, "Connection: keep-alive") != nullptr;
    char* host = wwwFindHeader(buf, headerEnd, "host: ");
    if (host != nullptr) host += 6;
    // The reply says Keep-Alive only when the connection is then kept.
    const bool keep = keepConnections && clientKeepAlive;

    Next next;
    if (std::strncmp(buf, "GET ", 4) == 0) {
      cutHost(host);
      next = answerGet(con, buf, host, keep);
    } else if (std::strncmp(buf, "POST ", 5) == 0) {
      next = answerPost(con, buf, used, bodyPos, contentLength, host, keep, deadline);
    } else {
      sendError(con, "405 Method not allowed");
      return;
    }
    if (next == Next::later) return;
    in.begun = false;
    if (next == Next::done || con.sock == nullptr) return;
    if (!keep) {
      con.sock.reset();
      return;
    }
    // Bytes of the next request that came with this one move to the buffer's start.
    std::size_t rest = used - bodyPos;
    std::memmove(buf, buf + bodyPos, rest);
    used = rest;
    if (used == 0) {
      // Nothing of a next request yet; a look without waiting tells whether it has begun.
      int got = con.sock->readUntil(buf, 1, maxRequest, std::chrono::steady_clock::now());
      if (got < 0) {
        con.sock.reset();
        return;
      }
      if (got == 0) return;  // idle: the socket stays open for the next request
      used = static_cast<std::size_t>(got);
    }
  }
}
