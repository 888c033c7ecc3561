/*
 * Holds one title for the whole process and sends message boxes to the modal driver as requests;
 * exceptions take the same path, with their text punctuated first.
 */
#include "gui/messages.h"

#include <QCoreApplication>

namespace gui {

namespace {

QString& titleSlot() {
  static QString title;
  return title;
}

}  // namespace

void setApplicationTitle(const QString& title) {
  titleSlot() = title;
}

QString applicationTitle() {
  // An empty title counts as unset, so Qt's application name is used instead.
  if (!titleSlot().isEmpty()) return titleSlot();
  return QCoreApplication::applicationName();
}

int messageBox(const QString& text, const QString& caption, MessageButtons buttons,
               MessageIcon icon, QWidget* owner) {
  MessageBoxRequest request{text, caption, buttons, icon};
  return modalDriver().runMessageBox(request, owner);
}

QString exceptionMessageText(const std::exception& error) {
  QString text = QString::fromUtf8(error.what());
  // "Disk full" becomes "Disk full."; an empty message stays empty instead of becoming a lone full
  // stop.
  if (!text.isEmpty() && !text.endsWith('.') && !text.endsWith('!') && !text.endsWith('?')) {
    text += '.';
  }
  return text;
}

void showException(const std::exception& error, QWidget* owner) {
  messageBox(exceptionMessageText(error), applicationTitle(), MessageButtons::Ok,
             MessageIcon::Error, owner);
}

}  // namespace gui
