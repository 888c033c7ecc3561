// The yes/no dialog: its layout, its keys and results in both modes, and screenshots of both.
#include <gtest/gtest.h>

#include <QAction>
#include <QFileInfo>
#include <QImage>
#include <functional>

#include "app/yesnoform.h"
#include "gui/button.h"
#include "gui/label.h"
#include "gui/testing/fakes.h"
#include "support/apptest.h"

namespace {

using gui::testing::ScriptedModalDriver;

// Runs the dialogs under a scripted driver: a test queues what the user does, calls the function
// that shows the dialog, then reads the record the driver kept of it.
class YesNo : public ::testing::Test {
 protected:
  // Qt needs an application object before the first widget is made.
  void SetUp() override { apptest::ensureApp(); }

  // Requires that a dialog has already run, since the list must not be empty.
  const gui::testing::ModalRecord& lastForm() const { return driver.forms().back(); }

  ScriptedModalDriver driver;
  // Declared after driver, so it is destroyed first and never refers to a driver that is gone.
  gui::ScopedService<gui::ModalDriver> installed{driver};
};

TEST_F(YesNo, LayoutOfTheForm) {
  TYesNoForm form(nullptr);
  EXPECT_EQ(form.objectName(), "YesNoForm");
  EXPECT_EQ(form.windowTitle(), "Message Box");
  EXPECT_EQ(form.size(), QSize(524, 162));
  EXPECT_EQ(form.NoButton->geometry(), QRect(277, 75, 92, 33));
  EXPECT_EQ(form.YesButton->geometry(), QRect(141, 75, 100, 33));
  EXPECT_EQ(form.YesButton->text(), "&Yes F4");
  EXPECT_EQ(form.NoButton->text(), "&No Esc");
  EXPECT_EQ(form.YesButton->action(), form.YesAction);
  EXPECT_EQ(form.NoButton->action(), form.NoAction);
  EXPECT_EQ(form.YesAction->shortcut(), QKeySequence(Qt::Key_F4));
  EXPECT_EQ(form.NoAction->shortcut(), QKeySequence(Qt::Key_Escape));
  EXPECT_TRUE(form.YesButton->hasGlyph());
  EXPECT_TRUE(form.NoButton->hasGlyph());
  EXPECT_EQ(form.NoButton->nextInFocusChain(), form.YesButton)
      << "NoButton comes first in the tab order";
  EXPECT_EQ(form.msg->geometry(), QRect(16, 16, 489, 41));
  EXPECT_EQ(form.msg->text(), "msg");
  EXPECT_TRUE(form.msg->wordWrap());
  EXPECT_TRUE(form.msg->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(form.msg->textFormat(), Qt::PlainText);
  EXPECT_TRUE(form.msg->font().bold());
  EXPECT_EQ(form.msg->font().family(), "Times New Roman");
  EXPECT_EQ(form.msg->font().pixelSize(), 16);
  EXPECT_EQ(form.YesButton->font().pixelSize(), 13);
}

// One way for the user to end the dialog. The script only queues the action, so it must be called
// before the dialog is opened.
struct Answer {
  const char* name;
  std::function<void(ScriptedModalDriver&)> script;
  bool yes;  // the answer of a question
};

// Both modes go through this table. The yes field matters only for the question, because the
// single-button message returns no answer to compare.
const Answer kAnswers[] = {
    {"F4", [](ScriptedModalDriver& d) { d.pressKey(QKeySequence(Qt::Key_F4)); }, true},
    {"Esc", [](ScriptedModalDriver& d) { d.pressKey(QKeySequence(Qt::Key_Escape)); }, false},
    {"title bar", [](ScriptedModalDriver& d) { d.closeWindow(); }, false},
    {"yes button",
     [](ScriptedModalDriver& d) {
       // The button is looked up by object name while the dialog is open, and a real click is sent
       // through it rather than a result set from outside.
       d.inside([](gui::Form& f) { f.findChild<gui::XiButton*>("YesButton")->click(); });
     },
     true},
    {"no button",
     [](ScriptedModalDriver& d) {
       d.inside([](gui::Form& f) { f.findChild<gui::XiButton*>("NoButton")->click(); });
     },
     false},
};

TEST_F(YesNo, QuestionIsYesOnlyForTheYesResult) {
  QWidget owner;
  for (const Answer& a : kAnswers) {
    SCOPED_TRACE(a.name);
    a.script(driver);
    // The call returns after the queued action has ended the dialog, so the record read next
    // describes this dialog as it was shown.
    EXPECT_EQ(confirmYesNo("Delete this record?", &owner), a.yes);
    const auto& form = lastForm();
    EXPECT_TRUE(form.shown);
    EXPECT_FALSE(form.stuck) << "the dialog did not end by itself";
    EXPECT_EQ(form.result, a.yes ? gui::mrOk : gui::mrCancel);
    EXPECT_EQ(form.controls.at("msg").text, "Delete this record?");
    EXPECT_TRUE(form.controls.at("NoButton").visible);
    EXPECT_EQ(form.controls.at("YesButton").text, "&Yes F4");
    EXPECT_EQ(form.controls.at("YesButton").geometry.left(), 141);
  }
  // A dialog made with this owner would still be among its children if it had not been deleted.
  EXPECT_TRUE(owner.findChildren<TYesNoForm*>().isEmpty())
      << "each dialog is freed before the call returns";
}

TEST_F(YesNo, AnsweredWithoutTheLoop) {
  driver.answer(gui::mrOk);
  EXPECT_TRUE(confirmYesNo("Exit the system?", nullptr));
  // Only mrOk means yes. Even mrYes counts as no, so a caller cannot pass on a result from another
  // kind of dialog and expect agreement.
  for (int result : {int(gui::mrCancel), int(gui::mrNone), int(gui::mrYes), int(gui::mrNo)}) {
    driver.answer(result);
    EXPECT_FALSE(confirmYesNo("Exit the system?", nullptr)) << result;
  }
}

// The single-button message: F4, Esc, the title bar and the button all end it.
TEST_F(YesNo, MessageHasOneButtonAndEveryKeyEndsIt) {
  QWidget owner;
  for (const Answer& a : kAnswers) {
    if (std::string(a.name) == "no button") continue;  // hidden in this mode
    SCOPED_TRACE(a.name);
    a.script(driver);
    showMessageBox("Page exceeded.", &owner);
    const auto& form = lastForm();
    EXPECT_TRUE(form.shown);
    EXPECT_FALSE(form.stuck) << "the dialog did not end by itself";
    EXPECT_EQ(form.controls.at("msg").text, "Page exceeded.");
    EXPECT_FALSE(form.controls.at("NoButton").visible);
    EXPECT_TRUE(form.controls.at("YesButton").visible);
    EXPECT_EQ(form.controls.at("YesButton").text, QString::fromUtf8("確定"));
    // The button moves from left edge 141, its place beside the second button in a question, to
    // 200; its size stays 100 by 33.
    EXPECT_EQ(form.controls.at("YesButton").geometry, QRect(200, 75, 100, 33));
  }
  // Each queued action was used up, so no dialog ended before its script was played.
  EXPECT_TRUE(driver.scriptDone());
}

// Texts are shown as they are: a file name or a submitted text is never read as mark-up, and a
// long text wraps inside the fixed label without growing the window.
TEST_F(YesNo, TextIsPlainAndTheWindowDoesNotGrow) {
  const QString marked = "<b>File</b> exists, replace it? C:/R&D/<i>x</i>.xls";
  // The 300 letters without a space make a text far wider than the label, which has to keep its
  // size all the same.
  const QString longText = QString("The records are exported to '/home/operator/") +
                           QString(300, 'a') + "', open it now?";
  for (const QString& text : {marked, longText}) {
    // Capturing the loop's text by reference works because the callback runs within the
    // confirmYesNo call below, in the same pass.
    driver.inside([&](gui::Form& f) {
      auto* form = static_cast<TYesNoForm*>(&f);
      EXPECT_EQ(form->msg->text(), text);
      EXPECT_EQ(form->msg->textFormat(), Qt::PlainText);
      EXPECT_EQ(form->msg->size(), QSize(489, 41));
      EXPECT_EQ(form->size(), QSize(524, 162));
      // Ends the dialog with yes, which is why the call below must return true.
      form->YesAction->trigger();
    });
    EXPECT_TRUE(confirmYesNo(text, nullptr));
    EXPECT_FALSE(lastForm().stuck);
  }
}

TEST_F(YesNo, ScreenshotsOfBothModes) {
  QString question, message;
  driver.inside([&](gui::Form& f) {
    question = apptest::saveScreenshot(f, "yesno-question");
    // Closing the window counts as no, hence the false expected below.
    f.close();
  });
  EXPECT_FALSE(confirmYesNo("File exists, replace it?", nullptr));
  driver.inside([&](gui::Form& f) {
    message = apptest::saveScreenshot(f, "yesno-message");
    f.close();
  });
  showMessageBox("There has no grid to export.", nullptr);
  for (const QString& path : {question, message}) {
    SCOPED_TRACE(path.toStdString());
    QImage image(path);
    ASSERT_FALSE(image.isNull());
    // Dividing by the pixel ratio compares the logical size, not the number of pixels in the
    // picture.
    EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(524, 162));
  }
  // Equal pictures would mean that the two modes cannot be told apart on screen.
  EXPECT_NE(QImage(question), QImage(message));
}

}  // namespace
