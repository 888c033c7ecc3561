// A status bar of panels with fixed widths, each showing plain text; and the screen cursor.
#pragma once

#include <QStatusBar>
#include <QString>
#include <vector>

namespace gui {

class Label;

class StatusBar : public QStatusBar {
  Q_OBJECT

 public:
  explicit StatusBar(QWidget* parent = nullptr);
  StatusBar(const StatusBar&) = delete;
  StatusBar& operator=(const StatusBar&) = delete;

  // Adds a panel width pixels wide; returns its index.
  int addPanel(int width, const QString& text = QString());
  int panelCount() const { return static_cast<int>(panels_.size()); }
  // Out-of-range indexes are ignored (reading gives an empty text).
  QString panelText(int index) const;
  void setPanelText(int index, const QString& text);

 private:
  std::vector<Label*> panels_;  // children of the bar
};

enum class ScreenCursor { Default, HourGlass };

// The cursor shown over every window of the program.
void setScreenCursor(ScreenCursor cursor);
ScreenCursor screenCursor();

}  // namespace gui
