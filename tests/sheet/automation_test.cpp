// The spreadsheet application's object model through late-bound calls, the object registry and
// the limits of a sheet.
#include <gtest/gtest.h>

#include "sheet/registry.h"
#include "sheet/spreadsheet.h"
#include "sheet/utf.h"
#include "sheet/workbook.h"
#include "support/sheettest.h"

namespace {

using sheet::AutomationErrc;
using sheet::AutomationError;
using sheet::Variant;
using sheettest::TempDir;

// The error code a call raises, or nothing.
template <class F>
std::optional<AutomationErrc> errorOf(F&& call) {
  // Only AutomationError becomes a result. Anything else the call throws passes through and fails
  // the test, so a wrong exception type cannot be mistaken for an error code.
  try {
    call();
  } catch (const AutomationError& e) {
    return e.code();
  }
  return std::nullopt;
}

// The text of the AutomationError a call raises. A call that succeeds gives an empty string, in
// which find returns npos, so the checks for a limit in the message also fail when nothing is
// refused.
template <class F>
std::string messageOf(F&& call) {
  try {
    call();
  } catch (const AutomationError& e) {
    return e.what();
  }
  return "";
}

// Googletest constructs the fixture anew for each test, so each one asks for its own application
// object. Members are initialised in declaration order and books is read from app, so app must
// stay declared first.
class Spreadsheet : public ::testing::Test {
 protected:
  Variant app = sheet::createOleObject("excel.application");
  Variant books = app.propertyGet("Workbooks");

  // Sheet, row and column count from 1. The walk through Sheets, Cells and Item is made again on
  // each call, so asking twice for one position reads the cell through a newly fetched object.
  Variant cell(const Variant& book, int sheetNo, int row, int column) {
    return book.propertyGet("Sheets", sheetNo)
        .propertyGet("Cells")
        .propertyGet("Item", row, column);
  }
};

// The registry is one shared instance, so each replacement sits in a block of its own:
// ScopedInstall puts the former entry back when the block ends, and the checks after the blocks
// confirm it. Without that, later tests would find no application.
TEST(Registry, TheSpreadsheetIsInstalledAndCanBeRemovedOrRefuse) {
  auto& registry = sheet::ObjectRegistry::instance();
  EXPECT_TRUE(registry.isInstalled("excel.application"));
  EXPECT_TRUE(registry.isInstalled("Excel.Application"));
  EXPECT_EQ(sheet::createOleObject("EXCEL.application").type(), Variant::Type::object);
  EXPECT_EQ(errorOf([] { sheet::createOleObject("no.such.application"); }),
            AutomationErrc::classNotRegistered);
  {
    // A null factory makes the name count as not installed, which gives classNotRegistered. A
    // factory that is there but throws, or returns a null pointer, gives creationFailed instead.
    sheet::ScopedInstall missing("excel.application", nullptr);
    EXPECT_FALSE(registry.isInstalled("excel.application"));
    EXPECT_EQ(errorOf([] { sheet::createOleObject("excel.application"); }),
              AutomationErrc::classNotRegistered);
  }
  EXPECT_TRUE(registry.isInstalled("excel.application"));
  {
    sheet::ScopedInstall refusing("excel.application",
                                  []() -> sheet::DispatchPtr { throw std::runtime_error("no"); });
    EXPECT_EQ(errorOf([] { sheet::createOleObject("excel.application"); }),
              AutomationErrc::creationFailed);
  }
  {
    sheet::ScopedInstall empty("excel.application", [] { return sheet::DispatchPtr(); });
    EXPECT_EQ(errorOf([] { sheet::createOleObject("excel.application"); }),
              AutomationErrc::creationFailed);
  }
  EXPECT_EQ(sheet::createOleObject("excel.application").type(), Variant::Type::object);
}

TEST(VariantValue, ConversionsAndCallsOnNonObjects) {
  EXPECT_EQ(Variant("確定").toString(), sheet::utf8ToUtf16("確定"));
  EXPECT_EQ(Variant("確定").toUtf8(), "確定");
  // A char pointer converts to bool by a standard conversion, which C++ prefers to a user-defined
  // one to a string class, so text needs a constructor that takes it directly.
  EXPECT_EQ(Variant("abc").type(), Variant::Type::string);  // not taken for a boolean
  // Doubles are rounded, where truncation would give 2, and true is -1 as in COM Automation. Text
  // is not parsed as a number, and 1e12 is refused because it does not fit a 32-bit integer.
  EXPECT_EQ(Variant(2.6).toInt(), 3);
  EXPECT_EQ(Variant(true).toInt(), -1);
  EXPECT_EQ(Variant(7).toDouble(), 7.0);
  EXPECT_EQ(errorOf([] { Variant("7").toInt(); }), AutomationErrc::typeMismatch);
  EXPECT_EQ(errorOf([] { Variant(1e12).toInt(); }), AutomationErrc::typeMismatch);
  EXPECT_EQ(errorOf([] { Variant(5).toString(); }), AutomationErrc::typeMismatch);
  EXPECT_EQ(errorOf([] { Variant().propertyGet("Workbooks"); }), AutomationErrc::notAnObject);
  EXPECT_EQ(errorOf([] { Variant(u"x").procedure("Quit"); }), AutomationErrc::notAnObject);
  EXPECT_EQ(Variant(sheet::DispatchPtr()).type(), Variant::Type::empty);
  // The byte 0xFF cannot occur in UTF-8 and turns into U+FFFD, which is EF BF BD. The literals are
  // split because a hex escape would otherwise take the following b as another digit.
  EXPECT_EQ(sheet::utf16ToUtf8(sheet::utf8ToUtf16("a\xff"
                                                  "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(sheet::utf16ToUtf8(sheet::utf8ToUtf16("😀")), "😀");
}

TEST_F(Spreadsheet, WorkbooksAddCountCloseAndSheets) {
  EXPECT_EQ(books.propertyGet("Count").toInt(), 0);
  Variant first = books.function("Add");
  // The second book is added through another lookup of the collection, yet books counts it, so
  // both objects show the same state.
  Variant second = app.propertyGet("WorkBooks").function("Add");  // names ignore case
  EXPECT_EQ(books.propertyGet("Count").toInt(), 2);
  EXPECT_EQ(second.propertyGet("Name").toUtf8(), "Book2");
  Variant sheets = first.propertyGet("Sheets");
  EXPECT_EQ(sheets.propertyGet("Count").toInt(), 3);
  EXPECT_EQ(first.propertyGet("Sheets", 3).propertyGet("Name").toUtf8(), "Sheet3");
  EXPECT_EQ(errorOf([&] { first.propertyGet("Sheets", 0); }), AutomationErrc::outOfRange);
  EXPECT_EQ(errorOf([&] { first.propertyGet("Sheets", 4); }), AutomationErrc::outOfRange);
  EXPECT_EQ(errorOf([&] { sheets.propertyGet("Item", -1); }), AutomationErrc::outOfRange);

  first.propertyGet("Sheets", 2).procedure("Activate");
  EXPECT_EQ(first.propertyGet("ActiveSheet").propertyGet("Index").toInt(), 2);

  // The variable first still holds its object after Close, but calls on it now raise
  // applicationError. The other workbook stays open and is counted.
  first.procedure("Close", false);
  EXPECT_EQ(books.propertyGet("Count").toInt(), 1);
  EXPECT_EQ(errorOf([&] { first.procedure("Activate"); }), AutomationErrc::applicationError);
  second.procedure("Close", false);
  EXPECT_EQ(books.propertyGet("Count").toInt(), 0);
}

TEST_F(Spreadsheet, WrongCallsAreRefused) {
  Variant book = books.function("Add");
  // A name the object does not have gives unknownName. A known name used the wrong way gives
  // badCall: writing a read-only property, reading a method as a property, or leaving out a
  // required argument.
  EXPECT_EQ(errorOf([&] { book.procedure("Frobnicate"); }), AutomationErrc::unknownName);
  EXPECT_EQ(errorOf([&] { books.propertyPut("Count", 3); }), AutomationErrc::badCall);
  EXPECT_EQ(errorOf([&] { book.propertyGet("Activate"); }), AutomationErrc::badCall);
  EXPECT_EQ(errorOf([&] { book.procedure("SaveAs"); }), AutomationErrc::badCall);
  EXPECT_EQ(errorOf([&] { cell(book, 1, 1, 1).propertyPut("Value", app); }),
            AutomationErrc::typeMismatch);
  EXPECT_EQ(errorOf([&] { book.procedure("Save"); }), AutomationErrc::fileError)
      << "a new workbook has no file yet";
  // Quit has to come last, since afterwards calls on the application and on the collection
  // obtained earlier both fail.
  app.procedure("Quit");
  EXPECT_EQ(errorOf([&] { books.propertyGet("Count"); }), AutomationErrc::applicationError);
  EXPECT_EQ(errorOf([&] { app.propertyPut("Visible", true); }), AutomationErrc::applicationError);
}

TEST_F(Spreadsheet, CellValuesKeepTheirType) {
  Variant book = books.function("Add");
  // What is put and what must come back differ in two cases: the integer 12 returns as the double
  // 12.0, and an empty text returns as an empty value.
  const struct {
    Variant put;
    Variant get;
  } cases[] = {
      {Variant("問卷"), Variant("問卷")}, {Variant(12), Variant(12.0)},
      {Variant(-0.5), Variant(-0.5)},     {Variant(true), Variant(true)},
      {Variant(""), Variant()},           {Variant(), Variant()},
  };
  for (const auto& c : cases) {
    Variant target = cell(book, 1, 3, 2);
    // The cell is filled first so that the empty cases must really clear it; a cell never written
    // would read as empty anyway. The result is then read through a new cell object.
    target.propertyPut("Value", Variant("old"));
    target.propertyPut("Value", c.put);
    EXPECT_TRUE(cell(book, 1, 3, 2).propertyGet("Value") == c.get);
  }
  Variant c = cell(book, 1, 7, 9);
  EXPECT_EQ(c.propertyGet("Row").toInt(), 7);
  EXPECT_EQ(c.propertyGet("Column").toInt(), 9);
}

// What a sheet cannot hold is refused with the limit in the message; the cell keeps what it had.
TEST_F(Spreadsheet, LimitsAreReportedNeverCut) {
  Variant book = books.function("Add");
  Variant cells = book.propertyGet("ActiveSheet").propertyGet("Cells");
  EXPECT_NO_THROW(cells.propertyGet("Item", 65536, 256).propertyPut("Value", Variant("last")));
  // Item itself checks the position, before a value is involved. Going past the last row or column
  // is limitExceeded, while 0 lies below the first row and is outOfRange.
  EXPECT_EQ(errorOf([&] { cells.propertyGet("Item", 65537, 1); }), AutomationErrc::limitExceeded);
  EXPECT_NE(messageOf([&] { cells.propertyGet("Item", 65537, 1); }).find("65,536"),
            std::string::npos);
  EXPECT_EQ(errorOf([&] { cells.propertyGet("Item", 1, 257); }), AutomationErrc::limitExceeded);
  EXPECT_EQ(errorOf([&] { cells.propertyGet("Item", 0, 1); }), AutomationErrc::outOfRange);

  Variant target = cells.propertyGet("Item", 2, 2);
  target.propertyPut("Value", Variant("kept"));
  const std::u16string tooLong(sheet::kMaxCellChars + 1, u'x');
  EXPECT_EQ(errorOf([&] { target.propertyPut("Value", tooLong); }), AutomationErrc::limitExceeded);
  // The refused write runs a second time here, because errorOf and messageOf each make the call
  // themselves. The text must still be "kept" after both attempts.
  EXPECT_NE(messageOf([&] { target.propertyPut("Value", tooLong); }).find("32,767"),
            std::string::npos);
  EXPECT_EQ(target.propertyGet("Value").toUtf8(), "kept");
  const std::u16string longest(sheet::kMaxCellChars, u'x');
  target.propertyPut("Value", longest);
  EXPECT_EQ(target.propertyGet("Value").toString().size(), sheet::kMaxCellChars);
}

// A workbook opened from its file keeps its other sheets and the cells not written; Save writes
// it in place, Close without saving drops changes.
TEST_F(Spreadsheet, OpenChangeSaveKeepsTheRest) {
  TempDir dir;
  const std::string file = dir.file("kept.xls");
  {
    Variant book = books.function("Add");
    cell(book, 1, 1, 1).propertyPut("Value", Variant("A1"));
    cell(book, 1, 5, 5).propertyPut("Value", 55);
    cell(book, 2, 2, 2).propertyPut("Value", Variant("第二頁"));
    book.procedure("SaveAs", Variant(file));
    EXPECT_EQ(book.propertyGet("FullName").toUtf8(), file);
    book.procedure("Close", false);
  }
  {
    Variant book = books.function("Open", Variant(file));
    book.procedure("Activate");
    EXPECT_EQ(book.propertyGet("Sheets").propertyGet("Count").toInt(), 3);
    cell(book, 1, 1, 1).propertyPut("Value", Variant("changed"));
    book.procedure("Save");
    // This write comes after Save and before Close with false, so it must not reach the file; the
    // null result of find(8, 8) below shows that.
    cell(book, 1, 9, 9).propertyPut("Value", Variant("dropped"));
    book.procedure("Close", false);
  }
  // The file is read without the object model, so the checks see what is on disk. Positions count
  // from 0 here: the cell written at row 5, column 5 is find(4, 4).
  const sheet::WorkbookData saved = sheet::readWorkbookFile(file);
  ASSERT_EQ(saved.sheets.size(), 3u);
  EXPECT_TRUE(*saved.sheets[0].find(0, 0) == sheet::CellValue(u"changed"));
  EXPECT_TRUE(*saved.sheets[0].find(4, 4) == sheet::CellValue(55.0));
  EXPECT_EQ(saved.sheets[0].find(8, 8), nullptr);
  EXPECT_TRUE(*saved.sheets[1].find(1, 1) == sheet::CellValue(sheet::utf8ToUtf16("第二頁")));
}

TEST_F(Spreadsheet, OpenRefusesMissingAndForeignFiles) {
  TempDir dir;
  sheettest::writeFile(dir.file("text.xls"), "name,value\r\nx,1\r\n");
  for (const std::string& name : {dir.file("missing.xls"), dir.file("text.xls"), dir.path()}) {
    EXPECT_EQ(errorOf([&] { books.function("Open", Variant(name)); }), AutomationErrc::fileError)
        << name;
  }
  // The three failed calls, the last one on a folder, must leave no half-opened workbook in the
  // collection.
  EXPECT_EQ(books.propertyGet("Count").toInt(), 0);
  Variant book = books.function("Add");
  EXPECT_EQ(errorOf([&] { book.procedure("SaveAs", Variant(dir.file("no/folder.xls"))); }),
            AutomationErrc::fileError);
}

}  // namespace
