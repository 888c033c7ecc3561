// The contents of a workbook (sheets of cells) and its Excel 97-2003 file: BIFF8 records in a
// compound document, text in a shared string table as UTF-16 or compressed 8-bit characters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sheet/compound.h"

namespace sheet {

// What one sheet of the file format can hold.
constexpr int kMaxRows = 65536;
constexpr int kMaxColumns = 256;
constexpr size_t kMaxCellChars = 32767;  // UTF-16 code units
constexpr size_t kMaxSheetNameChars = 31;

// A cell's content. An empty cell is one that is not stored.
using CellValue = std::variant<double, bool, std::u16string>;

struct SheetData {
  std::u16string name;
  // Cells by key(row, column), rows and columns from 0; sorted by row, then column.
  // Invariant: every key is inside the limits above and every text is at most kMaxCellChars long.
  std::map<std::uint32_t, CellValue> cells;

  static std::uint32_t key(int row, int column) {
    return static_cast<std::uint32_t>(row) * kMaxColumns + static_cast<std::uint32_t>(column);
  }
  static int rowOf(std::uint32_t k) { return static_cast<int>(k / kMaxColumns); }
  static int columnOf(std::uint32_t k) { return static_cast<int>(k % kMaxColumns); }

  // Raises std::out_of_range for a cell outside the sheet and std::length_error for a text over
  // kMaxCellChars; nothing is ever cut to fit. An empty text empties the cell.
  void set(int row, int column, CellValue value);
  void erase(int row, int column);
  const CellValue* find(int row, int column) const;
};

struct WorkbookData {
  std::vector<SheetData> sheets;
  size_t activeSheet = 0;  // index into sheets
};

// The bytes of the .xls file for a workbook of at least one sheet.
std::string encodeWorkbook(const WorkbookData& workbook);
// Reads the files that encodeWorkbook writes (and BIFF8 files like them); raises FormatError.
WorkbookData decodeWorkbook(std::string_view file);

// Writes the file through a temporary file in the same folder and a rename, so that a failure
// leaves any old file whole. Raises std::system_error.
void writeWorkbookFile(const std::string& path, const WorkbookData& workbook);
// Raises std::system_error when the file cannot be read, FormatError when it is no workbook.
WorkbookData readWorkbookFile(const std::string& path);

}  // namespace sheet
