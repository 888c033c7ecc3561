// The compound document container of Excel 97-2003 files: a small file system of 512-byte
// sectors with one allocation table and a directory of named streams.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace sheet {

// A file that is not a workbook this library can read (or is damaged).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a compound file that holds one stream of the given name (a workbook holds
// "Workbook"). The stream's contents must be at least 4096 bytes (kMinStandardStream): smaller
// streams belong in the mini stream, which this writer does not produce.
std::string buildCompoundFile(std::u16string_view streamName, std::string_view contents);

// The contents of the stream of that name (compared without regard to ASCII case) in a compound
// file; raises FormatError for anything that is not a sound compound file holding such a stream.
std::string readCompoundStream(std::string_view file, std::u16string_view streamName);

constexpr size_t kMinStandardStream = 4096;

}  // namespace sheet
