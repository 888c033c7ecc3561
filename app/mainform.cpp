/*
 * Runs the main window: it opens the database, shows the settings and the tally, and starts and
 * stops the web server. Settings come from the Config row at construction and go back to it on
 * closing; in between they live in the controls. Button handlers that replace page texts or
 * rebuild the tally hold the database's write lock meanwhile. The tally is made in one pass over
 * sorted answers and written straight into the grid, which printing and export then use as their
 * source. Server failures come back through the event loop.
 */
#include "app/mainform.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QMetaObject>
#include <cstdlib>
#include <cstring>

#include "app/controls.h"
#include "app/database.h"
#include "app/export.h"
#include "app/orvexcel.h"
#include "app/pages.h"
#include "app/previewform.h"
#include "app/server.h"
#include "app/surveyform.h"
#include "app/tables.h"
#include "app/yesnoform.h"
#include "gui/button.h"
#include "gui/errors.h"
#include "gui/grid.h"
#include "gui/label.h"
#include "gui/messages.h"

orvaneDatabase surveyDatabase(dbReadWrite, 1048576, 4194304, 65536, 1);

TMainForm* MainForm = nullptr;

namespace {

// How long closing waits for the server thread and the workers.
constexpr std::chrono::milliseconds kServerStopBound{5000};

// A window-thread transaction that holds the write lock until the end of its scope, on every
// path (also when a class-library error leaves the handler).
class WriteTransaction {
 public:
  WriteTransaction() { surveyDatabase.beginWriteTransaction(); }
  // Leaving by an exception commits too, so changes made up to that point are kept; use this class
  // only where a partial change is acceptable.
  ~WriteTransaction() { surveyDatabase.commit(); }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
};

// A value put into the end page: the text as received, with mark-up characters escaped.
void appendEscaped(std::string& out, const char* text) {
  for (const char* p = text; *p != 0; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
}

gui::Label* label(QWidget* parent, const char* name, const QString& caption, int left, int top,
                  bool boldBlue = false) {
  auto* l = new gui::Label(caption, parent);
  l->setObjectName(name);
  l->setGeometry(left, top, 150, 24);
  if (boldBlue) {
    QFont font = l->font();
    font.setBold(true);
    l->setFont(font);
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    l->setPalette(palette);
  }
  return l;
}

QLineEdit* pathEdit(QWidget* parent, const char* name, int top) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(150, top, 360, 26);
  edit->setReadOnly(true);
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, QColor(0xd4, 0xd0, 0xc8));
  edit->setPalette(palette);
  return edit;
}

std::string text(const QLineEdit* edit) {
  return edit->text().toStdString();
}

}  // namespace

TMainForm::TMainForm(QWidget* owner) : gui::Form(owner) {
  // Known before the automatic start below: a submission may arrive before this returns.
  MainForm = this;
  // Comes first, because the steps below fill and read these controls.
  layOutControls();

  surveyDatabase.setFieldRemovalAllowed(true);
  if (!surveyDatabase.open("Sondrel", nullptr, 0xFFFFFFFF, 0)) {
    showMessageBox("File to open database.", this);
    std::exit(1);
  }

  {
    orvaneCursor<Config> config(dbCursorForUpdate);
    if (config.selectAll() > 0) {
      port->setText(QString::number(config->port));
      autoStart->setChecked(config->autoStart);
      startHTMLFile->setText(QString::fromUtf8(config->start));
      endHTMLFile->setText(QString::fromUtf8(config->end));
    } else {
      // A default page path is used only where such a file exists in the root folder.
      const std::string root = surveyDatabase.getRootPath();
      auto defaultPage = [&root](const char* file) {
        const std::string path = root + "/" + file;
        return QFileInfo::exists(QString::fromStdString(path)) ? path : std::string();
      };
      const std::string start = defaultPage("start.htm");
      const std::string end = defaultPage("end.htm");
      startHTMLFile->setText(QString::fromStdString(start));
      endHTMLFile->setText(QString::fromStdString(end));
      orvaneBuffer buffer;
      Config row;
      row.id = 0;
      // Must match the text layOutControls gives the port box, since this branch does not set the
      // box; the unticked check box matches autoStart in the same way.
      row.port = 8001;
      row.autoStart = false;
      row.start = buffer.keepString(start.c_str());
      row.end = buffer.keepString(end.c_str());
      dbInsert(row);
    }
  }
  surveyDatabase.commit();

  // Row 0 holds the headings and survives each refresh. The "Ratio" heading also matters to
  // fillRatios, which stops at a ratio cell that is not empty.
  grid->setCell(0, 0, "Name");
  grid->setCell(1, 0, "Value");
  grid->setCell(2, 0, "Count");
  grid->setCell(3, 0, "Ratio");
  const int widths[] = {100, 350, 100, 100};
  for (int c = 0; c < 4; ++c) grid->setColWidth(c, widths[c]);

  refreshButtonClick();

  // Installed before the template is loaded and before the server can start, so no end page is
  // rendered without it.
  endPageProducer.setTagHandler(
      [this](std::string_view name, std::string_view params, std::string& replaceText) {
        endPageProducerHTMLTag(name, params, replaceText);
      });
  // An end page that cannot be read is told and the window opens with an empty template, so
  // that the operator can choose another file.
  gui::guarded([this] { endPageProducer.loadFromFile(text(endHTMLFile)); }, this);
  loadStartPageText(text(startHTMLFile));

  // Starts only after the loading of both pages has been tried and the tag handler is in place.
  // The guard reports an error instead of letting it end the constructor.
  if (autoStart->isChecked()) gui::guarded([this] { startServerButtonClick(); }, this);
  setWindowState(Qt::WindowMaximized);
}

TMainForm::~TMainForm() {
  if (MainForm == this) MainForm = nullptr;
}

void TMainForm::layOutControls() {
  setObjectName("MainForm");
  setWindowTitle("Orvane Online Survey System");
  setFont(gui::vclFont("Century Gothic", -13));
  resize(1024, 700);
  setCentredOnDesktop(true);
  auto* layout = new AlignLayout(this);

  grid = new gui::StringGrid(this);
  grid->setObjectName("grid");
  grid->setColCount(4);
  grid->setFixedCols(0);
  grid->setRowCount(1);
  grid->setFixedRows(0);
  grid->setOptions(gui::goFixedVertLine | gui::goFixedHorzLine | gui::goVertLine | gui::goHorzLine |
                   gui::goRangeSelect | gui::goColSizing);

  Panel1 = new Panel(this, "Panel1");
  Panel1->resize(1024, 132);
  layout->addAligned(Panel1, Align::Bottom);
  layout->addAligned(grid, Align::Client);

  Label1 = label(Panel1, "Label1", "Starting HTML File:", 10, 12);
  startHTMLFile = pathEdit(Panel1, "startHTMLFile", 10);
  startHTMLButton = makeButton(Panel1, "startHTMLButton", "", QRect(514, 10, 30, 26), Glyph::Open);
  OpenDialog1.filter = QString::fromUtf8("HTML 檔 (*.htm)|*.htm");
  OpenDialog1.options |= gui::ofFileMustExist;
  Label2 = label(Panel1, "Label2", "Ending HTML File:", 10, 46);
  endHTMLFile = pathEdit(Panel1, "endHTMLFile", 44);
  endHTMLButton = makeButton(Panel1, "endHTMLButton", "", QRect(514, 44, 30, 26), Glyph::Open);
  Label3 = label(Panel1, "Label3", "Web Server Port:", 560, 12);
  port = new QLineEdit("8001", Panel1);
  port->setObjectName("port");
  port->setGeometry(684, 10, 70, 26);
  totalAmount = label(Panel1, "totalAmount", "0", 684, 46, true);
  autoStart = new QCheckBox("Auto Start", Panel1);
  autoStart->setObjectName("autoStart");
  autoStart->setGeometry(766, 10, 110, 26);
  SaveDialog2.defaultExt = ".xls";
  SaveDialog2.filter = QString::fromUtf8("Excel File|*.xls|Comma 分隔檔案|*.csv");
  SaveDialog2.options = gui::ofHideReadOnly | gui::ofPathMustExist | gui::ofEnableSizing;
  startServerButton =
      makeButton(Panel1, "startServerButton", "Start Server", QRect(880, 6, 132, 32), Glyph::Start);
  refreshFileButton = makeButton(Panel1, "refreshFileButton", "Reload File",
                                 QRect(880, 40, 132, 32), Glyph::Reload);
  Label4 = label(Panel1, "Label4", "Survey Amount:", 560, 46, true);

  Panel2 = new Panel(Panel1, "Panel2", false);
  // Takes the lower 50 of Panel1's 132. The controls placed by coordinates end at 72 at the
  // lowest, so their two rows stay clear of it.
  Panel2->resize(1024, 50);
  Panel1->align(Panel2, Align::Bottom);
  Panel3 = new Panel(Panel2, "Panel3", false);
  // Seven buttons in steps of 96: the last starts at 4 + 6 * 96 = 580 and ends at 672, inside the
  // 680 this gives. An eighth button needs a larger factor.
  Panel3->resize(7 * 96 + 8, 50);
  Panel2->align(Panel3, Align::Right);
  int left = 4;
  auto commandButton = [this, &left](const char* name, const char* caption, Glyph glyph) {
    gui::XiButton* button = makeButton(Panel3, name, caption, QRect(left, 6, 92, 36), glyph);
    left += 96;
    return button;
  };
  refreshButton = commandButton("refreshButton", "&Update", Glyph::Update);
  viewButton = commandButton("viewButton", "&View", Glyph::View);
  exportButton = commandButton("exportButton", "&Export", Glyph::Export);
  deleteButton = commandButton("deleteButton", "&Clear", Glyph::Clear);
  helpButton = commandButton("helpButton", "&Help", Glyph::Help);
  printButton = commandButton("printButton", "&Print", Glyph::Print);
  closeButton = commandButton("closeButton", "&Exit", Glyph::Close);

  onClick(startHTMLButton, this, [this] { startHTMLButtonClick(); });
  onClick(endHTMLButton, this, [this] { endHTMLButtonClick(); });
  onClick(startServerButton, this, [this] { startServerButtonClick(); });
  onClick(refreshFileButton, this, [this] { refreshFileButtonClick(); });
  onClick(refreshButton, this, [this] { refreshButtonClick(); });
  onClick(viewButton, this, [this] { viewButtonClick(); });
  onClick(exportButton, this, [this] { exportButtonClick(); });
  onClick(deleteButton, this, [this] { deleteButtonClick(); });
  onClick(helpButton, this, [this] { helpButtonClick(); });
  onClick(printButton, this, [this] { printButtonClick(); });
  onClick(closeButton, this, [this] { closeButtonClick(); });
  onClose = [this](gui::CloseAction& action) {
    // An error while closing, such as a port that is no number, is shown and turned into None, so
    // the window stays open.
    if (!gui::guarded([&] { FormClose(action); }, this)) action = gui::CloseAction::None;
  };
}

void TMainForm::FormClose(gui::CloseAction& action) {
  if (!confirmYesNo("Exit the system?", this)) {
    action = gui::CloseAction::None;
    return;
  }
  // The port is read before anything stops: a port that is no number keeps the window open
  // with the server still running.
  const int32_t portNumber = gui::strToInt(text(port));
  surveyServer::stop(kServerStopBound);
  {
    orvaneCursor<Config> config(dbCursorForUpdate);
    if (config.selectAll() > 0) {
      orvaneBuffer buffer;
      config->port = portNumber;
      config->autoStart = autoStart->isChecked();
      config->start = buffer.keepString(text(startHTMLFile).c_str());
      config->end = buffer.keepString(text(endHTMLFile).c_str());
      config.update();
    }
  }
  surveyDatabase.commit();
  startPageBuffer.release();
}

void TMainForm::closeButtonClick() {
  close();
}

void TMainForm::startServerButtonClick() {
  // Stays disabled after a successful start, so the server cannot be started twice from here. A
  // refused port enables it again below, and a server that fails does so through serverFailed.
  startServerButton->setEnabled(false);
  int32_t portNumber;
  try {
    portNumber = gui::strToInt(text(port));
  } catch (...) {
    startServerButton->setEnabled(true);
    throw;
  }
  if (portNumber < 1 || portNumber > 65535) {
    startServerButton->setEnabled(true);
    showMessageBox(QStringLiteral("Port %1 cannot be used: a port is a number from 1 to 65535.")
                       .arg(portNumber),
                   this);
    return;
  }
  const std::string address = "localhost:" + std::to_string(portNumber);
  surveyServer::start(address, [this](const std::string& reason) {
    const QString text = QString::fromLocal8Bit(reason.c_str());
    // Widgets may be touched only on the window's thread. The queued call runs there whatever
    // thread reports the failure, and Qt discards it if the form is gone by then. The text is
    // captured as a copy, since reason is a reference that need not outlive the callback.
    QMetaObject::invokeMethod(
        this, [this, text] { serverFailed(text); }, Qt::QueuedConnection);
  });
  gui::shellOpen(QString::fromStdString("http://" + address), gui::ShowMode::Maximized);
}

void TMainForm::serverFailed(const QString& reason) {
  startServerButton->setEnabled(true);
  showMessageBox(reason.isEmpty() ? QStringLiteral("Failed to open WWW session.")
                                  : QStringLiteral("Failed to open WWW session: %1.").arg(reason),
                 this);
}

// Fills a template tag with the submitted values of the field it names; currentConnection must be
// set while the page is rendered. Values are asked for by index until null: "a" and "b" give
// "a<BR>b", an empty first value adds no break before the next, and no text at all gives "&nbsp;".
// Each value is escaped before joining, so the breaks stay mark-up.
void TMainForm::endPageProducerHTMLTag(std::string_view tagString, std::string_view,
                                       std::string& replaceText) {
  const std::string name(tagString);
  std::string r;
  for (int n = 0;; ++n) {
    const char* v = currentConnection->getValue(name.c_str(), n);
    if (v == nullptr) break;
    if (!r.empty()) r += "<BR>";
    appendEscaped(r, v);
  }
  replaceText = r.empty() ? "&nbsp;" : r;
}

// ---------------------------------------------------------------------------------------
// The tally.

namespace {

// Closes the value row of a group: its value and count, and an empty ratio to be filled.
void closeValueRow(gui::StringGrid& grid, const char* value, int32_t count) {
  const int r = grid.rowCount() - 1;
  grid.setCell(1, r, QString::fromUtf8(value));
  grid.setCell(2, r, QString::number(count));
  // The empty cell marks the row as not yet filled; fillRatios walks up over such rows.
  grid.setCell(3, r, QString());
}

// Fills the ratios of the group that ends at the last row: each share cut to a whole percent,
// and what the cut shares lack of 100 added to the group's first value.
void fillRatios(gui::StringGrid& grid, int32_t answers) {
  int k = grid.rowCount() - 1;
  int32_t rest = 100;
  int32_t ratio = 0;
  // Goes up from the last row to the first ratio already filled, which is the previous group's or,
  // for the first group, the heading in row 0. Afterwards k + 1 is the group's first row.
  while (grid.cell(3, k).isEmpty()) {
    // 64 bits, because a count above 21,474,836 times 100 leaves the 32-bit range. answers must
    // not be 0; the caller opens a group only on a row it then counts. Three values with one
    // answer each get 33, leave 1 over and end as 34, 33, 33.
    ratio = static_cast<int32_t>(int64_t{grid.cell(2, k).toInt()} * 100 / answers);
    grid.setCell(3, k, QString::number(ratio));
    rest -= ratio;
    --k;
  }
  grid.setCell(3, k + 1, QString::number(grid.cell(3, k + 1).toInt() + rest));
}

int addRow(gui::StringGrid& grid, const QString& name) {
  grid.setRowCount(grid.rowCount() + 1);
  grid.setCell(0, grid.rowCount() - 1, name);
  return grid.rowCount() - 1;
}

}  // namespace

void TMainForm::refreshButtonClick() {
  WriteTransaction transaction;  // continues a transaction the caller holds
  {
    dbCursor<Config> config;
    totalAmount->setCaption(QString::number(config.selectAll() > 0 ? config->id : 0));
  }
  grid->setRowCount(1);
  dbCursor<Survey> rows;
  // Sorting brings equal names together, and equal values within them, so comparing with the
  // previous name and value is enough. Answers a, a, b to Q1 and x to Q2 give the rows Q1/a/2/67,
  // blank/b/1/33 and Q2/x/1/100.
  if (rows.selectByText("order by name, value") == 0) return;
  bool opened = false;
  const char* name = nullptr;
  const char* value = nullptr;
  int32_t answers = 0, count = 0;
  do {
    const Survey& row = *rows.operator->();
    // In a do-while, continue still evaluates the condition, so the cursor moves on to the next
    // row.
    if (row.name[0] == 'Z') continue;  // capital Z only
    if (!opened) {
      opened = true;
      name = row.name;
      value = row.value;
      answers = count = 0;
      addRow(*grid, QString::fromUtf8(name));
    } else if (std::strcmp(row.name, name) != 0) {
      // A new name ends both the value and the group. The value row is closed first, since
      // fillRatios reads its count and looks for its empty ratio.
      closeValueRow(*grid, value, count);
      fillRatios(*grid, answers);
      addRow(*grid, QString::fromUtf8(row.name));
      name = row.name;
      value = row.value;
      answers = count = 0;
    } else if (std::strcmp(row.value, value) != 0) {
      closeValueRow(*grid, value, count);
      // Further values of a name leave the name column blank. answers is not reset here, because
      // ratios are shares of the whole group.
      addRow(*grid, QString());
      value = row.value;
      count = 0;
    }
    ++answers;
    ++count;
  } while (rows.next() != nullptr);
  // No following row closes the last group, so it is closed here. If every name was skipped, only
  // the heading is left.
  if (opened) {
    closeValueRow(*grid, value, count);
    fillRatios(*grid, answers);
    grid->setFixedRows(1);
  }
}

// ---------------------------------------------------------------------------------------
// Commands.

void TMainForm::startHTMLButtonClick() {
  if (!OpenDialog1.execute(this)) return;
  // Set before loading, so the new path stays even when the file cannot be opened;
  // endHTMLButtonClick does it the other way round.
  startHTMLFile->setText(OpenDialog1.fileName);
  WriteTransaction transaction;
  loadStartPageText(text(startHTMLFile));  // the old text stays when the file cannot be opened
}

void TMainForm::endHTMLButtonClick() {
  if (!OpenDialog1.execute(this)) return;
  WriteTransaction transaction;  // no submission renders while the template changes
  // A file that cannot be read leaves the template and the path as they were.
  endPageProducer.loadFromFile(OpenDialog1.fileName.toStdString());
  endHTMLFile->setText(OpenDialog1.fileName);
}

void TMainForm::refreshFileButtonClick() {
  WriteTransaction transaction;
  loadStartPageText(text(startHTMLFile));
  endPageProducer.loadFromFile(text(endHTMLFile));
}

void TMainForm::helpButtonClick() {
  gui::shellOpen(QString::fromStdString(surveyDatabase.getRootPath() + "/SondrelE.htm"),
                 gui::ShowMode::Maximized);
}

void TMainForm::viewButtonClick() {
  TSurveyForm viewer(this);
  viewer.showModal();
}

void TMainForm::printButtonClick() {
  TPrintPreviewForm preview(this);
  // The preview gets a pointer to the form's own grid; being modal, it keeps the operator from
  // refreshing that grid meanwhile.
  preview.setGrid(50, 50, grid, -1);
  preview.showModal();
}

void TMainForm::deleteButtonClick() {
  if (!confirmYesNo("Clear all records?", this)) return;
  // Stays open past the block below: deleting the answers and zeroing the counter share one
  // transaction, which refreshButtonClick ends, so both are stored together.
  surveyDatabase.beginWriteTransaction();
  {
    dbCursor<Survey> rows(dbCursorForUpdate);
    if (rows.selectAll() > 0) rows.deleteSelected();
    dbCursor<Config> config(dbCursorForUpdate);
    if (config.selectAll() > 0) {
      config->id = 0;
      config.update();
    }
  }
  refreshButtonClick();  // its commit stores the clearing
}

void TMainForm::exportButtonClick() {
  gui::StringGrid& tally = *grid;
  ExportCommand command;
  command.owner = this;
  command.dialog = &SaveDialog2;
  command.writeSheet = [&tally](TOrvExcel& book) {
    // Row 0 goes too, so the headings lead the sheet. Sheet cells are numbered from 1: grid cell
    // (0, 0) goes to column 1, row 1.
    for (int r = 0; r < tally.rowCount(); ++r) {
      for (int c = 0; c < tally.colCount(); ++c)
        book.setCell(c + 1, r + 1, sheet::Variant(tally.cell(c, r).toStdU16String()));
    }
  };
  command.writeText = [&tally](TextExportFile& file) {
    for (int r = 0; r < tally.rowCount(); ++r) {
      QStringList cells;
      // A comma inside a cell would read as a separator, because the text format has no quoting.
      for (int c = 0; c < tally.colCount(); ++c) cells << tallyCellText(tally.cell(c, r));
      file.writeLine(cells);
    }
  };
  command.finalQuestion = [](const QString& name) {
    return QStringLiteral("The records are exported to '%1', open it now?").arg(name);
  };
  runExport(command);
}
