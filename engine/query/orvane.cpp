#include "engine/query/orvane.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Magic numbers of file systems (statfs f_type) whose data lies on another machine or on an
// optical disc.
constexpr unsigned long remoteOrOpticalFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x73757245,  // Coda
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x564C,      // NCP
    0x0BD00BD0,  // Lustre
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
    0x9660,      // ISO 9660
    0x15013346,  // UDF
};

}  // namespace

bool orvaneAcceptsFileSystem(unsigned long type, bool readOnly) {
  if (readOnly) return false;
  for (unsigned long magic : remoteOrOpticalFileSystems) {
    if (type == magic) return false;
  }
  return true;
}

bool orvaneIsLocalWritableFileSystem(const char* path) {
  struct statfs fs;
  struct statvfs vfs;
  if (statfs(path, &fs) != 0 || statvfs(path, &vfs) != 0) return false;
  // f_type is signed on some systems: CIFS's magic has its top bit set.
  const unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
  return orvaneAcceptsFileSystem(type, (vfs.f_flag & ST_RDONLY) != 0);
}

bool orvaneDatabase::open(const char* name, const char* fileName, std::uint32_t lockTimeout,
                          std::uint32_t commitDelay) {
  if (rootPath.empty()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec || !orvaneIsLocalWritableFileSystem(cwd.c_str())) return false;
    rootPath = cwd.string();
  }
  databaseName = name;
  const std::string defaultFileName = databaseName + ".orv";
  return dbDatabase::open(name, fileName != nullptr ? fileName : defaultFileName.c_str(),
                          lockTimeout, commitDelay);
}

orvaneBuffer::~orvaneBuffer() {
  // Iteratively, so that a long chain does not recurse once per block.
  std::unique_ptr<OrvBlock> block = std::move(head);
  while (block != nullptr) block = std::move(block->next);
}

const char* orvaneBuffer::keepString(const char* text) {
  static const char empty[] = "";
  if (text == nullptr || *text == '\0') return empty;
  const std::size_t n = std::strlen(text);
  // The copy and its terminator must leave at least one byte of the block free.
  if (used + n + 1 >= current->size) {
    auto block = std::make_unique<OrvBlock>(std::uint32_t(n + 2));
    OrvBlock* fresh = block.get();
    block->next = std::move(current->next);
    current->next = std::move(block);
    current = fresh;
    used = 0;  // the copy starts the new block
  }
  char* copy = current->data.get() + used;
  std::memcpy(copy, text, n + 1);
  used += std::uint32_t(n + 1);
  return copy;
}
