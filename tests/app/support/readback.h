// Outside readers of what the program writes: pdfinfo and pdftotext for printed pages, xlrd
// (tests/app/xlscells.py) for workbooks.
#pragma once

#include <string>
#include <vector>

namespace apptest {

// The page count pdfinfo reports, or -1.
int pdfPages(const std::string& pdf);
// The text of one page as pdftotext -layout gives it.
std::string pdfText(const std::string& pdf, int page);

// The active sheet of a workbook as xlrd reads it: its rows, each the texts of its cells up to
// the last one that is not empty. error is empty when xlrd read the file without a complaint.
struct SheetCells {
  std::string sheet;
  std::vector<std::vector<std::string>> rows;
  std::string error;
};
SheetCells readWithXlrd(const std::string& workbook);

}  // namespace apptest
