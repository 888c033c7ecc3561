#include "gui/preview.h"

#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

#include "gui/print.h"

namespace gui {

namespace {
constexpr int kGap = 12;
}

Preview::Preview(QWidget* parent) : QAbstractScrollArea(parent) {
  viewport()->setBackgroundRole(QPalette::Dark);
  viewport()->setAutoFillBackground(true);
}

void Preview::clear() {
  document_.clear();
  currentPage_ = 0;
  updateScrollBars();
  viewport()->update();
}

void Preview::setMargins(const ValueRect& margins) {
  document_.setMargins(margins);
  viewport()->update();
}

void Preview::setZoom(int zoom) {
  zoom = std::clamp(zoom, zoomMin_, zoomMax_);
  if (zoom == zoom_) return;
  zoom_ = zoom;
  updateScrollBars();
  viewport()->update();
  emit zoomChanged(zoom_);
}

void Preview::setZoomLimits(int minimum, int maximum) {
  zoomMin_ = std::max(1, minimum);
  zoomMax_ = std::max(zoomMin_, maximum);
  setZoom(zoom_);
}

int Preview::currentPageNum() const {
  int pages = numPages();
  if (pages == 0) return 0;
  return std::clamp(currentPage_, 1, pages);
}

void Preview::setCurrentPageNum(int page) {
  int pages = numPages();
  int wanted = pages == 0 ? 0 : std::clamp(page, 1, pages);
  bool changed = wanted != currentPageNum();
  currentPage_ = wanted;
  viewport()->update();
  if (changed) emit pageChanged(currentPage_);
}

int Preview::printerIndex() const {
  if (printerIndex_ >= 0) return printerIndex_;
  return printerSystem().defaultPrinter();
}

void Preview::setPrinterIndex(int index) {
  printerIndex_ = index < 0 ? -1 : index;
}

bool Preview::printRange(int from, int to) {
  if (!clampPageRange(numPages(), from, to)) return false;
  return printerSystem().print(document_, PrintRequest{printerIndex_, from, to});
}

double Preview::pxPerMm() const {
  return logicalDpiX() / 25.4 * zoom_ / 100.0;
}

QSize Preview::pageSizePx() const {
  QSizeF paper = document_.paperMm() * pxPerMm();
  return QSize(qRound(paper.width()), qRound(paper.height()));
}

QImage Preview::pageImage(int page) const {
  QImage image(pageSizePx(), QImage::Format_RGB32);
  image.fill(Qt::white);
  if (page >= 1 && page <= numPages()) {
    QPainter painter(&image);
    document_.render(painter, page - 1, pxPerMm(), true);
  }
  return image;
}

void Preview::updateScrollBars() {
  QSize page = pageSizePx() + QSize(2 * kGap, 2 * kGap);
  QSize room = viewport()->size();
  horizontalScrollBar()->setRange(0, std::max(0, page.width() - room.width()));
  horizontalScrollBar()->setPageStep(std::max(1, room.width()));
  verticalScrollBar()->setRange(0, std::max(0, page.height() - room.height()));
  verticalScrollBar()->setPageStep(std::max(1, room.height()));
  verticalScrollBar()->setSingleStep(20);
  horizontalScrollBar()->setSingleStep(20);
}

void Preview::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  updateScrollBars();
}

void Preview::scrollContentsBy(int, int) {
  viewport()->update();
}

void Preview::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  QSize page = pageSizePx();
  int x = kGap - horizontalScrollBar()->value();
  int room = viewport()->width() - page.width();
  if (room > 2 * kGap) x = room / 2;  // centred when it fits
  int y = kGap - verticalScrollBar()->value();
  QRect sheet(QPoint(x, y), page);
  painter.fillRect(sheet.translated(4, 4), QColor(0x40, 0x40, 0x40));
  painter.fillRect(sheet, Qt::white);
  if (currentPageNum() > 0) {
    painter.translate(sheet.topLeft());
    document_.render(painter, currentPageNum() - 1, pxPerMm(), true);
  }
}

}  // namespace gui
