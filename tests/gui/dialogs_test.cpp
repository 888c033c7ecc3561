// File dialogs (filter texts, default extensions, options) and shell open.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "gui/dialogs.h"
#include "gui/testing/fakes.h"
#include "tests/common/qtapp.h"

namespace {

// Checks how filter texts and default extensions turn into Qt filters and file names, then runs
// the dialogs against a scripted chooser that hands back the answers queued before execute, in
// order. The dialog adds an extension to an answer, tests it against its options and asks again
// when it does not pass. The shell test swaps its service in the same way and inspects the
// recorded calls.
TEST(FilterConversion, ClassLibraryTextToQtFilters) {
  struct Case {
    const char* filter;
    // Bars split the text into pairs of description and mask. Semicolons become blanks, a mask
    // already in the description is not added twice, and a missing mask becomes *.
    QStringList expected;
  } cases[] = {
      {"Excel File|*.xls|Comma 分隔檔案|*.csv",
       {"Excel File (*.xls)", QString::fromUtf8("Comma 分隔檔案 (*.csv)")}},
      {"HTML 檔 (*.htm)|*.htm", {QString::fromUtf8("HTML 檔 (*.htm)")}},
      {"Pages|*.htm;*.html", {"Pages (*.htm *.html)"}},
      {"Pages (*.htm;*.html)|*.htm;*.html", {"Pages (*.htm *.html)"}},
      {"All|*.*", {"All (*.*)"}},
      {"Anything", {"Anything (*)"}},
      {"Excel File|*.xls|", {"Excel File (*.xls)"}},
      {"", {}},
      {"|*.txt", {"*.txt (*.txt)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(gui::toQtFilters(QString::fromUtf8(c.filter)), c.expected);
  }
}

TEST(FilterConversion, DefaultExtensionComesFromTheSelectedFilterFirst) {
  auto entries = gui::parseFilter("Comma|*.csv|Excel File|*.xls|All|*.*");
  ASSERT_EQ(entries.size(), 3u);
  struct Case {
    const char* path;
    const char* defaultExt;
    int selected;  // -1: none
    // A name with an extension stays as it is, and a dot in a folder name does not count as one.
    // Otherwise the selected mask decides, so /d/out with default .csv and mask *.xls becomes
    // /d/out.xls. The mask *.* offers no extension and leaves the choice to the default, given
    // with or without its dot.
    const char* expected;
  } cases[] = {
      {"/d/out", ".csv", 1, "/d/out.xls"},     {"/d/out", ".xls", 0, "/d/out.csv"},
      {"/d/out", ".xls", 2, "/d/out.xls"},     {"/d/out", "csv", -1, "/d/out.csv"},
      {"/d/out.txt", ".xls", 1, "/d/out.txt"}, {"/d.x/out", "", 2, "/d.x/out"},
      {"/d.x/out", "xls", 2, "/d.x/out.xls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const gui::FilterEntry* selected = c.selected < 0 ? nullptr : &entries[c.selected];
    EXPECT_EQ(gui::withDefaultExtension(c.path, c.defaultExt, selected), c.expected);
  }
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvtest::ensureApp();
    ASSERT_TRUE(dir.isValid());
  }
  // Members are built before SetUp runs, so none of them may rely on the application made there.
  QTemporaryDir dir;
  gui::testing::ScriptedFileChooser chooser;
  // Declared after chooser, so it is destroyed before the object it refers to.
  gui::ScopedService<gui::FileChooser> installed{chooser};
};

TEST_F(DialogTest, SaveDialogPassesItsSettingsAndAddsTheExtension) {
  gui::SaveDialog dialog;
  dialog.defaultExt = ".csv";
  dialog.filter = QString::fromUtf8("Comma 分隔檔案|*.csv|Excel File|*.xls");
  dialog.options = gui::ofHideReadOnly | gui::ofPathMustExist | gui::ofEnableSizing;
  // Index 1, counted from 0, is the Excel filter, whose .xls wins over the default .csv. The
  // dialog reports the same filter as 2, counted from 1.
  chooser.willChoose(dir.path() + "/tally", 1);
  ASSERT_TRUE(dialog.execute());
  EXPECT_EQ(dialog.fileName, dir.path() + "/tally.xls");
  EXPECT_EQ(dialog.filterIndex, 2);
  ASSERT_EQ(chooser.requests().size(), 1u);
  const gui::FileDialogRequest& request = chooser.requests()[0];
  EXPECT_EQ(request.kind, gui::FileDialogKind::Save);
  EXPECT_EQ(request.filters,
            (QStringList{QString::fromUtf8("Comma 分隔檔案 (*.csv)"), "Excel File (*.xls)"}));
  EXPECT_TRUE(request.pathMustExist);
  EXPECT_FALSE(request.fileMustExist);
  EXPECT_FALSE(request.overwritePrompt);
}

TEST_F(DialogTest, CancelLeavesTheNameAlone) {
  gui::SaveDialog dialog;
  dialog.fileName = "before";
  chooser.willCancel();
  EXPECT_FALSE(dialog.execute());
  EXPECT_EQ(dialog.fileName, "before");
}

TEST_F(DialogTest, ChoicesThatBreakTheOptionsAreAskedAgain) {
  QString existing = dir.path() + "/start.htm";
  QFile file(existing);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  gui::OpenDialog open;
  open.filter = QString::fromUtf8("HTML 檔 (*.htm)|*.htm");
  open.options = gui::ofHideReadOnly | gui::ofFileMustExist | gui::ofEnableSizing;
  // No file has this name, so the answer is refused and the next one is taken; one execute
  // therefore makes two requests.
  chooser.willChoose(dir.path() + "/missing.htm");
  chooser.willChoose(dir.path() + "/start");  // the filter's extension makes it exist
  ASSERT_TRUE(open.execute());
  EXPECT_EQ(open.fileName, existing);
  EXPECT_EQ(chooser.requests().size(), 2u);
  EXPECT_TRUE(chooser.requests()[0].fileMustExist);

  gui::SaveDialog save;
  save.options = gui::ofPathMustExist;
  chooser.willChoose(dir.path() + "/no/such/folder/x.csv");
  // The folder of the first answer does not exist, so the dialog asks again, and this cancel ends
  // it.
  chooser.willCancel();
  EXPECT_FALSE(save.execute());
}

TEST(ShellOpen, GoesThroughTheShellService) {
  gui::testing::RecordingShell recording;
  gui::ScopedService<gui::Shell> installed(recording);
  EXPECT_TRUE(gui::shellOpen("http://localhost:8001", gui::ShowMode::Maximized));
  // shellOpen hands back the shell's result, and the failed call is recorded like the other.
  recording.result = false;
  EXPECT_FALSE(gui::shellOpen("/tmp/a b.xls"));
  ASSERT_EQ(recording.calls.size(), 2u);
  EXPECT_EQ(recording.calls[0].target, "http://localhost:8001");
  EXPECT_EQ(recording.calls[0].verb, "open");
  EXPECT_EQ(recording.calls[0].mode, gui::ShowMode::Maximized);
  EXPECT_EQ(recording.calls[1].mode, gui::ShowMode::Normal);
}

}  // namespace
