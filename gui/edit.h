// The edit control with a focus colour: its background takes the focus colour while it has
// the focus, and it reports every typed character to a key handler first.
#pragma once

#include <QColor>
#include <QLineEdit>
#include <functional>

namespace gui {

class ALEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit ALEdit(QWidget* parent = nullptr);
  ALEdit(const ALEdit&) = delete;
  ALEdit& operator=(const ALEdit&) = delete;

  void setFocusColor(const QColor& colour) { focusColor_ = colour; }
  QColor focusColor() const { return focusColor_; }

  // Called for every character typed (Enter is 13, Esc 27, Backspace 8); set key to 0 to
  // swallow it, or to another character to type that one instead.
  std::function<void(char16_t& key)> onKeyPress;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QColor focusColor_;
  QPalette normalPalette_;
  bool coloured_ = false;
};

}  // namespace gui
