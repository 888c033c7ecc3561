// The class library's errors, the standard exception message and the message box seam.
#include <gtest/gtest.h>

#include "gui/errors.h"
#include "gui/messages.h"
#include "gui/testing/fakes.h"
#include "tests/common/qtapp.h"

namespace {

// Checks the text-to-integer conversions, the error for a file that cannot be opened, and how
// exceptions and message boxes reach a replaceable modal driver. The box tests install a scripted
// driver through a scope object, so calls that would wait for an operator return at once, and then
// read back the recorded requests. The driver is declared before the scope object and so outlives
// it.
TEST(StrToInt, AcceptsSignedDecimalWholeNumbersOnly) {
  // Leading blanks are accepted and trailing ones are not. The lowest int is written as a
  // subtraction because the literal 2147483648 does not fit in an int.
  struct Case {
    const char* text;
    bool valid;
    int value;
  } cases[] = {
      {"8001", true, 8001},
      {"-5", true, -5},
      {"+7", true, 7},
      {"  42", true, 42},
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"80a1", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"12 ", false, 0},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.valid) {
      EXPECT_EQ(gui::strToInt(c.text), c.value);
    } else {
      try {
        gui::strToInt(c.text);
        // A non-fatal failure is recorded here, so the remaining cases still run.
        ADD_FAILURE() << "no error";
      } catch (const gui::EConvertError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "'" + std::string(c.text) + "' is not a valid integer value");
      }
      // No row of the table holds -9, so the result can only come from the default.
      EXPECT_EQ(gui::strToIntDef(c.text, -9), -9);
    }
  }
}

TEST(Errors, CannotOpenFile) {
  try {
    gui::throwCannotOpen("/tmp/end.htm");
    FAIL();
  } catch (const gui::EFOpenError& e) {
    EXPECT_STREQ(e.what(), "Cannot open file /tmp/end.htm");
  }
}

TEST(StandardExceptionMessage, ShowsTheMessageInAnErrorBox) {
  orvtest::ensureApp();
  gui::testing::ScriptedModalDriver driver;
  gui::ScopedService<gui::ModalDriver> installed(driver);
  gui::setApplicationTitle("Sondrel");
  bool ok = gui::guarded([] { gui::throwCannotOpen("/x/end.htm"); });
  EXPECT_FALSE(ok);
  // A call that returns normally gives true and shows no box, which is why two messages are
  // expected below, not three.
  EXPECT_TRUE(gui::guarded([] {}));
  gui::showException(gui::EConvertError("Done!"));
  ASSERT_EQ(driver.messages().size(), 2u);
  const gui::MessageBoxRequest& box = driver.messages()[0];
  // A full stop is added to the message, whereas "Done!" already ends in punctuation and stays as
  // it is.
  EXPECT_EQ(box.text, "Cannot open file /x/end.htm.");
  EXPECT_EQ(box.caption, "Sondrel");
  EXPECT_EQ(box.icon, gui::MessageIcon::Error);
  EXPECT_EQ(box.buttons, gui::MessageButtons::Ok);
  EXPECT_EQ(driver.messages()[1].text, "Done!");
}

TEST(MessageBox, ReturnsTheScriptedAnswer) {
  orvtest::ensureApp();
  gui::testing::ScriptedModalDriver driver;
  gui::ScopedService<gui::ModalDriver> installed(driver);
  // One answer is queued: the first box takes it, and the second finds none and gives mrOk.
  driver.answerMessage(gui::mrCancel);
  EXPECT_EQ(gui::messageBox("Could not create new workbook!!", "Error",
                            gui::MessageButtons::OkCancel, gui::MessageIcon::Error),
            gui::mrCancel);
  EXPECT_EQ(
      gui::messageBox("again", "Error", gui::MessageButtons::OkCancel, gui::MessageIcon::Error),
      gui::mrOk);
  EXPECT_EQ(driver.messages()[0].caption, "Error");
}

}  // namespace
