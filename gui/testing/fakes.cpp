#include "gui/testing/fakes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "gui/form.h"

namespace gui::testing {

ModalRecord snapshot(const Form& form) {
  ModalRecord record;
  record.objectName = form.objectName();
  record.title = form.windowTitle();
  for (QWidget* child : form.findChildren<QWidget*>()) {
    if (child->objectName().isEmpty()) continue;
    ControlState state;
    if (auto* label = qobject_cast<QLabel*>(child)) {
      state.kind = QStringLiteral("label");
      state.text = label->text();
    } else if (auto* button = qobject_cast<QAbstractButton*>(child)) {
      state.kind = QStringLiteral("button");
      state.text = button->text();
    } else if (auto* edit = qobject_cast<QLineEdit*>(child)) {
      state.kind = QStringLiteral("edit");
      state.text = edit->text();
    } else {
      state.kind = QStringLiteral("widget");
    }
    state.visible = child->isVisibleTo(&form);
    state.enabled = child->isEnabled();
    state.geometry = child->geometry();
    record.controls[child->objectName()] = state;
  }
  return record;
}

bool activate(QWidget& form) {
  if (!QTest::qWaitForWindowExposed(&form, 10000)) return false;
  if (QApplication::activeWindow() != form.window()) {
    form.activateWindow();
    (void)QTest::qWaitForWindowActive(&form, 10000);
  }
  return QApplication::activeWindow() == form.window();
}

void pressKey(QWidget& widget, const QKeySequence& key) {
  if (key.isEmpty()) return;
  QKeyCombination combination = key[0];
  QWidget* target = QApplication::focusWidget();
  if (target == nullptr || target->window() != widget.window()) target = &widget;
  QTest::keyClick(target, combination.key(), combination.keyboardModifiers());
}

void ScriptedModalDriver::answer(int result) {
  script_.push_back({false, result, {}});
}

void ScriptedModalDriver::pressKeys(std::vector<QKeySequence> keys) {
  inside([keys = std::move(keys)](Form& form) {
    for (const QKeySequence& key : keys) {
      if (!form.isVisible()) break;
      gui::testing::pressKey(form, key);
    }
  });
}

void ScriptedModalDriver::closeWindow() {
  inside([](Form& form) { form.close(); });
}

void ScriptedModalDriver::inside(Step step) {
  script_.push_back({true, mrNone, std::move(step)});
}

void ScriptedModalDriver::answerMessage(int result) {
  messageScript_.push_back(result);
}

int ScriptedModalDriver::runModal(Form& form) {
  if (script_.empty()) {
    ++unexpected_;
    ModalRecord record = snapshot(form);
    form.setModalResult(mrCancel);
    record.result = mrCancel;
    forms_.push_back(std::move(record));
    return mrCancel;
  }
  Entry entry = std::move(script_.front());
  script_.pop_front();
  if (!entry.show) {
    ModalRecord record = snapshot(form);
    form.setModalResult(entry.result);
    record.result = entry.result;
    forms_.push_back(std::move(record));
    return entry.result;
  }
  ModalRecord record;
  bool stuck = false;
  QPointer<Form> guard(&form);
  // The timer dies with this call, so the step never outlives the locals it uses.
  QTimer start;
  start.setSingleShot(true);
  QObject::connect(&start, &QTimer::timeout, &form, [&, guard] {
    if (guard == nullptr) return;
    activate(form);
    record = snapshot(form);
    if (entry.step) entry.step(form);
    if (guard != nullptr && form.isVisible()) {
      stuck = true;
      form.close();
      if (guard != nullptr && form.isVisible()) form.setModalResult(mrCancel);
    }
  });
  start.start(0);
  int result = form.execModal();
  start.stop();
  record.result = result;
  record.shown = true;
  record.stuck = stuck;
  forms_.push_back(std::move(record));
  return result;
}

int ScriptedModalDriver::runMessageBox(const MessageBoxRequest& request, QWidget*) {
  messages_.push_back(request);
  if (messageScript_.empty()) return mrOk;
  int result = messageScript_.front();
  messageScript_.pop_front();
  return result;
}

bool PdfPrinterSystem::print(const PageDocument& document, const PrintRequest& request) {
  int index = request.printerIndex >= 0 ? request.printerIndex : default_;
  if (index < 0 || index >= names_.size()) return false;
  Job job{names_[index], request.from, request.to,
          folder_ + QStringLiteral("/job%1.pdf").arg(jobs_.size() + 1)};
  bool printed = printToPdf(document, job.file, request.from, request.to);
  if (printed) jobs_.push_back(job);
  return printed;
}

}  // namespace gui::testing
