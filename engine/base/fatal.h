// Assertions and fatal errors of the engine.
//
// A failed assertion or a fatal error writes its text to standard error, passes it to the
// fatal hook (the application may show it in a message box), writes "Abnormal program
// termination" and ends the process with exit code 3. Nothing returns from here.
#pragma once

// Called with the text of a fatal error or failed assertion just before the process ends.
// The hook may show the text; it must not return into the engine by other means than returning.
using dbFatalHook = void (*)(const char* text);

// Installs the hook (null removes it) and returns the one installed before.
// Thread-safe; the hook is read when a fatal error happens.
dbFatalHook dbSetFatalHook(dbFatalHook hook);

// Writes text exactly as given, then ends the process (exit code 3). A text without a final
// line end gets one before the termination line.
[[noreturn]] void dbFatalError(const char* text);

// printf-style form of dbFatalError.
[[noreturn]] void dbFatalErrorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports "Assertion failed: <expression>, file <file>, line <line>" and ends the process.
[[noreturn]] void dbAssertionFailed(const char* expression, const char* file, int line);

// Internal invariant of the engine; checked in every build.
#define dbAssert(expression) \
  ((expression) ? static_cast<void>(0) : dbAssertionFailed(#expression, __FILE__, __LINE__))
