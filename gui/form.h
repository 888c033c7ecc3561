// The form base of every window: a top-level dialog with the class library's modal results,
// close actions and keyboard actions.
#pragma once

#include <QDialog>
#include <QFont>
#include <QKeySequence>
#include <QString>
#include <functional>

#include "gui/services.h"

class QAction;

namespace gui {

// What closing a form does; a close handler may change it.
enum class CloseAction { None, Hide, Free, Minimize };

// Font of the class library: height < 0 is the character height in pixels, height > 0 the
// cell height (character plus internal leading) in pixels.
QFont vclFont(const QString& family, int height, bool bold = false);

// Colour of the class library (0x00BBGGRR).
QColor vclColor(unsigned value);

class Form : public QDialog {
  Q_OBJECT

 public:
  explicit Form(QWidget* owner = nullptr);
  ~Form() override;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // Shows the form modally through the modal driver; returns the modal result, which is
  // mrCancel when the window was closed by its title bar.
  int showModal();

  // The platform's modal loop (what the driver runs): shows the form, waits until a modal
  // result is set or the window closes, hides it and returns the result.
  int execModal();

  int modalResult() const { return modalResult_; }
  // Setting a result other than mrNone while the modal loop runs ends the loop.
  void setModalResult(int result);
  bool inModalLoop() const { return inModalLoop_; }

  // Centres the form on the screen when it is shown (poDesktopCenter).
  void setCentredOnDesktop(bool centred) { centred_ = centred; }

  // A keyboard action of the form: caption, shortcut and what it runs. It belongs to the
  // form itself, so its shortcut stays live while a button bound to it is hidden.
  QAction* addKeyAction(const QString& caption, const QKeySequence& shortcut,
                        std::function<void()> onExecute);

  // Called when the form is asked to close; set action to CloseAction::None to keep it open.
  std::function<void(CloseAction& action)> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Overridden so that the platform's rejection (Esc, title bar) gives mrCancel, not 0.
  void reject() override;
  void done(int result) override;

 private:
  int modalResult_ = mrNone;
  bool inModalLoop_ = false;
  bool centred_ = false;
};

}  // namespace gui
