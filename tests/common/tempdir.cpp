#include "tests/common/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvtest {

TempDir::TempDir() {
  // A death test's child inherits the folder of its parent's databases and makes its own
  // folders inside it, so that the parent's clean-up also sees what the child left.
  const char* parent = std::getenv(databaseFolderVariable);
  const char* root = std::getenv("TMPDIR");
  std::string pattern =
      parent && *parent ? std::string(parent) : std::string(root && *root ? root : "/tmp");
  pattern += "/orvtest-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  dir = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string TempDir::file(const std::string& name) const {
  return dir + "/" + name;
}

bool TempDir::write(const std::string& name, const std::string& content) const {
  return writeFile(file(name), content);
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orvtest
