/*
 * Runs each test against the real window and database in a single folder per process, with fakes
 * in place of the operator, shell and printers. SetUp empties the folder and installs the fakes; a
 * test then calls build() for the window, and TearDown undoes both. storeSettings works with the
 * database open or closed, while storeSurveys needs it open and a settings row present. Both write
 * through the tables, past the window, so the window has to read again to show the change.
 */
#include "support/programtest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "app/database.h"
#include "app/pages.h"
#include "app/server.h"
#include "app/tables.h"
#include "gui/grid.h"
#include "gui/label.h"
#include "tests/common/databasedir.h"

namespace apptest {

namespace {

// Made on first use; the process stays in it, so that every open finds its files here. Removed
// at exit with the named objects its databases left (every test closes its database).
struct Folder {
  orvtest::DatabaseDir dir;
  Folder() {
    if (::chdir(dir.path().c_str()) != 0) throw std::runtime_error("chdir failed");
  }
};

Folder& folder() {
  // Made at the first call and destroyed at normal exit, so the process changes its current folder
  // just once.
  static Folder f;
  return f;
}

// Only the contents go, since the folder itself is the process's current one. An entry that cannot
// be removed is passed over.
void removeEverything(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

const std::string& programFolder() {
  return folder().dir.path();
}

std::string inFolder(const std::string& name) {
  return programFolder() + "/" + name;
}

void copyExamplePage(const std::string& name) {
  std::filesystem::copy_file(std::string(ORV_SOURCE_DIR) + "/app/example/" + name, inFolder(name),
                             std::filesystem::copy_options::overwrite_existing);
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then fills in the number, which is still in address
  // after the close.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

void ProgramTest::SetUpTestSuite() {
  ensureApp();
  // Called for its effect: the process enters the folder before a test opens anything.
  programFolder();
}

void ProgramTest::SetUp() {
  removeEverything(programFolder());
  printers = std::make_unique<gui::testing::PdfPrinterSystem>(
      QString::fromStdString(programFolder()), QStringList{"Office", "Lab"}, 0);
  modal_ = std::make_unique<gui::ScopedService<gui::ModalDriver>>(driver);
  chooser_ = std::make_unique<gui::ScopedService<gui::FileChooser>>(files);
  shell_ = std::make_unique<gui::ScopedService<gui::Shell>>(shellCalls);
  printing_ = std::make_unique<gui::ScopedService<gui::PrinterSystem>>(*printers);
}

// The window goes first, while the fakes it may call are still installed. The services are then
// removed in the reverse order of SetUp.
void ProgramTest::TearDown() {
  destroy();
  if (surveyDatabase.isOpen()) surveyDatabase.close();
  printing_.reset();
  shell_.reset();
  chooser_.reset();
  modal_.reset();
}

TMainForm& ProgramTest::build() {
  // The new window is constructed before an old one is released, so call destroy() before building
  // again.
  window = std::make_unique<TMainForm>(nullptr);
  return *window;
}

void ProgramTest::destroy() {
  // The server is stopped before the window it belongs to is destroyed. A failed EXPECT does not
  // return, so the rest of the teardown still runs.
  EXPECT_TRUE(surveyServer::stop(std::chrono::seconds(10))) << "the server ends within 10 s";
  window.reset();
  startPageBuffer.release();  // as closing does; the next window loads its own
}

void ProgramTest::storeSettings(int port, bool autoStart, const std::string& start,
                                const std::string& end, int surveys) {
  // Remembered so that the database is left open or closed as it was found.
  const bool wasOpen = surveyDatabase.isOpen();
  if (!wasOpen) {
    ASSERT_TRUE(surveyDatabase.open("Sondrel", nullptr, 0xFFFFFFFF, 0));
  }
  {
    // The block ends the cursor before the commit below.
    dbCursor<Config> config(dbCursorForUpdate);
    orvaneBuffer buffer;
    if (config.selectAll() > 0) {
      config->port = port;
      config->autoStart = autoStart;
      config->start = buffer.keepString(start.c_str());
      config->end = buffer.keepString(end.c_str());
      // Holds the last number given out: with 0, the next survey stored becomes 1.
      config->id = surveys;
      config.update();
    } else {
      Config row{surveys, port, autoStart, buffer.keepString(start.c_str()),
                 buffer.keepString(end.c_str())};
      dbInsert(row);
    }
  }
  surveyDatabase.commit();
  if (!wasOpen) surveyDatabase.close();
}

void ProgramTest::storeSurveys(
    const std::vector<std::vector<std::pair<std::string, std::string>>>& surveys) {
  ASSERT_TRUE(surveyDatabase.isOpen()) << "build the window first";
  surveyDatabase.beginWriteTransaction();
  {
    dbCursor<Config> config(dbCursorForUpdate);
    // A failed ASSERT leaves only this method; the test that called it goes on.
    ASSERT_GT(config.selectAll(), 0u);
    for (const auto& survey : surveys) {
      // Raised before use: from 5, two surveys get 6 and 7, and the single update after the loop
      // stores 7.
      config->id += 1;
      for (const auto& [name, value] : survey) {
        // The row only points into the caller's strings, which last until the insert is done.
        Survey row{config->id, name.c_str(), value.c_str()};
        dbInsert(row);
      }
    }
    config.update();
  }
  surveyDatabase.commit();
}

std::pair<int, std::vector<std::string>> ProgramTest::storedSurveys() {
  std::pair<int, std::vector<std::string>> result;
  {
    dbCursor<Config> config;
    // -1 tells a missing settings row from a count of 0.
    result.first = config.selectAll() > 0 ? config->id : -1;
    dbCursor<Survey> rows;
    if (rows.selectByText("order by id, name, value") > 0) {
      // A successful select already stands on the first row, so next() comes after the first use.
      do {
        result.second.push_back(std::to_string(rows->id) + ":" + rows->name + "=" + rows->value);
      } while (rows.next() != nullptr);
    }
  }
  surveyDatabase.commit();
  return result;
}

QString ProgramTest::messageAt(size_t index) const {
  const auto& controls = driver.forms().at(index).controls;
  auto it = controls.find("msg");
  // A form without a "msg" control gives its object name in angle brackets, so an unexpected form
  // shows up in a comparison.
  return it == controls.end() ? QString("<%1>").arg(driver.forms().at(index).objectName)
                              : it->second.text;
}

std::vector<QString> ProgramTest::messages() const {
  std::vector<QString> all;
  for (size_t i = 0; i < driver.forms().size(); ++i) all.push_back(messageAt(i));
  return all;
}

// Row 0, the header, is included, and empty cells keep their separators: "", "c", "1", "25" gives
// "|c|1|25".
std::vector<std::string> ProgramTest::rowsOf(const gui::StringGrid& grid) {
  std::vector<std::string> rows;
  for (int r = 0; r < grid.rowCount(); ++r) {
    std::string row;
    for (int c = 0; c < grid.colCount(); ++c) {
      if (c > 0) row += "|";
      row += grid.cell(c, r).toStdString();
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace apptest
