/*
 * Draws a scrollable grid of text cells with fixed leading rows and columns, and handles
 * selection, keyboard moves and column dragging. The selection is held as an anchor and a current
 * cell; input and setters change those two, and clampSelection derives the rectangle from them and
 * emits the signal. Scroll bar values are pixel offsets into the part that is not fixed, so
 * layout, hit testing and painting start that part at the fixed extent minus the offset. Changes
 * to counts, sizes or line options must be followed by updateScrollBars to keep the ranges in
 * step.
 */
#include "gui/grid.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace gui {

namespace {

// Distance in pixels, on either side of a column's right edge, at which the edge can be grabbed.
constexpr int kSizingTolerance = 3;

[[noreturn]] void outOfRange() {
  throw EInvalidGridOperation("Grid index out of range");
}

const QColor kFixedColour(0xf0, 0xf0, 0xf0);
const QColor kFixedLineColour(0x80, 0x80, 0x80);
const QColor kLineColour(0xc0, 0xc0, 0xc0);

}  // namespace

StringGrid::StringGrid(QWidget* parent) : QAbstractScrollArea(parent) {
  // The vectors must be filled before updateScrollBars, which sums widths and heights up to the
  // current counts.
  resizeCells();
  // Tracking delivers moves with no button held, which the resize cursor depends on.
  viewport()->setMouseTracking(true);
  viewport()->setBackgroundRole(QPalette::Base);
  setFocusPolicy(Qt::StrongFocus);
  updateScrollBars();
}

// Cells that remain keep their text and size, and new ones start empty with the default size. Text
// cut off by shrinking is gone, so growing again brings back empty cells.
void StringGrid::resizeCells() {
  cells_.resize(rowCount_);
  for (auto& row : cells_) row.resize(colCount_);
  colWidths_.resize(colCount_, defaultColWidth_);
  rowHeights_.resize(rowCount_, defaultRowHeight_);
}

void StringGrid::setColCount(int count) {
  count = std::max(count, 1);
  if (count == colCount_) return;
  // At least one column must stay scrollable, or clampSelection would call std::clamp with its
  // lower bound above the upper one. With 2 fixed columns, a new count of 2 leaves 1 fixed.
  if (count <= fixedCols_) fixedCols_ = count - 1;
  colCount_ = count;
  // The storage is resized before clampSelection, since that may emit selectionChanged and a
  // receiver may read cells at once.
  resizeCells();
  clampSelection();
  updateScrollBars();
  viewport()->update();
}

void StringGrid::setRowCount(int count) {
  count = std::max(count, 1);
  if (count == rowCount_) return;
  if (count <= fixedRows_) fixedRows_ = count - 1;
  rowCount_ = count;
  resizeCells();
  clampSelection();
  updateScrollBars();
  viewport()->update();
}

void StringGrid::setFixedRows(int count) {
  if (count < 0) outOfRange();
  // Equality is refused as well, because the selection needs at least one row outside the fixed
  // ones.
  if (count >= rowCount_)
    throw EInvalidGridOperation("Fixed row count must be less than row count");
  fixedRows_ = count;
  clampSelection();
  updateScrollBars();
  viewport()->update();
}

void StringGrid::setFixedCols(int count) {
  if (count < 0) outOfRange();
  if (count >= colCount_) {
    throw EInvalidGridOperation("Fixed column count must be less than column count");
  }
  fixedCols_ = count;
  clampSelection();
  updateScrollBars();
  viewport()->update();
}

QString StringGrid::cell(int col, int row) const {
  // Reading outside the grid gives an empty text, whereas setCell throws for the same position.
  if (col < 0 || row < 0 || col >= colCount_ || row >= rowCount_) return QString();
  return cells_[row][col];
}

void StringGrid::setCell(int col, int row, const QString& text) {
  if (col < 0 || row < 0 || col >= colCount_ || row >= rowCount_) outOfRange();
  cells_[row][col] = text;
  viewport()->update();
}

int StringGrid::colWidth(int col) const {
  if (col < 0 || col >= colCount_) outOfRange();
  return colWidths_[col];
}

void StringGrid::setColWidth(int col, int width) {
  if (col < 0 || col >= colCount_) outOfRange();
  colWidths_[col] = std::max(width, 0);
  updateScrollBars();
  viewport()->update();
}

int StringGrid::rowHeight(int row) const {
  if (row < 0 || row >= rowCount_) outOfRange();
  return rowHeights_[row];
}

void StringGrid::setRowHeight(int row, int height) {
  if (row < 0 || row >= rowCount_) outOfRange();
  rowHeights_[row] = std::max(height, 0);
  updateScrollBars();
  viewport()->update();
}

void StringGrid::setDefaultColWidth(int width) {
  defaultColWidth_ = std::max(width, 0);
  // This overwrites widths set for single columns; columns added later start with the new default
  // too.
  std::fill(colWidths_.begin(), colWidths_.end(), defaultColWidth_);
  updateScrollBars();
  viewport()->update();
}

void StringGrid::setDefaultRowHeight(int height) {
  defaultRowHeight_ = std::max(height, 0);
  std::fill(rowHeights_.begin(), rowHeights_.end(), defaultRowHeight_);
  updateScrollBars();
  viewport()->update();
}

void StringGrid::setOptions(unsigned options) {
  options_ = options;
  // Without range selection the anchor may not differ from the current cell, so an existing range
  // shrinks to that cell.
  if ((options_ & goRangeSelect) == 0) {
    anchorCol_ = currentCol_;
    anchorRow_ = currentRow_;
    selectFromAnchor(currentCol_, currentRow_, false);
  }
  updateScrollBars();
  viewport()->update();
}

void StringGrid::setGridLineWidth(int width) {
  gridLineWidth_ = std::max(width, 0);
  updateScrollBars();
  viewport()->update();
}

// Pulls anchor and current cell into the area outside the fixed bands and rebuilds the rectangle.
// It relies on the fixed counts being smaller than the total counts.
void StringGrid::clampSelection() {
  auto clampCol = [this](int c) { return std::clamp(c, fixedCols_, colCount_ - 1); };
  auto clampRow = [this](int r) { return std::clamp(r, fixedRows_, rowCount_ - 1); };
  anchorCol_ = clampCol(anchorCol_);
  anchorRow_ = clampRow(anchorRow_);
  currentCol_ = clampCol(currentCol_);
  currentRow_ = clampRow(currentRow_);
  GridRect range{std::min(anchorCol_, currentCol_), std::min(anchorRow_, currentRow_),
                 std::max(anchorCol_, currentCol_), std::max(anchorRow_, currentRow_)};
  // Only a changed rectangle is reported: if anchor and current cell swap corners, the range stays
  // equal and no signal is sent.
  if (!(range == selection_)) {
    selection_ = range;
    emit selectionChanged();
  }
}

void StringGrid::setSelection(const GridRect& range) {
  // The corners may come in any order; the bottom right one becomes the current cell. The view is
  // not scrolled to it, unlike in setCurrent.
  anchorCol_ = std::min(range.left, range.right);
  anchorRow_ = std::min(range.top, range.bottom);
  currentCol_ = std::max(range.left, range.right);
  currentRow_ = std::max(range.top, range.bottom);
  if ((options_ & goRangeSelect) == 0) {
    anchorCol_ = currentCol_;
    anchorRow_ = currentRow_;
  }
  clampSelection();
  viewport()->update();
}

void StringGrid::setCurrent(int col, int row) {
  selectFromAnchor(col, row, false);
}

// Extending leaves the anchor where it is: with the anchor at column 2, row 2, a move to column 4,
// row 3 selects columns 2 to 4 and rows 2 to 3.
void StringGrid::selectFromAnchor(int col, int row, bool extend) {
  if (!extend || (options_ & goRangeSelect) == 0) {
    anchorCol_ = col;
    anchorRow_ = row;
  }
  currentCol_ = col;
  currentRow_ = row;
  // Clamping comes first so that scrollToCell gets an existing cell even when the caller passed a
  // position outside the grid.
  clampSelection();
  scrollToCell(currentCol_, currentRow_);
  viewport()->update();
}

// Space taken by the line to the right of a column. It is 0 when the option is off, so layout and
// painting close the gap together.
int StringGrid::vertLine(int col) const {
  unsigned wanted = col < fixedCols_ ? goFixedVertLine : goVertLine;
  return (options_ & wanted) != 0 ? gridLineWidth_ : 0;
}

int StringGrid::horzLine(int row) const {
  unsigned wanted = row < fixedRows_ ? goFixedHorzLine : goHorzLine;
  return (options_ & wanted) != 0 ? gridLineWidth_ : 0;
}

int StringGrid::fixedWidth() const {
  int w = 0;
  for (int c = 0; c < fixedCols_; ++c) w += colWidths_[c] + vertLine(c);
  return w;
}

int StringGrid::fixedHeight() const {
  int h = 0;
  for (int r = 0; r < fixedRows_; ++r) h += rowHeights_[r] + horzLine(r);
  return h;
}

int StringGrid::scrollableWidth() const {
  int w = 0;
  for (int c = fixedCols_; c < colCount_; ++c) w += colWidths_[c] + vertLine(c);
  return w;
}

int StringGrid::scrollableHeight() const {
  int h = 0;
  for (int r = fixedRows_; r < rowCount_; ++r) h += rowHeights_[r] + horzLine(r);
  return h;
}

int StringGrid::colLeft(int col) const {
  int x = 0;
  int first = 0;
  if (col >= fixedCols_) {
    // With a fixed width of 40 and an offset of 30, the first scrollable column starts at 10,
    // partly beneath the fixed band.
    x = fixedWidth() - horizontalScrollBar()->value();
    first = fixedCols_;
  }
  for (int c = first; c < col; ++c) x += colWidths_[c] + vertLine(c);
  return x;
}

int StringGrid::rowTop(int row) const {
  int y = 0;
  int first = 0;
  if (row >= fixedRows_) {
    y = fixedHeight() - verticalScrollBar()->value();
    first = fixedRows_;
  }
  for (int r = first; r < row; ++r) y += rowHeights_[r] + horzLine(r);
  return y;
}

QRect StringGrid::cellRect(int col, int row) const {
  if (col < 0 || row < 0 || col >= colCount_ || row >= rowCount_) return QRect();
  QRect rect(colLeft(col), rowTop(row), colWidths_[col], rowHeights_[row]);
  QRect visible = viewport()->rect();
  // Cutting at the fixed band leaves just the part that can be seen; a cell scrolled wholly behind
  // it gives an empty rectangle.
  if (col >= fixedCols_) visible.setLeft(fixedWidth());
  if (row >= fixedRows_) visible.setTop(fixedHeight());
  return rect.intersected(visible);
}

// Finds column and row separately and writes the outputs only when both are found. The grid line
// after a cell counts as part of it, and a column that takes up no pixels is never hit.
bool StringGrid::cellAt(const QPoint& point, int& col, int& row) const {
  int foundCol = -1;
  int fw = fixedWidth();
  // A point over the fixed columns is searched from 0 without the offset. Otherwise, with a fixed
  // width of 40 and an offset of 30, x = 45 falls into a first scrollable column that covers 10 to
  // 74.
  int x = point.x() < fw ? 0 : fw - horizontalScrollBar()->value();
  for (int c = point.x() < fw ? 0 : fixedCols_; c < colCount_; ++c) {
    int next = x + colWidths_[c] + vertLine(c);
    if (point.x() >= x && point.x() < next) {
      foundCol = c;
      break;
    }
    x = next;
  }
  int foundRow = -1;
  int fh = fixedHeight();
  int y = point.y() < fh ? 0 : fh - verticalScrollBar()->value();
  for (int r = point.y() < fh ? 0 : fixedRows_; r < rowCount_; ++r) {
    int next = y + rowHeights_[r] + horzLine(r);
    if (point.y() >= y && point.y() < next) {
      foundRow = r;
      break;
    }
    y = next;
  }
  if (foundCol < 0 || foundRow < 0) return false;
  col = foundCol;
  row = foundRow;
  return true;
}

void StringGrid::scrollToCell(int col, int row) {
  if (col >= fixedCols_ && col < colCount_) {
    // Adding the offset and taking off the fixed width turns the viewport position into a content
    // position, the unit the bar's value uses.
    int left = colLeft(col) + horizontalScrollBar()->value() - fixedWidth();
    int width = colWidths_[col];
    int room = viewport()->width() - fixedWidth();
    QScrollBar* bar = horizontalScrollBar();
    // Scrolls no further than needed: left 200, width 50 and room 150 at offset 0 give min(200,
    // 100) = 100. A column of width 300 is wider than the room and gives min(200, 350) = 200, so
    // its left edge shows.
    if (left < bar->value())
      bar->setValue(left);
    else if (left + width > bar->value() + room)
      bar->setValue(std::min(left, left + width - room));
  }
  if (row >= fixedRows_ && row < rowCount_) {
    int top = rowTop(row) + verticalScrollBar()->value() - fixedHeight();
    int height = rowHeights_[row];
    int room = viewport()->height() - fixedHeight();
    QScrollBar* bar = verticalScrollBar();
    if (top < bar->value())
      bar->setValue(top);
    else if (top + height > bar->value() + room)
      bar->setValue(std::min(top, top + height - room));
  }
}

void StringGrid::updateScrollBars() {
  int roomX = std::max(0, viewport()->width() - fixedWidth());
  int roomY = std::max(0, viewport()->height() - fixedHeight());
  // The largest offset is the content that does not fit: 500 pixels of columns in a room of 300
  // give 0 to 200. When everything fits the range is 0 to 0.
  horizontalScrollBar()->setRange(0, std::max(0, scrollableWidth() - roomX));
  horizontalScrollBar()->setPageStep(std::max(1, roomX));
  horizontalScrollBar()->setSingleStep(std::max(1, defaultColWidth_));
  verticalScrollBar()->setRange(0, std::max(0, scrollableHeight() - roomY));
  verticalScrollBar()->setPageStep(std::max(1, roomY));
  verticalScrollBar()->setSingleStep(std::max(1, defaultRowHeight_));
}

void StringGrid::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // The room for the scrollable part depends on the viewport size, so the ranges are worked out
  // anew.
  updateScrollBars();
}

void StringGrid::scrollContentsBy(int, int) {
  // Everything is repainted instead of shifting the pixels, because the fixed bands must stay in
  // place.
  viewport()->update();
}

QSize StringGrid::sizeHint() const {
  int w = fixedWidth() + scrollableWidth() + 2 * frameWidth();
  int h = fixedHeight() + scrollableHeight() + 2 * frameWidth();
  return QSize(std::min(w, 800), std::min(h, 600));
}

void StringGrid::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.setFont(font());
  QRect area = viewport()->rect();
  painter.fillRect(area, palette().base());
  // Fixed bands larger than the viewport are cut to it, which leaves the scrollable quadrants
  // empty for paintBand to skip.
  int fw = std::min(fixedWidth(), area.width());
  int fh = std::min(fixedHeight(), area.height());
  // Scrolled cells first, then the fixed bands over them, each clipped to its quadrant.
  paintBand(painter, false, false, QRect(QPoint(fw, fh), area.bottomRight()));
  // A QRect built from two points includes both of them, hence fw - 1 as the last column of
  // pixels.
  paintBand(painter, true, false, QRect(QPoint(0, fh), QPoint(fw - 1, area.bottom())));
  paintBand(painter, false, true, QRect(QPoint(fw, 0), QPoint(area.right(), fh - 1)));
  paintBand(painter, true, true, QRect(0, 0, fw, fh));
}

void StringGrid::paintBand(QPainter& painter, bool fixedCols, bool fixedRows, const QRect& clip) {
  if (clip.isEmpty()) return;
  painter.setClipRect(clip);
  int rowBegin = fixedRows ? 0 : fixedRows_;
  int rowEnd = fixedRows ? fixedRows_ : rowCount_;
  int colBegin = fixedCols ? 0 : fixedCols_;
  int colEnd = fixedCols ? fixedCols_ : colCount_;
  int y = fixedRows ? 0 : fixedHeight() - verticalScrollBar()->value();
  for (int r = rowBegin; r < rowEnd && y <= clip.bottom(); ++r) {
    int rowExtent = rowHeights_[r] + horzLine(r);
    // Rows wholly above the clip are not drawn but still advance y, and the loop ends at the first
    // row below it.
    if (y + rowExtent > clip.top()) {
      int x = fixedCols ? 0 : fixedWidth() - horizontalScrollBar()->value();
      for (int c = colBegin; c < colEnd && x <= clip.right(); ++c) {
        int colExtent = colWidths_[c] + vertLine(c);
        if (x + colExtent > clip.left()) paintCell(painter, c, r, QPoint(x, y));
        x += colExtent;
      }
    }
    y += rowExtent;
  }
}

void StringGrid::paintCell(QPainter& painter, int c, int r, QPoint at) {
  QRect rect(at, QSize(colWidths_[c], rowHeights_[r]));
  bool fixed = c < fixedCols_ || r < fixedRows_;
  // The current cell of a focused grid keeps its plain colours inside a highlighted range and gets
  // a dotted frame instead. Without the focus it is highlighted like the rest of the range.
  bool focusedCell = hasFocus() && c == currentCol_ && r == currentRow_;
  QColor fill = fixed ? kFixedColour : palette().color(QPalette::Base);
  QColor ink = palette().color(QPalette::Text);
  if (!fixed && selection_.contains(c, r) && !focusedCell) {
    fill = palette().color(QPalette::Highlight);
    ink = palette().color(QPalette::HighlightedText);
  }
  // A cell with no width or height has no room for text, but its grid lines are still drawn below.
  if (!rect.isEmpty()) {
    painter.fillRect(rect, fill);
    painter.setPen(ink);
    painter.drawText(rect.adjusted(2, 2, -1, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     cells_[r][c]);
    if (focusedCell) {
      painter.setPen(QPen(ink, 1, Qt::DotLine));
      painter.drawRect(rect.adjusted(0, 0, -1, -1));
    }
  }
  QColor line = fixed ? kFixedLineColour : kLineColour;
  int lineX = vertLine(c), lineY = horzLine(r);
  // Each line is lengthened by the thickness of the other one, so the corner where they meet is
  // filled.
  if (lineX > 0)
    painter.fillRect(QRect(rect.right() + 1, rect.top(), lineX, rect.height() + lineY), line);
  if (lineY > 0)
    painter.fillRect(QRect(rect.left(), rect.bottom() + 1, rect.width() + lineX, lineY), line);
}

int StringGrid::sizingBorderAt(const QPoint& point) const {
  if ((options_ & goColSizing) == 0) return -1;
  int found = -1;
  // Starting one above the tolerance lets a distance of 4 still set found, so the check on best at
  // the end is what rejects it.
  int best = kSizingTolerance + 1;
  int rowCol = 0, rowRow = 0;
  int totalHeight = fixedHeight() + scrollableHeight() - verticalScrollBar()->value();
  if (point.y() > totalHeight && !cellAt(point, rowCol, rowRow)) return -1;
  for (int c = 0; c < colCount_; ++c) {
    int right = colLeft(c) + colWidths_[c];
    if (c >= fixedCols_ && right < fixedWidth()) continue;  // scrolled out
    int distance = std::abs(point.x() - right);
    if (distance <= best) {  // ties go to the later column, so a closed one can be reopened
      best = distance;
      found = c;
    }
  }
  return best <= kSizingTolerance ? found : -1;
}

void StringGrid::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  setFocus(Qt::MouseFocusReason);
  QPoint at = event->position().toPoint();
  // Borders are tested before cells, so a press within the tolerance starts a resize even though
  // it also lies on a cell.
  int border = sizingBorderAt(at);
  if (border >= 0) {
    sizingCol_ = border;
    sizingStartX_ = at.x();
    sizingStartWidth_ = colWidths_[border];
    return;
  }
  int c = 0, r = 0;
  // Fixed cells cannot be selected, and a press on them leaves the selection as it was.
  if (!cellAt(at, c, r) || c < fixedCols_ || r < fixedRows_) return;
  bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
  selectFromAnchor(c, r, extend);
  selecting_ = true;
}

void StringGrid::mouseMoveEvent(QMouseEvent* event) {
  QPoint at = event->position().toPoint();
  if (sizingCol_ >= 0) {
    // The width is always worked out from the values at the press. From width 64 pressed at x =
    // 100, moving to 20 gives -16, stored as 0, and moving back to 90 gives 54, so the border
    // stays with the pointer.
    setColWidth(sizingCol_, sizingStartWidth_ + at.x() - sizingStartX_);
    emit columnResized(sizingCol_);
    return;
  }
  if (selecting_ && (event->buttons() & Qt::LeftButton) && (options_ & goRangeSelect)) {
    int c = 0, r = 0;
    // Dragging over a fixed band selects up to the first scrollable column or row; a point outside
    // the cells changes nothing.
    if (cellAt(at, c, r)) selectFromAnchor(std::max(c, fixedCols_), std::max(r, fixedRows_), true);
    return;
  }
  viewport()->setCursor(sizingBorderAt(at) >= 0 ? Qt::SplitHCursor : Qt::ArrowCursor);
}

void StringGrid::mouseReleaseEvent(QMouseEvent*) {
  sizingCol_ = -1;
  selecting_ = false;
}

void StringGrid::moveCurrent(int dCol, int dRow, bool extend) {
  // Steps may overshoot by any amount that fits an int sum, which paging and the Home and End keys
  // make use of.
  int c = std::clamp(currentCol_ + dCol, fixedCols_, colCount_ - 1);
  int r = std::clamp(currentRow_ + dRow, fixedRows_, rowCount_ - 1);
  selectFromAnchor(c, r, extend);
}

void StringGrid::keyPressEvent(QKeyEvent* event) {
  bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
  // The page is counted in default row heights, so it is an estimate when rows differ: a room of
  // 200 with height 24 gives 8 rows. The inner max avoids dividing by 0, the outer one makes a
  // page at least one row.
  int pageRows =
      std::max(1, (viewport()->height() - fixedHeight()) / std::max(1, defaultRowHeight_));
  switch (event->key()) {
    case Qt::Key_Left: moveCurrent(-1, 0, extend); break;
    case Qt::Key_Right: moveCurrent(1, 0, extend); break;
    case Qt::Key_Up: moveCurrent(0, -1, extend); break;
    case Qt::Key_Down: moveCurrent(0, 1, extend); break;
    case Qt::Key_PageUp: moveCurrent(0, -pageRows, extend); break;
    case Qt::Key_PageDown: moveCurrent(0, pageRows, extend); break;
    case Qt::Key_Home:
      // A step of minus the whole count passes the first column from anywhere, and the clamp in
      // moveCurrent then stops at the first one that is not fixed.
      moveCurrent(-colCount_, (event->modifiers() & Qt::ControlModifier) ? -rowCount_ : 0, extend);
      break;
    case Qt::Key_End:
      moveCurrent(colCount_, (event->modifiers() & Qt::ControlModifier) ? rowCount_ : 0, extend);
      break;
    // Returning here skips the accept below, so the base class decides what happens to other keys.
    default: QAbstractScrollArea::keyPressEvent(event); return;
  }
  event->accept();
}

}  // namespace gui
