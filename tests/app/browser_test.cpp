// End to end in a real browser: the program starts on the example survey with its automatic
// start, headless Chromium (driven by Selenium) fills in the start page and sends it, the end
// page shows the answers, and the program's tally and viewer show the stored survey.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>

#include "app/mainform.h"
#include "app/pages.h"
#include "app/server.h"
#include "app/surveyform.h"
#include "gui/grid.h"
#include "gui/label.h"
#include "support/programtest.h"

namespace {

using apptest::inFolder;

// One test carries a survey through the running program: settings are stored, the main form is
// built and begins to listen, and a Python script acts as the visitor and prints what the end page
// showed as JSON. The form's tally and viewer are then compared with the same answers. Order
// matters: the script may start only once the server listens, and the stored survey is looked at
// only after the script has ended with exit code 0.
class BrowserTest : public apptest::ProgramTest {};

TEST_F(BrowserTest, ExampleSurveyInChromium) {
  const std::string chromium = "/usr/bin/chromium", driverPath = "/usr/bin/chromedriver";
  if (!orvtest::programExists(chromium) || !orvtest::programExists(driverPath))
    GTEST_FAIL() << "chromium and chromium-driver are missing (scripts/setup.sh installs them)";
  for (const char* page : {"start.htm", "end.htm", "SondrelE.htm"}) apptest::copyExamplePage(page);
  const int port = apptest::freePort();
  storeSettings(port, true, inFolder("start.htm"), inFolder("end.htm"));
  TMainForm& form = build();
  ASSERT_EQ(shellCalls.calls.size(), 1u) << "the automatic start opens the browser";
  EXPECT_EQ(shellCalls.calls[0].target, QString("http://localhost:%1").arg(port));
  // The rounds are limited, so a server that does not come up fails the assertion below instead of
  // hanging the test.
  for (int i = 0; i < 1000 && !surveyServer::listening(); ++i) apptest::processEvents(10);
  ASSERT_TRUE(surveyServer::listening());

  const std::string shots = ORV_BINARY_DIR "/screenshots";
  std::filesystem::create_directories(shots);
  apptest::TempDir profile;
  const orvtest::ProgramResult run = orvtest::runProgram(
      {"/usr/bin/python3", "-I", ORV_SOURCE_DIR "/tests/app/browser.py",
       "http://127.0.0.1:" + std::to_string(port) + "/", shots, profile.path()},
      {"HOME=" + profile.path(), "PYTHONDONTWRITEBYTECODE=1"}, std::chrono::seconds(120));
  ASSERT_EQ(run.exitCode, 0) << run.describe();
  // The JSON starts at the last line that opens with a brace; output before it is ignored. Without
  // such a line rfind gives npos, npos + 1 wraps to 0, and the whole output is parsed, which also
  // covers JSON on the very first line.
  const std::string json = run.output.substr(run.output.rfind("\n{") + 1);
  const QJsonObject page = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
  ASSERT_FALSE(page.isEmpty()) << run.output;
  EXPECT_EQ(page["title"].toString(), "Thank you");
  const QJsonObject cells = page["cells"].toObject();
  // A missing cell gives an empty string rather than a crash, so the comparison reports it.
  auto text = [&cells](const char* name) { return cells[name].toObject()["text"].toString(); };
  auto html = [&cells](const char* name) { return cells[name].toObject()["html"].toString(); };
  EXPECT_EQ(text("found"), "Yes");
  EXPECT_EQ(text("visited"), "Cafe\nShop") << "newest first: the form's order reversed";
  EXPECT_EQ(html("visited"), "Cafe<br>Shop");
  EXPECT_EQ(text("rating"), "4");
  // Text and HTML are compared as a pair to prove the escaping: had the answer gone into the page
  // raw, its text would read "Great day & more".
  EXPECT_EQ(text("comment"), "Great <b>day</b> & more") << "mark-up shown as text";
  EXPECT_EQ(html("comment"), "Great &lt;b&gt;day&lt;/b&gt; &amp; more");

  // The program: the tally and the viewer show the stored survey.
  form.refreshButtonClick();
  EXPECT_EQ(form.totalAmount->caption(), "1");
  // The ratio is a value's share within its own name: visited has two values counted once each, so
  // each gets 50. The name stands only on its first row.
  EXPECT_EQ(rowsOf(*form.grid),
            (std::vector<std::string>{"Name|Value|Count|Ratio",
                                      "comment|Great <b>day</b> & more|1|100", "found|Yes|1|100",
                                      "rating|4|1|100", "visited|Cafe|1|50", "|Shop|1|50"}));
  std::vector<std::string> viewerRows;
  // Queued before the click, as the callback runs while the viewer is open. The rows are copied
  // out because they are compared after it has closed.
  driver.inside([&](gui::Form& viewer) {
    viewerRows = rowsOf(*static_cast<TSurveyForm&>(viewer).grid);
    apptest::saveScreenshot(viewer, "browser_viewer");
    viewer.setModalResult(gui::mrCancel);
  });
  form.viewButtonClick();
  EXPECT_EQ(viewerRows,
            (std::vector<std::string>{"Name|Value", "comment|Great <b>day</b> & more", "found|Yes",
                                      "rating|4", "visited|Cafe", "|Shop"}));
  form.showNormal();
  form.resize(1120, 640);
  apptest::saveScreenshot(form, "main_window");
  EXPECT_TRUE(std::filesystem::exists(shots + "/start_page.png"));
  EXPECT_TRUE(std::filesystem::exists(shots + "/end_page.png"));
}

}  // namespace
