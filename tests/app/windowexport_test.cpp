// The exports of the main window (the tally) and of the viewer (every stored survey), as text
// files byte for byte; their workbooks are read back by xlrd in readback_test.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/mainform.h"
#include "app/surveyform.h"
#include "gui/grid.h"
#include "gui/label.h"
#include "support/programtest.h"

namespace {

using apptest::inFolder;

// Lets the main window and the viewer share one way of exporting, since both have a handler of the
// same name.
class WindowExport : public apptest::ProgramTest {
 protected:
  // Exports through form's handler into name, answering the final question with answer.
  template <class Form>
  void exportTo(Form& form, const std::string& name, int answer = gui::mrCancel) {
    // The file name and the answer are both queued before the click, because the handler asks for
    // them while it runs. The default answer declines to open the exported file.
    files.willChoose(QString::fromStdString(name));
    driver.answer(answer);
    form.exportButtonClick();
  }
};

TEST_F(WindowExport, TallyAsText) {
  TMainForm& form = build();
  // The values cover each conversion the text below expects: every comma becomes a space, so
  // "a,,b" gets two; a CR LF pair becomes one space; a lone LF is written as CR LF; quotes and
  // semicolons stay as they are.
  storeSurveys({{{"q", "a,,b"}, {"note", "one\r\ntwo"}}, {{"q", "x\ny"}, {"say", "\"hi\"; ok"}}});
  form.refreshButtonClick();
  const std::string name = inFolder("tally.csv");
  exportTo(form, name, gui::mrOk);
  EXPECT_EQ(apptest::readFile(QString::fromStdString(name)),
            "Name,Value,Count,Ratio\r\n"
            "note,one two,1,100\r\n"
            "q,a  b,1,50\r\n"
            ",x\r\ny,1,50\r\n"
            "say,\"hi\"; ok,1,100\r\n");
  EXPECT_EQ(messageAt(0).toStdString(), "The records are exported to '" + name + "', open it now?");
  // Agreeing to the question must start the written file exactly once.
  ASSERT_EQ(shellCalls.calls.size(), 1u);
  EXPECT_EQ(shellCalls.calls[0].target.toStdString(), name);
  EXPECT_EQ(shellCalls.calls[0].mode, gui::ShowMode::Normal);
  EXPECT_EQ(shellCalls.calls[0].owner, nullptr);
  ASSERT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(files.requests()[0].filters.size(), 2);
}

TEST_F(WindowExport, CapitalExtensionsAreExportedToo) {
  TMainForm& form = build();
  storeSurveys({{{"q", "a"}}});
  form.refreshButtonClick();
  const std::string name = inFolder("TALLY.CSV");
  exportTo(form, name);
  EXPECT_EQ(apptest::readFile(QString::fromStdString(name)),
            "Name,Value,Count,Ratio\r\nq,a,1,100\r\n");
}

TEST_F(WindowExport, EverySurveyOfTheViewerAsText) {
  TMainForm& form = build();
  // The survey without rows in the middle must still give its header and blank line, so the blocks
  // in the file keep matching the surveys. The second value of q is written with an empty name, as
  // in the grid.
  storeSurveys({{{"q", "a,b"}, {"q", "c"}}, {}, {{"who", "third\r\nline"}}});
  TSurveyForm viewer(&form);
  // Moving off the first survey lets the check at the end tell a restored position from a reset to
  // survey 1.
  viewer.uNextClick();  // showing survey 2
  const std::string name = inFolder("all.csv");
  exportTo(viewer, name);
  EXPECT_EQ(apptest::readFile(QString::fromStdString(name)),
            "Name,Value\r\nq,a b\r\n,c\r\n\r\n"
            "Name,Value\r\n\r\n"
            "Name,Value\r\nwho,third line\r\n\r\n");
  EXPECT_EQ(messageAt(0).toStdString(), "All records are exported to '" + name + "', open it now?");
  EXPECT_EQ(viewer.currentId, 2) << "the survey shown before is shown again";
  EXPECT_EQ(viewer.amount->caption(), "Survey: 2");
}

TEST_F(WindowExport, ViewerWithoutSurveys) {
  TMainForm& form = build();
  TSurveyForm viewer(&form);
  const std::string name = inFolder("none.csv");
  exportTo(viewer, name);
  // With no survey the file is created but holds not even a header. Its existence is checked
  // separately, so that an empty text is not taken for proof that it was written.
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_EQ(apptest::readFile(QString::fromStdString(name)), "");
  EXPECT_EQ(messageAt(0).toStdString(), "All records are exported to '" + name + "', open it now?");
}

}  // namespace
