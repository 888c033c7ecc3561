// A fresh temporary folder for one test, and whole-file reads and writes.
#pragma once

#include <string>

namespace orvtest {

// Set by the outermost DatabaseDir of a test program to its folder; a TempDir made while it is
// set (in the parent, or in a death test's child, which inherits it) lies inside that folder.
inline constexpr const char* databaseFolderVariable = "ORVTEST_DATABASE_DIR";

// A new folder made by mkdtemp under $TMPDIR (or /tmp; see databaseFolderVariable), removed with everything in it when
// the object ends. A folder that cannot be made ends the test program (abort).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // Writes content into file(name), replacing it; false on failure.
  bool write(const std::string& name, const std::string& content) const;

 private:
  std::string dir;
};

// Writes bytes to the file at path, replacing it; false on failure.
bool writeFile(const std::string& path, const std::string& bytes);
// The whole file, or an empty text when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace orvtest
