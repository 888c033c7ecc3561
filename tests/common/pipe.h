// A pipe between processes (or threads): barriers, commands and reports. Both ends are
// close-on-exec; a process that forks keeps both until it closes one.
#pragma once

#include <cstddef>
#include <string>

namespace orvtest {

class Pipe {
 public:
  Pipe();  // a pipe that cannot be made ends the test program (abort)
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Writes all n bytes; false when the reading end is gone.
  bool put(const void* bytes, std::size_t n);
  bool put(char c = 'x') { return put(&c, 1); }
  // Reads exactly n bytes; false when they did not all come within timeoutMs or the writing
  // ends closed first.
  bool get(void* bytes, std::size_t n, int timeoutMs);
  // The next byte, or 0 when none came within timeoutMs.
  char get(int timeoutMs = 20000);

  // A value of a trivially copyable type, as its bytes.
  template <class T>
  bool send(const T& value) {
    return put(&value, sizeof value);
  }
  template <class T>
  bool receive(T& value, int timeoutMs = 20000) {
    return get(&value, sizeof value, timeoutMs);
  }

  // What can be read at once, without waiting.
  std::string drain();

  // Closes one end (a child closes the end it does not use; the reader then sees the end of
  // the data when every writer has closed or ended).
  void closeReadEnd();
  void closeWriteEnd();
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }

 private:
  int fds[2] = {-1, -1};
};

}  // namespace orvtest
