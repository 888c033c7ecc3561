/*
 * Passes typed characters through a handler before the line edit acts on them, and swaps the
 * palette's base colour while the field has the focus.
 */
#include "gui/edit.h"

#include <QKeyEvent>

namespace gui {

namespace {

char16_t characterOf(const QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: return 9;
    default: break;
  }
  QString text = event.text();
  if (text.size() == 1) return text.at(0).unicode();
  return 0;  // not a character (arrows, function keys, ...)
}

}  // namespace

ALEdit::ALEdit(QWidget* parent) : QLineEdit(parent) {}

void ALEdit::focusInEvent(QFocusEvent* event) {
  // The coloured_ test keeps a second focus-in from saving the already coloured palette as the
  // normal one.
  if (focusColor_.isValid() && !coloured_) {
    normalPalette_ = palette();
    QPalette p = normalPalette_;
    p.setColor(QPalette::Base, focusColor_);
    setPalette(p);
    coloured_ = true;
  }
  QLineEdit::focusInEvent(event);
}

void ALEdit::focusOutEvent(QFocusEvent* event) {
  if (coloured_) {
    setPalette(normalPalette_);
    coloured_ = false;
  }
  QLineEdit::focusOutEvent(event);
}

void ALEdit::keyPressEvent(QKeyEvent* event) {
  char16_t original = characterOf(*event);
  if (original == 0 || !onKeyPress) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  char16_t key = original;
  onKeyPress(key);
  if (key == 0) {
    event->accept();
    return;
  }
  if (key == original) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  // Key code 0 drops the original key's meaning, so the line edit goes by the new text.
  QKeyEvent replaced(event->type(), 0, event->modifiers(), QString(QChar(key)));
  QLineEdit::keyPressEvent(&replaced);
  // Qt decides from the original event whether the parent gets the key, so the outcome is copied
  // back.
  event->setAccepted(replaced.isAccepted());
}

}  // namespace gui
