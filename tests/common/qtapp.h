// The one QApplication of a test program of the window parts, and where tests put their
// screenshots.
#pragma once

#include <QString>

class QWidget;

namespace orvtest {

// Creates the application object on first use (offscreen platform, settings and runtime
// folder of this process); it lives until the process ends.
void ensureApp();

// Saves widget's picture as ORV_BINARY_DIR/screenshots/<name>.png; returns the path.
QString saveScreenshot(QWidget& widget, const QString& name);

}  // namespace orvtest
