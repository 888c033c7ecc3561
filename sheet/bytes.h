// Little-endian byte writing and bounds-checked reading for the workbook file formats.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sheet/compound.h"

namespace sheet {

inline void putU8(std::string& out, unsigned v) {
  // The mask lets wider writers pass values with higher bits still set: putU16 hands over 0x1234
  // whole, then 0x12, and the bytes 34 12 go out.
  out += static_cast<char>(v & 0xFF);
}
inline void putU16(std::string& out, unsigned v) {
  putU8(out, v);
  putU8(out, v >> 8);
}
inline void putU32(std::string& out, std::uint32_t v) {
  putU16(out, v & 0xFFFF);
  putU16(out, v >> 16);
}
inline void putU64(std::string& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v));
  putU32(out, static_cast<std::uint32_t>(v >> 32));
}
inline void putF64(std::string& out, double v) {
  std::uint64_t bits;
  // Copies the bit pattern unchanged; reading the double through an integer pointer would break
  // the aliasing rules.
  std::memcpy(&bits, &v, sizeof bits);
  putU64(out, bits);
}
inline void patchU32(std::string& out, size_t at, std::uint32_t v) {
  // Overwrites bytes in place and does not grow out, so the caller must ensure that at + 4 is no
  // more than out.size().
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void patchU16(std::string& out, size_t at, unsigned v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Reads little-endian values from a byte range; reading past its end raises FormatError.
class ByteReader {
 public:
  // Only a view is kept: the bytes behind it must outlive the reader and the views that bytes()
  // returns.
  explicit ByteReader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool atEnd() const { return pos_ == data_.size(); }

  void need(size_t n) const {
    // Comparing n with what is left, instead of adding it to pos_, means a huge n cannot wrap
    // around and pass.
    if (n > remaining()) throw FormatError("unexpected end of data");
  }
  unsigned u8() {
    need(1);
    return static_cast<unsigned char>(data_[pos_++]);
  }
  unsigned u16() {
    need(2);
    const unsigned v = static_cast<unsigned char>(data_[pos_]) |
                       (static_cast<unsigned char>(data_[pos_ + 1]) << 8);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    // The low half is read first in its own statement, since the operands of | have no fixed order
    // of evaluation.
    const std::uint32_t low = u16();
    return low | (static_cast<std::uint32_t>(u16()) << 16);
  }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
  }
  double f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string_view bytes(size_t n) {
    need(n);
    const std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  // Goes through bytes() so that skipping is bounds-checked as reading is.
  void skip(size_t n) { bytes(n); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace sheet
