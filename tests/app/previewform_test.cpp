// The print window on a tally of about 150 rows: pages, navigation, zoom, the page field,
// printer choice and print ranges, and the layout rules of setGrid.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileInfo>
#include <memory>

#include "app/previewform.h"
#include "gui/button.h"
#include "gui/edit.h"
#include "gui/errors.h"
#include "gui/grid.h"
#include "gui/preview.h"
#include "gui/statusbar.h"
#include "gui/testing/fakes.h"
#include "support/apptest.h"

namespace {

using gui::testing::PdfPrinterSystem;
using gui::testing::ScriptedModalDriver;

// Lays out a filled grid in the print form, calls the form's handlers directly and reads the
// outcome from the preview, the page buttons, the status bar and the recorded print jobs. Dialogs
// and printing go to fakes that are installed as services for the length of a test: one answers
// modal forms and keeps what they showed, the other records jobs and writes them into a temporary
// folder. Members are destroyed in reverse order, so each service is withdrawn before the fake it
// refers to, and the folder goes last.
class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { apptest::ensureApp(); }

  // Shows the form (non-modally, which runs FormShow) with grid laid out.
  std::unique_ptr<TPrintPreviewForm> shown(gui::StringGrid& grid) {
    // The form receives the grid's address, so the tests declare the grid first and it outlives
    // the form. The layout comes before show(), so that FormShow already finds the pages.
    auto form = std::make_unique<TPrintPreviewForm>(nullptr);
    form->setGrid(50, 50, &grid, -1);
    form->show();
    return form;
  }

  // The four page buttons as "FPNL" with '-' for a disabled one.
  static std::string buttons(const TPrintPreviewForm& form) {
    std::string s;
    s += form.uFirst->isEnabled() ? 'F' : '-';
    s += form.uPrevious->isEnabled() ? 'P' : '-';
    s += form.uNext->isEnabled() ? 'N' : '-';
    s += form.uLast->isEnabled() ? 'L' : '-';
    return s;
  }

  // The message of the last yes/no form shown.
  QString lastMessage() const {
    return driver.forms().empty() ? QString() : driver.forms().back().controls.at("msg").text;
  }

  apptest::TempDir folder;
  ScriptedModalDriver driver;
  gui::ScopedService<gui::ModalDriver> modal{driver};
  // The last argument is the index of the current printer, counted from 0: Lab.
  PdfPrinterSystem printers{QString::fromStdString(folder.path()), {"Office", "Lab", "Hall"}, 1};
  gui::ScopedService<gui::PrinterSystem> printing{printers};
};

TEST_F(PreviewTest, LayoutAndPrinterList) {
  TPrintPreviewForm form(nullptr);
  EXPECT_EQ(form.objectName(), "PrintPreviewForm");
  EXPECT_EQ(form.windowTitle(), "Print Form");
  EXPECT_EQ(form.zoomIn->text(), "Zoon In");
  EXPECT_EQ(form.zoomOut->text(), "Zoon out");
  EXPECT_EQ(form.uFirst->geometry(), QRect(13, 5, 80, 33));
  EXPECT_EQ(form.uLast->geometry(), QRect(253, 5, 80, 33));
  EXPECT_TRUE(form.uFirst->showHint());
  EXPECT_FALSE(form.uNext->showHint());
  EXPECT_EQ(form.uFirst->hint(), QString::fromUtf8("最前一頁"));
  // Without a grid there is nothing to turn to, so all four buttons start disabled.
  for (gui::XiButton* b : {form.uFirst, form.uPrevious, form.uNext, form.uLast})
    EXPECT_FALSE(b->isEnabled());
  EXPECT_EQ(form.fromPage->text(), "1");
  EXPECT_EQ(form.toPage->text(), "1");
  EXPECT_EQ(form.fromPage->focusColor(), gui::vclColor(8253677));
  EXPECT_EQ(form.StatusBar1->panelText(0), "Total 30 Page");
  EXPECT_EQ(form.GmPreview1->zoom(), 100);
  EXPECT_EQ(form.GmPreview1->footer().centreCaption, "Page {PAGE} of  {NUMPAGES}");
  EXPECT_DOUBLE_EQ(form.GmPreview1->margins().left.mm(), 5);
  EXPECT_DOUBLE_EQ(form.GmPreview1->margins().bottom.mm(), 5);
  EXPECT_EQ(form.sourceGrid, nullptr);
  // "Default Printer" first; the system's current printer (Lab) is selected by its own name.
  ASSERT_EQ(form.printer->count(), 4);
  EXPECT_EQ(form.printer->itemText(0), "Default Printer");
  // The added first entry shifts the system's printers by one: Lab is number 1 there and entry 2
  // here.
  EXPECT_EQ(form.printer->currentText(), "Lab");
  EXPECT_EQ(form.SaveDialog2.defaultExt, ".csv");
}

TEST_F(PreviewTest, TallyOfManyRowsPagesAndNavigation) {
  gui::StringGrid grid;
  apptest::fillTally(grid, 150);
  auto form = shown(grid);
  const int pages = form->GmPreview1->numPages();
  // At least three pages are needed for the steps below: with two, page 2 would be the last and
  // "next" could not leave all four buttons enabled.
  ASSERT_GE(pages, 3) << "150 rows of 24 pixels fill several A4 pages";
  EXPECT_EQ(form->StatusBar1->panelText(0), QString("Total Page: %1").arg(pages));
  EXPECT_EQ(form->toPage->text(), QString::number(pages));
  EXPECT_EQ(form->fromPage->text(), "1");

  struct Step {
    const char* name;
    void (TPrintPreviewForm::*click)();
    int page;  // 0: the last page
    const char* buttons;
  };
  const Step steps[] = {
      {"shown", nullptr, 1, "--NL"},
      {"next", &TPrintPreviewForm::uNextClick, 2, "FPNL"},
      {"last", &TPrintPreviewForm::uLastClick, 0, "FP--"},
      {"previous", &TPrintPreviewForm::uPreviousClick, -1, "FPNL"},
      {"first", &TPrintPreviewForm::uFirstClick, 1, "--NL"},
  };
  // The steps build on each other, as each starts on the page the one before left. The first has
  // no click and checks the state right after showing.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.click) (form.get()->*step.click)();
    // Page 0 stands for the last page and -1 for the one before it. With 5 pages, "last" expects 5
    // and "previous" 4.
    const int expected = step.page == 0 ? pages : step.page == -1 ? pages - 1 : step.page;
    EXPECT_EQ(form->GmPreview1->currentPageNum(), expected);
    EXPECT_EQ(buttons(*form), step.buttons);
    EXPECT_EQ(form->StatusBar1->panelText(1), QString("Page: %1").arg(expected));
  }
  apptest::saveScreenshot(*form, "print_preview");
}

TEST_F(PreviewTest, OnePageLeavesEveryButtonDisabled) {
  gui::StringGrid grid;
  apptest::fillTally(grid, 3);
  auto form = shown(grid);
  EXPECT_EQ(form->GmPreview1->numPages(), 1);
  EXPECT_EQ(buttons(*form), "----");
  EXPECT_EQ(form->StatusBar1->panelText(1), "Page: 1");
  // The handler is called directly, past the disabled button, and must still leave the buttons as
  // they were.
  form->uLastClick();
  EXPECT_EQ(buttons(*form), "----");
}

TEST_F(PreviewTest, ZoomStaysWithinItsLimits) {
  gui::StringGrid grid;
  apptest::fillTally(grid, 3);
  auto form = shown(grid);
  // More clicks than needed, so the zoom runs into its upper limit of 400 and has to stay there.
  for (int i = 0; i < 60; ++i) form->zoomInClick();
  EXPECT_EQ(form->GmPreview1->zoom(), 400);
  form->GmPreview1->setZoom(20);
  // One step takes 20 to 10. A second would reach 0, so the next click changes nothing.
  form->zoomOutClick();
  EXPECT_EQ(form->GmPreview1->zoom(), 10);
  form->zoomOutClick();
  EXPECT_EQ(form->GmPreview1->zoom(), 10) << "no zoom out at or below the step";
}

TEST_F(PreviewTest, PageFieldJumpsOrTellsWhatIsWrong) {
  gui::StringGrid grid;
  apptest::fillTally(grid, 150);
  auto form = shown(grid);
  const int pages = form->GmPreview1->numPages();
  struct Case {
    QString text;
    QString message;  // empty: no message
    int page;         // the page shown afterwards
    const char* buttons;
  };
  // The cases share one form. The first four must leave it on page 1; the last three move it to
  // the second, last and first page in turn.
  const Case cases[] = {
      {"0", "Page cannot be negative.", 1, "--NL"},
      {"-3", "Page cannot be negative.", 1, "--NL"},
      {QString::number(pages + 1), "Page exceeded.", 1, "--NL"},
      {"abc", "", 1, "--NL"},
      {"2", "", 2, "FPNL"},  // the jump also updates the page buttons
      {QString::number(pages), "", pages, "FP--"},
      {"1", "", 1, "--NL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const size_t formsBefore = driver.forms().size();
    // The answer is queued before the key press, because the message form runs and closes inside
    // fromPageKeyPress.
    if (!c.message.isEmpty()) driver.answer(gui::mrOk);
    form->fromPage->setText(c.text);
    // 13 is the carriage return that Enter sends. The key is passed by reference, and the handler
    // sets it to 0 so that the field does not process it further.
    char16_t key = 13;
    form->fromPageKeyPress(key);
    EXPECT_EQ(key, 0) << "Enter is swallowed";
    if (c.message.isEmpty()) {
      EXPECT_EQ(driver.forms().size(), formsBefore);
    } else {
      // Stops here if no new form appeared, as lastMessage() would otherwise return the text of an
      // earlier case.
      ASSERT_EQ(driver.forms().size(), formsBefore + 1);
      EXPECT_EQ(lastMessage(), c.message);
    }
    EXPECT_EQ(form->GmPreview1->currentPageNum(), c.page);
    EXPECT_EQ(buttons(*form), c.buttons);
    if (c.text != "abc") {
      EXPECT_EQ(form->StatusBar1->panelText(1), QString("Page: %1").arg(c.page));
      EXPECT_EQ(form->fromPage->selectedText(), c.text) << "the text is selected for correction";
    }
  }
  char16_t other = u'7';
  form->fromPageKeyPress(other);
  EXPECT_EQ(other, u'7') << "keys other than Enter are typed";
}

TEST_F(PreviewTest, PrintsTheRangeOnTheChosenPrinter) {
  gui::StringGrid grid;
  apptest::fillTally(grid, 150);
  auto form = shown(grid);
  // The view starts on Lab, the system's current printer, so the first job goes there.
  form->printer->setCurrentIndex(0);  // "Default Printer": the one the view already uses
  form->fromPage->setText("2");
  form->toPage->setText("3");
  form->printButtonClick();
  form->printer->setCurrentIndex(3);  // Hall
  form->fromPage->setText("1");
  form->toPage->setText("1");
  form->printButtonClick();
  // The first entry keeps the printer last used; it does not lead back to the system's own, so the
  // third job goes to Hall as well.
  form->printer->setCurrentIndex(0);  // stays on Hall now
  form->printButtonClick();
  ASSERT_EQ(printers.jobs().size(), 3u);
  EXPECT_EQ(printers.jobs()[0].printer, "Lab");
  EXPECT_EQ(printers.jobs()[0].from, 2);
  EXPECT_EQ(printers.jobs()[0].to, 3);
  EXPECT_EQ(printers.jobs()[1].printer, "Hall");
  EXPECT_EQ(printers.jobs()[2].printer, "Hall");
  EXPECT_TRUE(QFileInfo::exists(printers.jobs()[0].file));

  // A page field that is no number ends the command before anything is printed.
  form->toPage->setText("x");
  // The exception leaves the handler before a job is started, so the count stays at 3.
  EXPECT_THROW(form->printButtonClick(), gui::EConvertError);
  EXPECT_EQ(printers.jobs().size(), 3u);
}

TEST_F(PreviewTest, NarrowFirstColumnIsLaidOutHiddenAndRestored) {
  gui::StringGrid grid;
  apptest::fillTally(grid, 3);
  grid.setColWidth(0, 4);
  TPrintPreviewForm form(nullptr);
  form.setGrid(50, 50, &grid, -1);
  // setGrid changes the width of a narrow column only while it lays out the page; afterwards the
  // grid has its 4 pixels back.
  EXPECT_EQ(grid.colWidth(0), 4);
  // Column 0 left no text on the page.
  for (const gui::Drawing& d : form.GmPreview1->document().page(0).drawings) {
    if (auto* box = std::get_if<gui::TextBoxDrawing>(&d)) {
      // "Name" is the heading of column 0, and its cells begin with "r0". Neither may appear among
      // the text boxes.
      EXPECT_NE(box->text, "Name");
      EXPECT_FALSE(box->text.startsWith("r0"));
      EXPECT_NE(box->penColour, QColor(Qt::black)) << "cell borders are white";
    }
  }
}

TEST_F(PreviewTest, HeaderRepeatsOnlyWhenTheGridHasAFixedRow) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed header" : "no fixed row");
    gui::StringGrid grid;
    apptest::fillTally(grid, 150);
    if (!fixed) grid.setFixedRows(0);
    TPrintPreviewForm form(nullptr);
    form.setGrid(50, 50, &grid, -1);
    const int pages = form.GmPreview1->numPages();
    int headers = 0;
    for (int p = 0; p < pages; ++p) {
      for (const gui::Drawing& d : form.GmPreview1->document().page(p).drawings) {
        // "Ratio" is a column heading, so counting the boxes with that text counts the printed
        // header rows. The comparison adds 1 or 0.
        if (auto* box = std::get_if<gui::TextBoxDrawing>(&d)) headers += box->text == "Ratio";
      }
    }
    // With a fixed row the header is drawn on every page; without one it is an ordinary first row
    // and appears once, on the page where the grid begins.
    EXPECT_EQ(headers, fixed ? pages : 1);
  }
}

}  // namespace
