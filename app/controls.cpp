/*
 * Places child widgets in edge bands and builds the forms' buttons. setGeometry walks the layout's
 * entries in the order they were added and cuts each band from one shrinking rectangle, so that
 * order decides which child lies further out. A button's picture is one glyph painted twice into a
 * strip, in two colours. Clicks run through one guard, which gets the handler together with the
 * widget that owns the message.
 */
#include "app/controls.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

#include "gui/button.h"
#include "gui/form.h"
#include "gui/messages.h"

AlignLayout::AlignLayout(QWidget* parent) : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

AlignLayout::~AlignLayout() {
  // A QWidgetItem does not own its widget, so this frees only the wrappers; the widgets live on
  // until their parent deletes them.
  for (Entry& entry : items_) delete entry.item;
}

void AlignLayout::addAligned(QWidget* widget, Align align) {
  addChildWidget(widget);
  items_.push_back({new QWidgetItem(widget), align});
  invalidate();
}

void AlignLayout::addItem(QLayoutItem* item) {
  items_.push_back({item, Align::Client});
}

QLayoutItem* AlignLayout::itemAt(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return items_[index].item;
}

QLayoutItem* AlignLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[index].item;
  // Erasing without deleting hands the item to the caller, as QLayout expects; the destructor no
  // longer sees it.
  items_.erase(items_.begin() + index);
  return item;
}

// Adds up the widths of Right children and the heights of Top and Bottom ones, with a floor of 100
// by 50. Two bottom bands of 50 and 30 give a height of 80. Client children add nothing, since
// they take what is left.
QSize AlignLayout::sizeHint() const {
  int width = 0, height = 0;
  for (const Entry& entry : items_) {
    QWidget* w = entry.item->widget();
    if (w == nullptr || w->isHidden()) continue;
    if (entry.align == Align::Right) width += w->width();
    if (entry.align == Align::Top || entry.align == Align::Bottom) height += w->height();
  }
  return QSize(std::max(width, 100), std::max(height, 50));
}

QSize AlignLayout::minimumSize() const {
  return QSize(0, 0);
}

void AlignLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  // What is still free. A Client child does not shrink it, so a child aligned after one would be
  // laid over it: add Client children last.
  QRect rest = rect;
  for (const Entry& entry : items_) {
    QWidget* w = entry.item->widget();
    if (w == nullptr || w->isHidden()) continue;
    switch (entry.align) {
      case Align::Top: {
        const int h = std::min(w->height(), rest.height());
        w->setGeometry(rest.left(), rest.top(), rest.width(), h);
        rest.setTop(rest.top() + h);
        break;
      }
      case Align::Bottom: {
        const int h = std::min(std::max(w->height(), w->sizeHint().height()), rest.height());
        // QRect's bottom() is top + height - 1, hence the + 1. With 100 free from 0 and a band of
        // 30, bottom() is 99, the child starts at 70 and the new bottom is 69, which leaves 70.
        w->setGeometry(rest.left(), rest.bottom() + 1 - h, rest.width(), h);
        rest.setBottom(rest.bottom() - h);
        break;
      }
      case Align::Right: {
        const int wd = std::min(w->width(), rest.width());
        w->setGeometry(rest.right() + 1 - wd, rest.top(), wd, rest.height());
        rest.setRight(rest.right() - wd);
        break;
      }
      case Align::Client: w->setGeometry(rest); break;
    }
  }
}

Panel::Panel(QWidget* parent, const char* name, bool bevel)
    : QFrame(parent), layout_(new AlignLayout(this)) {
  setObjectName(name);
  if (bevel) setFrameStyle(QFrame::Panel | QFrame::Raised);
}

namespace {

constexpr int kGlyph = 16;

// Fills a triangle 6 wide and 10 high, centred on y = 8, with x as its left edge in both
// directions. fillPath takes a brush, so the pen's colour is passed to it.
void drawTriangle(QPainter& p, double x, bool left) {
  QPainterPath path;
  if (left) {
    path.moveTo(x + 6, 3);
    path.lineTo(x, 8);
    path.lineTo(x + 6, 13);
  } else {
    path.moveTo(x, 3);
    path.lineTo(x + 6, 8);
    path.lineTo(x, 13);
  }
  path.closeSubpath();
  p.fillPath(path, p.pen().color());
}

// Draws in a 16 by 16 box at the painter's origin. The brush is expected to be empty, so that
// rectangles and ellipses stay outlines.
void drawGlyph(QPainter& p, Glyph glyph) {
  const QColor ink = p.pen().color();
  switch (glyph) {
    case Glyph::First:
      p.fillRect(QRectF(3, 3, 2, 10), ink);
      drawTriangle(p, 6, true);
      break;
    case Glyph::Previous: drawTriangle(p, 5, true); break;
    case Glyph::Next: drawTriangle(p, 5, false); break;
    case Glyph::Last:
      drawTriangle(p, 4, false);
      p.fillRect(QRectF(11, 3, 2, 10), ink);
      break;
    case Glyph::ZoomIn:
    case Glyph::ZoomOut:
      p.drawEllipse(QRectF(2, 2, 9, 9));
      p.drawLine(QPointF(10, 10), QPointF(14, 14));
      p.drawLine(QPointF(4.5, 6.5), QPointF(8.5, 6.5));
      if (glyph == Glyph::ZoomIn) p.drawLine(QPointF(6.5, 4.5), QPointF(6.5, 8.5));
      break;
    case Glyph::Print:
      p.drawRect(QRectF(2, 6, 12, 6));
      p.drawRect(QRectF(4.5, 2, 7, 4));
      p.drawRect(QRectF(4.5, 10, 7, 4));
      break;
    case Glyph::Export:
      p.drawRect(QRectF(2, 2, 8, 12));
      p.drawLine(QPointF(7, 8), QPointF(14, 8));
      p.drawLine(QPointF(11, 5), QPointF(14, 8));
      p.drawLine(QPointF(11, 11), QPointF(14, 8));
      break;
    case Glyph::Close:
    case Glyph::Delete:
      p.drawLine(QPointF(4, 4), QPointF(12, 12));
      p.drawLine(QPointF(12, 4), QPointF(4, 12));
      if (glyph == Glyph::Delete) p.drawRect(QRectF(2, 2, 12, 12));
      break;
    case Glyph::Open: {
      QPainterPath folder;
      folder.moveTo(2, 13);
      folder.lineTo(2, 4);
      folder.lineTo(6, 4);
      folder.lineTo(7.5, 5.5);
      folder.lineTo(13, 5.5);
      folder.lineTo(13, 13);
      folder.closeSubpath();
      p.drawPath(folder);
      break;
    }
    case Glyph::Start: {
      QPainterPath play;
      play.moveTo(4, 2);
      play.lineTo(13, 8);
      play.lineTo(4, 14);
      play.closeSubpath();
      p.fillPath(play, ink);
      break;
    }
    case Glyph::Reload:
    case Glyph::Update: {
      // A circular arrow: three quarters of a circle, its head at the top right.
      p.drawArc(QRectF(2.5, 2.5, 11, 11), 90 * 16, 270 * 16);
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: the arc
      // runs from twelve round to three and leaves the top right quarter open for this head.
      QPainterPath head;
      head.moveTo(8, 0.5);
      head.lineTo(12, 2.5);
      head.lineTo(8, 5);
      head.closeSubpath();
      p.fillPath(head, ink);
      break;
    }
    case Glyph::View:
      p.drawEllipse(QRectF(1.5, 4.5, 13, 7));
      p.setBrush(ink);
      p.drawEllipse(QRectF(6, 6, 4, 4));
      p.setBrush(Qt::NoBrush);
      break;
    case Glyph::Clear:
      p.drawRect(QRectF(4, 5, 8, 9));
      p.drawLine(QPointF(2.5, 4), QPointF(13.5, 4));
      p.drawLine(QPointF(6.5, 2), QPointF(9.5, 2));
      break;
    case Glyph::Help:
      p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
      p.drawText(QRectF(1.5, 1.5, 13, 13), Qt::AlignCenter, QStringLiteral("?"));
      break;
    case Glyph::None: break;
  }
}

// The normal and the disabled picture side by side.
QPixmap twoStateGlyph(Glyph glyph) {
  // 32 by 16 pixels: state 0 is drawn from x = 0, state 1 from x = 16. The fill is needed because
  // a new pixmap's contents are undefined.
  QPixmap pixmap(kGlyph * 2, kGlyph);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QFont font = painter.font();
  font.setPixelSize(10);
  font.setBold(true);
  painter.setFont(font);
  const QColor colours[2] = {QColor(0x5a, 0x3b, 0x12), QColor(0xa0, 0xa0, 0xa0)};
  for (int state = 0; state < 2; ++state) {
    painter.save();
    painter.translate(state * kGlyph, 0);
    painter.setPen(QPen(colours[state], 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    drawGlyph(painter, glyph);
    painter.restore();
  }
  return pixmap;
}

}  // namespace

gui::XiButton* makeButton(QWidget* parent, const char* name, const QString& caption,
                          const QRect& geometry, Glyph glyph) {
  auto* button = new gui::XiButton(caption, parent);
  button->setObjectName(name);
  button->setGeometry(geometry);
  button->setScheme(gui::ButtonScheme::NeoDesert);
  if (glyph != Glyph::None) button->setGlyph(twoStateGlyph(glyph), 2);
  return button;
}

void onClick(gui::XiButton* button, QWidget* owner, std::function<void()> handler) {
  // With owner as the connection's context, Qt drops the connection when either object dies, so a
  // handler that captures owner is not called after owner is gone.
  QObject::connect(button, &gui::XiButton::clicked, owner,
                   [owner, run = std::move(handler)] { gui::guarded(run, owner); });
}
