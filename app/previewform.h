// The print window: a string grid laid out as pages, paged through, zoomed, printed on a
// chosen printer for a range of pages, and exported.
#pragma once

#include <QString>

#include "gui/dialogs.h"
#include "gui/form.h"
#include "gui/gridprint.h"

class QComboBox;
class Panel;

namespace gui {
class ALEdit;
class Canvas;
class Label;
class Preview;
class StatusBar;
class StringGrid;
class XiButton;
struct Value;
struct ValueRect;
}  // namespace gui

// Created by the print command of the main window or of the viewer, handed its grid with
// setGrid, shown modally and freed by its creator. Window thread only.
class TPrintPreviewForm : public gui::Form {
  Q_OBJECT

 public:
  explicit TPrintPreviewForm(QWidget* owner);

  // Published components, in declaration order; all are owned by the form.
  Panel* Panel3;
  gui::XiButton* zoomOut;
  gui::XiButton* zoomIn;
  gui::XiButton* uFirst;
  gui::XiButton* uPrevious;
  gui::XiButton* uNext;
  gui::XiButton* uLast;
  gui::StatusBar* StatusBar1;
  gui::Label* Label11;
  QComboBox* printer;
  gui::Label* Label1;
  gui::ALEdit* fromPage;
  gui::Label* Label2;
  gui::ALEdit* toPage;
  gui::SaveDialog SaveDialog2;
  gui::Preview* GmPreview1;
  gui::GridPrint GmGridPrint1;
  Panel* Panel1;
  gui::XiButton* Button1;
  gui::XiButton* exportButton;
  gui::XiButton* printButton;

  // Lays grid out as pages from (x, y) on the first page (screen pixels); columns after
  // lastLeftColumn (-1: the grid's last column) are drawn right-aligned. grid stays owned by
  // the caller and must outlive the form. Requires: called before the form is shown.
  void setGrid(int x, int y, gui::StringGrid* grid, int lastLeftColumn);

  void zoomInClick();
  void zoomOutClick();
  void uFirstClick();
  void uPreviousClick();
  void uNextClick();
  void uLastClick();
  void printButtonClick();
  void FormShow();
  void fromPageKeyPress(char16_t& key);
  void GmGridPrint1DrawCell(int col, int row, const gui::ValueRect& rect, gui::Canvas& canvas);
  void exportButtonClick();
  void GmGridPrint1GridNewPage(gui::Value& topMargin, gui::Value& bottomMargin);

  int lastLeftColumn = -1;
  gui::StringGrid* sourceGrid = nullptr;  // not owned; null until setGrid

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Enables the four page buttons for the current page and shows its number.
  void showPageState(bool backward, bool forward);
};
