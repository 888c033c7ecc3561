// The preview control of the print pack: holds a page document, shows one page at a time at a
// zoom, pages through it and prints ranges of it on the system's printers.
#pragma once

#include <QAbstractScrollArea>

#include "gui/pages.h"

namespace gui {

class Preview : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int kDefaultZoomStep = 10;
  static constexpr int kDefaultZoomMin = 5;
  static constexpr int kDefaultZoomMax = 400;

  explicit Preview(QWidget* parent = nullptr);
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  PageDocument& document() { return document_; }
  const PageDocument& document() const { return document_; }

  // Drops every page.
  void clear();
  ValueRect margins() const { return document_.margins(); }
  void setMargins(const ValueRect& margins);
  Footer& footer() { return document_.footer(); }
  PrintSettings& printSettings() { return document_.printSettings(); }

  // Zoom in percent of the paper's real size, always between zoomMin and zoomMax.
  int zoom() const { return zoom_; }
  void setZoom(int zoom);
  int zoomIncrement() const { return zoomStep_; }
  void setZoomIncrement(int step) { zoomStep_ = step; }
  int zoomMin() const { return zoomMin_; }
  int zoomMax() const { return zoomMax_; }
  void setZoomLimits(int minimum, int maximum);

  int numPages() const { return document_.pageCount(); }
  // The page shown, from 1 (0 while there is no page); setting it is cut to the pages.
  int currentPageNum() const;
  void setCurrentPageNum(int page);
  void firstPage() { setCurrentPageNum(1); }
  void prevPage() { setCurrentPageNum(currentPageNum() - 1); }
  void nextPage() { setCurrentPageNum(currentPageNum() + 1); }
  void lastPage() { setCurrentPageNum(numPages()); }

  // The printer used: its position in the printer system's list; -1 when there is none.
  // Until one is chosen it is the system's default printer.
  int printerIndex() const;
  void setPrinterIndex(int index);  // -1 = the default printer

  // Prints pages from..to (1-based; cut to the document) on the printer in use. False when
  // the range holds no page or printing failed.
  bool printRange(int from, int to);

  // The page at the current zoom, as the view shows it (for tests and screenshots).
  QImage pageImage(int page) const;

 signals:
  void pageChanged(int page);
  void zoomChanged(int zoom);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  double pxPerMm() const;
  QSize pageSizePx() const;
  void updateScrollBars();

  PageDocument document_;
  int zoom_ = 100;
  int zoomStep_ = kDefaultZoomStep;
  int zoomMin_ = kDefaultZoomMin;
  int zoomMax_ = kDefaultZoomMax;
  int currentPage_ = 0;
  int printerIndex_ = -1;  // -1: the system's default
};

}  // namespace gui
