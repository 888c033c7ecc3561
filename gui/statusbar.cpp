#include "gui/statusbar.h"

#include <QApplication>

#include "gui/label.h"

namespace gui {

StatusBar::StatusBar(QWidget* parent) : QStatusBar(parent) {
  setSizeGripEnabled(false);
}

int StatusBar::addPanel(int width, const QString& text) {
  auto* panel = new Label(text, this);  // owned by the bar
  panel->setFixedWidth(width);
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  addWidget(panel);
  panels_.push_back(panel);
  return panelCount() - 1;
}

QString StatusBar::panelText(int index) const {
  if (index < 0 || index >= panelCount()) return QString();
  return panels_[index]->caption();
}

void StatusBar::setPanelText(int index, const QString& text) {
  if (index < 0 || index >= panelCount()) return;
  panels_[index]->setCaption(text);
}

namespace {
ScreenCursor current = ScreenCursor::Default;
}

void setScreenCursor(ScreenCursor cursor) {
  if (cursor == current) return;
  if (cursor == ScreenCursor::HourGlass) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
  current = cursor;
}

ScreenCursor screenCursor() {
  return current;
}

}  // namespace gui
