// The grid printer: lays a string grid over the pages of a preview, in the grid's own column
// widths and row heights, page after page, with the fixed rows repeated on every page when
// asked, and with events to draw each cell and to set the margins of each new page.
#pragma once

#include <QColor>
#include <QFont>
#include <functional>
#include <optional>
#include <vector>

#include "gui/measure.h"
#include "gui/pages.h"

namespace gui {

class Preview;
class StringGrid;

enum GridPrintOption : unsigned {
  gmFixedRowPerPage = 1u << 0,  // the grid's fixed rows start every page
};

class GridPrint {
 public:
  // Draws cell (col, row) into rect (any unit; read it in the unit you need) on canvas.
  using DrawCellHandler =
      std::function<void(int col, int row, const ValueRect& rect, Canvas& canvas)>;
  // Called before the grid goes on to a new page; may change where the grid starts on it
  // (top) and where the page ends (bottom margin). Both start as the document's margins.
  using NewPageHandler = std::function<void(Value& topMargin, Value& bottomMargin)>;

  GridPrint() = default;
  GridPrint(const GridPrint&) = delete;
  GridPrint& operator=(const GridPrint&) = delete;

  // preview and grid must outlive every gridToPage call.
  void setPreview(Preview* preview) { preview_ = preview; }
  void setGrid(const StringGrid* grid) { grid_ = grid; }
  const StringGrid* grid() const { return grid_; }

  QFont& font() { return font_; }
  void setFont(const QFont& font) { font_ = font; }
  QFont& fixedCellFont() { return fixedFont_; }
  void setFixedCellFont(const QFont& font) { fixedFont_ = font; }
  unsigned gridOptions() const { return options_; }
  void setGridOptions(unsigned options) { options_ = options; }
  // Room kept free between the last row of a page and the footer.
  Value bottomSpace() const { return bottomSpace_; }
  void setBottomSpace(const Value& space) { bottomSpace_ = space; }
  QColor cellPenColour() const { return cellPen_; }
  void setCellPenColour(const QColor& colour) { cellPen_ = colour; }

  DrawCellHandler onDrawCell;
  NewPageHandler onGridNewPage;

  // Lays the whole grid out from (left, top) of the preview's last page (a first page is
  // added when there is none), adding pages as needed. width 0 keeps the grid's column
  // widths; another width scales the columns to it. Columns of width 0 are left out.
  // Requires: a preview and a grid are set.
  void gridToPage(double left, double top, double width, Measurement unit);

  // What a cell looks like without a draw-cell handler: a text box in the cell pen's colour
  // with the cell's text in the cell font (the fixed-cell font for fixed cells).
  // Requires: called from inside gridToPage (it draws on the page being laid out).
  void defaultDrawCell(const ValueRect& rect, int col, int row);

 private:
  void drawRow(int row, double y, double rowHeight);
  void startPage(double& y, double& limit);

  Preview* preview_ = nullptr;
  const StringGrid* grid_ = nullptr;
  QFont font_;
  QFont fixedFont_;
  unsigned options_ = 0;
  Value bottomSpace_;
  QColor cellPen_ = Qt::black;
  // State of one gridToPage run.
  std::optional<Canvas> canvas_;
  std::vector<double> columnX_;      // mm, left edge of each column
  std::vector<double> columnWidth_;  // mm
};

}  // namespace gui
