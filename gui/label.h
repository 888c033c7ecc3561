// A label that shows its text as plain text only: file names and submitted texts are never
// read as mark-up or as mnemonics.
#pragma once

#include <QLabel>
#include <QString>

namespace gui {

class Label : public QLabel {
  Q_OBJECT

 public:
  explicit Label(QWidget* parent = nullptr);
  Label(const QString& caption, QWidget* parent);
  Label(const Label&) = delete;
  Label& operator=(const Label&) = delete;

  void setCaption(const QString& caption) { setText(caption); }
  QString caption() const { return text(); }

 private:
  // The format is fixed to plain text.
  using QLabel::setTextFormat;
};

}  // namespace gui
