// The application's message boxes: the standard message box and the standard exception
// message. Both go through the modal driver (services.h).
#pragma once

#include <QString>
#include <exception>

#include "gui/services.h"

class QWidget;

namespace gui {

// The caption of the application's boxes; "Error" style boxes name their own caption.
void setApplicationTitle(const QString& title);
QString applicationTitle();

// Shows a message box and returns the modal result of the button pressed.
int messageBox(const QString& text, const QString& caption, MessageButtons buttons,
               MessageIcon icon, QWidget* owner = nullptr);

// The text that the standard exception message shows for error: its message, with a full
// stop added unless it already ends in one (or in "!" or "?").
QString exceptionMessageText(const std::exception& error);

// The application's standard exception message: an error box captioned with the application
// title, holding exceptionMessageText(error), with an OK button.
void showException(const std::exception& error, QWidget* owner = nullptr);

// Runs body; an exception of the class library (or any std::exception) that leaves it is
// shown by showException, as the application object does for its event handlers.
// Returns false when an exception was shown.
template <class Body>
bool guarded(Body&& body, QWidget* owner = nullptr) {
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    showException(error, owner);
    return false;
  }
}

}  // namespace gui
