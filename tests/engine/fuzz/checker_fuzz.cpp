// Fuzzes the checker with damaged images of a new database file. The input is a list of
// 8-byte edits {where, value}: 'where' picks a region of the file (header, object index,
// bitmap, Metatable row, anywhere) and a word in it; the word becomes 'value'. The image is
// copied into a buffer of exactly its length, so ASan sees any read outside it.
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/check/checker.h"
#include "engine/storage/file.h"
#include "engine/storage/layout.h"

namespace {

std::vector<char> newFileImage() {
  char dir[] = "/tmp/checker-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  std::string path = std::string(dir) + "/new.orv";
  dbNewFilePlan plan = dbPlanNewFile(0, 0);
  std::vector<char> image;
  {
    dbFile file;
    if (file.open(path.c_str(), "f.1", false, plan.requestedSize) != 0) std::abort();
    if (dbLayOutNewFile(file, plan) != 0) std::abort();
    image.assign(file.getAddress(), file.getAddress() + file.getSize());
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
  return image;
}

const std::vector<char>& base() {
  static const std::vector<char> image = newFileImage();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char>& image = base();
  const dbNewFileGeometry g = dbNewFileGeometryFor(dbPlanNewFile(0, 0).indexSize);
  struct Region {
    uint32_t start, length;
  };
  const Region regions[] = {
      {0, sizeof(dbFileHeader)},
      {g.firstIndex, 4 * (dbFirstUserId + 64)},
      {g.secondIndex, 4 * (dbFirstUserId + 64)},
      {g.bitmapStart, g.bitmapBytesSet + 64},
      {g.metatableRow, 1024},
      {0, uint32_t(image.size())},
  };
  // A cut makes the image shorter (first byte of the input, when odd).
  size_t length = image.size();
  if (size > 0 && (data[0] & 1)) {
    length = (size_t(data[0]) << 12) % image.size();
  }
  std::vector<char> damaged(image.begin(), image.begin() + length);
  for (size_t i = 1; i + 8 <= size; i += 8) {
    uint32_t where, value;
    std::memcpy(&where, data + i, 4);
    std::memcpy(&value, data + i + 4, 4);
    const Region& r = regions[(where >> 28) % (sizeof regions / sizeof regions[0])];
    uint64_t position = r.start + uint64_t((where & 0x0FFFFFFF) % (r.length / 4)) * 4;
    if (position + 4 <= damaged.size()) {
      std::memcpy(damaged.data() + position, &value, 4);
    }
  }
  dbCheckOptions options;
  options.workingState = size > 1 && (data[1] & 1);
  options.betweenTransactions = size > 1 && (data[1] & 2);
  dbCheckImage(damaged.data(), damaged.size(), options);
  return 0;
}
