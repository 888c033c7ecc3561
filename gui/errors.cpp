/*
 * Parses decimal text strictly into an int and throws the typed errors, with one parser behind
 * both the throwing and the fallback conversion.
 */
#include "gui/errors.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace gui {

namespace {

std::optional<int> parseInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Empty text, blanks alone and a lone sign all end here.
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The bound is one above the maximum so that "-2147483648" gets through before its sign is
    // applied. Testing after each digit keeps long input from overflowing the 64-bit value.
    if (value > std::int64_t{std::numeric_limits<int>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

int strToInt(std::string_view text) {
  if (auto value = parseInt(text)) return *value;
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

int strToIntDef(std::string_view text, int fallback) noexcept {
  return parseInt(text).value_or(fallback);
}

void throwCannotOpen(std::string_view path) {
  throw EFOpenError("Cannot open file " + std::string(path));
}

}  // namespace gui
