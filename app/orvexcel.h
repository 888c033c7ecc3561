// Writes spreadsheet workbooks by driving the spreadsheet application through late-bound
// automation under "excel.application" (sheet/registry.h).
#pragma once

#include <QString>
#include <string>

#include "sheet/automation.h"

// One export's connection to the spreadsheet application: starts it, opens the workbook of a
// file name (or creates a new one), writes cells of the active sheet, saves, closes and quits.
// Every automation failure is caught inside the operation that met it and ignored, except that
// a workbook that cannot be created shows the error box "Could not create new workbook!!", that
// a failed save shows an error box with the application's reason, and that cells refused for the
// sheet's limits (65,536 rows, 256 columns, 32,767 characters) are reported once, by an error box
// when the object quits. No exception leaves the class.
// Window thread only.
class TOrvExcel {
 public:
  // Starts the application, opens fileName (a full path) or creates a new workbook in its
  // place, and activates sheet 1.
  explicit TOrvExcel(const QString& fileName);
  // Quits (which does nothing when the export already quit) and releases both references.
  ~TOrvExcel();
  TOrvExcel(const TOrvExcel&) = delete;
  TOrvExcel& operator=(const TOrvExcel&) = delete;

  void startApplication();
  void setVisible(bool visible);
  void openWorkbook();
  void newWorkbook();
  void closeWorkbook();
  // Saves in place ("Save") when name equals the file name given, else under name ("SaveAs");
  // a failure is shown in an error box.
  void save(const QString& name);
  // Activates sheet n (from 1) when the workbook has it.
  void activateSheet(int n);
  // column and row from 1; note that the automation call takes the row first.
  void setCell(int column, int row, sheet::Variant value);
  // Closes the workbook without saving, and quits the application when no workbook is left
  // open in it.
  void quit();

  // True once something was reported as not done: no workbook could be created, a save
  // failed, or cells were refused.
  bool failed() const { return failedSomething; }

  // Cells refused so far for the sheet's limits (not yet reported).
  int refusedCells() const { return refusedCellCount; }

 private:
  void reportRefusedCells();

  bool started = false;       // an attempt to start the application was made (it may have failed)
  bool workbookOpen = false;  // workbook refers to an open workbook
  sheet::Variant application;
  sheet::Variant workbook;
  QString fileName;  // emptied when a new workbook takes the file's place

  bool failedSomething = false;
  int refusedCellCount = 0;
  std::string firstRefusal;  // the application's reason for the first refused cell
};
