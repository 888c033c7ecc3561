// Workbooks written by the spreadsheet application, read back cell for cell by two independent
// readers (xlrd and gnumeric's ssconvert) and by the application's own Open.
#include <gtest/gtest.h>

#include <filesystem>

#include "sheet/bytes.h"
#include "sheet/registry.h"
#include "sheet/spreadsheet.h"
#include "sheet/utf.h"
#include "sheet/workbook.h"
#include "support/sheettest.h"

namespace {

using sheet::Variant;
using sheet::WorkbookData;
using sheettest::readBack;
using sheettest::TempDir;

std::u16string u16(std::string_view utf8) {
  return sheet::utf8ToUtf16(utf8);
}

std::u16string repeat(std::u16string_view piece, size_t length) {
  std::u16string text;
  while (text.size() < length) text += piece;
  text.resize(length);
  return text;
}

// count copies of piece, whole.
std::u16string times(std::u16string_view piece, size_t count) {
  std::u16string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Fills a new workbook through late-bound calls and keeps what each cell should hold.
class Book {
 public:
  Book() : app_(sheet::createOleObject("excel.application")) {
    app_.propertyPut("Visible", false);
    book_ = app_.propertyGet("Workbooks").function("Add");
    for (const char16_t* name : {u"Sheet1", u"Sheet2", u"Sheet3"})
      expected_.sheets.push_back({name, {}});
  }
  ~Book() { app_.procedure("Quit"); }

  // Sheet, row and column from 1, as the automation calls count them.
  void set(int sheetNo, int row, int column, const Variant& value) {
    book_.propertyGet("Sheets", sheetNo)
        .propertyGet("Cells")
        .propertyGet("Item", row, column)
        .propertyPut("Value", value);
    auto& cells = expected_.sheets[static_cast<size_t>(sheetNo - 1)];
    switch (value.type()) {
      case Variant::Type::string: cells.set(row - 1, column - 1, value.toString()); break;
      case Variant::Type::boolean: cells.set(row - 1, column - 1, value.toBool()); break;
      case Variant::Type::empty: cells.erase(row - 1, column - 1); break;
      default: cells.set(row - 1, column - 1, value.toDouble()); break;
    }
  }
  void saveAs(const std::string& path) { book_.procedure("SaveAs", Variant::fromUtf8(path)); }
  const WorkbookData& expected() const { return expected_; }

 private:
  Variant app_;
  Variant book_;
  WorkbookData expected_;
};

void expectSameCells(const WorkbookData& got, const WorkbookData& expected) {
  ASSERT_EQ(got.sheets.size(), expected.sheets.size());
  for (size_t s = 0; s < got.sheets.size(); ++s) {
    EXPECT_TRUE(got.sheets[s].name == expected.sheets[s].name) << "sheet " << s;
    EXPECT_EQ(got.sheets[s].cells.size(), expected.sheets[s].cells.size()) << "sheet " << s;
    EXPECT_TRUE(got.sheets[s].cells == expected.sheets[s].cells) << "sheet " << s;
  }
}

void expectAllReadersAgree(const std::string& file, const WorkbookData& expected,
                           bool withLibreOffice = false) {
  for (const char* reader : {"xlrd", "gnumeric", "libreoffice"}) {
    if (std::string(reader) == "libreoffice" && !withLibreOffice) continue;
    const std::string problem = readBack(reader, file, expected);
    EXPECT_EQ(problem, "") << reader;
  }
  expectSameCells(sheet::readWorkbookFile(file), expected);
}

TEST(WorkbookFile, MixedContentReadsBackCellForCell) {
  TempDir dir;
  Book book;
  // Header row, text of both character widths, numbers, booleans.
  book.set(1, 1, 1, u"name");
  book.set(1, 1, 2, u"value");
  book.set(1, 1, 4, u"count");  // column 3 left empty
  book.set(1, 2, 1, Variant::fromUtf8("問卷調查"));
  book.set(1, 2, 2, Variant::fromUtf8("確定"));
  book.set(1, 2, 4, 12);
  book.set(1, 3, 1, Variant::fromUtf8("中文與 English 混合, \"quoted\"; semi"));
  book.set(1, 3, 2, -2.5);
  book.set(1, 3, 4, true);
  book.set(1, 4, 1, u"two lines\r\njoined by CR LF");
  book.set(1, 4, 2, u"café, naïve");  // 8-bit characters beyond ASCII
  book.set(1, 4, 4, false);
  // Row 5 stays empty. Long cells, the longest a cell holds, and repeats of one text.
  book.set(1, 6, 1, repeat(u"abcdefghij", 10000));
  book.set(1, 6, 2, repeat(u16("調查結果"), 10000));
  book.set(1, 7, 1, repeat(u16("x問"), sheet::kMaxCellChars));
  book.set(1, 8, 1, Variant::fromUtf8("問卷調查"));
  book.set(1, 9, 2, 1e300);
  book.set(1, 1000, 256, u"last column");
  book.set(1, 2, 2, Variant());  // emptied again
  book.set(1, 10, 1, u"");       // an empty text is an empty cell
  // Sheet 2: many strings of varying length and width, so that strings split across CONTINUE
  // records at many different places, in both widths.
  for (int i = 1; i <= 2500; ++i) {
    std::u16string text = u16("第") + u16(std::to_string(i)) +
                          repeat(i % 3 ? u"ab" : u16("問卷"), static_cast<size_t>(i % 47));
    book.set(2, i, 1, text);
    if (i % 5 == 0) book.set(2, i, 3, i * 0.5);
  }
  // Sheet 3 stays empty.
  const std::string file = dir.file("mixed.xls");
  book.saveAs(file);
  expectAllReadersAgree(file, book.expected());
}

// Every row of a sheet, to the last; filled directly, as the automation calls are slow under the
// sanitizers and are tested on their own.
TEST(WorkbookFile, AFullSheetOfRowsReadsBack) {
  TempDir dir;
  WorkbookData workbook;
  workbook.sheets.push_back({u"Rows", {}});
  for (int row = 0; row < sheet::kMaxRows; ++row) {
    workbook.sheets[0].set(row, 0, u16("列 ") + u16(std::to_string(row + 1)));
    if (row % 16 == 0 || row == sheet::kMaxRows - 1) workbook.sheets[0].set(row, 1, row + 1.0);
  }
  const std::string file = dir.file("rows.xls");
  sheet::writeWorkbookFile(file, workbook);
  expectAllReadersAgree(file, workbook);
}

// Over 7 MB of records: the allocation table outgrows the 109 entries of the file header and
// continues in DIFAT sectors. Long texts make up the size, so the readers stay quick.
TEST(WorkbookFile, LargeFileWithExtendedAllocationTable) {
  TempDir dir;
  WorkbookData workbook;
  workbook.sheets.push_back({u"Data", {}});
  for (int row = 0; row < 230; ++row) {
    std::u16string text = u16("row " + std::to_string(row) + " ");
    text += repeat(std::u16string(1, static_cast<char16_t>(u'a' + row % 26)),
                   sheet::kMaxCellChars - text.size());
    workbook.sheets[0].set(row, 0, text);
    workbook.sheets[0].set(row, 1, row * 0.5);
  }
  const std::string file = dir.file("large.xls");
  sheet::writeWorkbookFile(file, workbook);
  ASSERT_GT(std::filesystem::file_size(file), 109u * 128 * 512);
  expectAllReadersAgree(file, workbook);
}

// The first record of the string table holds 8224 bytes: 8 of counts, then strings. Strings placed
// so that the next header, or the next character, falls just before, on or after the record's end.
TEST(WorkbookFile, StringsAroundTheEndOfARecord) {
  TempDir dir;
  constexpr size_t kFirstRecordRoom = 8224 - 8 - 3;  // characters of one narrow first string
  for (size_t shortBy = 0; shortBy <= 5; ++shortBy) {
    for (bool wideFirst : {false, true}) {
      SCOPED_TRACE("short by " + std::to_string(shortBy) + (wideFirst ? ", wide" : ", narrow"));
      WorkbookData workbook;
      workbook.sheets.push_back({u"Sheet1", {}});
      auto& cells = workbook.sheets[0];
      const size_t firstLength =
          wideFirst ? (kFirstRecordRoom - shortBy) / 2 : kFirstRecordRoom - shortBy;
      cells.set(0, 0, repeat(wideFirst ? u16("問") : u"n", firstLength));
      cells.set(1, 0, u16("寬字"));
      cells.set(2, 0, u"narrow");
      cells.set(3, 0, repeat(u16("a問"), 9000));
      cells.set(4, 0, u"end");
      const std::string file = dir.file("boundary.xls");
      sheet::writeWorkbookFile(file, workbook);
      expectSameCells(sheet::readWorkbookFile(file), workbook);
      EXPECT_EQ(readBack("xlrd", file, workbook), "");
    }
  }
}

// Characters outside the Basic Multilingual Plane are surrogate pairs in UTF-16. The cell limit
// counts UTF-16 units, and a record split of the string table never falls inside a pair.
TEST(WorkbookFile, AstralCharactersKeepTheirPairs) {
  TempDir dir;
  const std::u16string emoji = u16("😀");
  // A first string that ends shifted by 0 to 3 bytes before the first record's end, so that
  // the pairs of the long texts behind it meet the record ends at every alignment.
  constexpr size_t kFirstRecordRoom = 8224 - 8 - 3;
  for (size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    WorkbookData workbook;
    workbook.sheets.push_back({u"Sheet1", {}});
    auto& cells = workbook.sheets[0];
    cells.set(0, 0, repeat(u"n", kFirstRecordRoom - 300 - shift));
    cells.set(1, 0, times(emoji, 10001));  // across three records
    cells.set(2, 0, times(u16("a😀"), 4001));
    cells.set(3, 0, times(u16("問𠀀"), 3001));
    const std::string file = dir.file("pairs.xls");
    sheet::writeWorkbookFile(file, workbook);
    expectSameCells(sheet::readWorkbookFile(file), workbook);
    EXPECT_EQ(readBack("xlrd", file, workbook), "");
  }
  // Short cells, long cells and texts at the limit, read back by every reader.
  WorkbookData workbook;
  workbook.sheets.push_back({u16("表😀"), {}});
  auto& cells = workbook.sheets[0];
  const char* shortTexts[] = {"😀",
                              "a😀b",
                              "𝄞 clef",
                              "𠀀𠀁 (extension B)",
                              "🇹🇼 flag",
                              "👨‍👩‍👧 family",
                              "mixed 問卷 and 🎉"};
  int row = 0;
  for (const char* text : shortTexts) cells.set(row++, 0, u16(text));
  for (int i = 0; i < 400; ++i)  // many short strings, so that some meet a record end
    cells.set(row++, 1, times(u16("x😀"), static_cast<size_t>(i % 37 + 1)));
  cells.set(row++, 0, times(emoji, 5001));
  std::u16string atLimit = times(emoji, (sheet::kMaxCellChars - 1) / 2) + u"z";
  ASSERT_EQ(atLimit.size(), sheet::kMaxCellChars);
  cells.set(row++, 0, atLimit);
  EXPECT_THROW(cells.set(row, 0, emoji + atLimit), std::length_error);
  const std::string file = dir.file("astral.xls");
  sheet::writeWorkbookFile(file, workbook);
  expectAllReadersAgree(file, workbook, /*withLibreOffice=*/true);
}

TEST(WorkbookFile, SmallWorkbookIsAValidFile) {
  TempDir dir;
  WorkbookData workbook;
  workbook.sheets.push_back({u"Only", {}});
  workbook.sheets[0].set(0, 0, u"x");
  const std::string file = dir.file("small.xls");
  sheet::writeWorkbookFile(file, workbook);
  EXPECT_EQ(std::filesystem::file_size(file) % 512, 0u);
  expectAllReadersAgree(file, workbook);
}

TEST(WorkbookFile, SaveReplacesAnOldFileWhole) {
  TempDir dir;
  const std::string file = dir.file("book.xls");
  sheettest::writeFile(file, "old contents");
  WorkbookData workbook;
  workbook.sheets.push_back({u"Sheet1", {}});
  workbook.sheets[0].set(3, 2, u"new");
  sheet::writeWorkbookFile(file, workbook);
  expectSameCells(sheet::readWorkbookFile(file), workbook);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
  EXPECT_THROW(sheet::writeWorkbookFile(dir.file("no/such/folder.xls"), workbook),
               std::system_error);
}

TEST(WorkbookFile, SheetRefusesWhatItCannotHold) {
  sheet::SheetData data;
  EXPECT_THROW(data.set(sheet::kMaxRows, 0, 1.0), std::out_of_range);
  EXPECT_THROW(data.set(0, sheet::kMaxColumns, 1.0), std::out_of_range);
  EXPECT_THROW(data.set(-1, 0, 1.0), std::out_of_range);
  EXPECT_THROW(data.set(0, 0, std::u16string(sheet::kMaxCellChars + 1, u'a')), std::length_error);
  EXPECT_TRUE(data.cells.empty());
  data.set(sheet::kMaxRows - 1, sheet::kMaxColumns - 1, std::u16string(sheet::kMaxCellChars, u'a'));
  EXPECT_EQ(data.cells.size(), 1u);
}

// Files that are no workbook of ours fail with FormatError; damaged ones never crash the reader.
TEST(WorkbookFile, ForeignAndDamagedFilesAreRefused) {
  WorkbookData workbook;
  workbook.sheets.push_back({u"Sheet1", {}});
  for (int i = 0; i < 120; ++i)
    workbook.sheets[0].set(i, i % 3, u16("文字 ") + u16(std::to_string(i)));
  const std::string good = sheet::encodeWorkbook(workbook);
  EXPECT_THROW(sheet::decodeWorkbook(""), sheet::FormatError);
  EXPECT_THROW(sheet::decodeWorkbook("name,value\r\n"), sheet::FormatError);
  EXPECT_THROW(sheet::decodeWorkbook(good.substr(0, 1024)), sheet::FormatError);
  EXPECT_THROW(sheet::decodeWorkbook(good.substr(0, good.size() / 2)), sheet::FormatError);
  {
    // A DIFAT chain that loops on its last sector, with a count of sectors beyond the file.
    std::string looped = good;
    const auto last = static_cast<std::uint32_t>(looped.size() / 512 - 2);
    sheet::patchU32(looped, 0x44, last);
    sheet::patchU32(looped, 0x48, 1u << 20);
    sheet::patchU32(looped, looped.size() - 4, last);
    EXPECT_THROW(sheet::decodeWorkbook(looped), sheet::FormatError);
  }

  // Every single-byte change in the header's fields, and a spread of changes elsewhere, either
  // decodes or raises FormatError.
  size_t refused = 0;
  for (size_t at = 0; at < good.size(); at += (at < 0x50 ? 1 : at < 512 ? 13 : 29)) {
    for (unsigned char value : {0x00, 0xFF}) {
      std::string damaged = good;
      damaged[at] = static_cast<char>(value);
      try {
        sheet::decodeWorkbook(damaged);
      } catch (const sheet::FormatError&) {
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
