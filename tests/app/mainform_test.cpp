// The main window: construction on an empty folder and on a stored database, the start of the
// server and its failures, and closing with yes, no and a bad port.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <filesystem>
#include <thread>

#include "app/database.h"
#include "app/pages.h"
#include "app/server.h"
#include "app/tables.h"
#include "gui/button.h"
#include "gui/grid.h"
#include "gui/label.h"
#include "support/programtest.h"

namespace {

using apptest::inFolder;

// Builds the main window on a chosen stored state, works its fields and buttons from code, and
// compares what it shows, what the database then holds and what the server answers over HTTP.
// Dialogs go to a scripted driver, so an answer is queued before the step that opens the dialog.
// The server listens on a thread of its own, which is why a test polls for the listening state
// before it connects. The window and the tests read the same surveyDatabase, and the closing tests
// check that settings are written only when the window really goes.
class MainFormTest : public apptest::ProgramTest {
 protected:
  // The numbers start at -1, so a settings row that was never read cannot pass for a stored id of
  // 0 or a default port. The texts are std::string copies and stay valid after the cursor has
  // gone.
  struct Settings {
    int id = -1, port = -1;
    bool autoStart = false;
    std::string start, end;
    // Taken from selectAll, so a second settings row shows up as 2 and would not be hidden behind
    // the fields of the first.
    int rows = 0;  // Config rows
  };

  // Copies the fields of the row the cursor stands on after the select; with no row the starting
  // values come back and rows is 0.
  static Settings storedSettings() {
    Settings s;
    {
      // The inner block destroys the cursor before the commit below, so no cursor is open when the
      // transaction ends.
      dbCursor<Config> config;
      s.rows = static_cast<int>(config.selectAll());
      if (s.rows > 0) {
        s.id = config->id;
        s.port = config->port;
        s.autoStart = config->autoStart;
        s.start = config->start;
        s.end = config->end;
      }
    }
    surveyDatabase.commit();
    return s;
  }

  // Waits until the server thread has opened its listener (or up to 10 s).
  static bool waitListening() {
    for (int i = 0; i < 1000 && !surveyServer::listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked afresh, because the loop also ends when its 1000 tries of 10 ms run out. Callers
    // assert the result, so a server that never came up ends the test before it tries to connect.
    return surveyServer::listening();
  }
};

TEST_F(MainFormTest, FirstStartInAnEmptyFolder) {
  driver.answer(gui::mrOk);  // "Cannot open file": there is no end page yet
  TMainForm& form = build();
  EXPECT_TRUE(std::filesystem::exists(inFolder("Sondrel.orv")));
  const Settings s = storedSettings();
  EXPECT_EQ(s.rows, 1);
  EXPECT_EQ(s.id, 0);
  EXPECT_EQ(s.port, 8001);
  EXPECT_FALSE(s.autoStart);
  EXPECT_EQ(s.start, "");
  EXPECT_EQ(s.end, "");
  EXPECT_EQ(form.port->text(), "8001");
  EXPECT_FALSE(form.autoStart->isChecked());
  EXPECT_EQ(form.startHTMLFile->text(), "");
  EXPECT_EQ(form.endHTMLFile->text(), "");
  // With no survey stored the header is the only row, and in that state it is not a fixed one.
  EXPECT_EQ(rowsOf(*form.grid), std::vector<std::string>{"Name|Value|Count|Ratio"});
  EXPECT_EQ(form.grid->fixedRows(), 0);
  EXPECT_EQ(form.grid->colWidth(1), 350);
  EXPECT_EQ(form.totalAmount->caption(), "0");
  EXPECT_EQ(form.windowTitle(), "Orvane Online Survey System");
  // The unreadable end page is told, and the window opens all the same.
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, "Cannot open file .");
  EXPECT_TRUE(form.startServerButton->isEnabled());
  EXPECT_TRUE(shellCalls.calls.empty());
}

TEST_F(MainFormTest, FirstStartWithTheExamplePages) {
  // The pages must lie in the folder before build(), because construction looks for them there and
  // puts their paths into the new settings.
  for (const char* page : {"start.htm", "end.htm"}) apptest::copyExamplePage(page);
  TMainForm& form = build();
  EXPECT_TRUE(driver.messages().empty());
  const std::string root = surveyDatabase.getRootPath();
  EXPECT_EQ(root, apptest::programFolder());
  EXPECT_EQ(form.startHTMLFile->text().toStdString(), root + "/start.htm");
  EXPECT_EQ(form.endHTMLFile->text().toStdString(), root + "/end.htm");
  EXPECT_EQ(storedSettings().end, root + "/end.htm");
  EXPECT_FALSE(form.endPageProducer.lines().empty());
  apptest::saveScreenshot(form, "main_window_empty");
}

TEST_F(MainFormTest, StoredDatabaseWithFieldsTheTableNoLongerDeclares) {
  // A file written by a program whose Config had two more fields.
  const apptest::ProgramResult old =
      apptest::runProgram({ORV_BINARY_DIR "/tests/app/app_oldconfig", apptest::programFolder()}, {},
                          std::chrono::seconds(30));
  // The helper has committed, closed the file and ended by now, so the window opens a finished
  // database. A failed helper stops the test here, before the checks below could blame the window.
  ASSERT_EQ(old.exitCode, 0) << old.output;
  apptest::copyExamplePage("end.htm");
  TMainForm& form = build();
  const Settings s = storedSettings();
  EXPECT_EQ(s.rows, 1);
  // The id counts the surveys: the helper stored numbers 1 and 2, and the total shown further down
  // is 2 as well.
  EXPECT_EQ(s.id, 2);
  EXPECT_EQ(s.port, 8123);
  EXPECT_TRUE(s.autoStart == false);
  EXPECT_EQ(s.end, inFolder("end.htm"));
  EXPECT_EQ(form.port->text(), "8123");
  EXPECT_EQ(form.totalAmount->caption(), "2");
  // Each value was given once in two answers, so its ratio is 1 of 2, or 50. "no" comes before
  // "yes" although "yes" was stored first, and the name q is left blank where it repeats.
  EXPECT_EQ(rowsOf(*form.grid),
            (std::vector<std::string>{"Name|Value|Count|Ratio", "q|no|1|50", "|yes|1|50"}));
}

TEST_F(MainFormTest, AnUnreadableStoredEndPageIsToldAndTheWindowOpens) {
  // Stored before build(), since the window reads the path and tries to load the page while it is
  // constructed.
  storeSettings(8001, false, "", inFolder("gone.htm"));
  driver.answer(gui::mrOk);
  TMainForm& form = build();
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text.toStdString(),
            "Cannot open file " + inFolder("gone.htm") + ".");
  EXPECT_TRUE(form.endPageProducer.lines().empty());
  // The operator can choose another file; the window went on.
  apptest::copyExamplePage("end.htm");
  // Queues the choice for the file dialog that the next click opens; the click must therefore come
  // second.
  files.willChoose(QString::fromStdString(inFolder("end.htm")));
  form.endHTMLButtonClick();
  EXPECT_EQ(form.endHTMLFile->text().toStdString(), inFolder("end.htm"));
  EXPECT_FALSE(form.endPageProducer.lines().empty());
}

// An answer to "Exit the system?": the question's window closed by its title bar.
constexpr int kTitleBar = -1;

// One way of closing: the port text typed before, the answer to the question, and whether window
// and server are still there afterwards.
struct CloseCase {
  const char* name;
  int answer;          // to "Exit the system?" (a modal result, or kTitleBar)
  const char* port;    // the port text at close
  bool closes;         // the window goes
  bool serverRunning;  // afterwards
  int storedPort;      // what the settings row holds afterwards
};

// 8765 is typed to differ from the stored port, so a write would show. The last case says yes and
// still stays open: "80a1" is no integer, so neither the window nor the server is stopped.
const CloseCase kCloses[] = {
    {"yes", gui::mrOk, "8765", true, false, 8765},
    {"no", gui::mrCancel, "8765", false, true, 8001},
    {"title bar", kTitleBar, "8765", false, true, 8001},
    {"bad port", gui::mrOk, "80a1", false, true, 8001},
};

class MainFormClose : public MainFormTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(MainFormClose, StoresTheSettingsOnlyWhenItCloses) {
  const CloseCase& c = GetParam();
  for (const char* page : {"start.htm", "end.htm"}) apptest::copyExamplePage(page);
  storeSettings(apptest::freePort(), true, inFolder("start.htm"), inFolder("end.htm"));
  TMainForm& form = build();
  // Nobody pressed the start button: the stored autoStart made the window start the server. The
  // button is disabled while it runs.
  ASSERT_TRUE(waitListening());
  EXPECT_FALSE(form.startServerButton->isEnabled());
  form.show();
  form.port->setText(c.port);
  // Stored as true and cleared here, so the check box is a second setting that tells a written row
  // from an untouched one.
  form.autoStart->setChecked(false);
  if (c.answer == kTitleBar) {
    // kTitleBar is only a mark of this table and no modal result, so it must not be handed to
    // answer().
    driver.closeWindow();
  } else {
    driver.answer(c.answer);
  }
  form.closeButtonClick();
  EXPECT_EQ(form.isVisible(), !c.closes);
  EXPECT_EQ(surveyServer::listening(), c.serverRunning);
  // The question is a form of the program and is counted in forms(); the complaint about a bad
  // port is a message box and is counted in messages(), so this stays at one in all four cases.
  ASSERT_EQ(driver.forms().size(), 1u) << "nothing else is asked";
  EXPECT_EQ(messageAt(0), "Exit the system?");
  if (std::string(c.port) == "80a1") {
    ASSERT_EQ(driver.messages().size(), 1u);
    EXPECT_EQ(driver.messages()[0].text, "'80a1' is not a valid integer value.");
  }
  const Settings s = storedSettings();
  if (c.closes) {
    EXPECT_EQ(s.port, c.storedPort);
    EXPECT_FALSE(s.autoStart);
  } else {
    // The port stored at the start was whichever one was free, so the check is only that the typed
    // 8765 did not get in.
    EXPECT_NE(s.port, 8765);
    EXPECT_TRUE(s.autoStart);
  }
}

// GoogleTest takes only letters, digits and underscores in these names, so "title bar" becomes
// "title_bar". The cast is needed because isalnum is undefined for a negative char.
INSTANTIATE_TEST_SUITE_P(Cases, MainFormClose, ::testing::ValuesIn(kCloses), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST_F(MainFormTest, StartServerOpensTheBrowserAndServes) {
  for (const char* page : {"start.htm", "end.htm"}) apptest::copyExamplePage(page);
  TMainForm& form = build();
  const int port = apptest::freePort();
  // The port is taken from the text field at the click, so it has to be set first; the browser
  // address below must carry the same number.
  form.port->setText(QString::number(port));
  form.startServerButtonClick();
  EXPECT_FALSE(form.startServerButton->isEnabled());
  ASSERT_EQ(shellCalls.calls.size(), 1u);
  EXPECT_EQ(shellCalls.calls[0].target, QString("http://localhost:%1").arg(port));
  EXPECT_EQ(shellCalls.calls[0].verb, "open");
  EXPECT_EQ(shellCalls.calls[0].mode, gui::ShowMode::Maximized);
  ASSERT_TRUE(waitListening());
  const std::string page = apptest::httpGet(port, "/");
  EXPECT_NE(page.find("Visitor survey"), std::string::npos)
      << apptest::curl({"http://127.0.0.1:" + std::to_string(port) + "/"});
}

TEST_F(MainFormTest, AServerThatCannotStartIsToldAndCanBeStartedAgain) {
  apptest::copyExamplePage("end.htm");
  TMainForm& form = build();
  // 0 and 65536 lie just outside the range 1 to 65535 on either side; "x1" fails earlier, when the
  // text is turned into a number.
  const struct {
    const char* port;
    const char* message;  // the start of the message
    bool shellOpened;
  } cases[] = {
      {"0", "Port 0 cannot be used: a port is a number from 1 to 65535.", false},
      {"65536", "Port 65536 cannot be used: a port is a number from 1 to 65535.", false},
      {"x1", "'x1' is not a valid integer value.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Forms and message boxes are added up because a refusal may come as either; whichever it is,
    // one click may add exactly one.
    const size_t before = driver.forms().size() + driver.messages().size();
    driver.answer(gui::mrOk);
    form.port->setText(c.port);
    form.startServerButton->click();  // through the button, as the operator does
    EXPECT_TRUE(form.startServerButton->isEnabled());
    EXPECT_EQ(driver.forms().size() + driver.messages().size(), before + 1);
    // Once a message box has been shown its text wins over any form, so cases refused through a
    // form have to stand before those refused through a message box.
    const QString shown = driver.messages().empty() ? messageAt(driver.forms().size() - 1)
                                                    : driver.messages().back().text;
    EXPECT_TRUE(shown.startsWith(c.message)) << shown.toStdString();
  }
  EXPECT_TRUE(shellCalls.calls.empty());

  // A port in use: the server thread fails, the window says so and enables the button.
  apptest::Listener occupied;
  driver.answer(gui::mrOk);
  form.port->setText(QString::number(occupied.port()));
  form.startServerButtonClick();
  // Runs the event loop where a plain sleep would not do: the failure happens on the server
  // thread, and the window can only react to it while its own events are processed.
  for (int i = 0; i < 1000 && !form.startServerButton->isEnabled(); ++i) apptest::processEvents(10);
  EXPECT_TRUE(form.startServerButton->isEnabled());
  EXPECT_TRUE(messageAt(driver.forms().size() - 1).startsWith("Failed to open WWW session"))
      << messageAt(driver.forms().size() - 1).toStdString();

  // Started again on a free port it serves.
  const int port = apptest::freePort();
  form.port->setText(QString::number(port));
  form.startServerButtonClick();
  ASSERT_TRUE(waitListening());
  // Only end.htm was copied, so there is no start page to send. The server's own error text is
  // enough to prove that it answers after the failed start.
  EXPECT_EQ(apptest::httpGet(port, "/"), "Fail to open start HTML file.")
      << apptest::curl({"http://127.0.0.1:" + std::to_string(port) + "/"});
}

}  // namespace

namespace {

class MainFormStop : public MainFormTest {};

TEST_F(MainFormStop, AClientThatStalledMidRequestDoesNotHoldClosing) {
  EXPECT_GE(webServer.readTimeout(), 10);
  EXPECT_LE(webServer.readTimeout(), 30);
  apptest::copyExamplePage("end.htm");
  const int port = apptest::freePort();
  storeSettings(port, true, "", apptest::inFolder("end.htm"));
  TMainForm& form = build();
  ASSERT_TRUE(waitListening());
  // A client that sends half a request and waits (the server reads it with a time-out).
  apptest::StalledClient stalled(port, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\npage=ins");
  // The request announces 100 bytes of body and brings 8, so whoever reads it waits for 92 more.
  ASSERT_TRUE(stalled.connected());
  apptest::processEvents(200);  // lets a worker take the connection
  form.show();
  form.port->setText("8200");
  driver.answer(gui::mrOk);
  const auto started = std::chrono::steady_clock::now();
  // The client stays connected and silent until the checks are done, so the close cannot be helped
  // along by the connection ending.
  form.closeButtonClick();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(form.isVisible());
  EXPECT_LT(seconds, 15) << "closing waits for the server's threads within a bound";
  EXPECT_EQ(storedSettings().port, 8200) << "the settings are stored all the same";
  stalled.close();  // now the worker ends, and the fixture joins it
}

TEST_F(MainFormStop, ClosingWhileASubmissionIsStoredWaitsForItsCommit) {
  apptest::writeFile(QString::fromStdString(apptest::inFolder("end.htm")),
                     "Content-type: text/html\n\n<p><#q1></p>\n");
  const int port = apptest::freePort();
  storeSettings(port, true, "", apptest::inFolder("end.htm"));
  TMainForm& form = build();
  ASSERT_TRUE(waitListening());
  // The submission's end page is rendered only once closing has stopped the server, so the
  // close meets a worker inside the insert handler, holding the write lock.
  std::atomic<bool> rendering{false};
  // Replaces the window's tag handler before the client starts. The tag q1 in the page written
  // above is what makes rendering call it.
  form.endPageProducer.setTagHandler(
      [&](std::string_view name, std::string_view params, std::string& text) {
        // Raised before the wait, because the test's thread closes the window only after seeing
        // it; the other order would leave both waiting.
        rendering = true;
        while (surveyServer::listening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Hands over to the window's own handler, so the page still gets the submitted value.
        form.endPageProducerHTMLTag(name, params, text);
      });
  std::string reply;
  // Needs a thread of its own: curl returns only with the reply, and the reply waits for the close
  // that this thread performs.
  std::thread client([&] {
    reply = apptest::curl(
        {"--data-raw", "page=insert&q1=late", "http://127.0.0.1:" + std::to_string(port) + "/"});
  });
  for (int i = 0; i < 1000 && !rendering; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(rendering) << "the submission reached the end page";
  form.show();
  form.port->setText("8300");
  driver.answer(gui::mrOk);
  form.closeButtonClick();
  // The client thread writes reply, so it may be read only after the join.
  client.join();
  EXPECT_FALSE(form.isVisible());
  const apptest::HttpReply page = apptest::parseReply(reply);
  EXPECT_EQ(page.status, "HTTP/1.1 200 OK") << reply;
  // The header line of the page file is not part of the body, and its line feed arrives as CR LF.
  EXPECT_EQ(page.body, "<p>late</p>\r\n") << "the respondent got the end page";
  // Only q1 becomes a row; the field page=insert chose the action and is not stored.
  EXPECT_EQ(storedSurveys(), (std::pair<int, std::vector<std::string>>{1, {"1:q1=late"}}));
  EXPECT_EQ(storedSettings().port, 8300) << "the settings are stored after the submission";
}

}  // namespace
