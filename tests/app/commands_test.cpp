// The main window's commands: choosing and reloading the page files, help, view, print and
// clear.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "app/database.h"
#include "app/pages.h"
#include "app/previewform.h"
#include "app/surveyform.h"
#include "app/tables.h"
#include "gui/button.h"
#include "gui/grid.h"
#include "gui/label.h"
#include "gui/preview.h"
#include "support/programtest.h"

namespace {

using apptest::inFolder;

class CommandsTest : public apptest::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    apptest::writeFile(QString::fromStdString(inFolder("one.htm")),
                       "Content-type: text/html\n\nfirst <#q>\n");
    apptest::writeFile(QString::fromStdString(inFolder("two.htm")),
                       "Content-type: text/html\n\nsecond <#q>\n");
    storeSettings(8001, false, inFolder("one.htm"), inFolder("one.htm"));
  }

  // The start page text the handler would send now.
  static std::string startText() {
    const StartPageSlot::Text text = startPageBuffer.take();
    return text ? *text : "<none>";
  }
};

TEST_F(CommandsTest, ChoosingTheStartFile) {
  TMainForm& form = build();
  EXPECT_EQ(startText(), "Content-type: text/html\n\nfirst <#q>\n");
  files.willCancel();
  form.startHTMLButtonClick();
  EXPECT_EQ(form.startHTMLFile->text().toStdString(), inFolder("one.htm"));

  files.willChoose(QString::fromStdString(inFolder("two.htm")));
  form.startHTMLButtonClick();
  EXPECT_EQ(form.startHTMLFile->text().toStdString(), inFolder("two.htm"));
  EXPECT_EQ(startText(), "Content-type: text/html\n\nsecond <#q>\n");
  ASSERT_EQ(files.requests().size(), 2u);
  EXPECT_TRUE(files.requests()[1].fileMustExist);
  EXPECT_EQ(files.requests()[1].filters, QStringList{QString::fromUtf8("HTML 檔 (*.htm)")});

  EXPECT_TRUE(driver.messages().empty());
}

TEST_F(CommandsTest, ChoosingTheEndFile) {
  TMainForm& form = build();
  files.willChoose(QString::fromStdString(inFolder("two.htm")));
  form.endHTMLButtonClick();
  EXPECT_EQ(form.endHTMLFile->text().toStdString(), inFolder("two.htm"));
  EXPECT_EQ(form.endPageProducer.lines(),
            (std::vector<std::string>{"Content-type: text/html", "", "second <#q>"}));
  // A failed choice is told and leaves both the template and the path as they were.
  files.willChoose(QString::fromStdString(inFolder("gone.htm")));
  form.OpenDialog1.options &= ~gui::ofFileMustExist;  // the file went after it was chosen
  form.endHTMLButton->click();
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text.toStdString(),
            "Cannot open file " + inFolder("gone.htm") + ".");
  EXPECT_EQ(form.endHTMLFile->text().toStdString(), inFolder("two.htm"));
  EXPECT_EQ(form.endPageProducer.lines()[2], "second <#q>");
  // The lock was given back: a select still works.
  form.refreshButtonClick();
}

TEST_F(CommandsTest, ReloadReadsBothFilesAgain) {
  TMainForm& form = build();
  apptest::writeFile(QString::fromStdString(inFolder("one.htm")),
                     "Content-type: text/html\n\nedited <#q>\n");
  EXPECT_EQ(startText(), "Content-type: text/html\n\nfirst <#q>\n")
      << "an edit changes nothing before the reload";
  form.refreshFileButtonClick();
  EXPECT_EQ(startText(), "Content-type: text/html\n\nedited <#q>\n");
  EXPECT_EQ(form.endPageProducer.lines()[2], "edited <#q>");
  // The end file gone: told; the start page was reloaded all the same.
  form.endHTMLFile->setText(QString::fromStdString(inFolder("gone.htm")));
  apptest::writeFile(QString::fromStdString(inFolder("one.htm")), "again");
  form.refreshFileButton->click();
  EXPECT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(startText(), "again");
  EXPECT_EQ(form.endPageProducer.lines()[2], "edited <#q>");
  // A start file that cannot be opened leaves the old text in use, and nothing is said.
  form.startHTMLFile->setText(QString::fromStdString(inFolder("gone.htm")));
  form.endHTMLFile->setText(QString::fromStdString(inFolder("one.htm")));
  form.refreshFileButton->click();
  EXPECT_EQ(startText(), "again");
  EXPECT_EQ(driver.messages().size(), 1u);
}

TEST_F(CommandsTest, HelpOpensThePageOfTheRootFolder) {
  TMainForm& form = build();
  form.helpButtonClick();
  ASSERT_EQ(shellCalls.calls.size(), 1u);
  EXPECT_EQ(shellCalls.calls[0].target.toStdString(), apptest::programFolder() + "/SondrelE.htm");
  EXPECT_EQ(shellCalls.calls[0].verb, "open");
  EXPECT_EQ(shellCalls.calls[0].mode, gui::ShowMode::Maximized);
}

TEST_F(CommandsTest, ClearRemovesEverySurvey) {
  TMainForm& form = build();
  storeSurveys({{{"q", "a"}}, {{"q", "b"}}});
  form.refreshButtonClick();
  driver.answer(gui::mrCancel);
  form.deleteButtonClick();
  EXPECT_EQ(form.totalAmount->caption(), "2");
  EXPECT_EQ(form.grid->rowCount(), 3);
  driver.answer(gui::mrOk);
  form.deleteButtonClick();
  EXPECT_EQ(messages(), (std::vector<QString>{"Clear all records?", "Clear all records?"}));
  EXPECT_EQ(form.totalAmount->caption(), "0");
  EXPECT_EQ(rowsOf(*form.grid), std::vector<std::string>{"Name|Value|Count|Ratio"});
  // The next survey is number 1; clearing an empty database still sets the count to 0.
  storeSurveys({{{"q", "c"}}});
  {
    dbCursor<Survey> rows;
    ASSERT_EQ(rows.selectAll(), 1u);
    EXPECT_EQ(rows->id, 1);
  }
  surveyDatabase.commit();
  driver.answer(gui::mrOk);
  form.deleteButtonClick();
  driver.answer(gui::mrOk);
  form.deleteButtonClick();
  EXPECT_EQ(form.totalAmount->caption(), "0");
}

TEST_F(CommandsTest, ViewAndPrint) {
  TMainForm& form = build();
  storeSurveys({{{"q", "a"}}, {{"q", "b"}}});
  form.refreshButtonClick();
  QString shownTotal;
  driver.inside([&](gui::Form& viewer) {
    shownTotal = static_cast<TSurveyForm&>(viewer).totalAmount->caption();
    viewer.setModalResult(gui::mrCancel);
  });
  form.viewButtonClick();
  EXPECT_EQ(shownTotal, "Total: 2");

  // The print window gets the tally as shown, without a new tally.
  storeSurveys({{{"q", "c"}}});
  int rows = 0;
  driver.inside([&](gui::Form& preview) {
    rows = static_cast<TPrintPreviewForm&>(preview).sourceGrid->rowCount();
    apptest::saveScreenshot(preview, "main_print_preview");
    preview.setModalResult(gui::mrCancel);
  });
  form.printButtonClick();
  EXPECT_EQ(rows, 3);
  // An empty tally hands over only its header.
  driver.answer(gui::mrOk);
  form.deleteButtonClick();
  driver.inside([&](gui::Form& preview) {
    rows = static_cast<TPrintPreviewForm&>(preview).sourceGrid->rowCount();
    preview.setModalResult(gui::mrCancel);
  });
  form.printButtonClick();
  EXPECT_EQ(rows, 1);
}

}  // namespace
