// Helpers of the spreadsheet tests: read-back of a workbook by the independent readers
// (tests/sheet/readback.py); folders and files come from the test support.
#pragma once

#include <string>

#include "sheet/workbook.h"
#include "tests/common/tempdir.h"

namespace sheettest {

using orvtest::readFile;
using orvtest::TempDir;
using orvtest::writeFile;

// The contents as a reader sees them, in the JSON form readback.py expects.
std::string expectedJson(const sheet::WorkbookData& workbook);

// Reads the file with "xlrd" or "gnumeric" and compares it with the workbook; returns an empty
// string on a match, else what the reader reported. A missing reader is a failure, not a skip.
std::string readBack(const std::string& reader, const std::string& file,
                     const sheet::WorkbookData& expected);

}  // namespace sheettest
