// The yes/no dialog: every message and every yes/no question put to the operator.
#pragma once

#include <QString>

#include "gui/form.h"

class QAction;
class QWidget;

namespace gui {
class Label;
class XiButton;
}  // namespace gui

// A small modal window with a text and two buttons bound to two keyboard actions: "&Yes F4"
// (modal result 1) and "&No Esc" (modal result 2). Closing the window by its title bar gives 2.
// The actions belong to the form, so their keys stay live when a button is hidden.
class TYesNoForm : public gui::Form {
  Q_OBJECT

 public:
  explicit TYesNoForm(QWidget* owner);

  // Published components; all are owned by the form.
  gui::XiButton* NoButton;
  gui::XiButton* YesButton;
  QAction* YesAction;
  QAction* NoAction;
  gui::Label* msg;

  void YesActionExecute(QObject* Sender);
  void NoActionExecute(QObject* Sender);
};

// Shows text with a single button "確定" (its F4 and Esc keys also end the dialog).
// Window thread only.
void showMessageBox(QString text, QWidget* owner);

// Asks text as a yes/no question; true exactly when the answer was yes (modal result 1).
// Window thread only.
bool confirmYesNo(QString text, QWidget* owner);
