#include "gui/services.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include "gui/form.h"

namespace gui {

namespace {

class PlatformModalDriver final : public ModalDriver {
 public:
  int runModal(Form& form) override { return form.execModal(); }

  int runMessageBox(const MessageBoxRequest& request, QWidget* owner) override {
    QMessageBox box(iconOf(request.icon), request.caption, request.text, QMessageBox::NoButton,
                    owner);
    box.setTextFormat(Qt::PlainText);
    addButtons(box, request.buttons);
    box.exec();
    return resultOf(box.standardButton(box.clickedButton()), request.buttons);
  }

 private:
  static QMessageBox::Icon iconOf(MessageIcon icon) {
    switch (icon) {
      case MessageIcon::Error: return QMessageBox::Critical;
      case MessageIcon::Warning: return QMessageBox::Warning;
      case MessageIcon::Question: return QMessageBox::Question;
      case MessageIcon::Information: return QMessageBox::Information;
      case MessageIcon::None: break;
    }
    return QMessageBox::NoIcon;
  }

  static void addButtons(QMessageBox& box, MessageButtons buttons) {
    using B = QMessageBox;
    switch (buttons) {
      case MessageButtons::Ok: box.setStandardButtons(B::Ok); break;
      case MessageButtons::OkCancel: box.setStandardButtons(B::Ok | B::Cancel); break;
      case MessageButtons::YesNo: box.setStandardButtons(B::Yes | B::No); break;
      case MessageButtons::YesNoCancel: box.setStandardButtons(B::Yes | B::No | B::Cancel); break;
      case MessageButtons::RetryCancel: box.setStandardButtons(B::Retry | B::Cancel); break;
      case MessageButtons::AbortRetryIgnore:
        box.setStandardButtons(B::Abort | B::Retry | B::Ignore);
        break;
    }
  }

  // Closing the box without a button gives the box's cancel answer.
  static int resultOf(QMessageBox::StandardButton button, MessageButtons buttons) {
    switch (button) {
      case QMessageBox::Ok: return mrOk;
      case QMessageBox::Cancel: return mrCancel;
      case QMessageBox::Abort: return mrAbort;
      case QMessageBox::Retry: return mrRetry;
      case QMessageBox::Ignore: return mrIgnore;
      case QMessageBox::Yes: return mrYes;
      case QMessageBox::No: return mrNo;
      default: break;
    }
    switch (buttons) {
      case MessageButtons::Ok: return mrOk;
      case MessageButtons::YesNo: return mrNo;
      case MessageButtons::AbortRetryIgnore: return mrAbort;
      default: return mrCancel;
    }
  }
};

class PlatformFileChooser final : public FileChooser {
 public:
  FileDialogAnswer choose(const FileDialogRequest& request, QWidget* owner) override {
    QFileDialog dialog(owner, request.title);
    dialog.setAcceptMode(request.kind == FileDialogKind::Save ? QFileDialog::AcceptSave
                                                              : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.fileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    QFileDialog::Options options;
    if (!request.overwritePrompt) options |= QFileDialog::DontConfirmOverwrite;
    dialog.setOptions(options);
    if (!request.filters.isEmpty()) {
      dialog.setNameFilters(request.filters);
      if (request.filterIndex >= 0 && request.filterIndex < request.filters.size()) {
        dialog.selectNameFilter(request.filters[request.filterIndex]);
      }
    }
    if (!request.initialDir.isEmpty()) dialog.setDirectory(request.initialDir);
    if (!request.fileName.isEmpty()) dialog.selectFile(request.fileName);
    FileDialogAnswer answer;
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return answer;
    answer.accepted = true;
    answer.path = dialog.selectedFiles().front();
    answer.filterIndex = std::max<int>(0, request.filters.indexOf(dialog.selectedNameFilter()));
    return answer;
  }
};

class PlatformShell final : public Shell {
 public:
  bool open(const QString& target, const QString& verb, const QString&, ShowMode,
            QWidget*) override {
    if (verb.compare(QStringLiteral("open"), Qt::CaseInsensitive) != 0) return false;
    QUrl url(target, QUrl::StrictMode);
    bool hasScheme = url.isValid() && url.scheme().size() > 1;  // "c:" is no scheme
    if (!hasScheme) url = QUrl::fromLocalFile(QDir::fromNativeSeparators(target));
    return QDesktopServices::openUrl(url);
  }
};

template <class Service>
Service*& slot() {
  static Service* service = nullptr;
  return service;
}

template <class Service>
Service* swapIn(Service* service) {
  Service* previous = slot<Service>();
  slot<Service>() = service;
  return previous;
}

}  // namespace

ModalDriver& modalDriver() {
  static PlatformModalDriver platform;
  return slot<ModalDriver>() != nullptr ? *slot<ModalDriver>() : platform;
}

FileChooser& fileChooser() {
  static PlatformFileChooser platform;
  return slot<FileChooser>() != nullptr ? *slot<FileChooser>() : platform;
}

Shell& shell() {
  static PlatformShell platform;
  return slot<Shell>() != nullptr ? *slot<Shell>() : platform;
}

ModalDriver* install(ModalDriver* service) {
  return swapIn(service);
}
FileChooser* install(FileChooser* service) {
  return swapIn(service);
}
Shell* install(Shell* service) {
  return swapIn(service);
}

}  // namespace gui

// Fontconfig keeps caches that it never frees; LeakSanitizer would report them in every
// program that draws text. Only sanitizer builds call this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
