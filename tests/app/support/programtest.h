// The program's objects in a test: one folder per test process that is the current folder
// (the database's root folder is fixed by its first open), a fresh database file and page files
// for every test, the platform's fakes for the operator's answers, file choice, the shell and
// printers, and the main window built and torn down as the program does.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "app/mainform.h"
#include "gui/testing/fakes.h"
#include "support/apptest.h"

namespace apptest {

// The folder the test process works in (made and entered on first use, removed at exit).
const std::string& programFolder();
// programFolder() + "/" + name.
std::string inFolder(const std::string& name);

// Copies the example survey's page file (start.htm, end.htm or SondrelE.htm) into the folder.
void copyExamplePage(const std::string& name);

// A free TCP port of the loopback interface (bound and released).
int freePort();

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  // Empties the folder (database file, page files, exports) and installs the fakes.
  void SetUp() override;
  // Closes the main window's world: stops the server, destroys the window, closes the
  // database so that the next test opens a new file.
  void TearDown() override;

  // Builds the main window as the program does (MainForm is set while it lives).
  TMainForm& build();
  void destroy();

  // Stores the settings row that the next build reads (the database is opened and closed).
  void storeSettings(int port, bool autoStart, const std::string& start, const std::string& end,
                     int surveys = 0);
  // Stores surveys through the tables, each a list of {name, value}; numbers follow Config.id.
  void storeSurveys(const std::vector<std::vector<std::pair<std::string, std::string>>>& surveys);

  // Config.id and every stored row as "id:name=value", in id, name and value order.
  static std::pair<int, std::vector<std::string>> storedSurveys();

  // The message of the yes/no form shown at index (from the start of the test).
  QString messageAt(size_t index) const;
  std::vector<QString> messages() const;

  // The cells of a grid, one text per row with cells joined by "|".
  static std::vector<std::string> rowsOf(const gui::StringGrid& grid);

  gui::testing::ScriptedModalDriver driver;
  gui::testing::ScriptedFileChooser files;
  gui::testing::RecordingShell shellCalls;
  std::unique_ptr<gui::testing::PdfPrinterSystem> printers;
  std::unique_ptr<TMainForm> window;

 private:
  std::unique_ptr<gui::ScopedService<gui::ModalDriver>> modal_;
  std::unique_ptr<gui::ScopedService<gui::FileChooser>> chooser_;
  std::unique_ptr<gui::ScopedService<gui::Shell>> shell_;
  std::unique_ptr<gui::ScopedService<gui::PrinterSystem>> printing_;
};

}  // namespace apptest
