// The spreadsheet application: an automation object model of an application, its workbooks,
// their sheets and cells, installed in the object registry as "excel.application". Workbooks are
// kept in memory; Save and SaveAs write Excel 97-2003 files (workbook.h), Open reads them back.
//
// Members (names compare without regard to case):
//   Application: Visible (get/put), Workbooks (get), ActiveWorkbook (get), Quit (method)
//   Workbooks:   Count (get), Item(n) (get), Add (method, a new workbook of three sheets),
//                Open(fileName) (method)
//   Workbook:    Name, FullName, Path (get), Sheets / Worksheets (get; with n: that sheet),
//                ActiveSheet (get), Activate, Save, SaveAs(fileName), Close([saveChanges])
//   Sheets:      Count (get), Item(n) (get)
//   Worksheet:   Name (get), Index (get), Activate (method), Cells (get)
//   Range:       Item(row, column) (get), Value (get/put), Row, Column (get)
// Limits of a sheet (65,536 rows, 256 columns, 32,767 characters per cell) raise limitExceeded;
// nothing is cut to fit.
#pragma once

#include <string_view>

#include "sheet/automation.h"

namespace sheet {

constexpr std::string_view kSpreadsheetProgId = "excel.application";

// A new, running application with no workbook open.
DispatchPtr createSpreadsheetApplication();

}  // namespace sheet
