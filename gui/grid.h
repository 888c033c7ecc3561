// The string grid of the windows: text cells addressed by column and row, counts that include
// the fixed rows and columns, column widths and row heights in pixels, grid lines, range
// selection and column sizing by the mouse.
#pragma once

#include <QAbstractScrollArea>
#include <QString>
#include <vector>

class QPainter;

#include "gui/errors.h"

namespace gui {

// A grid operation that the grid refuses ("Fixed row count must be less than row count").
class EInvalidGridOperation : public Exception {
 public:
  using Exception::Exception;
};

enum GridOption : unsigned {
  goFixedVertLine = 1u << 0,
  goFixedHorzLine = 1u << 1,
  goVertLine = 1u << 2,
  goHorzLine = 1u << 3,
  goRangeSelect = 1u << 4,
  goColSizing = 1u << 5,
  goRowSizing = 1u << 6,
};

// Columns left..right and rows top..bottom, inclusive.
struct GridRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const GridRect&) const = default;
  bool contains(int col, int row) const {
    return col >= left && col <= right && row >= top && row <= bottom;
  }
};

class StringGrid : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int kDefaultColWidth = 64;
  static constexpr int kDefaultRowHeight = 24;

  // As the class library makes one: 5 x 5 cells, one fixed row and column, all lines, range
  // selection.
  explicit StringGrid(QWidget* parent = nullptr);
  StringGrid(const StringGrid&) = delete;
  StringGrid& operator=(const StringGrid&) = delete;

  // Counts include the fixed rows and columns. A count below 1 becomes 1; a count at or below
  // the fixed count lowers the fixed count to count - 1. Cells beyond a lowered count are
  // dropped.
  int colCount() const { return colCount_; }
  void setColCount(int count);
  int rowCount() const { return rowCount_; }
  void setRowCount(int count);

  // Throws EInvalidGridOperation when count < 0 ("Grid index out of range") or when count is
  // not less than the row (column) count.
  int fixedRows() const { return fixedRows_; }
  void setFixedRows(int count);
  int fixedCols() const { return fixedCols_; }
  void setFixedCols(int count);

  // Reading outside the grid gives an empty text; writing outside it throws
  // EInvalidGridOperation ("Grid index out of range").
  QString cell(int col, int row) const;
  void setCell(int col, int row, const QString& text);

  // Widths and heights in pixels, 0 or more (a column of width 0 is not drawn). Out-of-range
  // indexes throw EInvalidGridOperation.
  int colWidth(int col) const;
  void setColWidth(int col, int width);
  int rowHeight(int row) const;
  void setRowHeight(int row, int height);
  int defaultColWidth() const { return defaultColWidth_; }
  void setDefaultColWidth(int width);  // sets every column
  int defaultRowHeight() const { return defaultRowHeight_; }
  void setDefaultRowHeight(int height);  // sets every row

  unsigned options() const { return options_; }
  void setOptions(unsigned options);
  int gridLineWidth() const { return gridLineWidth_; }
  void setGridLineWidth(int width);

  // The selected range and the current cell (the corner where the selection was started or
  // moved to); always inside the non-fixed cells.
  GridRect selection() const { return selection_; }
  void setSelection(const GridRect& range);
  int col() const { return currentCol_; }
  int row() const { return currentRow_; }
  void setCurrent(int col, int row);

  // Where a cell is drawn in the viewport (scrolled columns and rows move; fixed ones stay);
  // an empty rectangle when it is scrolled out.
  QRect cellRect(int col, int row) const;
  // The cell under a viewport point; false outside every cell.
  bool cellAt(const QPoint& point, int& col, int& row) const;
  // Scrolls so that the cell is visible.
  void scrollToCell(int col, int row);

  QSize sizeHint() const override;

 signals:
  void selectionChanged();
  void columnResized(int col);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  int vertLine(int col) const;  // the width of the line after col
  int horzLine(int row) const;  // the height of the line after row
  int fixedWidth() const;
  int fixedHeight() const;
  int scrollableWidth() const;
  int scrollableHeight() const;
  int colLeft(int col) const;  // viewport x of a column (before scrolling for fixed ones)
  int rowTop(int row) const;
  int sizingBorderAt(const QPoint& point) const;  // the column whose right border is there, or -1
  void paintBand(QPainter& painter, bool fixedCols, bool fixedRows, const QRect& clip);
  void paintCell(QPainter& painter, int col, int row, QPoint topLeft);
  void resizeCells();
  void clampSelection();
  void updateScrollBars();
  void selectFromAnchor(int col, int row, bool extend);
  void moveCurrent(int dCol, int dRow, bool extend);

  int colCount_ = 5;
  int rowCount_ = 5;
  int fixedCols_ = 1;  // invariant: 0 <= fixedCols_ < colCount_
  int fixedRows_ = 1;  // invariant: 0 <= fixedRows_ < rowCount_
  int defaultColWidth_ = kDefaultColWidth;
  int defaultRowHeight_ = kDefaultRowHeight;
  int gridLineWidth_ = 1;
  unsigned options_ = goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect;
  std::vector<std::vector<QString>> cells_;  // [row][col]; always rowCount_ x colCount_
  std::vector<int> colWidths_;               // colCount_ entries
  std::vector<int> rowHeights_;              // rowCount_ entries
  GridRect selection_{1, 1, 1, 1};
  int currentCol_ = 1, currentRow_ = 1;
  int anchorCol_ = 1, anchorRow_ = 1;
  int sizingCol_ = -1;  // the column being sized by the mouse, or -1
  int sizingStartX_ = 0;
  int sizingStartWidth_ = 0;
  bool selecting_ = false;
};

}  // namespace gui
