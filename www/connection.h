// A connection slot of the web server: the accepted socket of one client, the form variables of
// the request being answered and the reply being built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "www/socket.h"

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

  // What the server keeps with the connection between two calls of its serve: the request
  // buffer while a request arrives in parts (null otherwise), the bytes of it received, and
  // whether a request has begun, whose deadline then bounds the rest of it.
  struct Receiving {
    std::unique_ptr<char[]> buffer;
    std::size_t used = 0;
    bool begun = false;
    socket_t::Deadline deadline{};
  };
  Receiving receiving;
  // Set by serve when it returns with the socket still open: until when the connection may
  // stay silent while its caller waits for its next bytes; after that it is closed unanswered.
  socket_t::Deadline waitUntil = socket_t::noDeadline;
  // Forgets a request in part and gives its buffer back.
  void dropReceiving() { receiving = Receiving(); }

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
