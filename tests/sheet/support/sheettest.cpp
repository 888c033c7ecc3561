/*
 * Turns a workbook into JSON text and has a Python script compare it with what an outside
 * spreadsheet reader finds in the file. readBack first checks that the needed programs are
 * installed, then writes the output of expectedJson into a temporary folder and starts the script
 * there. Each problem comes back as text, so a test only compares the result with an empty string.
 */
#include "support/sheettest.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "sheet/utf.h"
#include "tests/common/program.h"

namespace sheettest {

namespace {

void appendJsonString(std::string& out, std::u16string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
    }
  }
  out += '"';
}

}  // namespace

std::string expectedJson(const sheet::WorkbookData& workbook) {
  std::string out = "{\"sheets\": [";
  for (size_t s = 0; s < workbook.sheets.size(); ++s) {
    const sheet::SheetData& data = workbook.sheets[s];
    out += s ? ", {\"name\": " : "{\"name\": ";
    appendJsonString(out, data.name);
    out += ", \"cells\": [";
    bool first = true;
    for (const auto& [key, value] : data.cells) {
      out += first ? "[" : ",\n[";
      first = false;
      out += std::to_string(sheet::SheetData::rowOf(key)) + ", " +
             std::to_string(sheet::SheetData::columnOf(key)) + ", ";
      if (const auto* text = std::get_if<std::u16string>(&value)) {
        out += "\"s\", ";
        appendJsonString(out, *text);
      } else if (const auto* number = std::get_if<double>(&value)) {
        char buffer[64];
        // Seventeen significant digits are enough to restore a double exactly, so the comparison
        // needs no tolerance for printing; 0.1 is written as 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.17g", *number);
        out += "\"n\", ";
        out += buffer;
      } else {
        out += std::get<bool>(value) ? "\"b\", true" : "\"b\", false";
      }
      out += "]";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

std::string readBack(const std::string& reader, const std::string& file,
                     const sheet::WorkbookData& expected) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0)
    return "missing " + python + " (scripts/setup.sh installs it)";
  if (reader == "gnumeric" && ::access("/usr/bin/ssconvert", X_OK) != 0) {
    return "missing /usr/bin/ssconvert: gnumeric is not installed (scripts/setup.sh installs it)";
  }
  if (reader == "libreoffice" && ::access("/usr/bin/soffice", X_OK) != 0) {
    return "missing /usr/bin/soffice: LibreOffice Calc is not installed (scripts/setup.sh installs "
           "it)";
  }
  // Must outlive the run below, which uses the folder for the expected file, as HOME and as
  // working space.
  TempDir work;
  const std::string expectedPath = work.file("expected.json");
  writeFile(expectedPath, expectedJson(expected));
  const std::string script = std::string(ORV_SOURCE_DIR) + "/tests/sheet/readback.py";
  // No outside Python set-up leaks in.
  const orvtest::ProgramResult run =
      orvtest::runProgram({python, script, reader, file, expectedPath, work.path()},
                          {"HOME=" + work.path(), "PYTHONIOENCODING=utf-8",
                           "PYTHONDONTWRITEBYTECODE=1", "PYTHONPATH", "PYTHONHOME"},
                          std::chrono::seconds(30));
  // The time-out is tested before the exit code, so a run that was cut short is reported as such.
  // Exit code 0 counts as a match.
  if (run.timedOut) return reader + " timed out:\n" + run.output;
  if (run.exitCode != 0)
    return reader + " failed (exit " + std::to_string(run.exitCode) + "):\n" + run.output;
  return "";
}

}  // namespace sheettest
