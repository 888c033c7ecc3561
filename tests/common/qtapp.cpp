#include "tests/common/qtapp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

namespace orvtest {

void ensureApp() {
  if (QApplication::instance() != nullptr) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Settings that Qt writes (the file dialog's history) and its runtime folder go to a folder
  // of this process, not to the user's home.
  static QTemporaryDir home;
  if (home.isValid()) {
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
  }
  static int argc = 1;
  static char name[] = "orv_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: the platform's fonts and windows stay valid until the process ends.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

QString saveScreenshot(QWidget& widget, const QString& name) {
  const QString dir = QStringLiteral(ORV_BINARY_DIR "/screenshots");
  QDir().mkpath(dir);
  const QString path = dir + '/' + name + QStringLiteral(".png");
  widget.grab().save(path, "PNG");
  return path;
}

}  // namespace orvtest
