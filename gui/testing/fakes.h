// Fakes of the outside-world services (services.h) for tests: a scripted modal driver that
// answers or drives modal forms and message boxes, a scripted file chooser and a recording
// shell. Install them with gui::ScopedService.
#pragma once

#include <QKeySequence>
#include <QRect>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "gui/print.h"
#include "gui/services.h"

class QWidget;

namespace gui::testing {

// A named child control of a form, as it was when the form was shown (or answered).
struct ControlState {
  QString kind;  // "label", "button", "edit" or "widget"
  QString text;
  bool visible = false;
  bool enabled = false;
  QRect geometry;
};

struct ModalRecord {
  QString objectName;
  QString title;
  std::map<QString, ControlState> controls;  // by object name
  int result = mrNone;
  bool shown = false;  // the real modal loop ran
  bool stuck = false;  // the script did not end the loop; the driver closed the window
};

class ScriptedModalDriver final : public ModalDriver {
 public:
  using Step = std::function<void(Form& form)>;

  ScriptedModalDriver() = default;
  ScriptedModalDriver(const ScriptedModalDriver&) = delete;
  ScriptedModalDriver& operator=(const ScriptedModalDriver&) = delete;

  // The next modal form is not shown: its modal result is set to result and returned.
  void answer(int result);
  // The next modal form runs its real modal loop; once it is the active window, each key is
  // pressed as the keyboard would (shortcuts first, then the focused control).
  void pressKeys(std::vector<QKeySequence> keys);
  void pressKey(const QKeySequence& key) { pressKeys({key}); }
  // The next modal form runs its real loop and is closed by its title bar.
  void closeWindow();
  // The next modal form runs its real loop and step runs inside it, once the form is active.
  // When the loop still runs after step, the driver closes the window and marks it stuck.
  void inside(Step step);

  // The next message box is answered with result (unscripted boxes answer mrOk).
  void answerMessage(int result);

  const std::vector<ModalRecord>& forms() const { return forms_; }
  const std::vector<MessageBoxRequest>& messages() const { return messages_; }
  // Modal forms that came without a scripted step (each answered mrCancel, not shown).
  int unexpected() const { return unexpected_; }
  bool scriptDone() const { return script_.empty() && messageScript_.empty(); }

  int runModal(Form& form) override;
  int runMessageBox(const MessageBoxRequest& request, QWidget* owner) override;

 private:
  struct Entry {
    bool show = false;
    int result = mrNone;
    Step step;
  };

  std::deque<Entry> script_;
  std::deque<int> messageScript_;
  std::vector<ModalRecord> forms_;
  std::vector<MessageBoxRequest> messages_;
  int unexpected_ = 0;
};

// Records every form and control of form (used by the driver; handy in steps too).
ModalRecord snapshot(const Form& form);

// Presses key on widget's window as the keyboard would.
void pressKey(QWidget& widget, const QKeySequence& key);

// Makes form the active window (waits for the platform, up to 10 s).
bool activate(QWidget& form);

struct ShellCall {
  QString target, verb, parameters;
  ShowMode mode = ShowMode::Normal;
  QWidget* owner = nullptr;
};

class RecordingShell final : public Shell {
 public:
  bool result = true;
  std::vector<ShellCall> calls;

  bool open(const QString& target, const QString& verb, const QString& parameters, ShowMode mode,
            QWidget* owner) override {
    calls.push_back({target, verb, parameters, mode, owner});
    return result;
  }
};

class ScriptedFileChooser final : public FileChooser {
 public:
  // The next dialog ends with path chosen under the filter filterIndex (0-based).
  void willChoose(const QString& path, int filterIndex = 0) {
    answers_.push_back({true, path, filterIndex});
  }
  // The next dialog is cancelled. Unscripted dialogs are cancelled too.
  void willCancel() { answers_.push_back({}); }

  const std::vector<FileDialogRequest>& requests() const { return requests_; }

  FileDialogAnswer choose(const FileDialogRequest& request, QWidget*) override {
    requests_.push_back(request);
    if (answers_.empty()) return {};
    FileDialogAnswer answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

 private:
  std::deque<FileDialogAnswer> answers_;
  std::vector<FileDialogRequest> requests_;
};

// A printer system with a fixed list of printers whose jobs are written as PDF files
// "<folder>/job<n>.pdf" and recorded.
class PdfPrinterSystem final : public PrinterSystem {
 public:
  struct Job {
    QString printer;  // the name of the printer used
    int from = 0, to = 0;
    QString file;
  };

  PdfPrinterSystem(QString folder, QStringList names, int defaultIndex)
      : folder_(std::move(folder)), names_(std::move(names)), default_(defaultIndex) {}

  QStringList printerNames() const override { return names_; }
  int defaultPrinter() const override { return default_; }
  bool print(const PageDocument& document, const PrintRequest& request) override;

  const std::vector<Job>& jobs() const { return jobs_; }

 private:
  QString folder_;
  QStringList names_;
  int default_;
  std::vector<Job> jobs_;
};

}  // namespace gui::testing
