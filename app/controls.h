// Pieces shared by the program's forms: panels that align themselves inside their parent
// (top, bottom, right or the rest), the gradient buttons with their glyphs, and click handlers
// whose errors are shown by the application's standard exception message.
#pragma once

#include <QFrame>
#include <QLayout>
#include <QRect>
#include <QString>
#include <functional>
#include <vector>

namespace gui {
class XiButton;
}

// Where an aligned child goes: along an edge of what is left of its parent, keeping its own
// height (Top, Bottom) or width (Right), or over all that is left (Client).
enum class Align { Top, Bottom, Right, Client };

// Lays out aligned children in the order they were added, each taking its band from what the
// ones before left; children that are not added keep the geometry set on them.
class AlignLayout : public QLayout {
 public:
  explicit AlignLayout(QWidget* parent);
  ~AlignLayout() override;
  AlignLayout(const AlignLayout&) = delete;
  AlignLayout& operator=(const AlignLayout&) = delete;

  void addAligned(QWidget* widget, Align align);

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  struct Entry {
    QLayoutItem* item;
    Align align;
  };
  std::vector<Entry> items_;
};

// A panel: a frame whose aligned children are placed by an AlignLayout.
class Panel : public QFrame {
  Q_OBJECT

 public:
  // bevel: the raised frame of the class library's panels.
  Panel(QWidget* parent, const char* name, bool bevel = true);

  // Aligns child inside this panel.
  void align(QWidget* child, Align how) { layout_->addAligned(child, how); }

 private:
  AlignLayout* layout_;
};

// Pictures shown at the left of the buttons.
enum class Glyph {
  None,
  First,
  Previous,
  Next,
  Last,
  ZoomIn,
  ZoomOut,
  Print,
  Export,
  Close,
  Delete,
  Open,
  Start,
  Reload,
  Update,
  View,
  Clear,
  Help,
};

// A gradient button of the forms' scheme with its glyph (normal and disabled picture).
gui::XiButton* makeButton(QWidget* parent, const char* name, const QString& caption,
                          const QRect& geometry, Glyph glyph);

// Runs handler when button is clicked; an exception that leaves it is shown by the
// application's standard exception message, owned by owner (as the class library does for
// every event handler).
void onClick(gui::XiButton* button, QWidget* owner, std::function<void()> handler);
