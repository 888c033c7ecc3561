// Unaligned values and 32-bit words of stored data, and rounding up to a granule. The file's
// words are little-endian, as this machine's.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

// The value of type T stored at p (any alignment).
template <class T>
T dbLoadAs(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 32-bit word at p (any alignment).
inline std::uint32_t dbLoad32(const void* p) {
  return dbLoadAs<std::uint32_t>(p);
}

// Writes v as the 32-bit word at p (any alignment).
inline void dbStore32(void* p, std::uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

// value rounded up to a multiple of granule; granule 0 or 1 leaves it. 64-bit, so that sizes
// near 4 GiB do not wrap.
constexpr std::uint64_t dbRoundUp(std::uint64_t value, std::uint64_t granule) {
  return granule <= 1 ? value : (value + granule - 1) / granule * granule;
}
