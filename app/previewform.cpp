#include "app/previewform.h"

#include <QComboBox>
#include <QShowEvent>

#include "app/controls.h"
#include "app/export.h"
#include "app/orvexcel.h"
#include "app/yesnoform.h"
#include "gui/button.h"
#include "gui/edit.h"
#include "gui/errors.h"
#include "gui/grid.h"
#include "gui/label.h"
#include "gui/messages.h"
#include "gui/preview.h"
#include "gui/print.h"
#include "gui/statusbar.h"

namespace {

constexpr unsigned kFocusColour = 8253677;

gui::XiButton* pageButton(QWidget* parent, const char* name, const QString& caption, int left,
                          Glyph glyph, const char* hint) {
  gui::XiButton* button = makeButton(parent, name, caption, QRect(left, 5, 80, 33), glyph);
  button->setHint(QString::fromUtf8(hint));
  button->setEnabled(false);
  return button;
}

gui::ALEdit* pageField(QWidget* parent, const char* name, int left) {
  auto* edit = new gui::ALEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(left, 40, 37, 25);
  edit->setText(QStringLiteral("1"));
  edit->setFocusColor(gui::vclColor(kFocusColour));
  return edit;
}

gui::Label* label(QWidget* parent, const char* name, const QString& caption, int left, int top) {
  auto* l = new gui::Label(caption, parent);
  l->setObjectName(name);
  l->move(left, top);
  l->adjustSize();
  return l;
}

}  // namespace

TPrintPreviewForm::TPrintPreviewForm(QWidget* owner) : gui::Form(owner) {
  setObjectName("PrintPreviewForm");
  setWindowTitle("Print Form");
  resize(798, 570);
  setCentredOnDesktop(true);
  setFont(gui::vclFont("Times New Roman", -16));
  auto* layout = new AlignLayout(this);

  Panel3 = new Panel(this, "Panel3");
  Panel3->resize(798, 73);
  layout->addAligned(Panel3, Align::Top);

  zoomOut = makeButton(Panel3, "zoomOut", "Zoon out", QRect(444, 6, 85, 30), Glyph::ZoomOut);
  zoomIn = makeButton(Panel3, "zoomIn", "Zoon In", QRect(354, 6, 79, 30), Glyph::ZoomIn);
  uFirst = pageButton(Panel3, "uFirst", "&First", 13, Glyph::First, "最前一頁");
  uFirst->setShowHint(true);  // only the first page button shows its hint
  uPrevious = pageButton(Panel3, "uPrevious", "Pre&v", 93, Glyph::Previous, "前一頁");
  uNext = pageButton(Panel3, "uNext", "&Next", 173, Glyph::Next, "後一頁");
  uLast = pageButton(Panel3, "uLast", "&Last", 253, Glyph::Last, "最後一頁");

  StatusBar1 = new gui::StatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->addPanel(150, "Total 30 Page");
  StatusBar1->addPanel(100, "Page 1 ");
  layout->addAligned(StatusBar1, Align::Bottom);

  Label11 = label(Panel3, "Label11", "Printer:", 15, 41);
  printer = new QComboBox(Panel3);
  printer->setObjectName("printer");
  printer->setEditable(false);  // a drop-down list, no free text
  printer->setGeometry(72, 41, 257, 25);
  Label1 = label(Panel3, "Label1", "Print Page From:", 333, 42);
  fromPage = pageField(Panel3, "fromPage", 436);
  Label2 = label(Panel3, "Label2", "To", 479, 42);
  toPage = pageField(Panel3, "toPage", 501);
  setTabOrder(fromPage, toPage);

  SaveDialog2.defaultExt = ".csv";
  SaveDialog2.filter = QString::fromUtf8("Comma 分隔檔案|*.csv|Excel File|*.xls");
  SaveDialog2.options = gui::ofHideReadOnly | gui::ofPathMustExist | gui::ofEnableSizing;

  GmPreview1 = new gui::Preview(this);
  GmPreview1->setObjectName("GmPreview1");
  GmPreview1->setZoom(100);
  GmPreview1->footer().centreCaption = QStringLiteral("Page {PAGE} of  {NUMPAGES}");
  GmPreview1->footer().font = gui::vclFont("Arial", -13);
  GmPreview1->footer().line = false;
  gui::PrintSettings& settings = GmPreview1->printSettings();
  settings.collate = false;
  settings.duplex = false;
  settings.colour = true;
  settings.title = QStringLiteral("<document>");
  layout->addAligned(GmPreview1, Align::Client);

  GmGridPrint1.setPreview(GmPreview1);
  GmGridPrint1.setCellPenColour(Qt::white);
  GmGridPrint1.setGridOptions(0);
  GmGridPrint1.onDrawCell = [this](int col, int row, const gui::ValueRect& rect,
                                   gui::Canvas& canvas) {
    GmGridPrint1DrawCell(col, row, rect, canvas);
  };
  GmGridPrint1.onGridNewPage = [this](gui::Value& top, gui::Value& bottom) {
    GmGridPrint1GridNewPage(top, bottom);
  };

  Panel1 = new Panel(Panel3, "Panel1", false);
  Panel1->resize(260, 73);
  Panel3->align(Panel1, Align::Right);
  // The buttons' captions in the smaller font of the forms' buttons, so that they fit beside
  // their glyphs.
  printButton = makeButton(Panel1, "printButton", "&Print", QRect(4, 7, 80, 60), Glyph::Print);
  exportButton = makeButton(Panel1, "exportButton", "&Export", QRect(84, 7, 80, 60), Glyph::Export);
  Button1 = makeButton(Panel1, "Button1", "&Close", QRect(164, 7, 80, 60), Glyph::Close);
  Button1->setModalResult(gui::mrCancel);
  for (gui::XiButton* b :
       {zoomIn, zoomOut, uFirst, uPrevious, uNext, uLast, printButton, exportButton, Button1})
    b->setFont(gui::vclFont("Times New Roman", -13));

  onClick(zoomIn, this, [this] { zoomInClick(); });
  onClick(zoomOut, this, [this] { zoomOutClick(); });
  onClick(uFirst, this, [this] { uFirstClick(); });
  onClick(uPrevious, this, [this] { uPreviousClick(); });
  onClick(uNext, this, [this] { uNextClick(); });
  onClick(uLast, this, [this] { uLastClick(); });
  onClick(printButton, this, [this] { printButtonClick(); });
  onClick(exportButton, this, [this] { exportButtonClick(); });
  fromPage->onKeyPress = [this](char16_t& key) {
    gui::guarded([&] { fromPageKeyPress(key); }, this);
  };

  // After the layout: empty the view, 5 mm margins, no grid, the printers.
  GmPreview1->clear();
  const gui::Value margin = gui::Value::millimetres(5);
  GmPreview1->setMargins(gui::ValueRect{margin, margin, margin, margin});
  sourceGrid = nullptr;
  printer->addItems(gui::printerSystem().printerNames());
  printer->insertItem(0, QStringLiteral("Default Printer"));
  printer->setCurrentIndex(GmPreview1->printerIndex() + 1);

  setWindowState(Qt::WindowMaximized);
  fromPage->setFocus();
}

void TPrintPreviewForm::setGrid(int x, int y, gui::StringGrid* grid, int lastLeft) {
  sourceGrid = grid;
  lastLeftColumn = lastLeft == -1 ? grid->colCount() - 1 : lastLeft;
  GmGridPrint1.setGrid(grid);
  GmGridPrint1.setFixedCellFont(grid->font());
  GmGridPrint1.setFont(grid->font());
  // A column narrower than 5 is laid out as hidden.
  const int width0 = grid->colWidth(0);
  if (width0 < 5) grid->setColWidth(0, 0);
  if (grid->fixedRows() >= 1) {
    GmGridPrint1.setGridOptions(GmGridPrint1.gridOptions() | gui::gmFixedRowPerPage);
  }
  GmGridPrint1.setBottomSpace(gui::Value::millimetres(5));
  GmGridPrint1.gridToPage(x, y, 0, gui::Measurement::Pixels);
  grid->setColWidth(0, width0);
}

void TPrintPreviewForm::GmGridPrint1GridNewPage(gui::Value& topMargin, gui::Value&) {
  topMargin = gui::Value::millimetres(15);
}

void TPrintPreviewForm::GmGridPrint1DrawCell(int col, int row, const gui::ValueRect& rect,
                                             gui::Canvas& canvas) {
  if (sourceGrid == nullptr) {
    GmGridPrint1.defaultDrawCell(rect, col, row);
    return;
  }
  canvas.setPenColour(Qt::white);  // no visible cell borders
  const QString text = sourceGrid->cell(col, row);
  const auto units = gui::Measurement::Units;
  const double left = rect.left.as(units), top = rect.top.as(units);
  const double right = rect.right.as(units), bottom = rect.bottom.as(units);
  if (col > lastLeftColumn) {
    canvas.textBox(left, top, right, bottom, text, Qt::AlignRight, gui::VertAlignment::Middle,
                   units);
  } else {
    canvas.textBox(left, top, right, bottom, text, units);
  }
}

void TPrintPreviewForm::showEvent(QShowEvent* event) {
  gui::Form::showEvent(event);
  if (!event->spontaneous()) gui::guarded([this] { FormShow(); }, this);
}

void TPrintPreviewForm::FormShow() {
  StatusBar1->setPanelText(0, QStringLiteral("Total Page: %1").arg(GmPreview1->numPages()));
  toPage->setText(QString::number(GmPreview1->numPages()));
  uFirstClick();
}

void TPrintPreviewForm::showPageState(bool backward, bool forward) {
  const int page = GmPreview1->currentPageNum();
  const int pages = GmPreview1->numPages();
  if (backward) {
    uFirst->setEnabled(page != 1);
    uPrevious->setEnabled(page != 1);
  }
  if (forward) {
    uNext->setEnabled(page != pages);
    uLast->setEnabled(page != pages);
  }
  StatusBar1->setPanelText(1, QStringLiteral("Page: %1").arg(page));
}

namespace {

void disable(std::initializer_list<gui::XiButton*> buttons) {
  for (gui::XiButton* button : buttons) button->setEnabled(false);
}

}  // namespace

void TPrintPreviewForm::uFirstClick() {
  GmPreview1->firstPage();
  disable({uFirst, uPrevious, uNext, uLast});
  showPageState(false, true);
}

void TPrintPreviewForm::uPreviousClick() {
  GmPreview1->prevPage();
  disable({uFirst, uPrevious, uNext, uLast});
  showPageState(true, true);
}

void TPrintPreviewForm::uNextClick() {
  GmPreview1->nextPage();
  disable({uFirst, uPrevious, uNext, uLast});
  showPageState(true, true);
}

void TPrintPreviewForm::uLastClick() {
  GmPreview1->lastPage();
  if (GmPreview1->currentPageNum() != 1) {
    uFirst->setEnabled(true);
    uPrevious->setEnabled(true);
  }
  disable({uNext, uLast});
  showPageState(false, false);
}

void TPrintPreviewForm::zoomInClick() {
  GmPreview1->setZoom(GmPreview1->zoom() + GmPreview1->zoomIncrement());
}

void TPrintPreviewForm::zoomOutClick() {
  if (GmPreview1->zoom() > GmPreview1->zoomIncrement()) {
    GmPreview1->setZoom(GmPreview1->zoom() - GmPreview1->zoomIncrement());
  }
}

void TPrintPreviewForm::fromPageKeyPress(char16_t& key) {
  if (key != 13) return;
  key = 0;
  int page;
  try {
    page = gui::strToInt(fromPage->text().toStdString());
  } catch (const gui::EConvertError&) {
    return;
  }
  if (page < 1) {
    showMessageBox("Page cannot be negative.", this);
  } else if (page > GmPreview1->numPages()) {
    showMessageBox("Page exceeded.", this);
  } else {
    GmPreview1->setCurrentPageNum(page);
    disable({uFirst, uPrevious, uNext, uLast});
    showPageState(true, true);  // the buttons follow the jump
  }
  fromPage->selectAll();
  fromPage->setFocus();
}

void TPrintPreviewForm::printButtonClick() {
  if (printer->currentIndex() > 0) GmPreview1->setPrinterIndex(printer->currentIndex() - 1);
  const int to = gui::strToInt(toPage->text().toStdString());
  const int from = gui::strToInt(fromPage->text().toStdString());
  GmPreview1->printRange(from, to);
}

void TPrintPreviewForm::exportButtonClick() {
  if (sourceGrid == nullptr) {
    showMessageBox("There has no grid to export.", this);
    return;
  }
  gui::StringGrid& grid = *sourceGrid;
  // Only columns wider than 5 are exported; the others count as hidden.
  auto exported = [&grid] {
    std::vector<int> cols;
    for (int c = 0; c < grid.colCount(); ++c) {
      if (grid.colWidth(c) > 5) cols.push_back(c);
    }
    return cols;
  };
  ExportCommand command;
  command.owner = this;
  command.dialog = &SaveDialog2;
  command.writeSheet = [&grid, exported](TOrvExcel& book) {
    const std::vector<int> cols = exported();
    for (int r = 0; r < grid.rowCount(); ++r) {
      int k = 0;
      for (int c : cols) book.setCell(++k, r + 1, sheet::Variant(grid.cell(c, r).toStdU16String()));
    }
  };
  command.writeText = [&grid, exported](TextExportFile& file) {
    const std::vector<int> cols = exported();
    for (int r = 0; r < grid.rowCount(); ++r) {
      QStringList cells;
      for (int c : cols) cells << previewCellText(grid.cell(c, r));
      file.writeLine(cells);
    }
  };
  command.finalQuestion = [&grid](const QString& name) {
    return QStringLiteral("%1 records have been exported to %2, open it now?")
        .arg(grid.rowCount() - 1)
        .arg(name);
  };
  command.showMode = gui::ShowMode::Show;
  command.shellOwner = this;
  runExport(command);
}
