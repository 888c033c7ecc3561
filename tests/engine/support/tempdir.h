// A fresh temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <string>

namespace orvtest {

class TempDir {
 public:
  // Creates a new directory by mkdtemp under $TMPDIR (or /tmp). Fails the test (fatal
  // assertion in the constructor's caller is not possible, so it aborts) when it cannot.
  TempDir();
  ~TempDir();  // removes the directory recursively
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string dir;
};

// Writes 'bytes' to the file at path, replacing it; returns false on failure.
bool writeFile(const std::string& path, const std::string& bytes);
// The whole file, or an empty text when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace orvtest
