/*
 * Shows one stored survey at a time in a two-column grid and lets the operator browse, delete,
 * print and export. The navigation handlers set currentId, switch the four navigation buttons to
 * match it and total, and then call loadSurvey, which fills the grid and ends the transaction with
 * a commit. Deletion relies on that too: it changes the rows in a write transaction and leaves the
 * commit to the navigation handler it calls. Export walks through the surveys with the same
 * currentId and grid, so it has to put the shown survey back afterwards.
 */
#include "app/surveyform.h"

#include "app/controls.h"
#include "app/database.h"
#include "app/export.h"
#include "app/orvexcel.h"
#include "app/previewform.h"
#include "app/tables.h"
#include "app/yesnoform.h"
#include "gui/button.h"
#include "gui/grid.h"
#include "gui/label.h"

namespace {

gui::Label* boldLabel(QWidget* parent, const char* name, const QString& caption, int left) {
  auto* label = new gui::Label(caption, parent);
  label->setObjectName(name);
  label->setGeometry(left, 14, 130, 24);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

// Navigation switches all four buttons off with this first and then enables only those that lead
// somewhere from the current survey.
void disable(std::initializer_list<gui::XiButton*> buttons) {
  for (gui::XiButton* button : buttons) button->setEnabled(false);
}

// Appends a row to grid and returns its index.
int addRow(gui::StringGrid& grid) {
  // The new row's index equals the old row count: with only the header present the count goes from
  // 1 to 2 and the result is 1.
  grid.setRowCount(grid.rowCount() + 1);
  return grid.rowCount() - 1;
}

}  // namespace

TSurveyForm::TSurveyForm(QWidget* owner) : gui::Form(owner) {
  setObjectName("SurveyForm");
  setWindowTitle("View Survey");
  setFont(gui::vclFont("Century Gothic", -13));
  resize(900, 600);
  auto* layout = new AlignLayout(this);

  Panel3 = new Panel(this, "Panel3");
  Panel3->resize(900, 52);
  layout->addAligned(Panel3, Align::Top);
  uFirst = makeButton(Panel3, "uFirst", "", QRect(8, 8, 40, 34), Glyph::First);
  uPrevious = makeButton(Panel3, "uPrevious", "", QRect(50, 8, 40, 34), Glyph::Previous);
  uNext = makeButton(Panel3, "uNext", "", QRect(92, 8, 40, 34), Glyph::Next);
  uLast = makeButton(Panel3, "uLast", "", QRect(134, 8, 40, 34), Glyph::Last);
  disable({uFirst, uPrevious, uNext, uLast});
  totalAmount = boldLabel(Panel3, "totalAmount", "Total: 0", 196);
  amount = boldLabel(Panel3, "amount", "Suvery: 0", 336);

  grid = new gui::StringGrid(this);
  grid->setObjectName("grid");
  grid->setColCount(2);
  grid->setFixedCols(0);
  grid->setRowCount(1);
  grid->setFixedRows(0);
  grid->setOptions(gui::goFixedVertLine | gui::goFixedHorzLine | gui::goVertLine | gui::goHorzLine |
                   gui::goRangeSelect | gui::goColSizing);
  layout->addAligned(grid, Align::Client);

  SaveDialog2.defaultExt = ".xls";
  SaveDialog2.filter = "Excel File|*.xls|Comma Separator|*.csv";
  SaveDialog2.options = gui::ofHideReadOnly | gui::ofPathMustExist | gui::ofEnableSizing;

  Panel1 = new Panel(Panel3, "Panel1", false);
  Panel1->resize(372, 52);
  Panel3->align(Panel1, Align::Right);
  deleteButton = makeButton(Panel1, "deleteButton", "&Delete", QRect(4, 8, 88, 34), Glyph::Delete);
  exportButton = makeButton(Panel1, "exportButton", "&Export", QRect(94, 8, 88, 34), Glyph::Export);
  printButton = makeButton(Panel1, "printButton", "&Print", QRect(184, 8, 88, 34), Glyph::Print);
  Button1 = makeButton(Panel1, "Button1", "&Close", QRect(274, 8, 88, 34), Glyph::Close);
  Button1->setModalResult(gui::mrCancel);

  onClick(uFirst, this, [this] { uFirstClick(); });
  onClick(uPrevious, this, [this] { uPreviousClick(); });
  onClick(uNext, this, [this] { uNextClick(); });
  onClick(uLast, this, [this] { uLastClick(); });
  onClick(deleteButton, this, [this] { deleteButtonClick(); });
  onClick(exportButton, this, [this] { exportButtonClick(); });
  onClick(printButton, this, [this] { printButtonClick(); });

  {
    // The shared transaction begun here ends with the first load (or its commit).
    dbCursor<Config> config;
    // An empty Config table counts as no surveys.
    total = config.selectAll() > 0 ? config->id : 0;
  }
  showTotal();
  currentId = 1;
  // The header is written only here. It survives a load because loadSurvey shrinks the grid to one
  // row, not to none, and adds the data below it.
  grid->setCell(0, 0, "Name");
  grid->setCell(1, 0, "Value");
  grid->setColWidth(0, 200);
  grid->setColWidth(1, 450);
  uFirstClick();
  setWindowState(Qt::WindowMaximized);
}

void TSurveyForm::showTotal() {
  totalAmount->setCaption(QStringLiteral("Total: %1").arg(total));
}

void TSurveyForm::loadSurvey() {
  dbQuery query;
  query.setText("id=").addIntParameter(&currentId).appendString("order by name,value");
  grid->setRowCount(1);
  {
    // The inner scope destroys the cursor before the commit below.
    dbCursor<Survey> rows;
    if (rows.selectByQuery(query) > 0) {
      QString previous;
      do {
        const int r = addRow(*grid);
        const QString name = QString::fromUtf8(rows->name);
        // The query sorts by name, so equal names are adjacent and only the first row of a run
        // gets its name cell set. With q1=No, q1=Yes and q2=3, that is the first and the third
        // data row.
        if (name != previous) {
          grid->setCell(0, r, name);
          previous = name;
        }
        grid->setCell(1, r, QString::fromUtf8(rows->value));
      } while (rows.next() != nullptr);
      // The grid has at least two rows by now, so fixing the header still leaves a data row below
      // it.
      grid->setFixedRows(1);
    }
  }
  amount->setCaption(QStringLiteral("Survey: %1").arg(currentId));
  // When a deletion led here, this commit also ends its write transaction and stores the changes.
  surveyDatabase.commit();
}

void TSurveyForm::uFirstClick() {
  currentId = 1;
  disable({uFirst, uPrevious, uNext, uLast});
  if (total == 0) {  // nothing to show: every button stays off
    surveyDatabase.commit();
    return;
  }
  // With a single survey the first is also the last, so all four buttons stay off.
  if (currentId != total) {
    uNext->setEnabled(true);
    uLast->setEnabled(true);
  }
  loadSurvey();
}

void TSurveyForm::uPreviousClick() {
  showNeighbour(currentId - 1);
}

void TSurveyForm::uNextClick() {
  showNeighbour(currentId + 1);
}

// Needs an id from 1 to total: the button states ensure this for clicks, and deletion takes this
// path only from a survey above 1. With total 3, id 2 enables all four buttons and id 3 only
// uFirst and uPrevious.
void TSurveyForm::showNeighbour(int32_t id) {
  currentId = id;
  disable({uFirst, uPrevious, uNext, uLast});
  if (currentId != 1) {
    uFirst->setEnabled(true);
    uPrevious->setEnabled(true);
  }
  if (currentId != total) {
    uNext->setEnabled(true);
    uLast->setEnabled(true);
  }
  loadSurvey();
}

void TSurveyForm::uLastClick() {
  currentId = total;
  disable({uFirst, uPrevious, uNext, uLast});
  if (currentId != 1) {
    uFirst->setEnabled(true);
    uPrevious->setEnabled(true);
  }
  loadSurvey();
}

void TSurveyForm::deleteButtonClick() {
  if (!confirmYesNo("Delete this record?", this)) return;
  if (total == 0) return;
  // Removal, renumbering and the new count share one write transaction, so that Config.id keeps
  // matching the highest survey number. Deleting survey 2 of 5 turns 3, 4 and 5 into 2, 3 and 4,
  // and the count into 4.
  surveyDatabase.beginWriteTransaction();
  {
    dbQuery query;
    query.setText("id=").addIntParameter(&currentId);
    dbCursor<Survey> rows(dbCursorForUpdate);
    // These rows must go before the renumbering, or the next survey's rows would take the same
    // number and be mixed with them.
    if (rows.selectByQuery(query) > 0) rows.deleteSelected();
    // Every later survey moves down by one.
    query.reset().setText("id>").addIntParameter(&currentId);
    if (rows.selectByQuery(query) > 0) {
      do {
        rows->id -= 1;
        rows.update();
      } while (rows.next() != nullptr);
    }
    dbCursor<Config> config(dbCursorForUpdate);
    if (config.selectAll() > 0) {
      config->id -= 1;
      // Taken from the row read in this transaction, so total also picks up surveys stored since
      // the form last read the count.
      total = config->id;
      showTotal();
      config.update();
    }
  }
  // Shows the survey before the deleted one; after deleting survey 1, its successor, now number 1.
  // Both paths commit, even with no survey left, and total must be updated by now because the
  // button states depend on it.
  if (currentId > 1) {
    uPreviousClick();
  } else {
    uFirstClick();
  }
  // After the last survey nothing is loaded: the grid keeps only its header.
  if (total == 0) grid->setRowCount(1);
}

void TSurveyForm::printButtonClick() {
  // Previews the grid as it stands, so only the survey on display, unlike the export.
  TPrintPreviewForm preview(this);
  preview.setGrid(50, 50, grid, -1);
  preview.showModal();
}

void TSurveyForm::exportButtonClick() {
  // Kept because the walk uses currentId itself as its loop counter and leaves it at total + 1.
  const int32_t shown = currentId;
  // Loads every stored survey in turn and hands each grid row to writeRow; between two
  // surveys endSurvey runs once.
  auto walk = [this](const std::function<void(int row)>& writeRow,
                     const std::function<void()>& endSurvey) {
    for (currentId = 1; currentId <= total; ++currentId) {
      loadSurvey();
      // Starts at row 0, so the block of each survey begins with the Name and Value header.
      for (int r = 0; r < grid->rowCount(); ++r) writeRow(r);
      endSurvey();
    }
  };
  ExportCommand command;
  command.owner = this;
  command.dialog = &SaveDialog2;
  command.writeSheet = [this, walk](TOrvExcel& book) {
    // Sheet rows and columns count from 1 here, grid cells from 0. A first survey with three rows
    // fills sheet rows 1 to 4 with its header, row 5 stays empty and the next survey starts at row
    // 6.
    int sheetRow = 1;
    walk(
        [&](int r) {
          for (int c = 0; c < grid->colCount(); ++c)
            book.setCell(c + 1, sheetRow, sheet::Variant(grid->cell(c, r).toStdU16String()));
          ++sheetRow;
        },
        [&] { ++sheetRow; });  // an empty sheet row between surveys
  };
  command.writeText = [this, walk](TextExportFile& file) {
    walk(
        [&](int r) {
          QStringList cells;
          for (int c = 0; c < grid->colCount(); ++c) cells << tallyCellText(grid->cell(c, r));
          file.writeLine(cells);
        },
        [&] { file.writeLine({}); });  // an empty line after every survey
  };
  command.afterWriting = [this, shown] {
    // The walk leaves the navigation buttons untouched, so restoring currentId brings the form
    // back in step with them.
    currentId = shown;
    loadSurvey();
  };
  command.finalQuestion = [](const QString& name) {
    return QStringLiteral("All records are exported to '%1', open it now?").arg(name);
  };
  runExport(command);
}
