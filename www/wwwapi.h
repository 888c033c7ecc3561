// The web server object: the listening socket, the page table and dispatch, and the decoding
// of requested file paths.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "www/connection.h"
#include "www/socket.h"

class dbDatabase;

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
// Returns the decoded length; a decoded zero byte lies inside it (such a name is refused).
std::size_t wwwDecodeFilePath(char* path);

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

  // Listens on address. The listen queue is at least the system's maximum (SOMAXCONN).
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
  // Seconds that a client may take to begin a request, then to send it whole, and that each
  // reply write may take; -1 without limit. A queue lets idle connections wait out the first
  // of these on its accept side, never in a worker.
  int readTimeout() const { return timeout; }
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
  int timeout = -1;
  WWWpageEntry* pageTable[pageTableSize] = {};
};
