/*
 * Fixes the plain-text format before the caption goes in, so Qt does not guess mark-up from it.
 */
#include "gui/label.h"

namespace gui {

Label::Label(QWidget* parent) : Label(QString(), parent) {}

Label::Label(const QString& caption, QWidget* parent) : QLabel(parent) {
  QLabel::setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setOpenExternalLinks(false);
  setText(caption);
}

}  // namespace gui
