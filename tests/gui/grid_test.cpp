// The string grid: counts and fixed rows, cells, widths, selection, sizing, screenshot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include "gui/grid.h"
#include "tests/common/qtapp.h"

namespace {

using gui::StringGrid;

// Drives the string grid through its setters and through synthetic mouse and key events, then
// compares counts, cell rectangles, selection and pixels with fixed expectations. Each test builds
// its own grid, so grid state does not pass from one test to the next; the fixture ensures the
// application object that widgets need before a test body runs. Refused calls go through errorOf,
// which turns the exception into text that can be compared in place. Mouse tests take their
// positions from cellRect and hand them to drag, which builds a press, two moves and a release out
// of sendMouse.
class GridTest : public ::testing::Test {
 protected:
  void SetUp() override { orvtest::ensureApp(); }
};

// An empty result means that f did not throw, so comparing with a message also proves that the
// call was refused. Other exception types are not caught here and fail the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const gui::EInvalidGridOperation& e) {
    return e.what();
  }
  return "";
}

TEST_F(GridTest, StartsAsTheClassLibraryMakesIt) {
  StringGrid grid;
  EXPECT_EQ(grid.colCount(), 5);
  EXPECT_EQ(grid.rowCount(), 5);
  EXPECT_EQ(grid.fixedCols(), 1);
  EXPECT_EQ(grid.fixedRows(), 1);
  EXPECT_EQ(grid.colWidth(4), 64);
  EXPECT_EQ(grid.rowHeight(4), 24);
  EXPECT_EQ(grid.selection(), (gui::GridRect{1, 1, 1, 1}));
}

TEST_F(GridTest, CountsIncludeFixedRowsAndLowerThem) {
  StringGrid grid;
  grid.setColCount(4);
  grid.setFixedCols(0);
  grid.setRowCount(1);  // one fixed row in a one-row grid is impossible: it becomes ordinary
  EXPECT_EQ(grid.rowCount(), 1);
  EXPECT_EQ(grid.fixedRows(), 0);
  EXPECT_EQ(errorOf([&] { grid.setFixedRows(1); }), "Fixed row count must be less than row count");
  EXPECT_EQ(errorOf([&] { grid.setFixedRows(-1); }), "Grid index out of range");
  // The grid has four columns at this point, so four fixed ones would leave no ordinary column.
  EXPECT_EQ(errorOf([&] { grid.setFixedCols(4); }),
            "Fixed column count must be less than column count");
  // The tally's rhythm: header only, add rows one by one, then fix the header.
  for (int i = 0; i < 3; ++i) grid.setRowCount(grid.rowCount() + 1);
  grid.setFixedRows(1);
  EXPECT_EQ(grid.rowCount(), 4);
  EXPECT_EQ(grid.fixedRows(), 1);
  EXPECT_EQ(grid.selection().top, 1);  // the selection never sits in a fixed row
  // Zero is raised to one row, and the fixed row turns ordinary again because a single row cannot
  // be both fixed and selectable.
  grid.setRowCount(0);
  EXPECT_EQ(grid.rowCount(), 1);
  EXPECT_EQ(grid.fixedRows(), 0);
  grid.setRowCount(5);
  // Four of five rows are fixed, then the grid shrinks to three: the fixed count drops to 3 - 1 =
  // 2, which keeps one ordinary row.
  grid.setFixedRows(4);
  grid.setRowCount(3);
  EXPECT_EQ(grid.fixedRows(), 2);
  grid.setColCount(1);
  EXPECT_EQ(grid.fixedCols(), 0);
  grid.setColCount(-3);
  EXPECT_EQ(grid.colCount(), 1);
}

TEST_F(GridTest, CellsByColumnAndRow) {
  StringGrid grid;
  grid.setColCount(2);
  grid.setRowCount(3);
  grid.setCell(1, 2, QString::fromUtf8("值"));
  grid.setCell(0, 0, "Name");
  EXPECT_EQ(grid.cell(1, 2), QString::fromUtf8("值"));
  EXPECT_EQ(grid.cell(0, 0), "Name");
  EXPECT_EQ(grid.cell(2, 0), "");  // outside: empty
  EXPECT_EQ(grid.cell(-1, 0), "");
  EXPECT_EQ(errorOf([&] { grid.setCell(2, 0, "x"); }), "Grid index out of range");
  EXPECT_EQ(errorOf([&] { grid.setCell(0, 3, "x"); }), "Grid index out of range");
  grid.setRowCount(2);  // the dropped row's cells go with it
  // Growing back to three rows shows that the old text was discarded and not just hidden, while
  // row 0 keeps its text.
  grid.setRowCount(3);
  EXPECT_EQ(grid.cell(1, 2), "");
  EXPECT_EQ(grid.cell(0, 0), "Name");
}

TEST_F(GridTest, ColumnWidthsInPixelsDownToZero) {
  StringGrid grid;
  grid.resize(600, 300);
  grid.setColCount(4);
  grid.setFixedCols(0);
  grid.setFixedRows(0);
  int widths[] = {100, 4, 0, 350};
  for (int c = 0; c < 4; ++c) grid.setColWidth(c, widths[c]);
  // A negative width is stored as zero rather than refused; the next call restores 100 so that the
  // loop can compare with the table.
  grid.setColWidth(0, -7);
  EXPECT_EQ(grid.colWidth(0), 0);
  grid.setColWidth(0, 100);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(grid.colWidth(c), widths[c]);
  EXPECT_EQ(grid.cellRect(1, 0), QRect(101, 0, 4, 24));  // 100 + one line
  // Every column, the zero-width one too, is followed by a line one pixel wide: 100 + 1 + 4 + 1 +
  // 0 + 1 puts column 3 at x = 107.
  EXPECT_EQ(grid.cellRect(3, 0).left(), 100 + 1 + 4 + 1 + 0 + 1);
  int col = -1, row = -1;
  ASSERT_TRUE(grid.cellAt(QPoint(107, 5), col, row));
  EXPECT_EQ(col, 3);  // the zero-width column takes no point but its line
  EXPECT_EQ(errorOf([&] { grid.setColWidth(4, 1); }), "Grid index out of range");
  // The call replaces the whole option set, so the line options go off and column 1 starts at 100
  // instead of 101.
  grid.setOptions(gui::goRangeSelect);  // no lines: columns touch
  EXPECT_EQ(grid.cellRect(1, 0).left(), 100);
}

// Delivers the event synchronously, so its effects can be checked right after the call. The button
// argument is the one that caused the event and buttons are those held afterwards, which is why a
// move passes NoButton together with a held left button.
void sendMouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButton button,
               Qt::MouseButtons buttons, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QMouseEvent event(type, QPointF(at), QPointF(target->mapToGlobal(at)), button, buttons, mods);
  QApplication::sendEvent(target, &event);
}

// The events go to the viewport, the child widget that shows the cells, and not to the grid
// itself. The release reports no held buttons, which ends the drag.
void drag(StringGrid& grid, QPoint from, QPoint to) {
  QWidget* v = grid.viewport();
  sendMouse(v, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  sendMouse(v, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
  sendMouse(v, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
  sendMouse(v, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

TEST_F(GridTest, RangeSelectionByMouseAndKeys) {
  StringGrid grid;
  grid.resize(500, 300);
  grid.show();
  QPoint a = grid.cellRect(1, 1).center();
  QPoint b = grid.cellRect(3, 2).center();
  // Dragging backwards makes (3,2) the anchor and (1,1) the current cell, yet the selection comes
  // back ordered as left, top, right, bottom.
  drag(grid, b, a);
  EXPECT_EQ(grid.selection(), (gui::GridRect{1, 1, 3, 2}));
  EXPECT_EQ(grid.col(), 1);
  EXPECT_EQ(grid.row(), 1);
  QTest::keyClick(&grid, Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(grid.selection(), (gui::GridRect{1, 2, 3, 2}));  // anchor (3,2), current (1,2)
  // Without Shift the range collapses: the current cell moves from (1,2) to (2,2) and is the whole
  // selection.
  QTest::keyClick(&grid, Qt::Key_Right);
  EXPECT_EQ(grid.selection(), (gui::GridRect{2, 2, 2, 2}));
  drag(grid, grid.cellRect(0, 0).center(), b);  // fixed cells are not selected
  EXPECT_EQ(grid.selection(), (gui::GridRect{2, 2, 2, 2}));

  // With range selection off, the drag selects the pressed cell alone, and Shift with an arrow key
  // just moves it.
  grid.setOptions(grid.options() & ~gui::goRangeSelect);
  drag(grid, a, b);
  EXPECT_EQ(grid.selection(), (gui::GridRect{1, 1, 1, 1}));
  QTest::keyClick(&grid, Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(grid.selection(), (gui::GridRect{1, 2, 1, 2}));
  // Range selection is still off, so the rectangle shrinks to the cell given by its first two
  // numbers.
  grid.setSelection({4, 4, 2, 3});
  EXPECT_EQ(grid.selection(), (gui::GridRect{4, 4, 4, 4}));
}

TEST_F(GridTest, ColumnSizingByMouseOnlyWithTheOption) {
  StringGrid grid;
  grid.resize(500, 300);
  grid.show();
  // QRect::right() is the last pixel inside the cell, so one more lands on the grid line that is
  // dragged to size the column.
  QPoint border(grid.cellRect(1, 0).right() + 1, 10);
  drag(grid, border, border + QPoint(40, 0));
  EXPECT_EQ(grid.colWidth(1), 64);
  grid.setOptions(grid.options() | gui::goColSizing);
  int resized = -1;
  QObject::connect(&grid, &StringGrid::columnResized, [&](int c) { resized = c; });
  drag(grid, border, border + QPoint(40, 0));
  EXPECT_EQ(grid.colWidth(1), 104);
  EXPECT_EQ(resized, 1);
  // The border has moved by 40 pixels and must be read again. At y = 40 the point lies below the
  // 24-pixel header, so sizing is tried from an ordinary row here.
  border = QPoint(grid.cellRect(1, 0).right() + 1, 40);
  drag(grid, border, border - QPoint(200, 0));  // narrowed to nothing
  EXPECT_EQ(grid.colWidth(1), 0);
  // Column 1 has no width left, so the pixel before column 2 is column 1's own line; column 0's
  // line is one pixel further left. Dragging it by 3 gives a width of 0 + 3.
  border = QPoint(grid.cellRect(2, 0).left() - 1, 40);
  drag(grid, border, border + QPoint(3, 0));  // the closed column opens again
  EXPECT_EQ(grid.colWidth(1), 3);
}

TEST_F(GridTest, FixedRowsStayOnTopWhileTheRestScrolls) {
  StringGrid grid;
  grid.resize(300, 200);
  grid.setColCount(2);
  grid.setRowCount(100);
  grid.setFixedCols(0);
  grid.show();
  // A hundred rows of 24 pixels cannot fit in 200, so making row 90 current has to scroll. Row 1
  // then has an empty rectangle, while fixed row 0 keeps its place and still takes the points over
  // it.
  grid.setCurrent(0, 90);
  EXPECT_GT(grid.verticalScrollBar()->value(), 0);
  EXPECT_EQ(grid.cellRect(0, 0), QRect(0, 0, 64, 24));
  EXPECT_TRUE(grid.cellRect(0, 1).isEmpty());
  EXPECT_FALSE(grid.cellRect(0, 90).isEmpty());
  int col = -1, row = -1;
  ASSERT_TRUE(grid.cellAt(QPoint(5, 5), col, row));
  EXPECT_EQ(row, 0);
}

TEST_F(GridTest, ScreenshotOfATallyGrid) {
  StringGrid grid;
  grid.setColCount(4);
  grid.setFixedCols(0);
  grid.setRowCount(1);
  grid.setOptions(gui::goFixedVertLine | gui::goFixedHorzLine | gui::goVertLine | gui::goHorzLine |
                  gui::goRangeSelect | gui::goColSizing);
  const char* header[] = {"Name", "Value", "Count", "Ratio"};
  int widths[] = {100, 350, 100, 100};
  for (int c = 0; c < 4; ++c) {
    grid.setCell(c, 0, header[c]);
    grid.setColWidth(c, widths[c]);
  }
  const char* rows[][4] = {
      {"q1", "No", "2", "67"}, {"", "Yes", "1", "33"}, {"城市", "台北", "3", "100"}};
  for (auto& r : rows) {
    grid.setRowCount(grid.rowCount() + 1);
    for (int c = 0; c < 4; ++c) grid.setCell(c, grid.rowCount() - 1, QString::fromUtf8(r[c]));
  }
  // The header can be fixed only once there are data rows, because the fixed count must stay below
  // the row count.
  grid.setFixedRows(1);
  grid.setFont(QFont("Noto Sans CJK TC", 11));
  grid.resize(680, 140);
  grid.show();
  QString path = orvtest::saveScreenshot(grid, "grid");
  QImage image(path);
  ASSERT_FALSE(image.isNull());
  qreal scale = grid.devicePixelRatioF();  // the picture is in device pixels
  EXPECT_EQ(image.size(), grid.size() * scale);
  // The fixed row is grey, the cells white: the picture is not blank.
  EXPECT_NE(image.pixelColor((QPointF(50, 10) * scale).toPoint()),
            image.pixelColor((QPointF(50, 40) * scale).toPoint()));
}

}  // namespace
