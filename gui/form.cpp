/*
 * Keeps a modal result for a QDialog and routes the ways of closing it through that result.
 * showModal clears the result and hands the form to the modal driver, while execModal runs Qt's
 * own loop. inModalLoop_ tells setModalResult whether there is a loop to end; closeEvent asks
 * onClose before it sets anything.
 */
#include "gui/form.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace gui {

QFont vclFont(const QString& family, int height, bool bold) {
  QFont font(family);
  // A height of -11 gives 11 pixels, 13 gives 13 * 0.82 = 10.66, rounded to 11, and 0 leaves the
  // default size.
  if (height < 0) {
    font.setPixelSize(-height);
  } else if (height > 0) {
    // A positive height includes the internal leading, about a fifth of the cell.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(height * 0.82))));
  }
  font.setBold(bold);
  return font;
}

QColor vclColor(unsigned value) {
  return QColor(value & 0xffu, (value >> 8) & 0xffu, (value >> 16) & 0xffu);
}

Form::Form(QWidget* owner) : QDialog(owner) {}

Form::~Form() = default;

int Form::showModal() {
  modalResult_ = mrNone;
  return modalDriver().runModal(*this);
}

int Form::execModal() {
  modalResult_ = mrNone;
  inModalLoop_ = true;
  exec();
  inModalLoop_ = false;
  if (modalResult_ == mrNone) modalResult_ = mrCancel;
  return modalResult_;
}

void Form::setModalResult(int result) {
  modalResult_ = result;
  // The base version is called by name because the override of done would lead straight back here.
  if (result != mrNone && inModalLoop_) QDialog::done(result);
}

void Form::done(int result) {
  // mrNone would not end the loop, so it is turned into mrCancel first.
  setModalResult(result == mrNone ? mrCancel : result);
  if (!inModalLoop_) QDialog::done(modalResult_);
}

void Form::reject() {
  setModalResult(mrCancel);
}

QAction* Form::addKeyAction(const QString& caption, const QKeySequence& shortcut,
                            std::function<void()> onExecute) {
  auto* action = new QAction(caption, this);  // owned by the form
  action->setShortcut(shortcut);
  action->setShortcutContext(Qt::WindowShortcut);
  connect(action, &QAction::triggered, this, [run = std::move(onExecute)] {
    if (run) run();
  });
  addAction(action);
  return action;
}

void Form::closeEvent(QCloseEvent* event) {
  CloseAction action = CloseAction::Hide;
  if (onClose) onClose(action);
  if (action == CloseAction::None) {
    event->ignore();
    return;
  }
  event->accept();
  if (inModalLoop_) {
    // A result that is already set, for instance by the close handler, is kept.
    setModalResult(modalResult_ == mrNone ? mrCancel : modalResult_);
    QDialog::done(modalResult_);
  }
}

void Form::showEvent(QShowEvent* event) {
  if (centred_ && screen() != nullptr) {
    QRect area = screen()->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  QDialog::showEvent(event);
}

void Form::keyPressEvent(QKeyEvent* event) {
  // Esc closes a form only through an action bound to it, as in the class library.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->ignore();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace gui
