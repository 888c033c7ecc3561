/*
 * Paints a push button entirely by itself and links it to an action and to the form around it.
 * Setters and the hover events store state and request a repaint, and paintEvent derives the whole
 * look from that state. Caption and enabled state flow in from the bound action through its
 * changed signal, while a click flows out through handleClick, first to the action and then to the
 * form.
 */
#include "gui/button.h"

#include <QAction>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include "gui/form.h"

namespace gui {

namespace {

struct SchemeColours {
  QColor top, bottom, border, text;
};

SchemeColours coloursOf(ButtonScheme scheme) {
  switch (scheme) {
    case ButtonScheme::NeoSilver:
      return {QColor(0xf4, 0xf4, 0xf6), QColor(0xc6, 0xc8, 0xcf), QColor(0x80, 0x84, 0x8e),
              QColor(0x20, 0x20, 0x20)};
    case ButtonScheme::NeoDesert:
    default:
      return {QColor(0xfb, 0xf1, 0xdc), QColor(0xd9, 0xb9, 0x7c), QColor(0x8c, 0x6a, 0x33),
              QColor(0x3a, 0x27, 0x10)};
  }
}

}  // namespace

XiButton::XiButton(QWidget* parent) : XiButton(QString(), parent) {}

// The click handler is connected during construction, so it runs before slots that users of the
// button connect to clicked later.
XiButton::XiButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
  setAutoDefault(false);
  connect(this, &QPushButton::clicked, this, &XiButton::handleClick);
}

void XiButton::setAction(QAction* action) {
  // Without this, the previous action would go on changing the caption and enabled state. The
  // pointer is already null if that action was destroyed.
  if (action_ != nullptr) disconnect(action_, nullptr, this, nullptr);
  action_ = action;
  if (action_ == nullptr) return;
  connect(action_, &QAction::changed, this, &XiButton::syncFromAction);
  setText(action_->text());
  actionCaption_ = action_->text();
  setEnabled(action_->isEnabled());
}

// If the action goes from "Save" to "Store", a button still showing "Save" follows, but one set to
// "Go" keeps "Go". The remembered caption advances in both cases.
void XiButton::syncFromAction() {
  if (action_ == nullptr) return;
  if (text() == actionCaption_) setText(action_->text());  // a caption of its own stays
  actionCaption_ = action_->text();
  setEnabled(action_->isEnabled());
}

void XiButton::handleClick() {
  if (action_ != nullptr) action_->trigger();
  if (modalResult_ != 0) {
    // Only the nearest enclosing form gets the result; with no form among the ancestors it is
    // dropped.
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
      if (auto* form = qobject_cast<Form*>(w)) {
        form->setModalResult(modalResult_);
        break;
      }
    }
  }
}

void XiButton::setGlyph(const QPixmap& pixmap, int numGlyphs) {
  if (pixmap.isNull() || numGlyphs <= 1) {
    glyph_ = pixmap;
    disabledGlyph_ = QPixmap();
  } else {
    // A 40 pixel wide pixmap with two pictures gives w = 20: columns 0 to 19 are normal, 20 to 39
    // disabled.
    int w = pixmap.width() / numGlyphs;
    glyph_ = pixmap.copy(0, 0, w, pixmap.height());
    disabledGlyph_ = pixmap.copy(w, 0, w, pixmap.height());
  }
  updateGeometry();
  update();
}

void XiButton::setHint(const QString& hint) {
  hint_ = hint;
  updateToolTip();
}

void XiButton::setShowHint(bool show) {
  showHint_ = show;
  updateToolTip();
}

void XiButton::updateToolTip() {
  setToolTip(showHint_ ? hint_ : QString());
}

void XiButton::setScheme(ButtonScheme scheme) {
  scheme_ = scheme;
  update();
}

QSize XiButton::sizeHint() const {
  QSize text = fontMetrics().size(Qt::TextShowMnemonic, this->text());
  int glyphWidth = glyph_.isNull() ? 0 : glyph_.width() + 6;
  return QSize(text.width() + glyphWidth + 20, std::max(text.height(), glyph_.height()) + 12);
}

void XiButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QPushButton::enterEvent(event);
}

void XiButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QPushButton::leaveEvent(event);
}

void XiButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  SchemeColours colours = coloursOf(scheme_);
  QColor top = colours.top, bottom = colours.bottom;
  // Disabled wins over pressed, and pressed over hovered.
  if (!isEnabled()) {
    top = QColor(0xee, 0xee, 0xee);
    bottom = QColor(0xcc, 0xcc, 0xcc);
  } else if (isDown()) {
    std::swap(top, bottom);
  } else if (hovered_) {
    top = top.lighter(104);
    bottom = bottom.lighter(110);
  }
  // The half pixel inset centres the one pixel border on whole pixels, keeping it sharp and inside
  // the widget.
  QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QLinearGradient gradient(frame.topLeft(), frame.bottomLeft());
  gradient.setColorAt(0, top);
  gradient.setColorAt(1, bottom);
  QPainterPath path;
  path.addRoundedRect(frame, 3, 3);
  painter.fillPath(path, gradient);
  painter.setPen(isEnabled() ? colours.border : QColor(0xa0, 0xa0, 0xa0));
  painter.drawPath(path);

  QRect content = rect().adjusted(6, 3, -6, -3);
  const QPixmap& glyph = (!isEnabled() && !disabledGlyph_.isNull()) ? disabledGlyph_ : glyph_;
  if (!glyph.isNull()) {
    QRect at(content.left(), content.center().y() - glyph.height() / 2, glyph.width(),
             glyph.height());
    painter.drawPixmap(at, glyph);
    // The caption is centred in the space right of the glyph, not in the whole button.
    content.setLeft(at.right() + 6);
  }
  painter.setPen(isEnabled() ? colours.text : QColor(0x80, 0x80, 0x80));
  painter.setFont(font());
  painter.drawText(content, Qt::AlignCenter | Qt::TextShowMnemonic, text());
  if (hasFocus()) {
    painter.setPen(QPen(colours.border, 1, Qt::DotLine));
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The outline reaches one pixel beyond the rectangle's width and height, so -4 leaves the same
    // 3 pixel margin as the left and top.
    painter.drawRect(rect().adjusted(3, 3, -4, -4));
  }
}

}  // namespace gui
