// The seams through which the windows reach outside the process: modal loops and message
// boxes (the operator's answers), file choice, the shell, printers. Each has a platform
// implementation; tests install a scripted or recording fake with ScopedService.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace gui {

class Form;

// Modal results of forms and message boxes.
enum ModalResult : int {
  mrNone = 0,
  mrOk = 1,      // also the yes of the yes/no dialog
  mrCancel = 2,  // also no, and what closing a window by its title bar gives
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
};

enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };
enum class MessageIcon { None, Error, Warning, Question, Information };

struct MessageBoxRequest {
  QString text;
  QString caption;
  MessageButtons buttons = MessageButtons::Ok;
  MessageIcon icon = MessageIcon::None;
};

// Runs modal loops on the window thread. It is also the clock of those loops: the
// platform's waits for the operator, a scripted driver answers at once or drives the real
// loop from its own timer.
class ModalDriver {
 public:
  virtual ~ModalDriver() = default;
  // Shows form modally until its modal result is set; returns that result.
  virtual int runModal(Form& form) = 0;
  // Shows a standard message box; returns the modal result of the button pressed.
  virtual int runMessageBox(const MessageBoxRequest& request, QWidget* owner) = 0;
};

enum class FileDialogKind { Open, Save };

// What a file dialog asks the chooser; filters are already in Qt's form ("Text (*.txt)").
struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  QString title;
  QString initialDir;
  QString fileName;
  QStringList filters;
  int filterIndex = 0;  // 0-based
  bool fileMustExist = false;
  bool pathMustExist = false;
  bool overwritePrompt = false;
};

struct FileDialogAnswer {
  bool accepted = false;
  QString path;
  int filterIndex = 0;  // 0-based, the filter selected when the dialog ended
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  virtual FileDialogAnswer choose(const FileDialogRequest& request, QWidget* owner) = 0;
};

// How a window opened by the shell is shown.
enum class ShowMode { Normal, Show, Maximized, Minimized, Hide };

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens a file or URL with the default program. verb is "open"; parameters are passed on
  // to nothing (the desktop's default program takes only the target). False on failure.
  virtual bool open(const QString& target, const QString& verb, const QString& parameters,
                    ShowMode mode, QWidget* owner) = 0;
};

class PrinterSystem;  // print.h

// The service in use (the platform's unless a test installed another).
ModalDriver& modalDriver();
FileChooser& fileChooser();
Shell& shell();
PrinterSystem& printerSystem();

// Installs a service; returns the one it replaces (nullptr means the platform's).
ModalDriver* install(ModalDriver* service);
FileChooser* install(FileChooser* service);
Shell* install(Shell* service);
PrinterSystem* install(PrinterSystem* service);

// Installs service for the lifetime of this object (tests). service must outlive it.
template <class Service>
class ScopedService {
 public:
  explicit ScopedService(Service& service) : previous_(install(&service)) {}
  ~ScopedService() { install(previous_); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

 private:
  Service* previous_;
};

}  // namespace gui
