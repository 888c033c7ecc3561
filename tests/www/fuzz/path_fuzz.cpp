// Fuzzes file-path decoding. Invariants: nothing is read beyond the terminating zero byte; the
// result is no longer than the input and holds no "..".
#include <cstdlib>
#include <cstring>
#include <vector>

#include "www/wwwapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> path(data, data + size);
  path.push_back('\0');
  std::size_t before = std::strlen(path.data());
  wwwDecodeFilePath(path.data());
  std::size_t after = std::strlen(path.data());
  if (after > before) std::abort();
  if (std::strstr(path.data(), "..") != nullptr) std::abort();
  return 0;
}
