#include "app/program.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "app/mainform.h"
#include "app/pages.h"
#include "app/server.h"
#include "gui/messages.h"

namespace {

constexpr const char* kNoDisplay =
    "sondrel: no display to show its windows on: run it on the desktop, or give it one with "
    "DISPLAY (for example under xvfb-run), or set QT_QPA_PLATFORM=offscreen";

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != 0;
}

// Platforms that draw without a display server.
bool needsNoDisplay(const std::string& platform) {
  for (const char* own : {"offscreen", "minimal", "vnc", "linuxfb", "eglfs", "vkkhrdisplay"}) {
    if (platform.rfind(own, 0) == 0) return true;
  }
  return false;
}

// While the application object starts, a platform that cannot be opened ends the program with
// the one line instead of Qt's abort.
void startupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", kNoDisplay);
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (type == QtCriticalMsg) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

std::string missingDisplayMessage() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string name = platform != nullptr ? platform : "";
  if (needsNoDisplay(name)) return "";
  const bool x11 = isSet("DISPLAY");
  const bool wayland = isSet("WAYLAND_DISPLAY");
  if (name.rfind("xcb", 0) == 0) return x11 ? "" : kNoDisplay;
  if (name.rfind("wayland", 0) == 0) return wayland ? "" : kNoDisplay;
  return x11 || wayland ? "" : kNoDisplay;
}

int runSurveyProgram(int argc, char** argv) {
  const std::string missing = missingDisplayMessage();
  if (!missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  QtMessageHandler previous = qInstallMessageHandler(startupMessageHandler);
  QApplication application(argc, argv);
  qInstallMessageHandler(previous);
  QApplication::setApplicationName("Sondrel");
  gui::setApplicationTitle("Sondrel");

  std::unique_ptr<TMainForm> window;
  try {
    window = std::make_unique<TMainForm>(nullptr);
    window->show();
    application.exec();
  } catch (const std::exception& error) {
    MainForm = nullptr;  // the window was never built
    gui::showException(error);
  }
  // Closing stopped the server; workers that did not end within the bound are left running, so
  // the process ends here without tearing down what they use. The database is never closed:
  // the next start recovers it from its last commit.
  if (!surveyServer::stop(std::chrono::milliseconds(0))) std::_Exit(0);
  window.reset();
  return 0;
}
