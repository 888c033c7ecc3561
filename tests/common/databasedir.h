// A temporary folder for the files of test databases. When it goes, the named objects (shared
// memory in /dev/shm) that databases of its files left behind go too: a process killed, or
// ended by an assertion, while it had a database open leaves them, and nobody opens these
// files again. A death test's child, which ends without running destructors, makes its folders
// inside the parent's (through databaseFolderVariable), so the parent removes what the child's
// databases left too. Header-only, like testobject.h.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/storage/database.h"
#include "tests/common/tempdir.h"

namespace orvtest {

class DatabaseDir : public TempDir {
 public:
  DatabaseDir() {
    const char* set = std::getenv(databaseFolderVariable);
    if (set == nullptr || *set == '\0') {
      ::setenv(databaseFolderVariable, path().c_str(), 1);
      outermost = true;
    }
  }
  // Requires: no database of the folder is open any more (the objects of an open one stay).
  ~DatabaseDir() {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error)) dbDatabase::removeUnusedNamedObjects(it->path().c_str());
    }
    if (outermost) ::unsetenv(databaseFolderVariable);
  }

 private:
  bool outermost = false;
};

}  // namespace orvtest
