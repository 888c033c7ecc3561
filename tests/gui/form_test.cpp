// Modal forms, keyboard actions, buttons, labels and the focus-colour edit.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QTest>

#include "gui/button.h"
#include "gui/edit.h"
#include "gui/form.h"
#include "gui/label.h"
#include "gui/testing/fakes.h"
#include "tests/common/qtapp.h"

namespace {

using gui::testing::ScriptedModalDriver;

// Runs modal forms without a user: a test queues steps on the scripted driver, and showModal then
// plays them against the form and returns its modal result. The steps must be queued before
// showModal, which does not return until the form is done. The driver keeps records of the forms
// it handled, and the stuck flag in a record tells that the steps did not end the loop and the
// driver had to. Other tests examine widgets directly: captions, hints, plain-text labels and
// status bar panels.
class FormTest : public ::testing::Test {
 protected:
  void SetUp() override { orvtest::ensureApp(); }
  ScriptedModalDriver driver;
  // Declared after driver, so it is destroyed before the object it refers to.
  gui::ScopedService<gui::ModalDriver> installed{driver};
};

// A form like the yes/no dialog: two actions on F4 and Esc, each bound to a button.
struct TwoActionForm {
  gui::Form form;
  QAction* yes;
  QAction* no;
  gui::XiButton* yesButton;
  gui::XiButton* noButton;

  TwoActionForm() {
    form.setObjectName("TwoActionForm");
    form.resize(300, 120);
    // The handlers capture this, so the struct must stay where it was built.
    yes = form.addKeyAction("&Yes F4", QKeySequence(Qt::Key_F4),
                            [this] { form.setModalResult(gui::mrOk); });
    no = form.addKeyAction("&No Esc", QKeySequence(Qt::Key_Escape),
                           [this] { form.setModalResult(gui::mrCancel); });
    yesButton = new gui::XiButton(&form);
    // The click scripts find the buttons by their object names.
    yesButton->setObjectName("YesButton");
    yesButton->setAction(yes);
    yesButton->setGeometry(20, 60, 100, 33);
    noButton = new gui::XiButton(&form);
    noButton->setObjectName("NoButton");
    noButton->setAction(no);
    noButton->setGeometry(160, 60, 92, 33);
  }
};

TEST_F(FormTest, ModalResultsOfKeysButtonsAndTitleBar) {
  struct Case {
    const char* name;
    std::function<void(ScriptedModalDriver&)> script;
    bool hideNo;
    int expected;
  };
  // The cases with a hidden button show that a key works through the form's action and needs no
  // visible button.
  std::vector<Case> cases = {
      {"F4", [](auto& d) { d.pressKey(QKeySequence(Qt::Key_F4)); }, false, gui::mrOk},
      {"Esc", [](auto& d) { d.pressKey(QKeySequence(Qt::Key_Escape)); }, false, gui::mrCancel},
      {"Esc with its button hidden", [](auto& d) { d.pressKey(QKeySequence(Qt::Key_Escape)); },
       true, gui::mrCancel},
      {"F4 with the other button hidden", [](auto& d) { d.pressKey(QKeySequence(Qt::Key_F4)); },
       true, gui::mrOk},
      {"title bar", [](auto& d) { d.closeWindow(); }, false, gui::mrCancel},
      {"yes button clicked",
       [](auto& d) {
         d.inside([](gui::Form& f) { f.findChild<gui::XiButton*>("YesButton")->click(); });
       },
       false, gui::mrOk},
      {"no button clicked",
       [](auto& d) {
         d.inside([](gui::Form& f) { f.findChild<gui::XiButton*>("NoButton")->click(); });
       },
       false, gui::mrCancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new form but shares the driver, so the last of its records is the one that
    // belongs to this case.
    TwoActionForm f;
    if (c.hideNo) f.noButton->hide();
    c.script(driver);
    EXPECT_EQ(f.form.showModal(), c.expected);
    EXPECT_EQ(f.form.modalResult(), c.expected);
    ASSERT_FALSE(driver.forms().empty());
    EXPECT_TRUE(driver.forms().back().shown);
    EXPECT_FALSE(driver.forms().back().stuck) << "the key did not end the modal loop";
    EXPECT_FALSE(f.form.isVisible());
  }
}

TEST_F(FormTest, EscWithoutAnActionDoesNotCloseAForm) {
  gui::Form form;
  form.resize(200, 100);
  driver.pressKey(QKeySequence(Qt::Key_Escape));
  EXPECT_EQ(form.showModal(), gui::mrCancel);  // closed by the driver afterwards
  // The result alone would not tell this from a form that Esc had closed, since both give
  // mrCancel; stuck does.
  EXPECT_TRUE(driver.forms().back().stuck);
}

TEST_F(FormTest, CloseHandlerCanKeepTheFormOpen) {
  gui::Form form;
  form.resize(200, 100);
  int asked = 0;
  form.onClose = [&](gui::CloseAction& action) {
    // The handler can change the action it is given: the first close is refused, while the second
    // keeps the default and ends the loop.
    if (++asked == 1) action = gui::CloseAction::None;
  };
  driver.inside([&](gui::Form& f) {
    f.close();
    EXPECT_TRUE(f.isVisible());
    f.close();
  });
  EXPECT_EQ(form.showModal(), gui::mrCancel);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(driver.forms().back().stuck);
}

TEST_F(FormTest, ButtonModalResultEndsTheLoopOfItsForm) {
  gui::Form form;
  form.resize(200, 100);
  auto* close = new gui::XiButton("&Close", &form);
  close->setObjectName("Button1");
  close->setModalResult(gui::mrCancel);
  auto* panel = new QWidget(&form);  // a button inside a panel finds its form too
  auto* ok = new gui::XiButton("OK", panel);
  ok->setModalResult(gui::mrOk);
  driver.inside([&](gui::Form&) { ok->click(); });
  EXPECT_EQ(form.showModal(), gui::mrOk);
  // The same form is shown again, and its result must come from the new run, not from the mrOk of
  // the first.
  driver.inside([&](gui::Form&) { close->click(); });
  EXPECT_EQ(form.showModal(), gui::mrCancel);
}

TEST_F(FormTest, UnscriptedFormsAreAnsweredNoAndCounted) {
  gui::Form form;
  EXPECT_EQ(form.showModal(), gui::mrCancel);
  EXPECT_EQ(driver.unexpected(), 1);
  // A queued answer gives the result without showing the form, hence shown is false below.
  driver.answer(gui::mrOk);
  EXPECT_EQ(form.showModal(), gui::mrOk);
  EXPECT_FALSE(driver.forms().back().shown);
}

TEST_F(FormTest, ButtonFollowsItsActionUntilItsCaptionIsSet) {
  gui::Form form;
  int runs = 0;
  QAction* action = form.addKeyAction("&Yes F4", QKeySequence(Qt::Key_F4), [&] { ++runs; });
  // Lives on the stack although form is its parent: declared later, it is destroyed first and
  // leaves the parent's list of children, so it is not deleted twice.
  gui::XiButton button(&form);
  button.setAction(action);
  EXPECT_EQ(button.text(), "&Yes F4");
  action->setEnabled(false);
  EXPECT_FALSE(button.isEnabled());
  action->setEnabled(true);
  action->setText("&Ja F4");
  EXPECT_EQ(button.text(), "&Ja F4");
  // A caption of its own cuts just the text off from the action; a click still triggers it, and
  // its enabled state is still followed.
  button.setText(QString::fromUtf8("確定"));
  button.click();
  EXPECT_EQ(runs, 1);
  action->setEnabled(false);  // later changes of the action leave the caption alone
  action->setText("&Yes F4");
  EXPECT_EQ(button.text(), QString::fromUtf8("確定"));
  EXPECT_FALSE(button.isEnabled());
}

TEST_F(FormTest, ButtonGlyphAndHint) {
  QPixmap twoState(32, 16);
  twoState.fill(Qt::red);
  gui::XiButton button("&First", nullptr);
  // Two states side by side in 32 pixels are 16 wide each, the least width the size hint must
  // allow.
  button.setGlyph(twoState, 2);
  EXPECT_TRUE(button.hasGlyph());
  EXPECT_GE(button.sizeHint().width(), 16);
  // The hint is stored at once but does not become the tool tip until setShowHint.
  button.setHint(QString::fromUtf8("最前一頁"));
  EXPECT_EQ(button.toolTip(), QString());
  button.setShowHint(true);
  EXPECT_EQ(button.toolTip(), QString::fromUtf8("最前一頁"));
  EXPECT_EQ(button.hint(), QString::fromUtf8("最前一頁"));
  button.resize(80, 33);
  button.setEnabled(false);
  EXPECT_FALSE(button.grab().isNull());
}

// Gives the labels one common size, so that two images differ only in what was drawn. grab paints
// a widget without showing it.
QImage render(QLabel& label) {
  label.resize(300, 40);
  return label.grab().toImage();
}

TEST_F(FormTest, LabelNeverReadsMarkUp) {
  const QString texts[] = {"<b>bold</b> and <i>x</i>", "C:/a&b/R&D <font color=red>.htm",
                           "&nbsp;&lt;"};
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    gui::Label ours(text, nullptr);
    EXPECT_EQ(ours.textFormat(), Qt::PlainText);
    EXPECT_EQ(ours.caption(), text);
    QLabel plain;
    plain.setTextFormat(Qt::PlainText);
    plain.setText(text);
    QLabel rich;
    rich.setTextFormat(Qt::RichText);
    rich.setText(text);
    QImage image = render(ours);
    EXPECT_EQ(image, render(plain));
    // Shows that the text holds something a rich-text label draws differently; otherwise the match
    // with plain would prove little.
    EXPECT_NE(image, render(rich));
  }
}

TEST_F(FormTest, EditTakesItsFocusColourAndReportsKeys) {
  gui::Form form;
  form.resize(200, 80);
  auto* edit = new gui::ALEdit(&form);
  auto* other = new gui::ALEdit(&form);
  other->move(0, 40);
  // The low byte is red: 8253677 is 125 * 65536 + 240 * 256 + 237, which gives red 237, green 240
  // and blue 125.
  edit->setFocusColor(gui::vclColor(8253677));
  EXPECT_EQ(edit->focusColor(), QColor(237, 240, 125));
  std::vector<char16_t> seen;
  edit->onKeyPress = [&](char16_t& key) {
    // The key comes by reference and is recorded before it is changed. Setting 0 swallows it and
    // another value replaces it, so typing 1x2 and Return leaves 1y2.
    seen.push_back(key);
    if (key == 13) key = 0;
    if (key == 'x') key = 'y';
  };
  driver.inside([&](gui::Form&) {
    QColor normal = other->palette().color(QPalette::Base);  // no focus colour of its own
    edit->setFocus();
    // Lets pending focus events run before the palette is read.
    QApplication::processEvents();
    EXPECT_EQ(edit->palette().color(QPalette::Base), QColor(237, 240, 125));
    QTest::keyClicks(edit, "1x2");
    QTest::keyClick(edit, Qt::Key_Return);
    other->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(edit->palette().color(QPalette::Base), normal);
    EXPECT_EQ(other->palette().color(QPalette::Base), normal);
    form.setModalResult(gui::mrOk);
  });
  form.showModal();
  EXPECT_EQ(edit->text(), "1y2");
  EXPECT_EQ(seen, (std::vector<char16_t>{'1', 'x', '2', 13}));
}

TEST(VclFont, NegativeHeightIsThePixelHeight) {
  QFont font = gui::vclFont("Times New Roman", -19, true);
  EXPECT_EQ(font.pixelSize(), 19);
  EXPECT_TRUE(font.bold());
  EXPECT_EQ(font.family(), "Times New Roman");
}

}  // namespace

#include <QApplication>
#include "gui/statusbar.h"

namespace {

TEST_F(FormTest, StatusBarPanelsAndScreenCursor) {
  gui::StatusBar bar;
  EXPECT_EQ(bar.addPanel(150, "Total 30 Page"), 0);
  EXPECT_EQ(bar.addPanel(100, "Page 1 "), 1);
  bar.setPanelText(0, "Total Page: 4");
  bar.setPanelText(1, "<b>Page: 1</b>");
  // An index without a panel changes nothing: no further label appears, and reading panel 2 gives
  // empty text.
  bar.setPanelText(5, "ignored");
  EXPECT_EQ(bar.panelText(0), "Total Page: 4");
  EXPECT_EQ(bar.panelText(1), "<b>Page: 1</b>");
  EXPECT_EQ(bar.panelText(2), "");
  EXPECT_EQ(bar.findChildren<QLabel*>().size(), 2);
  for (QLabel* panel : bar.findChildren<QLabel*>()) EXPECT_EQ(panel->textFormat(), Qt::PlainText);

  gui::setScreenCursor(gui::ScreenCursor::HourGlass);
  // Qt keeps override cursors on a stack. After two calls and a single reset the cursor must be
  // gone, so the second call must not push another one.
  gui::setScreenCursor(gui::ScreenCursor::HourGlass);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  gui::setScreenCursor(gui::ScreenCursor::Default);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(gui::screenCursor(), gui::ScreenCursor::Default);
}

}  // namespace
