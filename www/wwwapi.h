// The built-in web server: connections with their form variables and reply, the server object
// with its page table, HTTP request handling and the connection queue with its workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "www/socket.h"

class dbDatabase;

// The ELF symbol hash, except that bytes 0x80 to 0xFF are added as negative values.
std::uint32_t wwwStringHash(const char* text);

// One request variable. name and value point into the request text, decoded in place.
struct WWWvariable {
  WWWvariable* next;  // in its bucket, or in the connection's free list
  char* name;
  char* value;
  std::uint32_t hash;  // wwwStringHash(name)
};

// One reusable slot of the server: the accepted socket of one client, the form variables of
// the request being answered and the reply being built. Used by one thread at a time.
class WWWconnection {
 public:
  enum OutputMode : std::uint8_t { outAsIs = 0, outHtml = 1, outUrl = 2 };

  static constexpr std::uint32_t hashTableSize = 1013;
  static constexpr std::size_t initialReplySize = 4096;
  // A reply buffer grown beyond this is given back at reset, so that a pool of connections
  // does not keep the memory of its largest replies for ever.
  static constexpr std::size_t keptReplySize = 65536;

  WWWconnection();
  ~WWWconnection();
  WWWconnection(const WWWconnection&) = delete;
  WWWconnection& operator=(const WWWconnection&) = delete;

  // Empties the reply (mode outAsIs) and moves every variable to the free list. The socket,
  // peer, address, stub and iterator are not touched.
  void reset();

  // Makes room for n more bytes, adds n to the length and returns the buffer's start; the
  // caller writes the n bytes at the old length. One byte after the new length stays free.
  char* extendReply(std::size_t n);

  // Appends text in the current mode, then switches the mode: outAsIs -> outHtml, outHtml and
  // outUrl -> outAsIs. So markup and data alternate without mode calls after a reset.
  WWWconnection& append(const char* text);
  void setOutputMode(OutputMode mode) { outputMode = mode; }
  WWWconnection& operator<<(OutputMode mode) {
    setOutputMode(mode);
    return *this;
  }
  WWWconnection& operator<<(const char* text) { return append(text); }

  void addVariable(char* name, char* value);
  // Decodes name=value pairs of [text, text + length) in place and adds each. Writes a zero
  // byte at text + length: the caller owns that byte. Returns the value of "page", or null.
  char* parseVariables(char* text, std::size_t length);
  // The n-th value (0 = the one added last) of the variables named name, or null.
  char* getValue(const char* name, int n = 0);

  // Iteration: buckets in order, newest first within a bucket.
  bool firstVariable();
  bool nextVariable();
  char* variableName() { return iterVariable ? iterVariable->name : nullptr; }
  char* variableValue() { return iterVariable ? iterVariable->value : nullptr; }

  char* replyData() { return reply.get(); }
  std::size_t replyLength() const { return replyUsed; }
  std::size_t replyCapacity() const { return capacity; }
  OutputMode currentOutputMode() const { return outputMode; }

  // User data: released through userDataRelease(userData) by the destructor when both are set.
  void* userData = nullptr;
  void (*userDataRelease)(void*) = nullptr;

  std::unique_ptr<socket_t> sock;  // the client; null when none
  const char* stub = nullptr;      // "http://host/" while a page handler runs; not owned
  const char* address = nullptr;   // the server's address text; not owned
  std::unique_ptr<char[]> peer;    // the client's address text
  WWWconnection* next = nullptr;   // free and wait lists of the queue

 private:
  void writeEscaped(std::size_t pos, const char* text);  // outHtml
  void writeUrlEncoded(std::size_t pos, const char* text);
  WWWvariable* takeFreeVariable();

  // reply[0, replyUsed) is the reply; capacity + 1 bytes are allocated, so reply[replyUsed]
  // can always take a zero byte.
  std::unique_ptr<char[]> reply;
  std::size_t capacity = 0;
  std::size_t replyUsed = 0;
  OutputMode outputMode = outAsIs;

  // A variable lives in bucket hash % hashTableSize; within a bucket, newest first.
  WWWvariable* buckets[hashTableSize] = {};
  WWWvariable* freeVariables = nullptr;
  std::vector<std::unique_ptr<WWWvariable>> allVariables;  // owns every entry
  int iterBucket = 0;
  WWWvariable* iterVariable = nullptr;
};

// A page handler: writes its header lines, an empty line and the body into the reply.
// Its result is ignored. Runs on a worker thread attached to the database.
using WWWpageHandler = bool (*)(WWWconnection& con);

struct WWWpageEntry {
  const char* page;
  WWWpageHandler handler;
  std::uint32_t hash;  // filled in by the server
  WWWpageEntry* next;  // filled in by the server
};

// Decodes a requested file path in place: '+' -> blank, %XX -> one byte; cut at the first "..".
void wwwDecodeFilePath(char* path);

// The first place in text where pattern matches, letters in either case; null when none.
char* wwwFindHeader(char* text, const char* pattern);

// Retries accept after a short pause while its failure is transient (see
// socketAcceptErrorIsTransient) and cancelled stays false. Writes the first failure of each
// run of failures to standard error unless cancelled. Null when accept failed for good.
std::unique_ptr<socket_t> wwwAcceptRetrying(socket_t& listener, const std::atomic<bool>& cancelled,
                                            int pauseMs = 100);

// The web server: a listening socket and a table of named pages.
class WWWapi {
 public:
  static constexpr std::uint32_t pageTableSize = 113;

  // Links the caller's entries into the table (the array must outlive the server).
  // db may be null: the pages then run without database transactions.
  WWWapi(dbDatabase* db, int nEntries, WWWpageEntry* entries);
  virtual ~WWWapi() = default;
  WWWapi(const WWWapi&) = delete;
  WWWapi& operator=(const WWWapi&) = delete;

  // Answers every request of one accepted connection and deletes its socket. False asks the
  // queue to stop.
  virtual bool serve(WWWconnection& con) = 0;

  bool open(const char* address, socket_t::SockKind kind = socket_t::sockKindTcp,
            int listenQueue = 5);
  // Accepts one client into con. Requires: open succeeded.
  bool connect(WWWconnection& con);
  // Marks the server cancelled and wakes a pending connect. Callable from another thread.
  bool cancel();
  void close();
  // Runs the page's handler and commits (always true). See dispatchPage.
  bool dispatch(WWWconnection& con, const char* page);

  dbDatabase* database() const { return db; }
  // The listening socket; null until open.
  socket_t* listener() const { return sock.get(); }

 protected:
  // Runs the handler of page, if any, then commits. A handler that throws is rolled back
  // instead, and threw is set. found tells whether the page is in the table.
  void dispatchPage(WWWconnection& con, const char* page, bool& found, bool& threw);

  std::unique_ptr<socket_t> sock;
  std::atomic<bool> cancelled{false};
  std::unique_ptr<char[]> address;
  dbDatabase* db;
  WWWpageEntry* pageTable[pageTableSize] = {};
};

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
