/*
 * Runs outside programs and turns what they print into plain values for the tests. The PDF
 * functions take the captured output directly, while the workbook function first checks the exit
 * code, then parses the output as JSON and reports a failed step through the error text of its
 * result.
 */
#include "support/readback.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include "tests/common/program.h"

namespace apptest {

int pdfPages(const std::string& pdf) {
  const orvtest::ProgramResult info = orvtest::runProgram({"/usr/bin/pdfinfo", pdf});
  // A line such as "Pages:   3" gives 3; output without such a line gives -1.
  const auto match =
      QRegularExpression("Pages:\\s+(\\d+)").match(QString::fromStdString(info.output));
  return match.hasMatch() ? match.captured(1).toInt() : -1;
}

std::string pdfText(const std::string& pdf, int page) {
  const std::string n = std::to_string(page);
  // The same number for -f and -l selects one page, and the final "-" sends the text to standard
  // output.
  return orvtest::runProgram({"/usr/bin/pdftotext", "-layout", "-f", n, "-l", n, pdf, "-"}).output;
}

SheetCells readWithXlrd(const std::string& workbook) {
  SheetCells cells;
  const orvtest::ProgramResult read = orvtest::runProgram(
      {"/usr/bin/python3", "-I", ORV_SOURCE_DIR "/tests/app/xlscells.py", workbook},
      {"PYTHONDONTWRITEBYTECODE=1"});
  if (read.exitCode != 0) {
    cells.error = "xlrd could not read " + workbook + ": " + read.describe();
    return cells;
  }
  QJsonParseError parse;
  const QJsonDocument json =
      QJsonDocument::fromJson(QByteArray::fromStdString(read.output), &parse);
  if (!json.isObject()) {
    cells.error = "unexpected output of xlscells.py: " + read.output;
    return cells;
  }
  cells.sheet = json["sheet"].toString().toStdString();
  for (const QJsonValue& row : json["rows"].toArray()) {
    std::vector<std::string> texts;
    for (const QJsonValue& cell : row.toArray()) texts.push_back(cell.toString().toStdString());
    cells.rows.push_back(std::move(texts));
  }
  const std::string warnings = json["warnings"].toString().toStdString();
  // The rows stay filled beside a warning, so callers must check error as well.
  if (!warnings.empty()) cells.error = "xlrd complained: " + warnings;
  return cells;
}

}  // namespace apptest
