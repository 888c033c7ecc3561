// WWWconnection: reply buffer with its output modes, and the form variables.
#include <cstring>

#include "www/connection.h"

// Each step shifts by four bits and adds a byte, then folds the top four bits into bits 4 to 7 and
// clears them, so the result stays below 2^28. "ab" gives 97 * 16 + 98 = 1650. Reading the bytes
// as signed makes those above 127 hash alike on every platform.
std::uint32_t wwwStringHash(const char* text) {
  std::uint32_t h = 0;
  for (const signed char* p = reinterpret_cast<const signed char*>(text); *p != 0; ++p) {
    h = (h << 4) + static_cast<std::uint32_t>(static_cast<std::int32_t>(*p));
    std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

WWWconnection::WWWconnection()
    : reply(std::make_unique<char[]>(initialReplySize + 1)), capacity(initialReplySize) {}

WWWconnection::~WWWconnection() {
  reset();
  if (userData != nullptr && userDataRelease != nullptr) userDataRelease(userData);
}

void WWWconnection::reset() {
  replyUsed = 0;
  outputMode = outAsIs;
  // A buffer that grew for one large reply is given back; smaller ones are kept for the next
  // request.
  if (capacity > keptReplySize) {
    reply = std::make_unique<char[]>(initialReplySize + 1);
    capacity = initialReplySize;
  }
  for (int b = static_cast<int>(hashTableSize) - 1; b >= 0; --b) {
    WWWvariable* v = buckets[b];
    while (v != nullptr) {
      // The link is saved first because v->next is about to point into the free list. Nodes are
      // recycled, not freed; allVariables owns them.
      WWWvariable* following = v->next;
      v->next = freeVariables;
      freeVariables = v;
      v = following;
    }
    buckets[b] = nullptr;
  }
}

// Counts n more bytes as used before they are written, so the caller must fill them. The buffer
// may move, so earlier pointers into it are invalid afterwards. With capacity 100 and 90 used, n
// 20 grows it to 200 and n 500 to 590.
char* WWWconnection::extendReply(std::size_t n) {
  std::size_t newLength = replyUsed + n;
  if (newLength >= capacity) {
    std::size_t grown = capacity * 2 > newLength ? capacity * 2 : newLength;
    auto bigger = std::make_unique_for_overwrite<char[]>(grown + 1);
    std::memcpy(bigger.get(), reply.get(), replyUsed);
    reply = std::move(bigger);
    capacity = grown;
  }
  replyUsed = newLength;
  return reply.get();
}

// Each call sets the mode for the next: after literal text comes escaped text, and after escaped
// or URL text literal again. So "<b>" followed by "a<b" yields "<b>a&lt;b". The text must not lie
// in the reply itself, which extendReply may free.
WWWconnection& WWWconnection::append(const char* text) {
  std::size_t pos = replyUsed;
  std::size_t n = std::strlen(text);
  extendReply(n);
  switch (outputMode) {
    case outAsIs:
      std::memcpy(reply.get() + pos, text, n + 1);
      outputMode = outHtml;
      break;
    case outHtml:
      outputMode = outAsIs;
      writeEscaped(pos, text);
      break;
    case outUrl:
      outputMode = outAsIs;
      writeUrlEncoded(pos, text);
      break;
  }
  return *this;
}

// Requires: replyUsed == pos + strlen(text) (room for the text itself is made).
void WWWconnection::writeEscaped(std::size_t pos, const char* text) {
  if (text[0] == ' ' && text[1] == '\0') {
    // One byte is already counted for the space, so five more make the six of the entity; the
    // seventh byte copied is the terminator.
    extendReply(5);
    std::memcpy(reply.get() + pos, "&nbsp;", 7);
    return;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    const char* entity = nullptr;
    switch (*p) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      default: break;
    }
    if (entity == nullptr) {
      reply[pos++] = *p;
    } else {
      std::size_t len = std::strlen(entity);
      // The character replaced is already counted, hence len - 1. For "a<b" the count goes from 3
      // to 6, just where pos ends.
      extendReply(len - 1);
      std::memcpy(reply.get() + pos, entity, len);
      pos += len;
    }
  }
  reply[pos] = '\0';
}

void WWWconnection::writeUrlEncoded(std::size_t pos, const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    unsigned char c = *p;
    if (c == ' ') {
      reply[pos++] = '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      reply[pos++] = static_cast<char>(c);
    } else {
      // Three bytes replace one: '/' becomes "%2F". The unsigned type keeps the index into hex
      // between 0 and 15.
      extendReply(2);
      reply[pos++] = '%';
      reply[pos++] = hex[c >> 4];
      reply[pos++] = hex[c & 15];
    }
  }
  reply[pos] = '\0';
}

WWWvariable* WWWconnection::takeFreeVariable() {
  if (freeVariables != nullptr) {
    WWWvariable* v = freeVariables;
    freeVariables = v->next;
    return v;
  }
  // The nodes live on the heap, so pointers to them stay valid when the vector grows.
  allVariables.push_back(std::make_unique<WWWvariable>());
  return allVariables.back().get();
}

void WWWconnection::addVariable(char* name, char* value) {
  WWWvariable* v = takeFreeVariable();
  v->hash = wwwStringHash(name);
  // The new node goes to the front of its chain, so the latest of several equal names is found
  // first. Only the pointers are kept: the text must last as long as the variables.
  WWWvariable*& head = buckets[v->hash % hashTableSize];
  v->next = head;
  head = v;
  v->name = name;
  v->value = value;
}

namespace {

int hexDigit(unsigned char c) {
  // 87 is 'a' - 10 and 55 is 'A' - 10, so 'a' and 'A' both give 10.
  if (c >= 'a') return c - 87;
  if (c >= 'A') return c - 55;
  return c - '0';
}

// Decodes [in, end) up to stop (or end) into out; returns the position after the stop byte
// (or end). A '%' with fewer than two bytes after it before end is kept as it is.
char* decodeUntil(char* in, char* end, char stop, char*& out) {
  while (in < end && *in != stop) {
    char c = *in++;
    if (c == '+') {
      *out++ = ' ';
    } else if (c == '%' && end - in >= 2) {
      // "%41" gives 4 * 16 + 1 = 65, an 'A'. Decoding never lengthens the text, so out cannot
      // overtake in and the work is done in place.
      int value = hexDigit(static_cast<unsigned char>(in[0])) * 16 +
                  hexDigit(static_cast<unsigned char>(in[1]));
      *out++ = static_cast<char>(value);
      in += 2;
    } else {
      *out++ = c;
    }
  }
  return in < end ? in + 1 : end;
}

}  // namespace

// Overwrites text with the decoded names and values, each ended by a zero, and needs length + 1
// writable bytes because the last zero may go at end. "a=1&b=2" yields a with "1" and b with "2".
// A last piece without '=' becomes a name with an empty value.
char* WWWconnection::parseVariables(char* text, std::size_t length) {
  char* end = text + length;
  char* pos = text;
  while (pos < end) {
    char* name = pos;
    char* out = name;
    pos = decodeUntil(pos, end, '=', out);
    *out = '\0';
    char* value = pos;
    out = value;
    pos = decodeUntil(pos, end, '&', out);
    *out = '\0';
    addVariable(name, value);
  }
  *end = '\0';
  return getValue("page", 0);
}

// n counts back from the latest: after "a=1&a=2", n 0 gives "2", n 1 gives "1" and n 2 gives null.
char* WWWconnection::getValue(const char* name, int n) {
  std::uint32_t h = wwwStringHash(name);
  for (WWWvariable* v = buckets[h % hashTableSize]; v != nullptr; v = v->next) {
    if (v->hash == h && std::strcmp(v->name, name) == 0) {
      if (n == 0) return v->value;
      --n;
    }
  }
  return nullptr;
}

bool WWWconnection::firstVariable() {
  iterVariable = nullptr;
  // Variables come in bucket order, not in the order of the text. With none, iterBucket ends at
  // the table size, so nextVariable returns false too.
  for (iterBucket = 0; iterBucket < static_cast<int>(hashTableSize); ++iterBucket) {
    if (buckets[iterBucket] != nullptr) {
      iterVariable = buckets[iterBucket];
      return true;
    }
  }
  return false;
}

bool WWWconnection::nextVariable() {
  if (iterVariable != nullptr && iterVariable->next != nullptr) {
    iterVariable = iterVariable->next;
    return true;
  }
  iterVariable = nullptr;
  while (++iterBucket < static_cast<int>(hashTableSize)) {
    if (buckets[iterBucket] != nullptr) {
      iterVariable = buckets[iterBucket];
      return true;
    }
  }
  // Undoes the last increment, so further calls after the end keep returning false without moving
  // on.
  iterBucket = static_cast<int>(hashTableSize);
  return false;
}
