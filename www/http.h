// HTTP/1.1 over the web server object: reading, parsing and answering the requests of one
// connection, the reply framing and the error pages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "www/connection.h"
#include "www/wwwapi.h"

// The first place in [begin, end) where pattern matches wholly, ASCII letters in either case
// and every other byte exactly; null when none. The server searches the header of the request
// it parses, so bytes of a body or of a pipelined next request never count.
char* wwwFindHeader(char* begin, char* end, const char* pattern);

// HTTP/1.1 over WWWapi.
class HTTPapi : public WWWapi {
 public:
  static constexpr std::size_t requestBufferSize = 65536;  // at most 65,535 bytes + a zero

  // readTimeout: seconds that a client may take to send a request whole (and a reply write
  // may take), -1 without limit; see WWWapi::readTimeout.
  HTTPapi(dbDatabase* db, int nEntries, WWWpageEntry* entries, bool keepAlive = false,
          int readTimeout = -1);

  // Answers the requests of one accepted connection as far as their bytes have arrived (also
  // those pipelined behind them). Returns with con.sock null when the connection is finished.
  // Returns with the socket still open when the next bytes have not arrived: between two
  // requests with keep-alive, or in the middle of one; what arrived stays in con.receiving.
  // The caller then waits until the socket is readable and calls serve again, or closes the
  // connection once con.waitUntil has passed. A socket without a native handle cannot be
  // watched: serve then waits inside (within the request's time) and returns open only
  // between requests. Always true.
  bool serve(WWWconnection& con) override;

  // Decodes the form text [begin, end), dispatches its page and sends the framed reply, with
  // "Connection: Keep-Alive" when keep (the connection is kept after it), else
  // "Connection: close". The byte at end belongs to the caller; it is restored. True only when
  // the reply was sent, the page ran and keep is set. result receives the dispatch result.
  bool answerFormRequest(WWWconnection& con, char* begin, char* end, const char* host, bool& result,
                         bool keep);

  bool keepAlive() const { return keepConnections; }

 private:
  enum class Next { nextRequest, done, later };
  enum class More { got, later, gone };
  void serveRequests(WWWconnection& con, char* buf, std::size_t& used);
  // Reads more of a request into buf + used, within deadline. later: nothing has arrived and
  // the caller of serve is to wait for it; gone: the connection failed or its time is up.
  More readMore(WWWconnection& con, char* buf, std::size_t& used, socket_t::Deadline deadline);
  Next answerGet(WWWconnection& con, char* buf, char* host, bool keep);
  Next answerPost(WWWconnection& con, char* buf, std::size_t& used, std::size_t& bodyPos,
                  std::int32_t contentLength, char* host, bool keep, socket_t::Deadline deadline);
  Next serveFile(WWWconnection& con, int fd, bool keep);
  // Writes a reply within the read time-out; false when it failed or the client stopped
  // reading (the connection is then closed by the caller).
  bool sendReply(WWWconnection& con, const char* data, std::size_t length);
  void sendError(WWWconnection& con, const char* status);

  bool keepConnections;
};

// Writes the fixed error page with status text status (for example "404 Not found") to con.
void wwwAppendErrorPage(WWWconnection& con, const char* status);
