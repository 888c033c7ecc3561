#include "app/orvexcel.h"

#include "gui/messages.h"
#include "sheet/registry.h"

namespace {

sheet::Variant wide(const QString& text) {
  return sheet::Variant(text.toStdU16String());
}

}  // namespace

TOrvExcel::TOrvExcel(const QString& fileName) : fileName(fileName) {
  startApplication();
  openWorkbook();
  activateSheet(1);
}

TOrvExcel::~TOrvExcel() {
  quit();
  workbook.clear();
  application.clear();
}

void TOrvExcel::startApplication() {
  application.clear();
  try {
    application = sheet::createOleObject("excel.application");
  } catch (...) {
    // Not installed or refused: every later call fails quietly.
  }
  started = true;  // one attempt, whatever came of it
}

void TOrvExcel::setVisible(bool visible) {
  if (!started) return;
  try {
    application.propertyPut("Visible", visible);
  } catch (...) {}
}

void TOrvExcel::openWorkbook() {
  if (!started) return;
  closeWorkbook();
  try {
    workbook = application.propertyGet("WorkBooks").function("Open", wide(fileName));
    workbook.procedure("Activate");
    workbookOpen = true;
  } catch (...) {
    newWorkbook();
  }
}

void TOrvExcel::newWorkbook() {
  try {
    workbook = application.propertyGet("WorkBooks").function("Add");
    workbook.procedure("Activate");
    workbookOpen = true;
    fileName.clear();
  } catch (...) {
    gui::messageBox("Could not create new workbook!!", "Error", gui::MessageButtons::OkCancel,
                    gui::MessageIcon::Error);
    workbookOpen = false;
    failedSomething = true;
  }
}

void TOrvExcel::closeWorkbook() {
  if (workbookOpen) {
    try {
      workbook.procedure("Close", false);  // changes since the last save are dropped
    } catch (...) {}
  }
  workbook.clear();
  workbookOpen = false;
}

void TOrvExcel::save(const QString& name) {
  if (!workbookOpen) return;
  QString failure;
  try {
    if (name != fileName) {
      workbook.procedure("SaveAs", wide(name));
    } else {
      workbook.procedure("Save");
    }
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = "unknown error";
  }
  // A workbook that was not written is never passed off as exported.
  if (!failure.isEmpty()) {
    failedSomething = true;
    gui::messageBox(QString("The workbook could not be saved: %1.").arg(failure), "Error",
                    gui::MessageButtons::Ok, gui::MessageIcon::Error);
  }
}

void TOrvExcel::activateSheet(int n) {
  if (!workbookOpen) return;
  try {
    const int count = workbook.propertyGet("Sheets").propertyGet("Count").toInt();
    if (n >= 1 && n <= count) workbook.propertyGet("Sheets", n).procedure("Activate");
  } catch (...) {}
}

void TOrvExcel::setCell(int column, int row, sheet::Variant value) {
  if (!workbookOpen) return;
  try {
    workbook.propertyGet("ActiveSheet")
        .propertyGet("Cells")
        .propertyGet("Item", row, column)
        .propertyPut("Value", std::move(value));
  } catch (const sheet::AutomationError& e) {
    // A cell beyond what a sheet holds is never dropped silently: it is counted and reported.
    if (e.code() == sheet::AutomationErrc::limitExceeded && refusedCellCount++ == 0)
      firstRefusal = e.what();
  } catch (...) {}
}

void TOrvExcel::quit() {
  if (!started) return;
  closeWorkbook();
  try {
    if (application.propertyGet("WorkBooks").propertyGet("Count").toInt() == 0)
      application.procedure("Quit");
  } catch (...) {
    // Left running, for instance when the operator has workbooks of his own open in it.
  }
  application.clear();
  started = false;
  reportRefusedCells();
}

void TOrvExcel::reportRefusedCells() {
  if (refusedCellCount == 0) return;
  failedSomething = true;
  const QString text =
      refusedCellCount == 1
          ? QString("1 cell could not be written to the workbook: %1.")
                .arg(QString::fromStdString(firstRefusal))
          : QString("%1 cells could not be written to the workbook; the first: %2.")
                .arg(refusedCellCount)
                .arg(QString::fromStdString(firstRefusal));
  refusedCellCount = 0;
  firstRefusal.clear();
  gui::messageBox(text, "Error", gui::MessageButtons::Ok, gui::MessageIcon::Error);
}
