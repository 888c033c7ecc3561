// WWWapi: page table, open, connect, cancel, close and dispatch; path decoding.
#include "www/wwwapi.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/base/fatal.h"
#include "www/wwwdb.h"

WWWapi::WWWapi(dbDatabase* db_, int nEntries, WWWpageEntry* entries) : db(db_) {
  for (int i = 0; i < nEntries; ++i) {
    WWWpageEntry& e = entries[i];
    e.hash = wwwStringHash(e.page);
    WWWpageEntry*& head = pageTable[e.hash % pageTableSize];
    e.next = head;
    head = &e;
  }
}

bool WWWapi::open(const char* address_, socket_t::SockKind kind, int listenQueue) {
  if (sock != nullptr) close();
  // A crowd that arrives at once waits in the listen queue instead of being turned away, so
  // the queue is never shorter than the system allows.
  listenQueue = std::max(listenQueue, SOMAXCONN);
  std::size_t n = std::strlen(address_) + 1;
  address = std::make_unique<char[]>(n);
  std::memcpy(address.get(), address_, n);
  sock = kind == socket_t::sockKindTcp ? socket_t::createTcpListener(address_, listenQueue)
                                       : socket_t::createLocalListener(address_, listenQueue);
  cancelled.store(false);
  if (sock->hasNoError()) return true;
  char text[64];
  sock->describeError(text, sizeof text);
  std::fprintf(stderr, "WWWapi::open: create socket failed: %s\n", text);
  return false;
}

std::unique_ptr<socket_t> wwwAcceptRetrying(socket_t& listener, const std::atomic<bool>& cancelled,
                                            int pauseMs) {
  bool reported = false;
  while (true) {
    std::unique_ptr<socket_t> accepted = listener.accept();
    if (accepted != nullptr || cancelled.load()) return accepted;
    bool transient = socketAcceptErrorIsTransient(listener.errorCode());
    if (!reported || !transient) {
      char text[64];
      listener.describeError(text, sizeof text);
      std::fprintf(stderr, "WWWapi::connect: accept failed: %s\n", text);
      reported = true;
    }
    if (!transient) return nullptr;
    // A short pause lets descriptors or memory come free; a stop ends it early.
    for (int waited = 0; waited < pauseMs && !cancelled.load(); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WWWapi::connect(WWWconnection& con) {
  dbAssert(sock != NULL);
  con.reset();
  con.sock.reset();
  con.peer.reset();  // noted again by the first serve of the new client
  con.dropReceiving();
  con.sock = wwwAcceptRetrying(*sock, cancelled);
  con.address = address.get();
  return con.sock != nullptr;
}

bool WWWapi::cancel() {
  cancelled.store(true);
  return sock != nullptr ? sock->abortAccept() : true;
}

void WWWapi::close() {
  sock.reset();
  address.reset();
}

void WWWapi::dispatchPage(WWWconnection& con, const char* page, bool& found, bool& threw) {
  found = false;
  threw = false;
  std::uint32_t h = wwwStringHash(page);
  WWWpageEntry* e = pageTable[h % pageTableSize];
  while (e != nullptr && (e->hash != h || std::strcmp(e->page, page) != 0)) e = e->next;
  if (e == nullptr) return;
  found = true;
  try {
    e->handler(con);
  } catch (...) {
    threw = true;
  }
  // What a failed handler half did is undone, not committed.
  if (threw)
    wwwDatabaseRollback(db);
  else
    wwwDatabaseCommit(db);
}

bool WWWapi::dispatch(WWWconnection& con, const char* page) {
  bool found, threw;
  dispatchPage(con, page, found, threw);
  return true;
}

namespace {

int hexDigit(unsigned char c) {
  if (c >= 'a') return c - 87;
  if (c >= 'A') return c - 55;
  return c - '0';
}

}  // namespace

std::size_t wwwDecodeFilePath(char* path) {
  char* in = path;
  char* out = path;
  while (*in != '\0') {
    char c = *in++;
    if (c == '+') {
      *out++ = ' ';
    } else if (c == '%' && in[0] != '\0' && in[1] != '\0') {
      *out++ = static_cast<char>(hexDigit(static_cast<unsigned char>(in[0])) * 16 +
                                 hexDigit(static_cast<unsigned char>(in[1])));
      in += 2;
    } else {
      *out++ = c;  // also a '%' too near the end: kept as it is
    }
  }
  *out = '\0';
  // The cut looks at every decoded byte, also those after a decoded zero byte.
  for (char* p = path; p + 1 < out; ++p) {
    if (p[0] == '.' && p[1] == '.') {
      *p = '\0';
      return static_cast<std::size_t>(p - path);
    }
  }
  return static_cast<std::size_t>(out - path);
}
