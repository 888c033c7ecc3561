// The program's entry: the display check, the application object, the main window and the
// message loop.
#pragma once

#include <string>

// Empty when the environment gives the windows somewhere to appear; otherwise the one line
// that tells the operator what is missing and how to give it. Reads QT_QPA_PLATFORM, DISPLAY
// and WAYLAND_DISPLAY.
std::string missingDisplayMessage();

// Runs the program: builds the application object and the main window in the current folder
// and runs the message loop. Returns the process's exit code: 0 after the window closed, 1
// when no display can be opened (after one line on standard error).
int runSurveyProgram(int argc, char** argv);
