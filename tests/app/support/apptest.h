// Helpers of the application's tests (the QApplication, screenshots and folders come from the
// test support): a tally grid, files, and a recording fake of the spreadsheet application.
#pragma once

#include <QString>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sheet/automation.h"
#include "sheet/registry.h"
#include "tests/common/program.h"
#include "tests/common/qtapp.h"
#include "tests/common/tempdir.h"

class QWidget;

namespace gui {
class StringGrid;
}

namespace apptest {

using orvtest::ensureApp;
using orvtest::saveScreenshot;
using orvtest::TempDir;

// A grid laid out like the tally: "Name", "Value", "Count", "Ratio" (widths 100, 350, 100,
// 100) as a fixed header, then rows "r001" ... with "answer r001", the row number and its
// remainder by 100.
void fillTally(gui::StringGrid& grid, int dataRows);

// The bytes of a file (empty when it cannot be read), and a file written whole.
std::string readFile(const QString& path);
void writeFile(const QString& path, const std::string& bytes);

// A stand-in for the spreadsheet application, installed as "excel.application" while it
// lives. Every late-bound call is logged as "<object>.<Member> <kind>(<arguments>)", with
// " locale=0x..." added when the call does not pass the system default locale. Objects are
// named app, books, book, sheets, sheet<n>, active, cells and cell.
class FakeSpreadsheet {
 public:
  FakeSpreadsheet();
  FakeSpreadsheet(const FakeSpreadsheet&) = delete;
  FakeSpreadsheet& operator=(const FakeSpreadsheet&) = delete;

  std::vector<std::string> log;
  // Calls that fail, by "<object>.<Member>" ("create" for the creation of the application),
  // with the error each raises.
  std::map<std::string, sheet::AutomationErrc> failing;
  int sheetCount = 3;     // what the sheet collection's Count answers
  int workbookCount = 0;  // what the workbook collection's Count answers
  // Rows from which Item refuses a cell as beyond the sheet.
  int firstRefusedRow = 65537;

  // The fake's own (Dispatch) objects call this; it logs and throws as configured.
  sheet::Variant call(const std::string& object, std::string_view member, sheet::Lcid locale,
                      sheet::CallKind kind, std::span<const sheet::Variant> args);

 private:
  sheet::ScopedInstall installed_;
};

std::string describe(const sheet::Variant& value);

using orvtest::ProgramResult;
using orvtest::runProgram;

// Runs a Python script with Debian's python3, isolated from the user's site, with arguments.
ProgramResult python(const std::string& script, const std::vector<std::string>& arguments,
                     std::chrono::seconds timeout = std::chrono::seconds(60));

// curl's whole reply (status line, header lines, empty line, body) for the arguments; curl
// reads no configuration file.
std::string curl(const std::vector<std::string>& arguments);

// An HTTP reply split into its parts.
struct HttpReply {
  std::string status;  // the status line without its CR LF
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header of that name (letters in either case), or "<none>".
  std::string header(const std::string& name) const;
};
HttpReply parseReply(const std::string& reply);

// The body of curl's GET of path from the loopback port.
std::string httpGet(int port, const std::string& path);

// Runs the window thread's event loop for about ms milliseconds.
void processEvents(int ms);

// A client connected to a loopback port that sends some bytes and then waits, holding the
// connection open until close() or its end.
class StalledClient {
 public:
  StalledClient(int port, const std::string& bytes);
  ~StalledClient() { close(); }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;
  bool connected() const { return connected_; }
  void close();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Holds a listening socket on a loopback port, so that the port is in use.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace apptest
