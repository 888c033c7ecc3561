// Fuzzes file-path decoding. Invariants: nothing is read beyond the terminating zero byte; the
// decoded length is no longer than the input, its bytes hold no "..", and a text with a
// decoded zero byte is told by a length beyond that zero byte.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "www/wwwapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> path(data, data + size);
  path.push_back('\0');
  std::size_t before = std::strlen(path.data());
  std::size_t length = wwwDecodeFilePath(path.data());
  std::size_t after = std::strlen(path.data());
  if (length > before || after > length || path[length] != '\0') std::abort();
  for (std::size_t i = 0; i + 1 < length; ++i)
    if (path[i] == '.' && path[i + 1] == '.') std::abort();
  return 0;
}
