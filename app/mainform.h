// The main window: the settings of the survey (page files, port, automatic start), the tally
// of the stored answers and the commands (server start, file choice and reload, help, viewer,
// export, print, clear, exit).
#pragma once

#include <string>
#include <string_view>

#include "gui/dialogs.h"
#include "gui/form.h"
#include "gui/pageproducer.h"

class QCheckBox;
class QLineEdit;
class Panel;

namespace gui {
class Label;
class StringGrid;
class XiButton;
}  // namespace gui

// Built once by the program (MainForm); the constructor opens the database, reads or stores
// the settings row, runs the first tally, loads both page files and starts the server when
// automatic start is set. The controls hold the settings until FormClose stores them.
// Window thread only, except endPageProducer and its tag handler, which the insert handler
// uses on a worker while it holds the database's write lock.
class TMainForm : public gui::Form {
  Q_OBJECT

 public:
  // Ends the process with exit code 1 (after "File to open database.") when the database
  // cannot be opened. Throws the class library's errors of the first steps, as the platform
  // would leave the constructor.
  explicit TMainForm(QWidget* owner);
  ~TMainForm() override;

  // Controls, in declaration order; all are owned by the form.
  gui::StringGrid* grid;
  Panel* Panel1;
  gui::Label* Label1;
  QLineEdit* startHTMLFile;
  gui::XiButton* startHTMLButton;
  gui::OpenDialog OpenDialog1;
  gui::Label* Label2;
  QLineEdit* endHTMLFile;
  gui::XiButton* endHTMLButton;
  gui::Label* Label3;
  QLineEdit* port;
  gui::Label* totalAmount;
  QCheckBox* autoStart;
  gui::SaveDialog SaveDialog2;
  gui::PageProducer endPageProducer;
  gui::XiButton* startServerButton;
  gui::XiButton* refreshFileButton;
  gui::Label* Label4;
  Panel* Panel2;
  Panel* Panel3;
  gui::XiButton* refreshButton;
  gui::XiButton* viewButton;
  gui::XiButton* exportButton;
  gui::XiButton* deleteButton;
  gui::XiButton* helpButton;
  gui::XiButton* printButton;
  gui::XiButton* closeButton;

  // Handlers (window thread).
  void FormClose(gui::CloseAction& action);
  void closeButtonClick();
  void startServerButtonClick();
  void refreshButtonClick();
  void startHTMLButtonClick();
  void endHTMLButtonClick();
  void refreshFileButtonClick();
  void helpButtonClick();
  void viewButtonClick();
  void printButtonClick();
  void deleteButtonClick();
  void exportButtonClick();

  // The page producer's tag handler: all values of the variable named tagString of the
  // connection being answered, newest first, HTML-escaped and joined by "<BR>", or "&nbsp;".
  // Runs on the worker inside insertPage.
  void endPageProducerHTMLTag(std::string_view tagString, std::string_view tagParams,
                              std::string& replaceText);

 private:
  // Called on the window thread when the server thread could not open its listener.
  void serverFailed(const QString& reason);
  void layOutControls();
};

// The program's main window: set when its construction begins, null again when it is destroyed.
extern TMainForm* MainForm;
