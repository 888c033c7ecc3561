// The print pack: a grid laid out over pages, previewed, printed to PDF and on printers.
#include <gtest/gtest.h>

#include <QPrinterInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gui/grid.h"
#include "gui/gridprint.h"
#include "gui/preview.h"
#include "gui/print.h"
#include "gui/testing/fakes.h"
#include "tests/common/program.h"
#include "tests/common/qtapp.h"

namespace {

using gui::Measurement;
using gui::Value;

// The output of a reader of the PDF files, with a bounded time.
std::string run(const std::vector<std::string>& argv) {
  return orvtest::runProgram(argv, {}, std::chrono::seconds(60)).output;
}

// Gives -1 when the output has no page count, for example because the tool could not read the
// file, so it cannot match an expected number.
int pdfPages(const QString& file) {
  std::string info = run({"/usr/bin/pdfinfo", file.toStdString()});
  QRegularExpression pages("Pages:\\s+(\\d+)");
  auto match = pages.match(QString::fromStdString(info));
  return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Pages count from one. Giving the same number as first and last page picks out a single page,
// -layout keeps the cells of a row on one line, and the final "-" sends the text to standard
// output.
QString pdfText(const QString& file, int page) {
  return QString::fromStdString(run({"/usr/bin/pdftotext", "-layout", "-f", std::to_string(page),
                                     "-l", std::to_string(page), file.toStdString(), "-"}));
}

// The footer line of page k of n as pdftotext gives it.
QRegularExpression footer(int k, int n) {
  return QRegularExpression(QStringLiteral("^\\s*Page %1 of\\s+%2\\s*$").arg(k).arg(n),
                            QRegularExpression::MultilineOption);
}

// A grid like the tally's: a fixed header row and rows "r001" ... with four columns.
void fillGrid(gui::StringGrid& grid, int dataRows, bool fixedHeader) {
  grid.setColCount(4);
  grid.setFixedCols(0);
  // The rows must exist before the header is fixed at the end of this function, since the fixed
  // count has to be less than the row count.
  grid.setRowCount(1 + dataRows);
  const char* header[] = {"Name", "Value", "Count", "Ratio"};
  int widths[] = {100, 350, 100, 100};
  for (int c = 0; c < 4; ++c) {
    grid.setCell(c, 0, header[c]);
    grid.setColWidth(c, widths[c]);
  }
  for (int r = 1; r <= dataRows; ++r) {
    // Pads to three digits, so row 7 becomes "r007", the form that the row pattern in the PDF test
    // looks for.
    QString id = QStringLiteral("r%1").arg(r, 3, 10, QChar('0'));
    grid.setCell(0, r, id);
    grid.setCell(1, r, r == 7 ? QString::fromUtf8("台北 answer") : "answer " + id);
    grid.setCell(2, r, QString::number(r));
    grid.setCell(3, r, QString::number(r % 100));
  }
  // Zero has to be set explicitly, because a new grid starts with one fixed row.
  grid.setFixedRows(fixedHeader ? 1 : 0);
  grid.setFont(QFont("Noto Sans CJK TC", 10));  // installed on every machine that runs this
}

// Lays grid out on preview as the print window does.
struct Layout {
  // Counts calls of the cell handler, so a header drawn again on a later page adds to it.
  int drawnCells = 0;
  int newPages = 0;
  // Handler calls per column; a column that is left out keeps its zero.
  std::vector<int> columnsDrawn;
};

// Margins, footer, fonts and handlers are set before gridToPage, because that call does the whole
// layout and runs the handlers. They capture local variables by reference, which works because the
// grid printer does not outlive this function.
Layout layOut(gui::Preview& preview, gui::StringGrid& grid) {
  Layout layout;
  layout.columnsDrawn.assign(grid.colCount(), 0);
  preview.clear();
  Value five = Value::millimetres(5);
  preview.setMargins({five, five, five, five});
  preview.footer().centreCaption = "Page {PAGE} of  {NUMPAGES}";
  gui::GridPrint print;
  print.setPreview(&preview);
  print.setGrid(&grid);
  print.setFont(grid.font());
  print.setFixedCellFont(grid.font());
  print.setCellPenColour(Qt::white);
  // Without this option the header row is drawn once, on the first page.
  if (grid.fixedRows() > 0) print.setGridOptions(gui::gmFixedRowPerPage);
  print.setBottomSpace(five);
  // Runs for each page after the first, so the first page keeps the start position passed to
  // gridToPage and later ones start at 15 mm.
  print.onGridNewPage = [&](Value& top, Value&) {
    top = Value::millimetres(15);
    ++layout.newPages;
  };
  // This handler takes over the drawing of the cells. The sides of the rectangle are converted to
  // Units, hundredths of a millimetre, and the same unit is named in the call.
  print.onDrawCell = [&](int col, int row, const gui::ValueRect& rect, gui::Canvas& canvas) {
    ++layout.drawnCells;
    ++layout.columnsDrawn[col];
    canvas.setPenColour(Qt::white);
    canvas.textBox(rect.left.as(Measurement::Units), rect.top.as(Measurement::Units),
                   rect.right.as(Measurement::Units), rect.bottom.as(Measurement::Units),
                   grid.cell(col, row), Measurement::Units);
  };
  // Starts 50 pixels from the left and the top. The width of 0 asks for no scaling, so columns and
  // rows keep the sizes they have in the grid.
  print.gridToPage(50, 50, 0, Measurement::Pixels);
  return layout;
}

class PrintTest : public ::testing::Test {
 protected:
  // A failed assertion in SetUp also keeps the test body from running, so no test goes on without
  // its directory.
  void SetUp() override {
    orvtest::ensureApp();
    ASSERT_TRUE(dir.isValid());
  }
  QTemporaryDir dir;
};

TEST_F(PrintTest, GridOfManyRowsToPdf) {
  gui::StringGrid grid;
  fillGrid(grid, 150, true);
  gui::Preview preview;
  Layout layout = layOut(preview, grid);
  int pages = preview.numPages();
  ASSERT_GE(pages, 3);
  EXPECT_EQ(layout.newPages, pages - 1);
  // There are 151 rows with the header, and each later page draws the header again: four pages
  // give 4 * (151 + 3) = 616 cells.
  EXPECT_EQ(layout.drawnCells, 4 * (151 + pages - 1));  // the header once more per page

  QString file = dir.path() + "/tally.pdf";
  ASSERT_TRUE(gui::printToPdf(preview.document(), file, 1, pages));
  ASSERT_EQ(pdfPages(file), pages);
  // Anchored at the start of a line, so the "r001" inside "answer r001" is not counted as a second
  // row.
  QRegularExpression rowId("^\\s*r(\\d{3})\\b", QRegularExpression::MultilineOption);
  // Carried over from page to page, so a row that is lost, doubled or out of order at a page break
  // fails the comparison.
  int expected = 1;
  for (int page = 1; page <= pages; ++page) {
    SCOPED_TRACE(page);
    QString text = pdfText(file, page);
    QStringList lines;
    // Blank lines are dropped so that the first and last lines left are the header and the footer.
    for (const QString& line : text.split('\n')) {
      if (!line.trimmed().isEmpty()) lines << line;
    }
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(QRegularExpression("^\\s*Name\\s+Value\\s+Count\\s+Ratio\\s*$")
                    .match(lines.front())
                    .hasMatch())
        << lines.front().toStdString();
    EXPECT_EQ(text.count("Ratio"), 1);
    // pdftotext gives the two blanks before the page count as one gap.
    EXPECT_EQ(preview.document().footerText(page - 1),
              QStringLiteral("Page %1 of  %2").arg(page).arg(pages));
    EXPECT_TRUE(footer(page, pages).match(lines.back()).hasMatch()) << lines.back().toStdString();
    for (auto it = rowId.globalMatch(text); it.hasNext();) {
      EXPECT_EQ(it.next().captured(1).toInt(), expected);
      ++expected;
    }
  }
  EXPECT_EQ(expected, 151);  // every data row once, in order
  EXPECT_TRUE(pdfText(file, 1).contains(QString::fromUtf8("台北 answer")));
}

TEST_F(PrintTest, WithoutFixedRowsTheHeaderIsNotRepeated) {
  gui::StringGrid grid;
  fillGrid(grid, 150, false);
  gui::Preview preview;
  layOut(preview, grid);
  QString file = dir.path() + "/plain.pdf";
  ASSERT_TRUE(gui::printToPdf(preview.document(), file, 1, preview.numPages()));
  EXPECT_EQ(pdfText(file, 1).count("Ratio"), 1);
  // The second page must exist for this to mean anything; the same 150 rows need at least three
  // pages in the test above.
  EXPECT_EQ(pdfText(file, 2).count("Ratio"), 0);
}

TEST_F(PrintTest, ColumnsOfWidthZeroAreLeftOut) {
  gui::StringGrid grid;
  fillGrid(grid, 3, true);
  grid.setColWidth(0, 0);
  gui::Preview preview;
  Layout layout = layOut(preview, grid);
  // Each visible column is drawn four times, for the header and three data rows; the closed column
  // never reaches the handler.
  EXPECT_EQ(layout.columnsDrawn, (std::vector<int>{0, 4, 4, 4}));
  // Without a draw-cell handler the grid printer draws the cells itself.
  gui::GridPrint print;
  print.setPreview(&preview);
  print.setGrid(&grid);
  // Removes the pages of the first layout, so the counts below cover the second one alone.
  preview.clear();
  print.gridToPage(5, 5, 100, Measurement::Millimeters);  // scaled to 100 mm
  ASSERT_EQ(preview.numPages(), 1);
  const auto& drawings = preview.document().page(0).drawings;
  // Three visible columns times four rows make 12 text boxes.
  ASSERT_EQ(drawings.size(), 12u);
  const auto& last = std::get<gui::TextBoxDrawing>(drawings.back());
  // The grid starts at 5 mm and is scaled to 100 mm, so its right edge lies at 105 mm.
  EXPECT_NEAR(last.mm.right(), 105, 0.01);
  EXPECT_EQ(last.text, "3");
}

TEST_F(PrintTest, PageRangeOnAChosenOrTheDefaultPrinter) {
  // Printers that write PDF files into the test's directory; the last argument makes "Office
  // Laser", at index 0, the default.
  gui::testing::PdfPrinterSystem printers(dir.path(), {"Office Laser", "Archive"}, 0);
  gui::ScopedService<gui::PrinterSystem> installed(printers);
  gui::StringGrid grid;
  fillGrid(grid, 150, true);
  gui::Preview preview;
  layOut(preview, grid);
  int pages = preview.numPages();
  EXPECT_EQ(preview.printerIndex(), 0);  // the system's default until one is chosen
  ASSERT_TRUE(preview.printRange(2, 3));
  preview.setPrinterIndex(1);
  EXPECT_EQ(preview.printerIndex(), 1);
  ASSERT_TRUE(preview.printRange(pages, pages + 5));  // cut to the document
  // A reversed range and one wholly behind the last page are refused and leave no job, so two jobs
  // remain from four calls.
  EXPECT_FALSE(preview.printRange(3, 2));
  EXPECT_FALSE(preview.printRange(pages + 1, pages + 2));
  ASSERT_EQ(printers.jobs().size(), 2u);

  const auto& first = printers.jobs()[0];
  EXPECT_EQ(first.printer, "Office Laser");
  ASSERT_EQ(pdfPages(first.file), 2);
  // The file has its own page count: its page 1 is page 2 of the document, and the footer keeps
  // the number and total of the document.
  QString page2 = pdfText(first.file, 1);
  EXPECT_TRUE(footer(2, pages).match(page2).hasMatch()) << page2.toStdString();
  EXPECT_FALSE(page2.contains("r001"));
  EXPECT_TRUE(footer(3, pages).match(pdfText(first.file, 2)).hasMatch());

  const auto& second = printers.jobs()[1];
  EXPECT_EQ(second.printer, "Archive");
  EXPECT_EQ(second.from, pages);
  EXPECT_EQ(second.to, pages);
  ASSERT_EQ(pdfPages(second.file), 1);
  EXPECT_TRUE(pdfText(second.file, 1).contains("r150"));
}

// Column 0 of every data row drawn on page index, as row numbers.
std::vector<int> rowsOnPage(const gui::PageDocument& document, int index) {
  std::vector<int> rows;
  // Column 0 starts at 50 pixels, about 13.2 mm, and column 1 at 150 pixels, about 39.7 mm, so the
  // limit of 20 mm tells them apart. The lower-case "r" leaves out the header.
  for (const gui::Drawing& drawing : document.page(index).drawings) {
    const auto& box = std::get<gui::TextBoxDrawing>(drawing);
    if (box.text.startsWith('r') && box.mm.left() < 20) rows.push_back(box.text.mid(1).toInt());
  }
  return rows;
}

TEST_F(PrintTest, RowsFillEachPageDownToTheFooterLessTheBottomSpace) {
  // A4 297 mm; bottom margin 5, footer 13 px * 1.6 = 5.50 mm, bottom space 5: rows end by
  // 281.50 mm. Rows are 24 px = 6.35 mm. Page 1 starts at 50 px = 13.23 mm: header, then
  // 41 rows (to 280.93). Later pages start at 15 mm: header, then 40 rows (to 275.35).
  gui::StringGrid grid;
  fillGrid(grid, 150, true);
  gui::Preview preview;
  layOut(preview, grid);
  ASSERT_EQ(preview.numPages(), 4);
  const gui::PageDocument& document = preview.document();
  std::vector<int> expected;
  int next = 1;
  // The counts add up to the 150 data rows; next runs on across the pages, so each page must begin
  // where the one before it stopped.
  for (int page = 0; int count : {41, 40, 40, 29}) {
    SCOPED_TRACE(page);
    expected.clear();
    for (int i = 0; i < count; ++i) expected.push_back(next++);
    EXPECT_EQ(rowsOnPage(document, page), expected);
    const auto& header = std::get<gui::TextBoxDrawing>(document.page(page).drawings.front());
    EXPECT_EQ(header.text, "Name");
    // The first page starts at the 50 pixels given to gridToPage, turned into millimetres at 96
    // pixels per inch; later pages use the 15 mm set by the new-page handler.
    EXPECT_NEAR(header.mm.top(), page == 0 ? 50 * 25.4 / 96 : 15.0, 1e-6);
    ++page;
  }
}

TEST_F(PrintTest, NewPageEventMovesTheBottomOfLaterPages) {
  gui::StringGrid grid;
  fillGrid(grid, 200, false);
  gui::Preview preview;
  gui::GridPrint print;
  print.setPreview(&preview);
  print.setGrid(&grid);
  print.onGridNewPage = [](Value& top, Value& bottom) {
    top = Value::millimetres(10);
    bottom = Value::millimetres(150);  // the page ends at 147 mm
  };
  print.gridToPage(0, 0, 0, Measurement::Millimeters);
  ASSERT_GE(preview.numPages(), 2);
  const auto& page2 = preview.document().page(1).drawings;
  const auto& last = std::get<gui::TextBoxDrawing>(page2.back());
  // The two checks together show a full page: its last row ends by 147 mm, and one more row of
  // 6.35 mm would pass that line.
  EXPECT_LE(last.mm.bottom(), 147.0 + 1e-6);
  EXPECT_GT(last.mm.bottom() + 6.35, 147.0);
  // No row is fixed here, so the first drawing on page 2 is a data cell, placed at the top that
  // the handler set.
  EXPECT_NEAR(std::get<gui::TextBoxDrawing>(page2.front()).mm.top(), 10.0, 1e-6);
}

TEST_F(PrintTest, PreviewZoomAndNavigation) {
  gui::Preview preview;
  // Zero stands for an empty preview, and moving on has no effect until there are pages.
  EXPECT_EQ(preview.currentPageNum(), 0);
  preview.nextPage();
  EXPECT_EQ(preview.currentPageNum(), 0);
  gui::StringGrid grid;
  fillGrid(grid, 150, true);
  layOut(preview, grid);
  int pages = preview.numPages();
  EXPECT_EQ(preview.currentPageNum(), 1);
  preview.nextPage();
  preview.nextPage();
  EXPECT_EQ(preview.currentPageNum(), 3);
  preview.prevPage();
  EXPECT_EQ(preview.currentPageNum(), 2);
  preview.lastPage();
  EXPECT_EQ(preview.currentPageNum(), pages);
  // Moving past either end stays on the last or first page, and page number 0 is raised to 1 once
  // pages exist.
  preview.nextPage();
  EXPECT_EQ(preview.currentPageNum(), pages);
  preview.setCurrentPageNum(0);
  EXPECT_EQ(preview.currentPageNum(), 1);
  preview.firstPage();
  preview.prevPage();
  EXPECT_EQ(preview.currentPageNum(), 1);

  EXPECT_EQ(preview.zoom(), 100);
  EXPECT_EQ(preview.zoomIncrement(), 10);
  EXPECT_EQ(preview.zoomMin(), 5);
  EXPECT_EQ(preview.zoomMax(), 400);
  // Zoom values outside the range are cut to 400 or 5 rather than refused.
  preview.setZoom(1000);
  EXPECT_EQ(preview.zoom(), 400);
  preview.setZoom(1);
  EXPECT_EQ(preview.zoom(), 5);
  preview.setZoom(50);
  QImage half = preview.pageImage(1);
  preview.setZoom(100);
  QImage full = preview.pageImage(1);
  // Image widths are whole pixels, and doubling the half-size width doubles its rounding error,
  // hence the tolerance of 2.
  EXPECT_NEAR(full.width(), 2 * half.width(), 2);
  // At 100 percent the picture has the real width of an A4 page: 210 mm at 96 dots per inch is
  // about 794 pixels.
  EXPECT_NEAR(full.width(), 210 / 25.4 * preview.logicalDpiX(), 2);

  preview.resize(900, 700);
  preview.show();
  orvtest::saveScreenshot(preview, "preview");
}

TEST_F(PrintTest, FooterPlaceholdersAndUnits) {
  gui::PageDocument document;
  document.footer().centreCaption = "{PAGE}/{NUMPAGES} {PAGE}";
  document.addPage();
  document.addPage();
  // The index counts from zero while the printed page number counts from one, and a placeholder
  // used twice is replaced both times.
  EXPECT_EQ(document.footerText(1), "2/2 2");
  EXPECT_NEAR(Value({96, Measurement::Pixels}).mm(), 25.4, 1e-9);
  EXPECT_NEAR(Value::millimetres(5).as(Measurement::Units), 500, 1e-9);
  gui::ValueRect rect{Value::millimetres(1), Value::millimetres(2), Value::millimetres(3),
                      Value::millimetres(4)};
  // Sides are numbered from one in the order left, top, right, bottom, so 3 is the right side and
  // 4 the bottom.
  EXPECT_EQ(rect.value(3).amount, 3);
  EXPECT_EQ(rect.value(4).amount, 4);
}

// The platform's printers: the default printer is the entry of the list that the system
// names as its default. A machine without printers has nothing to show (reported skipped).
TEST(PlatformPrinters, DefaultIsInTheList) {
  orvtest::ensureApp();
  gui::PrinterSystem& system = gui::printerSystem();
  const QStringList names = system.printerNames();
  if (names.isEmpty()) GTEST_SKIP() << "this machine has no printer";
  const int index = system.defaultPrinter();
  const QString systemDefault = QPrinterInfo::defaultPrinterName();
  // With no system default the index is -1 even though the list has printers, and there is no name
  // left to compare.
  if (systemDefault.isEmpty()) {
    EXPECT_EQ(index, -1);
    return;
  }
  // Both bounds are fatal assertions because the index is used on the list right after them.
  ASSERT_GE(index, 0);
  ASSERT_LT(index, names.size());
  EXPECT_EQ(names[index], systemDefault);
}

}  // namespace
