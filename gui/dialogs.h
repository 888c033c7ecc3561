// Open and save dialogs that take the class library's filter texts
// ("Excel File|*.xls|Comma Separator|*.csv"), default extensions and options; shell open.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "gui/services.h"

class QWidget;

namespace gui {

// Options of the file dialogs (bits).
enum DialogOption : unsigned {
  ofOverwritePrompt = 1u << 0,  // ask before an existing file is chosen for saving
  ofHideReadOnly = 1u << 1,     // no read-only check box (ours never has one)
  ofPathMustExist = 1u << 2,    // the folder of the chosen name must exist
  ofFileMustExist = 1u << 3,    // the chosen file must exist
  ofEnableSizing = 1u << 4,     // the dialog can be resized (ours always can)
};

struct FilterEntry {
  QString description;
  QStringList patterns;  // "*.xls", ...; never empty
};

// Splits a filter text into its entries: description and pattern alternate, separated by
// "|"; a pattern field may hold several patterns separated by ";". A description without a
// pattern gets "*". Empty entries are dropped.
std::vector<FilterEntry> parseFilter(const QString& filter);

// The filter text in Qt's form, one "description (patterns)" per entry. A description that
// already ends in its own "(patterns)" is kept as it is.
QStringList toQtFilters(const QString& filter);

// path with an extension added when its last component has none: the one of the selected
// filter's first pattern when that names a concrete extension ("*.csv"), else defaultExt
// (with or without its leading "."). Nothing is added when neither gives one.
QString withDefaultExtension(const QString& path, const QString& defaultExt,
                             const FilterEntry* selected);

class FileDialog {
 public:
  explicit FileDialog(FileDialogKind kind) : kind_(kind) {}
  FileDialog(const FileDialog&) = delete;
  FileDialog& operator=(const FileDialog&) = delete;

  QString filter;       // class-library form
  int filterIndex = 1;  // 1-based; after execute, the filter the operator used
  QString defaultExt;   // "xls" or ".xls"
  QString fileName;     // before execute the proposed name; after, the chosen full path
  QString initialDir;
  QString title;
  unsigned options = ofHideReadOnly | ofEnableSizing;

  // Runs the dialog through the file chooser. False when it was cancelled (fileName is then
  // unchanged). A choice that breaks ofFileMustExist or ofPathMustExist is refused and the
  // dialog asks again, as the platform's dialog does.
  bool execute(QWidget* owner = nullptr);

 private:
  FileDialogKind kind_;
};

class OpenDialog : public FileDialog {
 public:
  OpenDialog() : FileDialog(FileDialogKind::Open) {}
};

class SaveDialog : public FileDialog {
 public:
  SaveDialog() : FileDialog(FileDialogKind::Save) {}
};

// Opens a file or URL with the desktop's default program through the shell service.
bool shellOpen(const QString& target, ShowMode mode = ShowMode::Normal, QWidget* owner = nullptr,
               const QString& verb = QStringLiteral("open"), const QString& parameters = QString());

}  // namespace gui
