/*
 * Lays the grid over the preview's document from top to bottom, in millimetres. gridToPage turns
 * pixel widths into column positions and walks the rows, startPage moves on when a row no longer
 * fits, and drawRow passes each visible cell to the draw handler or to defaultDrawCell. The canvas
 * exists only while a run is in progress, so the drawing methods depend on gridToPage having
 * created it.
 */
#include "gui/gridprint.h"

#include "gui/grid.h"
#include "gui/preview.h"

namespace gui {

namespace {

double pixelsToMm(int pixels) {
  return pixels * millimetresPer(Measurement::Pixels);
}

Value units(double mm) {
  return {mm / millimetresPer(Measurement::Units), Measurement::Units};
}

}  // namespace

void GridPrint::gridToPage(double left, double top, double width, Measurement unit) {
  PageDocument& document = preview_->document();
  if (document.pageCount() == 0) document.addPage();
  double k = millimetresPer(unit);
  int cols = grid_->colCount();
  columnX_.assign(cols, 0);
  columnWidth_.assign(cols, 0);
  double total = 0;
  for (int c = 0; c < cols; ++c) total += pixelsToMm(grid_->colWidth(c));
  // Only widths are scaled; row heights keep their size. Two columns of 96 pixels are 25.4 mm
  // each, so a width of 101.6 mm gives a scale of 2 and columns of 50.8 mm. The test on total
  // avoids a division by zero when every column has width 0.
  double scale = (width > 0 && total > 0) ? width * k / total : 1.0;
  double x = left * k;
  for (int c = 0; c < cols; ++c) {
    columnX_[c] = x;
    columnWidth_[c] = pixelsToMm(grid_->colWidth(c)) * scale;
    x += columnWidth_[c];
  }

  canvas_.emplace(document, document.pageCount() - 1);
  double y = top * k;
  double limit = document.paperMm().height() - document.margins().bottom.mm() -
                 document.footerHeightMm() - bottomSpace_.mm();
  int fixedRows = grid_->fixedRows();
  bool repeatFixed = (options_ & gmFixedRowPerPage) != 0 && fixedRows > 0;
  bool dataOnPage = false;  // a page always takes at least one row below its fixed rows
  for (int r = 0; r < grid_->rowCount(); ++r) {
    double height = pixelsToMm(grid_->rowHeight(r));
    bool fixed = r < fixedRows;
    // A row taller than the page is drawn past the limit; without dataOnPage it would first leave
    // behind a page holding nothing but fixed rows.
    if (!fixed && dataOnPage && y + height > limit) {
      startPage(y, limit);
      dataOnPage = false;
      if (repeatFixed) {
        for (int f = 0; f < fixedRows; ++f) {
          double fixedHeight = pixelsToMm(grid_->rowHeight(f));
          drawRow(f, y, fixedHeight);
          y += fixedHeight;
        }
      }
    }
    drawRow(r, y, height);
    y += height;
    if (!fixed) dataOnPage = true;
  }
  canvas_.reset();
}

void GridPrint::startPage(double& y, double& limit) {
  PageDocument& document = preview_->document();
  Value topMargin = document.margins().top;
  Value bottomMargin = document.margins().bottom;
  // The handler changes local copies, so its margins shape this page's grid area and leave the
  // document's own margins alone.
  if (onGridNewPage) onGridNewPage(topMargin, bottomMargin);
  canvas_.emplace(document, document.addPage());
  y = topMargin.mm();
  limit = document.paperMm().height() - bottomMargin.mm() - document.footerHeightMm() -
          bottomSpace_.mm();
}

void GridPrint::drawRow(int row, double y, double rowHeight) {
  for (int c = 0; c < static_cast<int>(columnX_.size()); ++c) {
    if (columnWidth_[c] <= 0) continue;
    ValueRect rect{units(columnX_[c]), units(y), units(columnX_[c] + columnWidth_[c]),
                   units(y + rowHeight)};
    bool fixed = row < grid_->fixedRows() || c < grid_->fixedCols();
    // Set anew for every cell, so pen or font changes made by a handler do not carry over to the
    // next one.
    canvas_->setPenColour(cellPen_);
    canvas_->setFont(fixed ? fixedFont_ : font_);
    if (onDrawCell) {
      onDrawCell(c, row, rect, *canvas_);
    } else {
      defaultDrawCell(rect, c, row);
    }
  }
}

void GridPrint::defaultDrawCell(const ValueRect& rect, int col, int row) {
  bool fixed = row < grid_->fixedRows() || col < grid_->fixedCols();
  canvas_->setPenColour(cellPen_);
  canvas_->setFont(fixed ? fixedFont_ : font_);
  canvas_->textBox(rect.left.as(Measurement::Units), rect.top.as(Measurement::Units),
                   rect.right.as(Measurement::Units), rect.bottom.as(Measurement::Units),
                   grid_->cell(col, row), Measurement::Units);
}

}  // namespace gui
