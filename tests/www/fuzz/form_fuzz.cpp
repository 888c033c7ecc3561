// Fuzzes form-variable decoding. Invariants: nothing is read or written outside the text and
// the one byte after it; every name and value lies inside the text and ends there; every
// variable that the iteration shows is found again by getValue.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "www/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the text and one byte more, so that the sanitizer sees any step beyond.
  std::vector<char> text(data, data + size);
  text.push_back('#');
  static WWWconnection con;
  con.reset();
  char* begin = text.data();
  char* end = begin + size;
  char* page = con.parseVariables(begin, size);
  if (*end != '\0') std::abort();
  auto inside = [&](const char* p) { return p >= begin && p <= end && p + std::strlen(p) <= end; };
  if (page != nullptr && !inside(page)) std::abort();
  std::size_t count = 0;
  for (bool more = con.firstVariable(); more; more = con.nextVariable()) {
    ++count;
    const char* name = con.variableName();
    const char* value = con.variableValue();
    if (!inside(name) || !inside(value)) std::abort();
    if (con.getValue(name, 0) == nullptr) std::abort();
    if (std::strlen(name) + std::strlen(value) > size) std::abort();
  }
  if (count > size) std::abort();
  if ((page != nullptr) != (con.getValue("page") != nullptr)) std::abort();
  return 0;
}
