// The platform's own services (message boxes, file dialogs, modal loops) driven by a timer
// from inside their modal loops, as an operator would.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "gui/dialogs.h"
#include "gui/form.h"
#include "gui/messages.h"
#include "tests/common/qtapp.h"

namespace {

// While it lives, runs act once on the first visible modal dialog of type T.
template <class T>
class WhenModal {
 public:
  // The call under test blocks in its own event loop, so this object must exist before that call;
  // its timer then fires inside the loop every 10 ms until a matching dialog is up.
  explicit WhenModal(std::function<void(T&)> act) : act_(std::move(act)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The cast gives null when there is no modal widget or one of another type; the timer then
      // simply tries again.
      auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      // Stopped before acting, so that an event loop entered by the action cannot run it a second
      // time.
      timer_.stop();
      act_(*dialog);
    });
    timer_.start(10);
  }

 private:
  // Declared before the timer and so destroyed after it: no timeout can reach a function that is
  // already gone.
  std::function<void(T&)> act_;
  QTimer timer_;
};

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { orvtest::ensureApp(); }
};

TEST_F(PlatformTest, MessageBoxAnswersByButtonAndByClosing) {
  struct Case {
    gui::MessageButtons buttons;
    QMessageBox::StandardButton press;  // NoButton: close the box instead
    int expected;
  } cases[] = {
      {gui::MessageButtons::OkCancel, QMessageBox::Ok, gui::mrOk},
      {gui::MessageButtons::OkCancel, QMessageBox::Cancel, gui::mrCancel},
      {gui::MessageButtons::OkCancel, QMessageBox::NoButton, gui::mrCancel},
      {gui::MessageButtons::YesNo, QMessageBox::Yes, gui::mrYes},
      {gui::MessageButtons::Ok, QMessageBox::NoButton, gui::mrOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.press));
    QString shownText;
    // Starts with a value other than the expected one, so the later check also shows that the
    // action ran.
    Qt::TextFormat format = Qt::AutoText;
    WhenModal<QMessageBox> operatorActs([&](QMessageBox& box) {
      shownText = box.text();
      format = box.textFormat();
      if (c.press == QMessageBox::NoButton) {
        box.close();
      } else {
        box.button(c.press)->click();
      }
    });
    int result = gui::messageBox("<b>Could not create new workbook!!</b>", "Error", c.buttons,
                                 gui::MessageIcon::Error);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(shownText, "<b>Could not create new workbook!!</b>");
    // Plain text format means that the tags in the message are shown as characters, not taken as
    // markup.
    EXPECT_EQ(format, Qt::PlainText);
  }
}

TEST_F(PlatformTest, FormRunsItsOwnModalLoop) {
  gui::Form form;
  form.resize(200, 100);
  form.setCentredOnDesktop(true);
  {
    // Setting a result ends the modal loop, and showModal returns it. The block ends this helper
    // before the next one starts.
    WhenModal<gui::Form> operatorActs([](gui::Form& f) { f.setModalResult(gui::mrOk); });
    EXPECT_EQ(form.showModal(), gui::mrOk);
  }
  WhenModal<gui::Form> operatorActs([](gui::Form& f) { f.close(); });
  // Closing gives mrCancel although the same form ended with mrOk before, so the old result does
  // not carry over.
  EXPECT_EQ(form.showModal(), gui::mrCancel);
}

TEST_F(PlatformTest, FileDialogReturnsTheChosenFileAndFilter) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  gui::SaveDialog save;
  save.filter = "Excel File|*.xls|Comma Separator|*.csv";
  save.defaultExt = ".xls";
  save.initialDir = dir.path();
  QStringList offered;
  auto choose = std::make_unique<WhenModal<QFileDialog>>([&](QFileDialog& dialog) {
    offered = dialog.nameFilters();
    // value() gives an empty string instead of failing when fewer than two filters are offered.
    dialog.selectNameFilter(offered.value(1));
    dialog.selectFile(dir.path() + "/export");
    // accept is protected in QFileDialog, so it is called by name through the meta-object; the
    // direct connection runs it before the action returns.
    QMetaObject::invokeMethod(&dialog, "accept", Qt::DirectConnection);
  });
  ASSERT_TRUE(save.execute());
  choose.reset();
  EXPECT_EQ(offered, (QStringList{"Excel File (*.xls)", "Comma Separator (*.csv)"}));
  // filterIndex counts from one, so entry 1 of the list is filter 2.
  EXPECT_EQ(save.filterIndex, 2);
  EXPECT_EQ(save.fileName, dir.path() + "/export.csv");  // the chosen filter gives the extension

  gui::OpenDialog open;
  open.initialDir = dir.path();
  WhenModal<QFileDialog> cancel([](QFileDialog& dialog) { dialog.reject(); });
  EXPECT_FALSE(open.execute());
}

}  // namespace
