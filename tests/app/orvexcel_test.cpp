// TOrvExcel: its late-bound calls in their exact order against a recording fake, its error
// paths, and whole exports through the real spreadsheet application.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/orvexcel.h"
#include "gui/testing/fakes.h"
#include "sheet/utf.h"
#include "sheet/workbook.h"
#include "support/apptest.h"

namespace {

using sheet::AutomationErrc;
using Log = std::vector<std::string>;

// Runs TOrvExcel first against a fake application and then against the real one. The fake writes
// each call it receives into fake.log as text, and an entry in fake.failing makes the call of that
// name fail, so a test can compare the exact order of calls and the reaction to an error.
// Constructing the object already opens or creates the workbook, and its destructor closes what
// quit did not; tests therefore put it in an inner block when they check the end of its life.
// Error boxes land in the scripted driver.
class OrvExcel : public ::testing::Test {
 protected:
  void SetUp() override { apptest::ensureApp(); }

  // Log entries from the n-th on.
  Log from(size_t n) const {
    // The start is held to the size of the log, so an n past the end gives an empty list and not
    // an iterator out of range.
    return Log(fake.log.begin() + static_cast<long>(std::min(n, fake.log.size())), fake.log.end());
  }

  // For the one message about a workbook that could not be made. The ASSERT on the count leaves
  // only this helper, not the test that calls it.
  void expectErrorBoxes(size_t count) {
    ASSERT_EQ(driver.messages().size(), count);
    for (const gui::MessageBoxRequest& box : driver.messages()) {
      EXPECT_EQ(box.text, "Could not create new workbook!!");
      EXPECT_EQ(box.caption, "Error");
      EXPECT_EQ(box.buttons, gui::MessageButtons::OkCancel);
      EXPECT_EQ(box.icon, gui::MessageIcon::Error);
    }
  }

  // Declared before installedDriver, which refers to it: members are destroyed in reverse order,
  // so the driver is still alive when its installation ends.
  gui::testing::ScriptedModalDriver driver;
  gui::ScopedService<gui::ModalDriver> installedDriver{driver};
  apptest::FakeSpreadsheet fake;
  const QString name = "/data/tally.xls";
};

// What the constructor calls when the file opens. The sheet count is asked before sheet 1 is
// fetched. The list serves as the beginning of a whole log, and its length, 8, as the place from
// which a later test compares.
const Log kOpenAndActivate = {
    "create excel.application",
    "app.WorkBooks get()",
    "books.Open function(\"/data/tally.xls\")",
    "book.Activate method()",
    "book.Sheets get()",
    "sheets.Count get()",
    "book.Sheets get(1)",
    "sheet1.Activate method()",
};

// The calling order of an export: construct, hide, write cells, save under the same name, quit.
TEST_F(OrvExcel, ExportOfAnOpenableWorkbookMakesExactlyTheseCalls) {
  {
    TOrvExcel excel(name);
    excel.setVisible(false);
    // setCell takes the column first, while Item takes the row first: setCell(2, 1) is logged as
    // Item(1, 2) and setCell(1, 3) as Item(3, 1).
    excel.setCell(1, 1, sheet::Variant("a"));
    excel.setCell(2, 1, sheet::Variant("問卷"));
    excel.setCell(1, 3, sheet::Variant(""));
    excel.save(name);
    excel.quit();
  }
  Log expected = kOpenAndActivate;
  // Every cell fetches the active sheet and its cells anew, four calls in all, and an empty text
  // is still put. Saving under the opened name is a plain Save. Close comes before the count, so
  // the count that decides about Quit no longer includes this workbook.
  const Log rest = {
      "app.Visible put(false)", "book.ActiveSheet get()", "active.Cells get()",
      "cells.Item get(1, 1)",   "cell.Value put(\"a\")",  "book.ActiveSheet get()",
      "active.Cells get()",     "cells.Item get(1, 2)",   "cell.Value put(\"問卷\")",
      "book.ActiveSheet get()", "active.Cells get()",     "cells.Item get(3, 1)",
      "cell.Value put(\"\")",   "book.Save method()",     "book.Close method(false)",
      "app.WorkBooks get()",    "books.Count get()",      "app.Quit method()",
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(fake.log, expected);
  EXPECT_TRUE(driver.messages().empty());
}

// No file of that name: a new workbook takes its place, the name is forgotten, so the save of
// the same name is a SaveAs.
TEST_F(OrvExcel, AWorkbookThatCannotBeOpenedIsCreatedAndSavedAs) {
  fake.failing["books.Open"] = AutomationErrc::fileError;
  {
    TOrvExcel excel(name);
    excel.save(name);
    excel.save("/data/other.xls");
  }
  // Nobody called quit, so the last four calls come from the destructor. A failed Open followed by
  // a successful Add is no error to the operator: no box is expected.
  const Log expected = {
      "create excel.application",
      "app.WorkBooks get()",
      "books.Open function(\"/data/tally.xls\")",
      "app.WorkBooks get()",
      "books.Add function()",
      "book.Activate method()",
      "book.Sheets get()",
      "sheets.Count get()",
      "book.Sheets get(1)",
      "sheet1.Activate method()",
      "book.SaveAs method(\"/data/tally.xls\")",
      "book.SaveAs method(\"/data/other.xls\")",
      "book.Close method(false)",
      "app.WorkBooks get()",
      "books.Count get()",
      "app.Quit method()",
  };
  EXPECT_EQ(fake.log, expected);
  EXPECT_TRUE(driver.messages().empty());
}

// An Open whose Activate fails counts as a failed open too.
TEST_F(OrvExcel, AFailedActivateOfTheOpenedWorkbookFallsBackToANewOne) {
  // The failure goes by the name of the call, so it hits the opened workbook and then the new one
  // as well. That leaves no workbook at all, hence the error box.
  fake.failing["book.Activate"] = AutomationErrc::applicationError;
  TOrvExcel excel(name);
  const Log expected = {
      "create excel.application", "app.WorkBooks get()", "books.Open function(\"/data/tally.xls\")",
      "book.Activate method()",   "app.WorkBooks get()", "books.Add function()",
      "book.Activate method()",
  };
  EXPECT_EQ(fake.log, expected);
  expectErrorBoxes(1);
  excel.setCell(1, 1, sheet::Variant("x"));
  excel.save(name);
  EXPECT_EQ(fake.log.size(), expected.size()) << "nothing is written without an open workbook";
}

// One way to end up without a workbook. The expected log covers the object's whole life,
// destructor included.
struct MissingCase {
  const char* name;
  std::map<std::string, AutomationErrc> failing;
  bool uninstall;
  Log expectedLog;
};

// The application missing, refusing, or unable to make a workbook: one error box, and every
// later operation does nothing (or fails quietly); no exception leaves the class.
TEST_F(OrvExcel, WithoutAWorkbookTheErrorBoxComesOnceAndNothingElseHappens) {
  // Without an application nothing is logged, and a refused creation leaves just the attempt. In
  // the third case the application does exist, so hiding and quitting still reach it, while sheet,
  // cell and save calls do not; the second quit adds nothing.
  const MissingCase cases[] = {
      {"not installed", {}, true, {}},
      {"creation refused",
       {{"create", AutomationErrc::creationFailed}},
       false,
       {"create excel.application"}},
      {"no workbook can be made",
       {{"books.Open", AutomationErrc::fileError}, {"books.Add", AutomationErrc::applicationError}},
       false,
       {"create excel.application", "app.WorkBooks get()",
        "books.Open function(\"/data/tally.xls\")", "app.WorkBooks get()", "books.Add function()",
        "app.Visible put(false)", "app.WorkBooks get()", "books.Count get()", "app.Quit method()"}},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A driver for each case keeps the boxes apart, so the count of one below belongs to this case
    // alone.
    gui::testing::ScriptedModalDriver boxes;
    gui::ScopedService<gui::ModalDriver> installed{boxes};
    fake.log.clear();
    // Assigned and not added to, so the failures of the case before do not carry over.
    fake.failing = c.failing;
    std::optional<sheet::ScopedInstall> missing;
    // Held in an optional so that the application is missing only in the case that asks for it,
    // and only until this turn of the loop ends; the next case expects it to be found again.
    if (c.uninstall) missing.emplace("excel.application", nullptr);
    {
      TOrvExcel excel(name);
      excel.setVisible(false);
      excel.activateSheet(1);
      excel.setCell(1, 1, sheet::Variant("x"));
      excel.save(name);
      excel.quit();
      excel.quit();
    }
    // Compared after the block, when the destructor has had its chance to add calls.
    EXPECT_EQ(fake.log, c.expectedLog);
    ASSERT_EQ(boxes.messages().size(), 1u);
    EXPECT_EQ(boxes.messages()[0].text, "Could not create new workbook!!");
    EXPECT_EQ(boxes.messages()[0].caption, "Error");
    EXPECT_EQ(boxes.messages()[0].buttons, gui::MessageButtons::OkCancel);
    EXPECT_EQ(boxes.messages()[0].icon, gui::MessageIcon::Error);
  }
}

TEST_F(OrvExcel, ActivateSheetOnlyWithinTheSheetCount) {
  TOrvExcel excel(name);
  // The fake workbook has three sheets, so these lie below, far below and just above the range 1
  // to 3. Each time the count is read and no sheet is fetched.
  for (int n : {0, -1, 4}) {
    const size_t before = fake.log.size();
    excel.activateSheet(n);
    EXPECT_EQ(from(before), (Log{"book.Sheets get()", "sheets.Count get()"})) << n;
  }
  const size_t before = fake.log.size();
  excel.activateSheet(3);
  EXPECT_EQ(from(before), (Log{"book.Sheets get()", "sheets.Count get()", "book.Sheets get(3)",
                               "sheet3.Activate method()"}));
  // Now even reading the count fails; the error must stay inside activateSheet.
  fake.failing["sheets.Count"] = AutomationErrc::applicationError;
  EXPECT_NO_THROW(excel.activateSheet(2));
}

TEST_F(OrvExcel, QuitTwiceAndTheDestructorAfterQuitDoNothingMore) {
  TOrvExcel excel(name);
  excel.quit();
  // Measured after the first quit, so any later call that still reached the application would make
  // the log longer.
  const size_t afterQuit = fake.log.size();
  excel.quit();
  excel.setVisible(true);
  excel.setCell(1, 1, sheet::Variant("x"));
  excel.save(name);
  EXPECT_EQ(fake.log.size(), afterQuit);
}

// Another workbook still open in the application (the operator's own): it is left running.
TEST_F(OrvExcel, QuitLeavesAnApplicationWithOtherWorkbooksRunning) {
  // The count the application reports after this object's workbook is closed. It is not zero, so
  // the log has to end there, without app.Quit.
  fake.workbookCount = 1;
  { TOrvExcel excel(name); }
  EXPECT_EQ(from(kOpenAndActivate.size()),
            (Log{"book.Close method(false)", "app.WorkBooks get()", "books.Count get()"}));
}

TEST_F(OrvExcel, FailuresInsideAnOperationAreIgnored) {
  TOrvExcel excel(name);
  // Set after construction, so the workbook opens normally and only the later operations fail.
  fake.failing["active.Cells"] = AutomationErrc::applicationError;
  fake.failing["book.Save"] = AutomationErrc::fileError;
  fake.failing["app.Visible"] = AutomationErrc::applicationError;
  fake.failing["book.Close"] = AutomationErrc::applicationError;
  EXPECT_NO_THROW({
    excel.setVisible(false);
    excel.setCell(1, 1, sheet::Variant("x"));
    excel.setCell(1, 2, sheet::Variant("y"));
    excel.save(name);
    excel.quit();
  });
  // One entry for each setCell: the first failure does not stop the second cell from being tried.
  EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "active.Cells get()"), 2);
  // Quit is still reached although Close failed just before it.
  EXPECT_EQ(fake.log.back(), "app.Quit method()");
  // Only the failed save is told: a workbook not written must not pass for an exported one.
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, "The workbook could not be saved: book.Save failed.");
  EXPECT_EQ(driver.messages()[0].caption, "Error");
  EXPECT_EQ(driver.messages()[0].icon, gui::MessageIcon::Error);
}

// Cells beyond what a sheet holds are not lost silently: one error box says how many.
TEST_F(OrvExcel, CellsRefusedForTheSheetLimitsAreReportedOnce) {
  fake.firstRefusedRow = 3;
  {
    TOrvExcel excel(name);
    // Rows 1 and 2 are accepted and 3, 4 and 5 refused, which gives the count of 3.
    for (int row = 1; row <= 5; ++row) excel.setCell(1, row, sheet::Variant("x"));
    EXPECT_EQ(excel.refusedCells(), 3);
    excel.save(name);
    // Saving does not report refused cells; the box waits for quit, and the destructor after it
    // must not show a second one.
    EXPECT_TRUE(driver.messages().empty());
    excel.quit();
  }
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_TRUE(driver.messages()[0].text.startsWith("3 cells could not be written to the workbook"));
  EXPECT_TRUE(driver.messages()[0].text.contains("Row 3 is beyond the last row"));
  EXPECT_EQ(driver.messages()[0].caption, "Error");
}

// Installs no fake, so the same class works on real files in a temporary folder. The driver still
// catches the boxes.
class OrvExcelWithSpreadsheet : public ::testing::Test {
 protected:
  void SetUp() override { apptest::ensureApp(); }
  gui::testing::ScriptedModalDriver driver;
  gui::ScopedService<gui::ModalDriver> installedDriver{driver};
  apptest::TempDir dir;
};

// Through the real application: a new file is created with SaveAs; opening it again and saving
// in place keeps its other sheets and the cells not written.
TEST_F(OrvExcelWithSpreadsheet, ExportsCreateAndUpdateARealWorkbook) {
  const std::string path = dir.file("調查.xls");
  const QString name = QString::fromStdString(path);
  {
    TOrvExcel excel(name);
    excel.setVisible(false);
    excel.setCell(1, 1, sheet::Variant("name"));
    excel.setCell(2, 1, sheet::Variant("count"));
    excel.setCell(1, 2, sheet::Variant("確定"));
    excel.setCell(2, 2, sheet::Variant("12"));
    excel.setCell(4, 6, sheet::Variant("kept"));
    excel.save(name);
    excel.quit();
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    TOrvExcel excel(name);
    // Only this cell is written the second time; the others have to come from the file that the
    // constructor opened.
    excel.setCell(1, 1, sheet::Variant("renamed"));
    excel.save(name);
    excel.quit();
  }
  const sheet::WorkbookData saved = sheet::readWorkbookFile(path);
  ASSERT_EQ(saved.sheets.size(), 3u);
  const sheet::SheetData& first = saved.sheets[0];
  // Five cells were written at first, and the second export replaced one without adding any.
  EXPECT_EQ(first.cells.size(), 5u);
  // find counts from 0 and takes the row first, so setCell(4, 6) is found at (5, 3) and setCell(2,
  // 2) at (1, 1).
  EXPECT_TRUE(*first.find(0, 0) == sheet::CellValue(u"renamed"));
  EXPECT_TRUE(*first.find(1, 0) == sheet::CellValue(sheet::utf8ToUtf16("確定")));
  EXPECT_TRUE(*first.find(1, 1) == sheet::CellValue(u"12")) << "a text stays a text";
  EXPECT_TRUE(*first.find(5, 3) == sheet::CellValue(u"kept"));
  EXPECT_TRUE(driver.messages().empty());
}

TEST_F(OrvExcelWithSpreadsheet, AFailedSaveIsReported) {
  // The parent folders do not exist, so opening fails quietly and a new workbook is made; the save
  // is the step that is reported.
  const std::string path = dir.file("no/such/folder/tally.xls");
  {
    TOrvExcel excel(QString::fromStdString(path));
    excel.setCell(1, 1, sheet::Variant("x"));
    excel.save(QString::fromStdString(path));
    excel.quit();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_TRUE(driver.messages()[0].text.startsWith(
      "The workbook could not be saved: cannot create " + QString::fromStdString(path)))
      << driver.messages()[0].text.toStdString();
  EXPECT_EQ(driver.messages()[0].caption, "Error");
}

TEST_F(OrvExcelWithSpreadsheet, LimitsOfTheRealSheetAreReported) {
  const QString name = QString::fromStdString(dir.file("limits.xls"));
  {
    TOrvExcel excel(name);
    // Two pairs around the limits: row 65536 is the last one and 65537 is refused, a text of 32767
    // characters fits and one of 40000 is refused. That makes two cells stored and two reported.
    excel.setCell(1, 65536, sheet::Variant("last row"));
    excel.setCell(1, 65537, sheet::Variant("beyond"));
    excel.setCell(2, 1, sheet::Variant(std::u16string(40000, u'x')));
    excel.setCell(3, 1, sheet::Variant(std::u16string(32767, u'y')));
    excel.save(name);
  }
  const sheet::WorkbookData saved = sheet::readWorkbookFile(name.toStdString());
  EXPECT_EQ(saved.sheets[0].cells.size(), 2u);
  // There was no quit, so the destructor gave the report. It names the refusal that came first in
  // call order, the row, and only counts the text that was too long.
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_TRUE(driver.messages()[0].text.startsWith(
      "2 cells could not be written to the workbook; the first: Row 65,537"))
      << driver.messages()[0].text.toStdString();
}

}  // namespace
