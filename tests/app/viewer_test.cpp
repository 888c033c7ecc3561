// The survey viewer: loading, navigation, deletion with renumbering, and its print.
#include <gtest/gtest.h>

#include "app/database.h"
#include "app/previewform.h"
#include "app/surveyform.h"
#include "app/tables.h"
#include "gui/button.h"
#include "gui/grid.h"
#include "gui/label.h"
#include "gui/preview.h"
#include "support/programtest.h"

namespace {

// Adds to the program fixture a fixed set of three surveys and a compact view of the navigation
// buttons. The value of "who" stays with a survey when its number changes, so a test can tell
// which survey it is looking at after a deletion.
class ViewerTest : public apptest::ProgramTest {
 protected:
  // Three surveys; each has a name that tells its original number.
  void storeThree() {
    storeSurveys({{{"who", "first"}, {"q", "a"}},
                  {{"who", "second"}, {"q", "b"}, {"q", "c"}},
                  {{"who", "third"}}});
  }

  // Gives one character per button in the order first, previous, next, last, with a dash for a
  // disabled one. On the first of three surveys this is "--NL", on the last "FP--".
  static std::string buttons(const TSurveyForm& v) {
    std::string s;
    s += v.uFirst->isEnabled() ? 'F' : '-';
    s += v.uPrevious->isEnabled() ? 'P' : '-';
    s += v.uNext->isEnabled() ? 'N' : '-';
    s += v.uLast->isEnabled() ? 'L' : '-';
    return s;
  }
};

TEST_F(ViewerTest, NoSurveyStored) {
  build();
  TSurveyForm viewer(window.get());
  EXPECT_EQ(viewer.windowTitle(), "View Survey");
  EXPECT_EQ(rowsOf(*viewer.grid), std::vector<std::string>{"Name|Value"});
  EXPECT_EQ(viewer.grid->colWidth(0), 200);
  EXPECT_EQ(viewer.grid->colWidth(1), 450);
  EXPECT_EQ(viewer.totalAmount->caption(), "Total: 0");
  EXPECT_EQ(viewer.amount->caption(), "Suvery: 0");
  EXPECT_EQ(buttons(viewer), "----");
  // The answer is queued before the click because the question is asked, and must be answered,
  // inside the handler.
  driver.answer(gui::mrOk);
  viewer.deleteButtonClick();  // asks, then finds nothing to delete
  EXPECT_EQ(messages(), std::vector<QString>{"Delete this record?"});
  EXPECT_EQ(storedSurveys().first, 0);
}

TEST_F(ViewerTest, LoadsAndNavigates) {
  build();
  storeThree();
  TSurveyForm viewer(window.get());
  EXPECT_EQ(viewer.totalAmount->caption(), "Total: 3");
  // The steps run in order on one viewer, so each starts from the survey the step before left
  // shown. The first has no click and checks what the constructor loaded. Rows are expected in
  // name order, q before who, although who was stored first, and a repeated name is left blank.
  const struct {
    void (TSurveyForm::*click)();
    int id;
    const char* buttons;
    std::vector<std::string> rows;
  } steps[] = {
      {nullptr, 1, "--NL", {"Name|Value", "q|a", "who|first"}},
      {&TSurveyForm::uNextClick, 2, "FPNL", {"Name|Value", "q|b", "|c", "who|second"}},
      {&TSurveyForm::uLastClick, 3, "FP--", {"Name|Value", "who|third"}},
      {&TSurveyForm::uPreviousClick, 2, "FPNL", {"Name|Value", "q|b", "|c", "who|second"}},
      {&TSurveyForm::uFirstClick, 1, "--NL", {"Name|Value", "q|a", "who|first"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.id);
    if (step.click) (viewer.*step.click)();
    EXPECT_EQ(viewer.currentId, step.id);
    EXPECT_EQ(buttons(viewer), step.buttons);
    EXPECT_EQ(rowsOf(*viewer.grid), step.rows);
    EXPECT_EQ(viewer.amount->caption(), QString("Survey: %1").arg(step.id));
    EXPECT_EQ(viewer.grid->fixedRows(), 1);
  }
  apptest::saveScreenshot(viewer, "viewer");
}

TEST_F(ViewerTest, OneSurveyLeavesNavigationOff) {
  build();
  storeSurveys({{{"q", "x"}}});
  TSurveyForm viewer(window.get());
  EXPECT_EQ(buttons(viewer), "----");
  EXPECT_EQ(rowsOf(*viewer.grid), (std::vector<std::string>{"Name|Value", "q|x"}));
}

// Each case starts from the three surveys of storeThree. The stored rows are written as
// number:name=value, with the number the survey has after the deletion.
struct DeletionCase {
  const char* name;
  int deleted;
  int shown;                      // the survey shown afterwards
  std::vector<std::string> rows;  // what is stored afterwards
};

// Deleting survey 2 moves the third survey to number 2 and shows survey 1. Deleting survey 1 keeps
// number 1 shown, which is now the former second survey.
const DeletionCase kDeletions[] = {
    {"middle", 2, 1, {"1:q=a", "1:who=first", "2:who=third"}},
    {"first", 1, 1, {"1:q=b", "1:q=c", "1:who=second", "2:who=third"}},
    {"last", 3, 2, {"1:q=a", "1:who=first", "2:q=b", "2:q=c", "2:who=second"}},
};

class ViewerDeletion : public ViewerTest, public ::testing::WithParamInterface<DeletionCase> {};

TEST_P(ViewerDeletion, RenumbersTheLaterSurveys) {
  const DeletionCase& c = GetParam();
  build();
  storeThree();
  {
    TSurveyForm viewer(window.get());
    // The number is set directly and then loaded, so each case reaches its survey without
    // depending on the navigation buttons.
    viewer.currentId = c.deleted;
    viewer.loadSurvey();
    // The refusal comes first, on the same viewer, so the deletion that follows also shows that a
    // cancelled question leaves the viewer usable.
    driver.answer(gui::mrCancel);
    viewer.deleteButtonClick();  // no: nothing changes
    EXPECT_EQ(storedSurveys().first, 3);
    driver.answer(gui::mrOk);
    viewer.deleteButtonClick();
    EXPECT_EQ(viewer.total, 2);
    EXPECT_EQ(viewer.totalAmount->caption(), "Total: 2");
    EXPECT_EQ(viewer.currentId, c.shown);
    EXPECT_EQ(viewer.amount->caption(), QString("Survey: %1").arg(c.shown));
  }
  // The viewer's scope has ended here, so the stored rows are checked after the form is gone.
  const auto [count, rows] = storedSurveys();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewerDeletion, ::testing::ValuesIn(kDeletions),
                         [](const auto& info) { return std::string(info.param.name); });

// Two deletions in a row without navigating: the first must load the survey that moved up to
// number 1, the second must leave no survey, no enabled button and only the header.
TEST_F(ViewerTest, DeletingTheLastSurveyClearsTheGrid) {
  build();
  storeSurveys({{}, {{"q", "x"}}});  // survey 1 stored no rows
  TSurveyForm viewer(window.get());
  EXPECT_EQ(rowsOf(*viewer.grid), std::vector<std::string>{"Name|Value"})
      << "a survey without rows shows an empty grid";
  EXPECT_EQ(viewer.amount->caption(), "Survey: 1");
  driver.answer(gui::mrOk);
  viewer.deleteButtonClick();  // the empty survey 1: survey 2 becomes 1
  EXPECT_EQ(rowsOf(*viewer.grid), (std::vector<std::string>{"Name|Value", "q|x"}));
  driver.answer(gui::mrOk);
  viewer.deleteButtonClick();
  EXPECT_EQ(viewer.total, 0);
  EXPECT_EQ(buttons(viewer), "----");
  EXPECT_EQ(rowsOf(*viewer.grid), std::vector<std::string>{"Name|Value"});
  EXPECT_EQ(storedSurveys(), (std::pair<int, std::vector<std::string>>{0, {}}));
}

// The viewer keeps its total of 3 while the store already holds four surveys, so the last button
// stops at 3. After the deletion four minus one is again 3, but number 3 is now the survey stored
// later.
TEST_F(ViewerTest, SurveysStoredWhileOpenAreReachedAfterADeletion) {
  build();
  storeThree();
  TSurveyForm viewer(window.get());
  storeSurveys({{{"who", "fourth"}}});
  viewer.uLastClick();
  EXPECT_EQ(viewer.currentId, 3) << "the count read at construction";
  driver.answer(gui::mrOk);
  viewer.deleteButtonClick();  // survey 3 goes, 4 becomes 3; the count is read again
  EXPECT_EQ(viewer.total, 3);
  viewer.uLastClick();
  EXPECT_EQ(rowsOf(*viewer.grid), (std::vector<std::string>{"Name|Value", "who|fourth"}));
}

TEST_F(ViewerTest, PrintHandsTheShownSurveyToThePreview) {
  build();
  storeThree();
  TSurveyForm viewer(window.get());
  viewer.uNextClick();
  // Zero and an empty text make the checks below fail if the callback never runs.
  int pages = 0;
  QString firstCell;
  driver.inside([&](gui::Form& form) {
    auto* preview = form.findChild<gui::Preview*>("GmPreview1");
    pages = preview->numPages();
    // Column 1, row 3 of the source grid: under the header, survey 2 has q|b, then |c, then
    // who|second, so this cell tells the second survey from the others.
    firstCell = static_cast<TPrintPreviewForm&>(form).sourceGrid->cell(1, 3);
    // The callback has to end the preview itself; the values it needs are copied out before that.
    form.setModalResult(gui::mrCancel);
  });
  viewer.printButtonClick();
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(firstCell, "second");
}

}  // namespace
