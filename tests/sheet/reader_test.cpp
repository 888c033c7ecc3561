// The workbook reader on records that other writers use and this one does not: RK and MULRK
// numbers, inline LABEL text, strings with formatting runs and extension data, error cells;
// and the refusals of what it cannot keep (formulas, chart sheets, older formats, two sheet
// entries at one sheet).
#include <gtest/gtest.h>

#include <vector>

#include "sheet/bytes.h"
#include "sheet/compound.h"
#include "sheet/utf.h"
#include "sheet/workbook.h"

namespace {

using sheet::CellValue;

std::string record(unsigned type, const std::string& data) {
  std::string out;
  sheet::putU16(out, type);
  sheet::putU16(out, static_cast<unsigned>(data.size()));
  return out + data;
}

std::string bof(unsigned version, unsigned kind) {
  std::string d;
  sheet::putU16(d, version);
  sheet::putU16(d, kind);
  d.append(12, '\0');
  return record(0x0809, d);
}

std::string cellHead(unsigned row, unsigned column) {
  std::string d;
  sheet::putU16(d, row);
  sheet::putU16(d, column);
  sheet::putU16(d, 15);
  return d;
}

struct Parts {
  unsigned globalsVersion = 0x0600;
  unsigned sheetKind = 0;  // 0 worksheet, 2 chart
  std::string sheetRecords;
  int sheetEntries = 1;  // entries in the sheet list, all naming the one sheet
};

// A workbook stream of one sheet "S" whose string table holds a plain, a rich and an extended
// string; the sheet's records are given.
std::string workbookFile(const Parts& parts) {
  std::string sst;
  sheet::putU32(sst, 3);
  sheet::putU32(sst, 3);
  sheet::putU16(sst, 5);  // "plain", 8-bit
  sheet::putU8(sst, 0);
  sst += "plain";
  sheet::putU16(sst, 4);  // "rich", 8-bit with two formatting runs
  sheet::putU8(sst, 0x08);
  sheet::putU16(sst, 2);
  sst += "rich";
  sst.append(8, '\1');
  sheet::putU16(sst, 2);  // "擴展", 16-bit with 6 bytes of extension data
  sheet::putU8(sst, 0x05);
  sheet::putU32(sst, 6);
  for (char16_t c : sheet::utf8ToUtf16("擴展")) sheet::putU16(sst, c);
  sst.append(6, '\2');

  std::string boundSheet;
  sheet::putU32(boundSheet, 0);  // patched below
  sheet::putU8(boundSheet, 0);
  sheet::putU8(boundSheet, parts.sheetKind);
  sheet::putU8(boundSheet, 1);
  sheet::putU8(boundSheet, 0);
  boundSheet += "S";

  std::string stream = bof(parts.globalsVersion, 0x0005);
  std::vector<size_t> offsetsAt;
  for (int i = 0; i < parts.sheetEntries; ++i) {
    offsetsAt.push_back(stream.size() + 4);
    stream += record(0x0085, boundSheet);
  }
  stream += record(0x00FC, sst) + record(0x000A, "");
  for (size_t at : offsetsAt)
    sheet::patchU32(stream, at, static_cast<std::uint32_t>(stream.size()));
  stream += bof(0x0600, 0x0010) + parts.sheetRecords + record(0x000A, "");
  stream.resize(std::max(stream.size(), sheet::kMinStandardStream), '\0');
  return sheet::buildCompoundFile(u"Workbook", stream);
}

std::string rk(unsigned row, unsigned column, std::uint32_t value) {
  std::string d = cellHead(row, column);
  sheet::putU32(d, value);
  return record(0x027E, d);
}

TEST(WorkbookReader, ReadsRecordsOfOtherWriters) {
  Parts parts;
  std::string labelSst;
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::string d = cellHead(0, i);
    sheet::putU32(d, i);
    labelSst += record(0x00FD, d);
  }
  std::string label = cellHead(1, 0);
  sheet::putU16(label, 6);
  sheet::putU8(label, 0);
  label += "inline";
  std::string mulrk;
  sheet::putU16(mulrk, 3);
  sheet::putU16(mulrk, 1);
  for (std::uint32_t v : {(7u << 2) | 2u, (1234u << 2) | 3u}) {
    sheet::putU16(mulrk, 15);
    sheet::putU32(mulrk, v);
  }
  sheet::putU16(mulrk, 2);
  std::string error = cellHead(4, 0);
  sheet::putU8(error, 7);  // #DIV/0!
  sheet::putU8(error, 1);
  std::string boolean = cellHead(4, 1);
  sheet::putU8(boolean, 1);
  sheet::putU8(boolean, 0);
  // 1.5 as the high half of a double; -3 as an integer.
  parts.sheetRecords = labelSst + record(0x0204, label) + rk(2, 0, 0x3FF80000u) +
                       rk(2, 1, (static_cast<std::uint32_t>(-3) << 2) | 2u) +
                       record(0x00BD, mulrk) + record(0x0205, error) + record(0x0205, boolean) +
                       record(0x0201, cellHead(5, 0));

  const sheet::WorkbookData book = sheet::decodeWorkbook(workbookFile(parts));
  ASSERT_EQ(book.sheets.size(), 1u);
  const sheet::SheetData& s = book.sheets[0];
  EXPECT_TRUE(s.name == u"S");
  const std::pair<std::pair<int, int>, CellValue> expected[] = {
      {{0, 0}, u"plain"},  {{0, 1}, u"rich"}, {{0, 2}, sheet::utf8ToUtf16("擴展")},
      {{1, 0}, u"inline"}, {{2, 0}, 1.5},     {{2, 1}, -3.0},
      {{3, 1}, 7.0},       {{3, 2}, 12.34},   {{4, 1}, true},
  };
  EXPECT_EQ(s.cells.size(), std::size(expected))
      << "the error cell and the blank cell hold nothing";
  for (const auto& [at, value] : expected) {
    const CellValue* cell = s.find(at.first, at.second);
    ASSERT_NE(cell, nullptr) << at.first << "," << at.second;
    EXPECT_TRUE(*cell == value) << at.first << "," << at.second;
  }
}

TEST(WorkbookReader, RefusesWhatItCannotKeep) {
  Parts formula;
  formula.sheetRecords = record(0x0006, cellHead(0, 0) + std::string(14, '\0'));
  Parts chart;
  chart.sheetKind = 2;
  Parts older;
  older.globalsVersion = 0x0500;
  Parts badString;
  std::string d = cellHead(0, 0);
  sheet::putU32(d, 3);  // one past the table
  badString.sheetRecords = record(0x00FD, d);
  Parts outside;
  outside.sheetRecords = rk(0, 256, 2);
  Parts shared;  // two entries of the sheet list at one sheet
  shared.sheetEntries = 2;
  for (const Parts* parts : {&formula, &chart, &older, &badString, &outside, &shared}) {
    EXPECT_THROW(sheet::decodeWorkbook(workbookFile(*parts)), sheet::FormatError);
  }
  EXPECT_NO_THROW(sheet::decodeWorkbook(workbookFile(Parts{})));
}

}  // namespace
