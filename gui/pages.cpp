/*
 * Records page content in millimetres and replays it at whatever scale the painter needs. Canvas
 * converts the caller's unit and appends drawings to one page of the document;
 * PageDocument::render later multiplies them by pxPerMm and adds the footer and, on request, the
 * margin frame. The footer is built at render time, so its page total reflects the pages present
 * then.
 */
#include "gui/pages.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace gui {

namespace {

constexpr double kPaddingXMm = 0.5;
constexpr double kPaddingYMm = 0.3;

QFont scaledFont(const QFont& font, double pxPerMm) {
  QFont scaled(font);
  // The size is set in device pixels from the font's physical height, so text scales with the
  // page: 13 pixels are about 3.44 mm, which at 10 pixels per mm gives 34. The minimum of 1 is
  // there because Qt rejects a pixel size of 0.
  scaled.setPixelSize(std::max(1, static_cast<int>(std::lround(fontHeightMm(font) * pxPerMm))));
  // Shaping may swap in glyphs that the font's character map does not name (digits after
  // letters in the CJK fonts); a PDF reader could then not read those characters back.
  scaled.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
  return scaled;
}

QRectF toDevice(const QRectF& mm, double pxPerMm) {
  return QRectF(mm.left() * pxPerMm, mm.top() * pxPerMm, mm.width() * pxPerMm,
                mm.height() * pxPerMm);
}

Qt::Alignment verticalFlag(VertAlignment vertical) {
  switch (vertical) {
    case VertAlignment::Middle: return Qt::AlignVCenter;
    case VertAlignment::Bottom: return Qt::AlignBottom;
    case VertAlignment::Top: break;
  }
  return Qt::AlignTop;
}

void drawTextBox(QPainter& painter, const TextBoxDrawing& box, double pxPerMm) {
  QRectF rect = toDevice(box.mm, pxPerMm);
  // An invalid pen colour means no frame, which is how the footer caption is drawn. Pen width 0 is
  // Qt's cosmetic pen, one device pixel wide at any scale.
  if (box.penColour.isValid()) {
    painter.setPen(QPen(box.penColour, 0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect);
  }
  if (box.text.isEmpty()) return;
  QRectF inner = rect.adjusted(kPaddingXMm * pxPerMm, kPaddingYMm * pxPerMm, -kPaddingXMm * pxPerMm,
                               -kPaddingYMm * pxPerMm);
  painter.save();
  // Text is cut at the box edge so that a long cell text does not run into its neighbour; the
  // surrounding save and restore confine the clip to this box.
  painter.setClipRect(rect);
  painter.setFont(scaledFont(box.font, pxPerMm));
  painter.setPen(box.textColour.isValid() ? box.textColour : QColor(Qt::black));
  // Vertical bits in the alignment are dropped, leaving the vertical setting to decide alone;
  // without a horizontal bit the text goes left.
  Qt::Alignment horizontal = box.alignment & Qt::AlignHorizontal_Mask;
  if (horizontal == 0) horizontal = Qt::AlignLeft;
  painter.drawText(inner,
                   static_cast<int>(horizontal | verticalFlag(box.vertical)) | Qt::TextSingleLine,
                   box.text);
  painter.restore();
}

}  // namespace

// QFont holds either a pixel or a point size and reports the other as -1, so the positive one is
// used: 12 points give 4.23 mm. The last line falls back to 9 points.
double fontHeightMm(const QFont& font) {
  if (font.pixelSize() > 0) return font.pixelSize() * 25.4 / 96.0;
  if (font.pointSizeF() > 0) return font.pointSizeF() * 25.4 / 72.0;
  return 9.0 * 25.4 / 72.0;
}

PageDocument::PageDocument() {
  footer_.font = QFont(QStringLiteral("Arial"));
  footer_.font.setPixelSize(13);
}

int PageDocument::addPage() {
  pages_.emplace_back();
  return pageCount() - 1;
}

double PageDocument::footerHeightMm() const {
  if (footer_.centreCaption.isEmpty()) return 0;
  return fontHeightMm(footer_.font) * 1.6;
}

// Index counts from 0 and the printed number from 1: on the first of three pages
// "{PAGE}/{NUMPAGES}" becomes "1/3".
QString PageDocument::footerText(int index) const {
  QString text = footer_.centreCaption;
  text.replace(QStringLiteral("{PAGE}"), QString::number(index + 1));
  text.replace(QStringLiteral("{NUMPAGES}"), QString::number(pageCount()));
  return text;
}

void PageDocument::render(QPainter& painter, int index, double pxPerMm, bool showMargins) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (const Drawing& drawing : page(index).drawings) {
    if (const auto* box = std::get_if<TextBoxDrawing>(&drawing)) {
      drawTextBox(painter, *box, pxPerMm);
    } else if (const auto* line = std::get_if<LineDrawing>(&drawing)) {
      painter.setPen(QPen(line->colour, 0));
      painter.drawLine(QPointF(line->from * pxPerMm), QPointF(line->to * pxPerMm));
    }
  }
  double left = margins_.left.mm(), top = margins_.top.mm();
  double right = paperMm_.width() - margins_.right.mm();
  double bottom = paperMm_.height() - margins_.bottom.mm();
  if (!footer_.centreCaption.isEmpty()) {
    double height = footerHeightMm();
    // The band ends at the bottom margin and grows upwards, into the area between the margins.
    QRectF band(left, bottom - height, right - left, height);
    TextBoxDrawing caption{band,     footerText(index), footer_.font,         Qt::black,
                           QColor(), Qt::AlignHCenter,  VertAlignment::Middle};
    drawTextBox(painter, caption, pxPerMm);
    if (footer_.line) {
      painter.setPen(QPen(Qt::black, 0));
      painter.drawLine(QPointF(left, band.top()) * pxPerMm, QPointF(right, band.top()) * pxPerMm);
    }
  }
  if (showMargins) {
    painter.setPen(QPen(QColor(0xc0, 0xc0, 0xc0), 0, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(toDevice(QRectF(QPointF(left, top), QPointF(right, bottom)), pxPerMm));
  }
  painter.restore();
}

void Canvas::textBox(double left, double top, double right, double bottom, const QString& text,
                     Qt::Alignment alignment, VertAlignment vertical, Measurement unit) {
  double k = millimetresPer(unit);
  QRectF mm(QPointF(left * k, top * k), QPointF(right * k, bottom * k));
  // Normalizing lets callers give the corners in either order without storing a negative width or
  // height. Font and pen are stored with the drawing, so later changes on the canvas do not affect
  // it.
  document_->page(page_).drawings.emplace_back(
      TextBoxDrawing{mm.normalized(), text, font_, Qt::black, pen_, alignment, vertical});
}

void Canvas::textBox(double left, double top, double right, double bottom, const QString& text,
                     Measurement unit) {
  textBox(left, top, right, bottom, text, Qt::AlignLeft, VertAlignment::Top, unit);
}

void Canvas::line(double x1, double y1, double x2, double y2, Measurement unit) {
  double k = millimetresPer(unit);
  document_->page(page_).drawings.emplace_back(
      LineDrawing{QPointF(x1 * k, y1 * k), QPointF(x2 * k, y2 * k), pen_});
}

}  // namespace gui
