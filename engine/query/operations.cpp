// The operators' own work: temporary storage, power, conversions, string functions, LIKE,
// IN over arrays and texts. Everything runs on the cells and the state of one evaluation.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/heap.h"
#include "engine/query/evaluator.h"

// ---- temporary storage ----

char* dbInheritedAttribute::allocateString(std::size_t n) {
  if (n <= tempAreaSize - tempUsed) {
    char* p = tempArea + tempUsed;
    tempUsed += std::uint32_t(n);
    return p;
  }
  auto* block = static_cast<TempBlock*>(dbHeapAllocate(sizeof(TempBlock) + n));
  block->next = tempStrings;
  tempStrings = block;
  return reinterpret_cast<char*>(block + 1);
}

char* dbInheritedAttribute::storeString(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  char* copy = allocateString(n);
  std::memcpy(copy, text, n);
  return copy;
}

void dbInheritedAttribute::adoptString(dbExprValue& cell, char* text) {
  const std::size_t n = std::strlen(text) + 1;
  char* copy = allocateString(n);
  std::memcpy(copy, text, n);
  dbHeapFree(text);
  cell.str.base = copy;
  cell.str.size = std::uint32_t(n);
}

void dbInheritedAttribute::freeTempStrings() {
  while (tempStrings != nullptr) {
    TempBlock* next = tempStrings->next;
    dbHeapFree(tempStrings);
    tempStrings = next;
  }
}

// ---- conversions and string functions ----

void dbInheritedAttribute::intToString(dbExprValue& cell) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, cell.ivalue).ptr;
  *end = '\0';
  cell.str.base = storeString(text);
  cell.str.size = std::uint32_t(end - text + 1);
}

void dbInheritedAttribute::realToString(dbExprValue& cell) {
  // Fixed point with six digits after the point, as "%f" writes it in the C locale (up to
  // 317 characters for the largest doubles).
  char text[400];
  auto [end, ec] =
      std::to_chars(text, text + sizeof text - 1, cell.fvalue, std::chars_format::fixed, 6);
  if (ec != std::errc()) end = text;
  *end = '\0';
  cell.str.base = storeString(text);
  cell.str.size = std::uint32_t(end - text + 1);
}

void dbInheritedAttribute::concatenate(dbExprValue& left, const dbExprValue& right) {
  const std::uint64_t size = std::uint64_t(left.str.size) + right.str.size - 1;
  char* p = allocateString(std::size_t(size));
  std::memcpy(p, left.str.base, left.str.size - 1);
  std::memcpy(p + left.str.size - 1, right.str.base, right.str.size);
  left.str.base = p;
  left.str.size = std::uint32_t(size);
}

// Case mapping of the "C" locale, the same in every process: only A to Z and a to z change.
void dbInheritedAttribute::toUpper(dbExprValue& cell) {
  char* p = allocateString(cell.str.size);
  for (std::uint32_t i = 0; i < cell.str.size; i++) {
    const unsigned char c = static_cast<unsigned char>(cell.str.base[i]);
    p[i] = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  cell.str.base = p;
}

void dbInheritedAttribute::toLower(dbExprValue& cell) {
  char* p = allocateString(cell.str.size);
  for (std::uint32_t i = 0; i < cell.str.size; i++) {
    const unsigned char c = static_cast<unsigned char>(cell.str.base[i]);
    p[i] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  cell.str.base = p;
}

std::int64_t dbRealToInt(double r) {
  if (std::isnan(r)) return 0;
  // 2^63 is exact as a double; every double below it truncates into range.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(r);
}

float dbRealToFloat(double r) {
  if (std::isnan(r)) return std::numeric_limits<float>::quiet_NaN();
  if (r > double(std::numeric_limits<float>::max())) {
    // Beyond the largest float only values that still round down to it stay finite.
    return r < 3.4028235677973366e38 ? std::numeric_limits<float>::max()
                                     : std::numeric_limits<float>::infinity();
  }
  if (r < -double(std::numeric_limits<float>::max())) {
    return r > -3.4028235677973366e38 ? -std::numeric_limits<float>::max()
                                      : -std::numeric_limits<float>::infinity();
  }
  return float(r);
}

// ---- power ----

std::int64_t dbPowerInt64(std::int64_t base, std::int64_t exponent) {
  std::uint64_t result = 1;
  std::uint64_t b = std::uint64_t(base);
  std::uint64_t e = std::uint64_t(exponent);
  if (exponent < 0) {
    b = std::uint64_t(dbWrapDiv(1, base));  // 0 unless the base is 1 or -1
    e = 0 - e;                              // the magnitude, 2^63 for the smallest exponent
  }
  while (e != 0) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return std::int64_t(result);
}

double dbPowerRealInt(double base, std::int64_t exponent) {
  double result = 1.0;
  std::uint64_t e = std::uint64_t(exponent);
  if (exponent < 0) {
    base = 1.0 / base;
    e = 0 - e;
  }
  while (e != 0) {
    if (e & 1) result *= base;
    base *= base;
    e >>= 1;
  }
  return result;
}

// ---- comparison and matching ----

int dbCompareStrings(const dbExprValue& a, const dbExprValue& b) {
  return std::strcmp(a.str.base, b.str.base);  // compares bytes as unsigned char
}

namespace {

// The matcher of LIKE with an optional escape character (-1: none).
bool matchLike(const unsigned char* s, const unsigned char* p, int escape) {
  const unsigned char* afterPercent = nullptr;  // pattern just past the last '%' met
  const unsigned char* percentStart = nullptr;  // where that '%' began to match in s
  while (true) {
    if (*p == '%') {
      p += 1;
      afterPercent = p;
      percentStart = s;
      continue;
    }
    if (*s == '\0') return *p == '\0';
    if (escape >= 0 && *p == escape && p[1] == *s) {
      s += 1;
      p += 2;
      continue;
    }
    if ((escape < 0 || *p != escape) && (*p == *s || *p == '_')) {
      s += 1;
      p += 1;
      continue;
    }
    if (afterPercent == nullptr) return false;
    percentStart += 1;
    s = percentStart;
    p = afterPercent;
  }
}

}  // namespace

bool dbMatchLike(const dbExprValue& s, const dbExprValue& pattern) {
  return matchLike(reinterpret_cast<const unsigned char*>(s.str.base),
                   reinterpret_cast<const unsigned char*>(pattern.str.base), -1);
}

bool dbMatchLikeEscape(const dbExprValue& s, const dbExprValue& pattern, int escape) {
  return matchLike(reinterpret_cast<const unsigned char*>(s.str.base),
                   reinterpret_cast<const unsigned char*>(pattern.str.base), escape);
}

namespace {

template <class T>
T element(const char* elements, std::uint32_t i) {
  T v;
  std::memcpy(&v, elements + std::size_t(i) * sizeof(T), sizeof v);
  return v;
}

template <class T>
void inArray(dbExprValue& value, const dbExprValue& array, T key) {
  for (std::uint32_t i = 0; i < array.array.size; i++) {
    if (element<T>(array.array.base, i) == key) {
      value.bvalue = 1;
      return;
    }
  }
  value.bvalue = 0;
}

}  // namespace

void dbInArrayBool(dbExprValue& value, const dbExprValue& array) {
  inArray<std::uint8_t>(value, array, value.bvalue != 0 ? 1 : 0);
}
void dbInArrayInt1(dbExprValue& value, const dbExprValue& array) {
  inArray<std::int8_t>(value, array, std::int8_t(std::uint64_t(value.ivalue)));
}
void dbInArrayInt2(dbExprValue& value, const dbExprValue& array) {
  inArray<std::int16_t>(value, array, std::int16_t(std::uint64_t(value.ivalue)));
}
void dbInArrayInt4(dbExprValue& value, const dbExprValue& array) {
  inArray<std::int32_t>(value, array, std::int32_t(std::uint64_t(value.ivalue)));
}
void dbInArrayInt8(dbExprValue& value, const dbExprValue& array) {
  inArray<std::int64_t>(value, array, value.ivalue);
}
void dbInArrayReal4(dbExprValue& value, const dbExprValue& array) {
  inArray<float>(value, array, dbRealToFloat(value.fvalue));
}
void dbInArrayReal8(dbExprValue& value, const dbExprValue& array) {
  inArray<double>(value, array, value.fvalue);
}
void dbInArrayReference(dbExprValue& value, const dbExprValue& array) {
  inArray<oid_t>(value, array, value.oid);
}

void dbInArrayString(dbExprValue& value, const dbExprValue& array) {
  // Each element is a {size, offs} pair whose offs counts from the element itself.
  const char* text = value.str.base;
  for (std::uint32_t i = 0; i < array.array.size; i++) {
    const char* pair = array.array.base + std::size_t(i) * 8;
    std::uint32_t offs;
    std::memcpy(&offs, pair + 4, 4);
    if (std::strcmp(pair + offs, text) == 0) {
      value.bvalue = 1;
      return;
    }
  }
  value.bvalue = 0;
}

void dbFindSubstring(dbExprValue& left, const dbExprValue& right) {
  if (left.str.size > right.str.size) {
    left.bvalue = 0;
    return;
  }
  if (right.str.size <= 512) {
    left.bvalue = std::strstr(right.str.base, left.str.base) != nullptr;
    return;
  }
  // Boyer-Moore-Horspool for longer texts; shifts indexed by unsigned bytes.
  const auto* pattern = reinterpret_cast<const unsigned char*>(left.str.base);
  const auto* text = reinterpret_cast<const unsigned char*>(right.str.base);
  const std::uint32_t m = left.str.size - 1;
  const std::uint32_t n = right.str.size - 1;
  if (m == 0) {
    left.bvalue = 1;
    return;
  }
  std::uint32_t shift[256];
  for (std::uint32_t& s : shift) s = m;
  for (std::uint32_t i = 0; i + 1 < m; i++) shift[pattern[i]] = m - 1 - i;
  for (std::uint32_t pos = m - 1; pos < n; pos += shift[text[pos]]) {
    std::uint32_t k = 0;
    while (k < m && pattern[m - 1 - k] == text[pos - k]) k++;
    if (k == m) {
      left.bvalue = 1;
      return;
    }
  }
  left.bvalue = 0;
}
