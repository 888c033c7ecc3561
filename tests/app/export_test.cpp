// Export of grids: the format by the name, the text file's cell rules and bytes, the frame's
// questions and failures, and the print window's export of a grid with a narrowed column.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/export.h"
#include "app/previewform.h"
#include "gui/grid.h"
#include "gui/testing/fakes.h"
#include "sheet/workbook.h"
#include "support/apptest.h"

namespace {

using gui::testing::ScriptedModalDriver;

// These tests climb from the export's helpers to the window command. The first ones call the
// format choice, the cell text rules and the text writer directly; the later ones press the print
// window's export button with scripted file choices, dialog answers and a recording shell, then
// check the files and messages that result. Answers must be queued before the click that uses
// them, in the order the dialogs appear.
TEST(ExportFormat, ExtensionInAnyCase) {
  // The last rows are near misses: the letters xls without a dot before them, whether at the end
  // of a name or as all of it, select no format, and neither does an empty name.
  const struct {
    const char* name;
    ExportFormat format;
  } cases[] = {
      {"/t/a.xls", ExportFormat::Spreadsheet}, {"/t/a.XLS", ExportFormat::Spreadsheet},
      {"/t/a.Xls", ExportFormat::Spreadsheet}, {"/t/b.csv", ExportFormat::Text},
      {"/t/b.CSV", ExportFormat::Text},        {"/t/b.Csv", ExportFormat::Text},
      {"/t/c.txt", ExportFormat::None},        {"/t/dataxls", ExportFormat::None},
      {"/t/xls", ExportFormat::None},          {"", ExportFormat::None},
  };
  for (const auto& c : cases) EXPECT_EQ(exportFormatOf(c.name), c.format) << c.name;
}

TEST(ExportCellText, CommasAndLineBreaks) {
  // The tally turns each comma and each CR LF pair into one space, while the preview drops commas
  // and keeps line breaks. Only a whole pair counts: in "x\r\r\ny" the first CR stays and the pair
  // after it becomes the space. Quotes and semicolons pass unchanged in both.
  const struct {
    const char* text;
    const char* tally;    // main window and viewer
    const char* preview;  // print window
  } cases[] = {
      {"a,,b", "a  b", "ab"},
      {"one\r\ntwo", "one two", "one\r\ntwo"},
      {"x\r\r\ny", "x\r y", "x\r\r\ny"},
      {"lone\nfeed", "lone\nfeed", "lone\nfeed"},
      {"lone\rreturn", "lone\rreturn", "lone\rreturn"},
      {"say \"hi\"; ok", "say \"hi\"; ok", "say \"hi\"; ok"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tallyCellText(c.text), c.tally) << c.text;
    EXPECT_EQ(previewCellText(c.text), c.preview) << c.text;
  }
}

TEST(TextExportFile, LinesEndInCrLfAndFailuresAreTold) {
  apptest::TempDir folder;
  const QString name = QString::fromStdString(folder.file("t.csv"));
  {
    TextExportFile file(name);
    file.writeLine({"a", "b\nc", QString::fromUtf8("台北")});
    file.writeLine({});
    file.writeLine({"", ""});
    EXPECT_TRUE(file.close());
    EXPECT_TRUE(file.error().isEmpty());
  }
  // The bare line feed inside "b\nc" also comes out as CR LF, and the two Chinese characters as
  // three UTF-8 bytes each. A line of no cells is an empty line, whereas two empty cells still
  // give their comma.
  EXPECT_EQ(apptest::readFile(name), "a,b\r\nc,\xE5\x8F\xB0\xE5\x8C\x97\r\n\r\n,\r\n");

  // A failed open does not surface in the constructor or in writeLine(); the caller learns of it
  // from close() and error().
  TextExportFile missing(QString::fromStdString(folder.file("no/such/folder.csv")));
  missing.writeLine({"a"});
  EXPECT_FALSE(missing.close());
  EXPECT_TRUE(missing.error().startsWith("Cannot create file ")) << missing.error().toStdString();

  // On Linux this device opens normally but refuses every write for lack of space, so it reaches
  // the write error rather than the create error.
  TextExportFile full("/dev/full");
  full.writeLine({"a"});
  EXPECT_FALSE(full.close());
  EXPECT_TRUE(full.error().startsWith("Cannot write file /dev/full: "))
      << full.error().toStdString();
}

// The print window's export of a grid: a header and 12 rows, with column 1 narrowed to 5.
class PreviewExport : public ::testing::Test {
 protected:
  // The grid is a member of the fixture and is constructed before SetUp() runs, so the application
  // has to be there at suite level already.
  static void SetUpTestSuite() { apptest::ensureApp(); }

  void SetUp() override {
    grid.setColCount(4);
    grid.setFixedCols(0);
    grid.setRowCount(13);
    const char* header[] = {"Name", "Value", "Count", "Ratio"};
    for (int c = 0; c < 4; ++c) grid.setCell(c, 0, header[c]);
    for (int r = 1; r <= 12; ++r) {
      grid.setCell(0, r, QStringLiteral("q%1").arg(r));
      grid.setCell(1, r, "hidden");
      grid.setCell(2, r, QString::number(r));
      grid.setCell(3, r, "x");
    }
    // These three cells replace plain ones to carry commas, a line break and quotes through the
    // export. They lie outside column 1, which is left out.
    grid.setCell(0, 1, "a,,b");
    grid.setCell(3, 2, "one\r\ntwo");
    grid.setCell(2, 3, "say \"hi\"; ok");
    grid.setColWidth(1, 5);
    grid.setFixedRows(1);
    form = std::make_unique<TPrintPreviewForm>(nullptr);
    form->setGrid(50, 50, &grid, -1);
  }

  // Indexes count the dialogs of the whole test, not of the last click. at() throws when the
  // dialog or its message is missing, which fails the test.
  QString messageOf(size_t index) const { return driver.forms().at(index).controls.at("msg").text; }

  apptest::TempDir folder;
  // Declared before the form, which is given its address, so the grid is destroyed after it.
  gui::StringGrid grid;
  std::unique_ptr<TPrintPreviewForm> form;
  // Each fake stands before the service that refers to it: members are destroyed in reverse order,
  // so the service ends while its fake still exists.
  ScriptedModalDriver driver;
  gui::ScopedService<gui::ModalDriver> modal{driver};
  gui::testing::ScriptedFileChooser files;
  gui::ScopedService<gui::FileChooser> chooser{files};
  gui::testing::RecordingShell shellCalls;
  gui::ScopedService<gui::Shell> shell{shellCalls};
};

TEST_F(PreviewExport, TextFileLeavesTheNarrowColumnOut) {
  const QString name = QString::fromStdString(folder.file("grid.csv"));
  files.willChoose(name);
  driver.answer(gui::mrOk);  // open it now? yes
  form->exportButtonClick();
  // In row 2 the preview rule keeps the CR LF of the cell and the writer then expands its LF once
  // more, hence CR CR LF. In row 1 "a,,b" has lost its commas.
  std::string expected =
      "Name,Count,Ratio\r\nab,1,x\r\nq2,2,one\r\r\ntwo\r\nq3,say \"hi\"; ok,x\r\n";
  for (int r = 4; r <= 12; ++r)
    expected += "q" + std::to_string(r) + "," + std::to_string(r) + ",x\r\n";
  EXPECT_EQ(apptest::readFile(name), expected);
  ASSERT_EQ(driver.forms().size(), 1u);
  // The count leaves out the header: 13 grid rows make 12 records.
  EXPECT_EQ(messageOf(0), "12 records have been exported to " + name + ", open it now?");
  ASSERT_EQ(shellCalls.calls.size(), 1u);
  EXPECT_EQ(shellCalls.calls[0].target, name);
  EXPECT_EQ(shellCalls.calls[0].verb, "open");
  EXPECT_EQ(shellCalls.calls[0].mode, gui::ShowMode::Show);
  EXPECT_EQ(shellCalls.calls[0].owner, form.get());
  // The dialog as the print window sets it up.
  ASSERT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(files.requests()[0].kind, gui::FileDialogKind::Save);
  EXPECT_TRUE(files.requests()[0].pathMustExist);
  // The dialog does not ask about overwriting because the export command puts that question
  // itself.
  EXPECT_FALSE(files.requests()[0].overwritePrompt);
}

TEST_F(PreviewExport, WorkbookMovesTheFollowingColumnsLeft) {
  const QString name = QString::fromStdString(folder.file("grid.xls"));
  files.willChoose(name, 1);
  driver.answer(gui::mrCancel);  // open it now? no
  form->exportButtonClick();
  const sheet::WorkbookData book = sheet::readWorkbookFile(name.toStdString());
  const sheet::SheetData& sheet = book.sheets.at(book.activeSheet);
  auto text = [&sheet](int row, int col) {
    // find() gives null for a cell that is not stored. std::get throws for a number or a bool, so
    // the check of "12" below also proves that counts are stored as text.
    const sheet::CellValue* v = sheet.find(row, col);
    return v ? QString::fromStdU16String(std::get<std::u16string>(*v)) : QString("<empty>");
  };
  EXPECT_EQ(text(0, 0), "Name");
  EXPECT_EQ(text(0, 1), "Count");
  EXPECT_EQ(text(0, 2), "Ratio");
  EXPECT_EQ(text(0, 3), "<empty>");
  EXPECT_EQ(text(1, 0), "a,,b") << "the text rules do not apply to workbooks";
  EXPECT_EQ(text(2, 2), "one\r\ntwo");
  EXPECT_EQ(text(12, 1), "12");
  EXPECT_EQ(text(13, 0), "<empty>");
  EXPECT_TRUE(shellCalls.calls.empty());
}

// Dialogs add up over the four clicks: one for the declined replacement, one for the refused name,
// two for the accepted replacement with its offer to open, and none for the cancelled choice,
// which makes 4.
TEST_F(PreviewExport, ReplacementIsAskedAndAFileNeverDeletedForAnotherFormat) {
  const QString csv = QString::fromStdString(folder.file("old.csv"));
  const QString txt = QString::fromStdString(folder.file("old.txt"));
  apptest::writeFile(csv, "operator's data");
  apptest::writeFile(txt, "operator's notes");

  files.willChoose(csv);
  driver.answer(gui::mrCancel);  // replace it? no
  form->exportButtonClick();
  EXPECT_EQ(apptest::readFile(csv), "operator's data");
  ASSERT_EQ(driver.forms().size(), 1u);
  EXPECT_EQ(messageOf(0), "File exists, replace it?");

  files.willChoose(txt);
  driver.answer(gui::mrOk);  // the message
  form->exportButtonClick();
  EXPECT_EQ(apptest::readFile(txt), "operator's notes");
  ASSERT_EQ(driver.forms().size(), 2u);
  EXPECT_EQ(messageOf(1), "Cannot export to " + txt + ": the name must end in .xls or .csv");

  files.willChoose(csv);
  driver.answer(gui::mrOk);      // replace it? yes
  driver.answer(gui::mrCancel);  // open it now? no
  form->exportButtonClick();
  EXPECT_TRUE(apptest::readFile(csv).starts_with("Name,Count,Ratio\r\n"));
  EXPECT_EQ(driver.forms().size(), 4u);

  files.willCancel();
  form->exportButtonClick();
  EXPECT_EQ(driver.forms().size(), 4u) << "a cancelled dialog ends the command";
  EXPECT_TRUE(shellCalls.calls.empty());
}

TEST_F(PreviewExport, FailuresAreToldInsteadOfTheOffer) {
  // A folder in the way cannot be deleted; a name longer than the file system takes cannot be
  // created.
  const QString blocked = QString::fromStdString(folder.file("blocked.csv"));
  ASSERT_TRUE(QDir().mkpath(blocked + "/inside"));
  // With its extension the name has 304 characters, above the usual limit of 255 for one path
  // component.
  const QString nowhere = QString::fromStdString(folder.file(std::string(300, 'n') + ".csv"));
  files.willChoose(blocked);
  driver.answer(gui::mrOk);  // replace it? yes
  driver.answer(gui::mrOk);  // the message
  files.willChoose(nowhere);
  driver.answer(gui::mrOk);  // the message
  form->exportButtonClick();
  form->exportButtonClick();
  // The first click shows the question and the delete failure, the second only the create failure,
  // since nothing of that name exists to be replaced. An offer to open after either failure would
  // raise the count above 3.
  ASSERT_EQ(driver.forms().size(), 3u);
  EXPECT_TRUE(messageOf(1).startsWith("Cannot delete file " + blocked))
      << messageOf(1).toStdString();
  EXPECT_TRUE(messageOf(2).startsWith("Cannot create file " + nowhere))
      << messageOf(2).toStdString();
  EXPECT_TRUE(shellCalls.calls.empty());
}

TEST(PreviewExportWithoutGrid, IsRefused) {
  apptest::ensureApp();
  ScriptedModalDriver driver;
  gui::ScopedService<gui::ModalDriver> modal{driver};
  gui::testing::ScriptedFileChooser files;
  gui::ScopedService<gui::FileChooser> chooser{files};
  TPrintPreviewForm form(nullptr);
  driver.answer(gui::mrOk);
  form.exportButtonClick();
  ASSERT_EQ(driver.forms().size(), 1u);
  EXPECT_EQ(driver.forms()[0].controls.at("msg").text, "There has no grid to export.");
  // The missing grid is noticed before a file is asked for, so the user does not choose a name in
  // vain.
  EXPECT_TRUE(files.requests().empty());
}

}  // namespace
