// The one QApplication of a test program, and where tests put their screenshots.
#pragma once

#include <QString>

class QWidget;

namespace guitest {

// Creates the application object on first use (offscreen platform); it lives until the
// process ends.
void ensureApp();

// Saves widget's picture as ORV_BINARY_DIR/screenshots/<name>.png; returns the path.
QString saveScreenshot(QWidget& widget, const QString& name);

}  // namespace guitest
