/*
 * Splits a "|"-separated filter text into entries, runs a file chooser with them and checks the
 * chosen path before handing it back. FileDialog::execute drives the other helpers: it parses the
 * text itself and again through toQtFilters, and both passes give the entries in the same order,
 * so one index fits the request, the answer and the entry list. That index is 0-based in requests
 * and answers but 1-based in FileDialog::filterIndex.
 */
#include "gui/dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace gui {

std::vector<FilterEntry> parseFilter(const QString& filter) {
  std::vector<FilterEntry> entries;
  QStringList fields = filter.split('|');
  // Fields are taken in pairs, so in "A|*.a|B" the third field has no partner and its pattern text
  // is empty.
  for (qsizetype i = 0; i < fields.size(); i += 2) {
    FilterEntry entry;
    entry.description = fields[i].trimmed();
    QString patterns = i + 1 < fields.size() ? fields[i + 1] : QString();
    for (const QString& p : patterns.split(';', Qt::SkipEmptyParts)) {
      QString pattern = p.trimmed();
      if (!pattern.isEmpty()) entry.patterns << pattern;
    }
    // This test must come before the defaults below, which would turn the empty field after a
    // trailing "|" into a "*" entry.
    if (entry.description.isEmpty() && entry.patterns.isEmpty()) continue;
    if (entry.patterns.isEmpty()) entry.patterns << QStringLiteral("*");
    if (entry.description.isEmpty()) entry.description = entry.patterns.join(' ');
    entries.push_back(std::move(entry));
  }
  return entries;
}

QStringList toQtFilters(const QString& filter) {
  QStringList result;
  for (const FilterEntry& entry : parseFilter(filter)) {
    QString own = QStringLiteral("(") + entry.patterns.join(' ') + QStringLiteral(")");
    QString description = entry.description;
    // "Text (*.a;*.b)" matches in the ";" round, loses that suffix and becomes "Text (*.a *.b)",
    // the form Qt reads.
    for (const QString& separator : {QStringLiteral(" "), QStringLiteral(";")}) {
      QString suffix = QStringLiteral("(") + entry.patterns.join(separator) + QStringLiteral(")");
      if (description.endsWith(suffix)) {
        description.chop(suffix.size());
        description = description.trimmed();
        break;
      }
    }
    result << (description.isEmpty() ? own : description + QStringLiteral(" ") + own);
  }
  return result;
}

namespace {

// "csv" for "*.csv"; empty for "*", "*.*", "*.x?s" and the like.
QString concreteExtension(const QString& pattern) {
  // A dot inside the extension is excluded too, so "*.tar.gz" gives nothing and the caller falls
  // back to defaultExt.
  static const QRegularExpression simple(QStringLiteral("^\\*\\.([^*?\\[\\]./\\\\]+)$"));
  QRegularExpressionMatch match = simple.match(pattern);
  return match.hasMatch() ? match.captured(1) : QString();
}

}  // namespace

QString withDefaultExtension(const QString& path, const QString& defaultExt,
                             const FilterEntry* selected) {
  // Looking only behind the last "/" keeps a dot in a folder name from counting: "/a.b/name" still
  // gets an extension, while "/a.b/" is returned as it is.
  QString lastComponent = path.section('/', -1);
  if (lastComponent.isEmpty() || lastComponent.contains('.')) return path;
  QString ext;
  if (selected != nullptr && !selected->patterns.isEmpty()) {
    ext = concreteExtension(selected->patterns.front());
  }
  if (ext.isEmpty()) {
    ext = defaultExt;
    if (ext.startsWith('.')) ext.remove(0, 1);
  }
  if (ext.isEmpty()) return path;
  return path + '.' + ext;
}

bool FileDialog::execute(QWidget* owner) {
  std::vector<FilterEntry> entries = parseFilter(filter);
  FileDialogRequest request;
  request.kind = kind_;
  request.title = title;
  request.initialDir = initialDir;
  request.fileName = fileName;
  request.filters = toQtFilters(filter);
  int index = filterIndex - 1;
  request.filterIndex = (index >= 0 && index < static_cast<int>(entries.size())) ? index : 0;
  request.fileMustExist = (options & ofFileMustExist) != 0;
  request.pathMustExist = (options & (ofPathMustExist | ofFileMustExist)) != 0;
  request.overwritePrompt = (options & ofOverwritePrompt) != 0;

  for (;;) {
    FileDialogAnswer answer = fileChooser().choose(request, owner);
    if (!answer.accepted || answer.path.isEmpty()) return false;
    const FilterEntry* selected = nullptr;
    if (answer.filterIndex >= 0 && answer.filterIndex < static_cast<int>(entries.size())) {
      selected = &entries[answer.filterIndex];
    }
    // The extension is added before the checks, so they test the name that will be returned:
    // "report" with "*.csv" is looked up as "report.csv".
    QString path = withDefaultExtension(answer.path, defaultExt, selected);
    QFileInfo info(path);
    bool refused = (request.fileMustExist && !info.isFile()) ||
                   (request.pathMustExist && !info.absoluteDir().exists());
    if (refused) {
      // The next round proposes the name without the added extension, so a different filter can
      // still supply its own.
      request.fileName = answer.path;
      request.filterIndex = answer.filterIndex;
      continue;
    }
    fileName = path;
    filterIndex = answer.filterIndex + 1;
    return true;
  }
}

bool shellOpen(const QString& target, ShowMode mode, QWidget* owner, const QString& verb,
               const QString& parameters) {
  return shell().open(target, verb, parameters, mode, owner);
}

}  // namespace gui
