// The class library's exceptions and conversions that the windows rely on. Plain C++ (no Qt):
// the page producer and worker threads use it too.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace gui {

// Base of the class library's errors; what() is the message text (UTF-8).
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that is not a number: "'%s' is not a valid integer value".
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A file that cannot be opened or read: "Cannot open file %s".
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};

// Reads text as a signed decimal 32-bit whole number: optional blanks, an optional sign, then
// digits and nothing else. Throws EConvertError with the text when it is not one (also when it
// is out of range).
int strToInt(std::string_view text);

// As strToInt, but returns fallback instead of throwing.
int strToIntDef(std::string_view text, int fallback) noexcept;

// Throws EFOpenError for path.
[[noreturn]] void throwCannotOpen(std::string_view path);

}  // namespace gui
