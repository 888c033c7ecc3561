// The engine's heap and a scratch buffer for one packed record.
#pragma once

#include <cstddef>
#include <cstdint>

// Allocates size bytes (size 0 gives a valid, unique block). Never returns null: when the
// process is out of memory it writes a line to standard error and ends with exit code 3.
void* dbHeapAllocate(size_t size);

// Gives back a block from dbHeapAllocate; null is allowed and does nothing.
void dbHeapFree(void* block);

// Scratch space for one packed record: 512 bytes inline, a heap block of exactly the asked
// size when larger. The bytes are uninitialised.
class dbSmallBuffer {
 public:
  static constexpr size_t inlineSize = 512;

  explicit dbSmallBuffer(size_t size)
      : buf_(size > inlineSize ? static_cast<uint8_t*>(dbHeapAllocate(size)) : inline_),
        size_(size) {}
  ~dbSmallBuffer() {
    if (buf_ != inline_) dbHeapFree(buf_);
  }
  dbSmallBuffer(const dbSmallBuffer&) = delete;
  dbSmallBuffer& operator=(const dbSmallBuffer&) = delete;

  uint8_t* data() { return buf_; }
  size_t size() const { return size_; }

 private:
  alignas(8) uint8_t inline_[inlineSize];
  uint8_t* buf_;  // inline_ or a heap block owned by this buffer
  size_t size_;
};
