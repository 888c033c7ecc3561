// Pages of the print pack: each page a list of drawings laid out in millimetres from the
// paper's top-left corner, with margins, a footer whose caption may hold "{PAGE}" and
// "{NUMPAGES}", and the canvas through which pages are drawn.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <variant>
#include <vector>

#include "gui/measure.h"

class QPainter;

namespace gui {

enum class VertAlignment { Top, Middle, Bottom };

struct TextBoxDrawing {
  QRectF mm;
  QString text;
  QFont font;
  QColor textColour;
  QColor penColour;  // the box's frame; invalid: no frame
  Qt::Alignment alignment = Qt::AlignLeft;
  VertAlignment vertical = VertAlignment::Top;
};

struct LineDrawing {
  QPointF from, to;  // mm
  QColor colour;
};

using Drawing = std::variant<TextBoxDrawing, LineDrawing>;

struct Page {
  std::vector<Drawing> drawings;
};

struct Footer {
  QString centreCaption;  // "{PAGE}" and "{NUMPAGES}" are filled in per page
  QFont font;
  bool line = false;  // a line above the footer
};

// How a document is printed.
struct PrintSettings {
  bool collate = false;
  bool duplex = false;
  bool colour = true;
  int resolution = 300;  // dots per inch; "medium quality"
  QString title = QStringLiteral("<document>");
};

// The height a font takes on paper, in mm (pixel sizes are screen pixels of 1/96 inch).
double fontHeightMm(const QFont& font);

class PageDocument {
 public:
  PageDocument();
  PageDocument(const PageDocument&) = delete;
  PageDocument& operator=(const PageDocument&) = delete;

  void clear() { pages_.clear(); }
  int pageCount() const { return static_cast<int>(pages_.size()); }
  // Adds an empty page at the end; returns its index (0-based).
  int addPage();
  Page& page(int index) { return pages_.at(index); }
  const Page& page(int index) const { return pages_.at(index); }

  QSizeF paperMm() const { return paperMm_; }
  void setPaperMm(QSizeF size) { paperMm_ = size; }
  ValueRect margins() const { return margins_; }
  void setMargins(const ValueRect& margins) { margins_ = margins; }

  Footer& footer() { return footer_; }
  const Footer& footer() const { return footer_; }
  // The band that the footer takes above the bottom margin (0 without a caption).
  double footerHeightMm() const;
  // The footer caption of page index (0-based).
  QString footerText(int index) const;

  PrintSettings& printSettings() { return printSettings_; }
  const PrintSettings& printSettings() const { return printSettings_; }

  // Draws page index with its footer; painter's device has pxPerMm pixels per mm and its
  // origin at the paper's corner. With showMargins the margins are drawn as dotted lines.
  void render(QPainter& painter, int index, double pxPerMm, bool showMargins) const;

 private:
  std::vector<Page> pages_;
  QSizeF paperMm_{210, 297};  // A4, portrait
  ValueRect margins_;
  Footer footer_;
  PrintSettings printSettings_;
};

// Draws on one page of a document. The pen colours text box frames; the font sets text.
class Canvas {
 public:
  Canvas(PageDocument& document, int pageIndex) : document_(&document), page_(pageIndex) {}

  QColor& penColour() { return pen_; }
  void setPenColour(const QColor& colour) { pen_ = colour; }
  QFont& font() { return font_; }
  void setFont(const QFont& font) { font_ = font; }
  int pageIndex() const { return page_; }

  // A text box over left, top, right, bottom (in unit): a frame in the pen's colour and the
  // text clipped inside it, aligned as given.
  void textBox(double left, double top, double right, double bottom, const QString& text,
               Qt::Alignment alignment, VertAlignment vertical, Measurement unit);
  // The same with the default alignment: left and top.
  void textBox(double left, double top, double right, double bottom, const QString& text,
               Measurement unit);
  void line(double x1, double y1, double x2, double y2, Measurement unit);

 private:
  PageDocument* document_;
  int page_;
  QColor pen_ = Qt::black;
  QFont font_;
};

}  // namespace gui
