/*
 * Builds a small modal dialog and the two calls that use it. The F4 and Esc keys and the two
 * buttons run the same pair of actions, whose handlers set the modal result. confirmYesNo compares
 * that result with the one for yes, while showMessageBox reuses the dialog with a single button
 * and ignores the result.
 */
#include "app/yesnoform.h"

#include <QAction>
#include <QPainter>
#include <QPixmap>
#include <memory>

#include "gui/button.h"
#include "gui/label.h"

namespace {

constexpr int kGlyphSize = 16;

enum class GlyphKind { Yes, No };

// Two pictures side by side, normal and disabled: a check mark for yes, a cross for no.
QPixmap twoStateGlyph(GlyphKind kind) {
  // Twice as wide as one glyph: the normal picture takes x 0 to 15, the disabled one 16 to 31.
  QPixmap pixmap(kGlyphSize * 2, kGlyphSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor colours[2] = {
      kind == GlyphKind::Yes ? QColor(0x2e, 0x7d, 0x32) : QColor(0xb7, 0x1c, 0x1c),
      QColor(0xa0, 0xa0, 0xa0)};
  for (int state = 0; state < 2; ++state) {
    painter.setPen(QPen(colours[state], 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const int x = state * kGlyphSize;
    if (kind == GlyphKind::Yes) {
      const QPointF tick[] = {{x + 3.0, 8.5}, {x + 6.5, 12.0}, {x + 13.0, 4.0}};
      painter.drawPolyline(tick, 3);
    } else {
      painter.drawLine(QPointF(x + 4.0, 4.0), QPointF(x + 12.0, 12.0));
      painter.drawLine(QPointF(x + 12.0, 4.0), QPointF(x + 4.0, 12.0));
    }
  }
  return pixmap;
}

// The action must exist before this call. No caption is passed, since the action carries both the
// text and the key.
gui::XiButton* makeButton(TYesNoForm* form, const char* name, QRect geometry, QAction* action,
                          GlyphKind glyph) {
  auto* button = new gui::XiButton(form);
  button->setObjectName(name);
  button->setGeometry(geometry);
  button->setFont(gui::vclFont("Times New Roman", -13));
  button->setScheme(gui::ButtonScheme::NeoDesert);
  // The 2 matches the number of pictures that twoStateGlyph places side by side.
  button->setGlyph(twoStateGlyph(glyph), 2);
  button->setAction(action);
  return button;
}

}  // namespace

TYesNoForm::TYesNoForm(QWidget* owner) : gui::Form(owner) {
  setObjectName("YesNoForm");
  setWindowTitle("Message Box");
  setFixedSize(524, 162);
  setCentredOnDesktop(true);
  setFont(gui::vclFont("Times New Roman", -19));

  // The lambda captures the form and reads YesAction only when the action runs, by which time the
  // member has been assigned.
  YesAction =
      addKeyAction("&Yes F4", QKeySequence(Qt::Key_F4), [this] { YesActionExecute(YesAction); });
  YesAction->setObjectName("YesAction");
  NoAction =
      addKeyAction("&No Esc", QKeySequence(Qt::Key_Escape), [this] { NoActionExecute(NoAction); });
  NoAction->setObjectName("NoAction");

  NoButton = makeButton(this, "NoButton", QRect(277, 75, 92, 33), NoAction, GlyphKind::No);
  YesButton = makeButton(this, "YesButton", QRect(141, 75, 100, 33), YesAction, GlyphKind::Yes);
  // No comes before Yes in the tab order, although it stands to the right.
  setTabOrder(NoButton, YesButton);

  msg = new gui::Label("msg", this);
  msg->setObjectName("msg");
  msg->setGeometry(16, 16, 489, 41);
  msg->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  msg->setWordWrap(true);
  msg->setFont(gui::vclFont("Times New Roman", -16, true));
  QPalette palette = msg->palette();
  palette.setColor(QPalette::WindowText, Qt::black);
  msg->setPalette(palette);
}

void TYesNoForm::YesActionExecute(QObject*) {
  setModalResult(gui::mrOk);
}

void TYesNoForm::NoActionExecute(QObject*) {
  setModalResult(gui::mrCancel);
}

void showMessageBox(QString text, QWidget* owner) {
  auto form = std::make_unique<TYesNoForm>(owner);
  form->msg->setCaption(text);
  form->NoButton->hide();
  form->YesButton->setText(QString::fromUtf8("確定"));  // the binding to YesAction stays
  // With NoButton hidden, the remaining button moves from x 141 towards the middle.
  form->YesButton->move(200, form->YesButton->y());
  form->showModal();
}

bool confirmYesNo(QString text, QWidget* owner) {
  auto form = std::make_unique<TYesNoForm>(owner);
  form->msg->setCaption(text);
  // The result is kept in a local because the dialog is destroyed before the caller goes on.
  // Anything other than mrOk, such as Esc or closing the window, counts as no.
  const int result = form->showModal();
  form.reset();
  return result == gui::mrOk;
}
