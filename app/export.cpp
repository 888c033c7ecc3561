/*
 * Takes an export from the file choice to the offer to open the result. The name's ending picks
 * the format, which decides whether the command's callback gets a workbook or a text file. A
 * failed write does not interrupt a text writer: the file object remembers the first error,
 * ignores later lines and reports at close, so one check after writing is enough.
 */
#include "app/export.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "app/orvexcel.h"
#include "app/yesnoform.h"
#include "gui/dialogs.h"
#include "gui/statusbar.h"

// Compares the last four characters: "a.XLS" is a workbook, while "a.xlsx" ends in "xlsx" and
// gives None.
ExportFormat exportFormatOf(const QString& name) {
  const QString tail = name.right(4);
  if (tail.compare(QStringLiteral(".xls"), Qt::CaseInsensitive) == 0)
    return ExportFormat::Spreadsheet;
  if (tail.compare(QStringLiteral(".csv"), Qt::CaseInsensitive) == 0) return ExportFormat::Text;
  return ExportFormat::None;
}

// Only the CR LF pair becomes a blank; a lone LF remains and starts a new line in the file.
QString tallyCellText(QString text) {
  text.replace(QLatin1Char(','), QLatin1Char(' '));
  text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  return text;
}

QString previewCellText(QString text) {
  text.remove(QLatin1Char(','));
  return text;
}

namespace {

QString systemError(int code) {
  return QString::fromLocal8Bit(std::strerror(code));
}

}  // namespace

TextExportFile::TextExportFile(const QString& name) : name_(name) {
  // Binary mode keeps the C library from converting line ends, since writeLine already does it.
  file_ = std::fopen(QFile::encodeName(name).constData(), "wb");
  if (file_ == nullptr)
    error_ = QStringLiteral("Cannot create file %1: %2").arg(name, systemError(errno));
}

TextExportFile::~TextExportFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void TextExportFile::fail() {
  if (error_.isEmpty()) {
    error_ = QStringLiteral("Cannot write file %1: %2").arg(name_, systemError(errno));
  }
}

void TextExportFile::writeLine(const QStringList& cells) {
  if (file_ == nullptr || !error_.isEmpty()) return;
  QByteArray line;
  for (qsizetype i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    line += cells[i].toUtf8();
  }
  line += '\n';
  // Text mode: every line feed is stored as CR LF.
  line.replace("\n", "\r\n");
  // Flushing each line lets a full disk show up here, at the line that hit it, instead of at
  // close.
  if (std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), file_) !=
          static_cast<size_t>(line.size()) ||
      std::fflush(file_) != 0) {
    fail();
  }
}

bool TextExportFile::close() {
  if (file_ != nullptr) {
    if (std::fclose(file_) != 0) fail();
    // Cleared even when fclose fails, because the stream is gone either way and the destructor
    // must not close it again.
    file_ = nullptr;
  }
  return error_.isEmpty();
}

namespace {

// The hourglass over every window while the cells are written.
class HourGlass {
 public:
  HourGlass() { gui::setScreenCursor(gui::ScreenCursor::HourGlass); }
  ~HourGlass() { gui::setScreenCursor(gui::ScreenCursor::Default); }
  HourGlass(const HourGlass&) = delete;
  HourGlass& operator=(const HourGlass&) = delete;
};

// Writes the chosen format; returns false after a failure, reported here or by the workbook.
bool writeExport(const ExportCommand& command, ExportFormat format, const QString& name) {
  HourGlass hourGlass;
  if (format == ExportFormat::Spreadsheet) {
    TOrvExcel book(name);
    book.setVisible(false);
    command.writeSheet(book);
    book.save(name);
    book.quit();
    // Asked last, so that a failure in saving is covered as well.
    return !book.failed();
  }
  TextExportFile file(name);
  command.writeText(file);
  if (file.close()) return true;
  showMessageBox(file.error(), command.owner);
  return false;
}

}  // namespace

void runExport(const ExportCommand& command) {
  if (!command.dialog->execute(command.owner)) return;
  const QString name = command.dialog->fileName;
  const ExportFormat format = exportFormatOf(name);
  if (format == ExportFormat::None) {
    showMessageBox(
        QStringLiteral("Cannot export to %1: the name must end in .xls or .csv").arg(name),
        command.owner);
    return;
  }
  QFile existing(name);
  if (existing.exists()) {
    if (!confirmYesNo(QStringLiteral("File exists, replace it?"), command.owner)) return;
    if (!existing.remove()) {
      showMessageBox(QStringLiteral("Cannot delete file %1: %2").arg(name, existing.errorString()),
                     command.owner);
      return;
    }
  }
  const bool written = writeExport(command, format, name);
  // The only optional callback: calling an empty std::function throws, and the others are called
  // unchecked, so a command must set them.
  if (command.afterWriting) command.afterWriting();
  if (!written) return;
  if (confirmYesNo(command.finalQuestion(name), command.owner)) {
    gui::shellOpen(name, command.showMode, command.shellOwner);
  }
}
