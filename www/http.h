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

  // readTimeout: seconds that a read of a request may wait, -1 without limit.
  HTTPapi(dbDatabase* db, int nEntries, WWWpageEntry* entries, bool keepAlive = false,
          int readTimeout = -1);

  bool serve(WWWconnection& con) override;

  // Decodes the form text [begin, end), dispatches its page and sends the framed reply. The
  // byte at end belongs to the caller; it is restored. True only when the reply was sent, the
  // page ran and keep-alive is on. result receives the dispatch result.
  bool answerFormRequest(WWWconnection& con, char* begin, char* end, const char* host,
                         bool& result);

  int readTimeout() const { return timeout; }
  bool keepAlive() const { return keepConnections; }

 private:
  enum class Next { nextRequest, done };
  Next answerGet(WWWconnection& con, char* buf, char* host);
  Next answerPost(WWWconnection& con, char* buf, std::size_t& used, std::size_t& bodyPos,
                  std::int32_t contentLength, char* host);
  Next serveFile(WWWconnection& con, int fd);
  void sendError(WWWconnection& con, const char* status);

  int timeout;
  bool keepConnections;
};

// Writes the fixed error page with status text status (for example "404 Not found") to con.
void wwwAppendErrorPage(WWWconnection& con, const char* status);
