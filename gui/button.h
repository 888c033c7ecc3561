// The gradient push button of every form: caption with a mnemonic, an optional glyph at the
// left, a hint, an optional action binding and an optional modal result.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>

class QAction;

namespace gui {

// Colour schemes of the button; every form uses NeoDesert.
enum class ButtonScheme { NeoDesert, NeoSilver };

class XiButton : public QPushButton {
  Q_OBJECT

 public:
  explicit XiButton(QWidget* parent = nullptr);
  XiButton(const QString& caption, QWidget* parent);
  XiButton(const XiButton&) = delete;
  XiButton& operator=(const XiButton&) = delete;

  // Binds the button to action: it takes the action's caption and enabled state (also when
  // they change later) and a click runs the action. Setting the caption afterwards shows that
  // caption instead while the binding stays. nullptr unbinds.
  void setAction(QAction* action);
  QAction* action() const { return action_; }

  // pixmap may hold numGlyphs pictures side by side: 1 (normal), or 2 (normal, disabled).
  void setGlyph(const QPixmap& pixmap, int numGlyphs = 1);
  bool hasGlyph() const { return !glyph_.isNull(); }

  // The hint is shown as a tool tip only while showHint is on.
  void setHint(const QString& hint);
  QString hint() const { return hint_; }
  void setShowHint(bool show);
  bool showHint() const { return showHint_; }

  // A click sets this result on the form that holds the button (0 = none).
  void setModalResult(int result) { modalResult_ = result; }
  int modalResult() const { return modalResult_; }

  void setScheme(ButtonScheme scheme);
  ButtonScheme scheme() const { return scheme_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void handleClick();
  void syncFromAction();
  void updateToolTip();

  QPointer<QAction> action_;
  QString actionCaption_;  // the action's caption when the button last took it
  QPixmap glyph_;
  QPixmap disabledGlyph_;
  QString hint_;
  bool showHint_ = false;
  bool hovered_ = false;
  int modalResult_ = 0;
  ButtonScheme scheme_ = ButtonScheme::NeoDesert;
};

}  // namespace gui
