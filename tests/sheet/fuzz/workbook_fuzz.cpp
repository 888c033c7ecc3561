// Feeds the workbook reader damaged files. An input whose first byte is even is taken as a whole
// file; otherwise its bytes are patches (offset high, offset low, value) applied to a sound
// workbook, which reaches the record parsers without the fuzzer having to find the container.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sheet/workbook.h"

namespace {

const std::string& soundWorkbook() {
  static const std::string file = [] {
    sheet::WorkbookData workbook;
    workbook.sheets.push_back({u"Sheet1", {}});
    workbook.sheets.push_back({u"第二", {}});
    for (int i = 0; i < 200; ++i) {
      workbook.sheets[0].set(i, i % 4,
                             std::u16string(static_cast<size_t>(i % 50 + 1), i % 2 ? u'x' : u'問'));
      workbook.sheets[1].set(i, 1, i * 1.5);
    }
    workbook.sheets[1].set(3, 3, true);
    return sheet::encodeWorkbook(workbook);
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string file;
  if (size > 0 && data[0] % 2 == 1) {
    file = soundWorkbook();
    for (size_t i = 1; i + 2 < size; i += 3) {
      const size_t at = ((static_cast<size_t>(data[i]) << 8) | data[i + 1]) % file.size();
      file[at] = static_cast<char>(data[i + 2]);
    }
  } else {
    file.assign(reinterpret_cast<const char*>(data), size);
  }
  try {
    sheet::decodeWorkbook(file);
  } catch (const sheet::FormatError&) {}
  return 0;
}
