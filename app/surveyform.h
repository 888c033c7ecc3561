// The survey viewer: the stored submissions one at a time, with navigation, deletion (the later
// surveys move down by one), print and the export of every survey.
#pragma once

#include <cstdint>

#include "gui/dialogs.h"
#include "gui/form.h"

class Panel;

namespace gui {
class Label;
class StringGrid;
class XiButton;
}  // namespace gui

// Shown modally by the main window's "&View". Each load reads under the shared lock and ends
// its transaction; no lock is held between clicks. Window thread only.
class TSurveyForm : public gui::Form {
  Q_OBJECT

 public:
  // Reads the survey count and shows survey 1.
  explicit TSurveyForm(QWidget* owner);

  // Controls, in declaration order; all are owned by the form.
  Panel* Panel3;
  gui::XiButton* uFirst;
  gui::XiButton* uPrevious;
  gui::XiButton* uNext;
  gui::XiButton* uLast;
  gui::Label* totalAmount;
  gui::Label* amount;
  gui::StringGrid* grid;
  gui::SaveDialog SaveDialog2;
  Panel* Panel1;
  gui::XiButton* deleteButton;
  gui::XiButton* exportButton;
  gui::XiButton* printButton;
  gui::XiButton* Button1;

  // Fills the grid with the rows of survey currentId; ends the transaction.
  void loadSurvey();

  void uFirstClick();
  void uPreviousClick();
  void uNextClick();
  void uLastClick();
  void deleteButtonClick();
  void printButtonClick();
  void exportButtonClick();

  int32_t total = 0;      // stored surveys, as read at construction or after a deletion
  int32_t currentId = 1;  // the survey shown, 1 to total

 private:
  void showTotal();
  // The previous or the next survey: id, with the buttons that lead on from it.
  void showNeighbour(int32_t id);
};
