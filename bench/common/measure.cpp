/*
 * Counts the calls that push data to storage and turns raw samples into printable figures. The C
 * wrappers bump one shared atomic counter and then enter the kernel directly, so they never call
 * themselves. Both that counter and the kernel's byte count run from process start, so a caller
 * reads them before and after the work and subtracts.
 */
#include "bench/common/measure.h"

#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<std::uint64_t> flushes{0};

bool syncsOnWrite(int fd) {
  // A failed fcntl returns -1, which has every bit set and would pass the mask test, hence the
  // separate check.
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & (O_DSYNC | O_SYNC)) != 0;
}

}  // namespace

// The wrappers: the engine (linked statically) and the peers (shared libraries) resolve these
// names to the executable's definitions, which count and then make the system call itself.
extern "C" {

int msync(void* address, size_t length, int flags) {
  // An msync without MS_SYNC doesn't wait for the data to reach storage, so it isn't counted.
  if (flags & MS_SYNC) flushes++;
  return int(syscall(SYS_msync, address, length, flags));
}

int fsync(int fd) {
  flushes++;
  return int(syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  flushes++;
  return int(syscall(SYS_fdatasync, fd));
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (syncsOnWrite(fd)) flushes++;
  return syscall(SYS_pwrite64, fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  // Goes through pwrite, which does the counting; counting here too would record the call twice.
  return pwrite(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (syncsOnWrite(fd)) flushes++;
  return syscall(SYS_write, fd, buffer, count);
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
  if (syncsOnWrite(fd)) flushes++;
  return syscall(SYS_writev, fd, vector, count);
}

}  // extern "C"

namespace bench {

Summary summarize(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  // An even count averages the two middle samples: 1, 2, 4, 9 gives median 3 and spread 8/3.
  s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.spread = s.median != 0 ? (samples.back() - samples.front()) / s.median : 0;
  return s;
}

std::string show(const Summary& s, const char* format) {
  char median[64], text[96];
  std::snprintf(median, sizeof median, format, s.median);
  std::snprintf(text, sizeof text, "%s ±%.0f%%", median, s.spread * 100);
  return text;
}

std::uint64_t writtenBytes() {
  FILE* f = std::fopen("/proc/self/io", "re");
  if (f == nullptr) return 0;
  char line[128];
  std::uint64_t bytes = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Matching from the start of the line keeps cancelled_write_bytes out.
    if (std::strncmp(line, "write_bytes:", 12) == 0) bytes = std::strtoull(line + 12, nullptr, 10);
  }
  std::fclose(f);
  return bytes;
}

std::uint64_t flushCount() {
  return flushes.load();
}

std::string makeScratchFolder(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix;
  pattern += "-XXXXXX";
  // mkdtemp overwrites the six X's in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a folder %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return pattern;
}

std::string fileSystemOf(const std::string& path) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(fs.f_type));
      return text;
    }
  }
}

}  // namespace bench
