#include "engine/base/fatal.h"

#include <unistd.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<dbFatalHook> fatalHook{nullptr};

// Writes the whole buffer to standard error, retrying short writes; errors are ignored
// since there is nowhere left to report them.
void writeStderr(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n <= 0) {
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// The file name without its folders, as the engine's messages name a source unit.
const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

dbFatalHook dbSetFatalHook(dbFatalHook hook) {
  return fatalHook.exchange(hook);
}

void dbFatalError(const char* text) {
  size_t length = std::strlen(text);
  writeStderr(text, length);
  if (length > 0 && text[length - 1] != '\n') {
    writeStderr("\n", 1);
  }
  if (dbFatalHook hook = fatalHook.load()) {
    hook(text);
  }
  static const char termination[] = "Abnormal program termination\n";
  writeStderr(termination, sizeof termination - 1);
  // No destructors or atexit handlers: the process state is not trusted any more.
  ::_exit(3);
}

void dbFatalErrorf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  dbFatalError(text);
}

void dbAssertionFailed(const char* expression, const char* file, int line) {
  dbFatalErrorf("Assertion failed: %s, file %s, line %d\n", expression, baseName(file), line);
}
