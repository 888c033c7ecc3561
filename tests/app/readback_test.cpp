// What the program writes, read back by outside readers: printed pages by pdfinfo and
// pdftotext, exported workbooks by xlrd.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "app/mainform.h"
#include "app/previewform.h"
#include "app/surveyform.h"
#include "gui/edit.h"
#include "gui/grid.h"
#include "gui/preview.h"
#include "gui/testing/fakes.h"
#include "support/apptest.h"
#include "support/programtest.h"
#include "support/readback.h"

namespace {

using gui::testing::ScriptedModalDriver;

// Prints only pages 2 to 3 of a 150-row tally and checks that the rows run on without a gap or
// repeat across the page break.
TEST(PrintedRange, ReadBackByPdftotext) {
  apptest::ensureApp();
  apptest::TempDir folder;
  gui::testing::PdfPrinterSystem printers(QString::fromStdString(folder.path()), {"Office"}, 0);
  // Installed before the form exists and, as locals end in reverse order, removed only after the
  // form is gone.
  gui::ScopedService<gui::PrinterSystem> printing(printers);
  gui::StringGrid grid;
  apptest::fillTally(grid, 150);
  TPrintPreviewForm form(nullptr);
  form.setGrid(50, 50, &grid, -1);
  form.show();
  const int pages = form.GmPreview1->numPages();
  // The range typed below needs a page 3 to exist, so a shorter layout stops the test here.
  ASSERT_GE(pages, 3);
  form.fromPage->setText("2");
  form.toPage->setText("3");
  form.printButtonClick();
  ASSERT_EQ(printers.jobs().size(), 1u);
  const std::string pdf = printers.jobs()[0].file.toStdString();
  EXPECT_EQ(apptest::pdfPages(pdf), 2);
  // Each printed page: the header, then its rows in order, then "Page k of n".
  int nextRow = -1;
  // The loop counts pages of the PDF, where page 1 is the preview's page 2.
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE(page);
    const QString text = QString::fromStdString(apptest::pdfText(pdf, page));
    QStringList lines;  // without the empty ones and the form feed that ends a page
    for (const QString& line : text.split('\n'))
      if (!line.trimmed().isEmpty()) lines << line;
    ASSERT_GE(lines.size(), 3) << text.toStdString();
    EXPECT_TRUE(lines[0].simplified() == "Name Value Count Ratio") << lines[0].toStdString();
    // The back-reference \1 wants the same three digits in both places, as in "r057 answer r057 57
    // 57". The last number, the ratio, must be digits, but its value is not compared.
    QRegularExpression row("^\\s*r(\\d{3})\\s+answer r\\1\\s+(\\d+)\\s+(\\d+)\\s*$");
    int rows = 0;
    // mid() drops the header and the footer; the check for three lines above leaves at least one
    // row between them.
    for (const QString& line : lines.mid(1, lines.size() - 2)) {
      const auto match = row.match(line);
      ASSERT_TRUE(match.hasMatch()) << line.toStdString();
      const int r = match.captured(1).toInt();
      // The first printed row may have any number, since it depends on the layout. From then on,
      // also over the page break, each row must be one above the last.
      if (nextRow >= 0) {
        EXPECT_EQ(r, nextRow);
      }
      nextRow = r + 1;
      EXPECT_EQ(match.captured(2).toInt(), r);
      ++rows;
    }
    EXPECT_GT(rows, 20);
    // PDF page 1 must say "Page 2 of n", with n the preview's page count and not the 2 pages
    // printed.
    EXPECT_EQ(lines.last().simplified(), QString("Page %1 of %2").arg(page + 1).arg(pages));
  }
}

TEST(PrintedRange, TraditionalChineseAnswersArePrintedAsText) {
  apptest::ensureApp();
  apptest::TempDir folder;
  gui::testing::PdfPrinterSystem printers(QString::fromStdString(folder.path()), {"Office"}, 0);
  gui::ScopedService<gui::PrinterSystem> printing(printers);
  gui::StringGrid grid;
  apptest::fillTally(grid, 3);
  // The column comes first: this replaces "answer r002", as row 0 is the header.
  grid.setCell(1, 2, QString::fromUtf8("台北市 高雄"));
  TPrintPreviewForm form(nullptr);
  form.setGrid(50, 50, &grid, -1);
  form.show();
  form.printButtonClick();
  ASSERT_EQ(printers.jobs().size(), 1u);
  // Compatibility forms folded: a font may map a glyph to its Kangxi radical (U+2F7C for 高).
  const QString text =
      QString::fromStdString(apptest::pdfText(printers.jobs()[0].file.toStdString(), 1))
          .normalized(QString::NormalizationForm_KC);
  EXPECT_TRUE(text.contains(QString::fromUtf8("台北市 高雄"))) << text.toStdString();
  EXPECT_TRUE(text.contains("answer r003")) << text.toStdString();
}

// Exports the previewed grid and checks that special characters survive and that a narrowed column
// is missing.
TEST(PreviewWorkbook, ReadBackByXlrd) {
  apptest::ensureApp();
  apptest::TempDir folder;
  ScriptedModalDriver driver;
  gui::ScopedService<gui::ModalDriver> modal(driver);
  gui::testing::ScriptedFileChooser files;
  gui::ScopedService<gui::FileChooser> chooser(files);
  gui::StringGrid grid;
  apptest::fillTally(grid, 12);
  grid.setCell(1, 2, QString::fromUtf8("台北, \"quoted\"; more"));
  grid.setColWidth(2, 3);  // narrowed: left out
  TPrintPreviewForm form(nullptr);
  form.setGrid(50, 50, &grid, -1);
  const std::string name = folder.file("preview.xls");
  // Both answers are queued before the click, because the file choice and the question about
  // opening it come up while exportButtonClick runs.
  files.willChoose(QString::fromStdString(name), 1);
  driver.answer(gui::mrCancel);  // open it now? no
  form.exportButtonClick();
  const apptest::SheetCells cells = apptest::readWithXlrd(name);
  ASSERT_TRUE(cells.error.empty()) << cells.error;
  ASSERT_EQ(cells.rows.size(), 13u);
  EXPECT_EQ(cells.rows[0], (std::vector<std::string>{"Name", "Value", "Ratio"}));
  // The separators and quotes come back as typed. The last cell is the ratio, 2 % 100 = 2, as
  // "Count" is left out.
  EXPECT_EQ(cells.rows[2], (std::vector<std::string>{"r002", "台北, \"quoted\"; more", "2"}));
  EXPECT_EQ(cells.rows[12], (std::vector<std::string>{"r012", "answer r012", "12"}));
}

}  // namespace

namespace {

class WindowWorkbook : public apptest::ProgramTest {};

TEST_F(WindowWorkbook, TallyAndEverySurveyReadBackByXlrd) {
  TMainForm& form = build();
  // build() has to come first, since storeSurveys needs an open database. The third survey answers
  // "q" twice.
  storeSurveys({{{"q", "a,,b"}, {"note", "one\r\ntwo"}},
                {{"q", QString::fromUtf8("台北").toStdString()}},
                {{"q", "a,,b"}, {"q", "c"}}});
  // The surveys went straight into the tables, so the window has to count them anew before the
  // export.
  form.refreshButtonClick();
  const std::string tally = apptest::inFolder("tally.xls");
  files.willChoose(QString::fromStdString(tally));
  driver.answer(gui::mrCancel);
  form.exportButtonClick();
  apptest::SheetCells cells = apptest::readWithXlrd(tally);
  ASSERT_TRUE(cells.error.empty()) << cells.error;
  using Rows = std::vector<std::vector<std::string>>;
  // "q" has four answers: "a,,b" twice is 50, the two others once each are 25. "note" has a single
  // answer, hence 100. A name stands only in the first of its rows.
  EXPECT_EQ(cells.rows, (Rows{{"Name", "Value", "Count", "Ratio"},
                              {"note", "one\r\ntwo", "1", "100"},
                              {"q", "a,,b", "2", "50"},
                              {"", "c", "1", "25"},
                              {"", "台北", "1", "25"}}))
      << "the text file's rules do not apply to workbooks";

  // The viewer: three blocks, each with the header row, one empty row between them.
  TSurveyForm viewer(&form);
  const std::string all = apptest::inFolder("all.xls");
  files.willChoose(QString::fromStdString(all));
  driver.answer(gui::mrCancel);
  viewer.exportButtonClick();
  cells = apptest::readWithXlrd(all);
  ASSERT_TRUE(cells.error.empty()) << cells.error;
  // Unlike the tally, this lists each survey by itself. Names are sorted, so "note" precedes "q"
  // though stored after it, and a repeated name is left blank.
  EXPECT_EQ(cells.rows, (Rows{{"Name", "Value"},
                              {"note", "one\r\ntwo"},
                              {"q", "a,,b"},
                              {},
                              {"Name", "Value"},
                              {"q", "台北"},
                              {},
                              {"Name", "Value"},
                              {"q", "a,,b"},
                              {"", "c"}}));
}

TEST_F(WindowWorkbook, ViewerWithoutSurveysSavesAnEmptyWorkbook) {
  TMainForm& form = build();
  TSurveyForm viewer(&form);
  const std::string all = apptest::inFolder("none.xls");
  files.willChoose(QString::fromStdString(all));
  driver.answer(gui::mrCancel);
  viewer.exportButtonClick();
  const apptest::SheetCells cells = apptest::readWithXlrd(all);
  ASSERT_TRUE(cells.error.empty()) << cells.error;
  // Without surveys not even a header row is written, yet the file is saved and the question still
  // asked.
  EXPECT_TRUE(cells.rows.empty());
  EXPECT_EQ(messageAt(0).toStdString(), "All records are exported to '" + all + "', open it now?");
}

}  // namespace
