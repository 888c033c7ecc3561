// Export of grids to files: the frame that the three "&Export" commands share (file choice,
// replacement, format by the name's extension, writing, the final offer to open the file) and
// the comma-separated text format.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>

#include "gui/services.h"

class QWidget;
class TOrvExcel;

namespace gui {
class SaveDialog;
class StringGrid;
}  // namespace gui

enum class ExportFormat { None, Spreadsheet, Text };

// The format a file name asks for: ".xls" a workbook, ".csv" a text file, in any letter case.
ExportFormat exportFormatOf(const QString& name);

// Cell texts of the text file. The main window and the viewer write each "," as a blank and
// each CR LF pair as a blank; the print window deletes each "," and keeps line breaks.
QString tallyCellText(QString text);
QString previewCellText(QString text);

// A comma-separated text file: one line per row, cells joined by ",", each line ended by
// CR LF, every LF inside a cell also stored as CR LF; no quoting, no byte-order mark. Texts are
// written as UTF-8.
class TextExportFile {
 public:
  // Creates name, or truncates it when it exists.
  explicit TextExportFile(const QString& name);
  ~TextExportFile();
  TextExportFile(const TextExportFile&) = delete;
  TextExportFile& operator=(const TextExportFile&) = delete;

  // Writes one line and flushes it. Does nothing after a failure.
  void writeLine(const QStringList& cells);
  // Closes the file; false when it could not be created, written or closed (see error()).
  bool close();
  // What failed first, as a sentence for the operator; empty while nothing failed.
  QString error() const { return error_; }

 private:
  void fail();  // notes errno as the first failure

  QString name_;
  std::FILE* file_ = nullptr;
  QString error_;
};

// One export command: the form it belongs to, its save dialog, how it writes each format and
// the question it asks at the end.
struct ExportCommand {
  QWidget* owner = nullptr;  // owns the questions and messages
  gui::SaveDialog* dialog = nullptr;
  // Write the cells; the frame builds the workbook on the chosen name before, and saves and
  // quits it after.
  std::function<void(TOrvExcel& book)> writeSheet;
  std::function<void(TextExportFile& file)> writeText;
  // Runs after either format was written (and saved or closed), also after a failure.
  std::function<void()> afterWriting;
  // The final question for the chosen name.
  std::function<QString(const QString& name)> finalQuestion;
  gui::ShowMode showMode = gui::ShowMode::Normal;
  QWidget* shellOwner = nullptr;  // the owner window of the shell's open
};

// Runs the frame: the dialog (cancel ends it); the format by the name (a name that is neither
// .xls nor .csv is refused with a message, before anything is deleted); an existing file is
// replaced only after "File exists, replace it?" is answered yes; then the cells are written
// under the hourglass. A failed delete, create, write or save is reported, and only an export
// that worked asks the final question, whose yes opens the file through the shell.
// Window thread only.
void runExport(const ExportCommand& command);
