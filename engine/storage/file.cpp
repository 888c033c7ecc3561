#include "engine/storage/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/base/failpoint.h"

namespace {

constexpr uint64_t systemPageSize = 4096;

uint64_t roundToPages(uint64_t length) {
  return (length + systemPageSize - 1) & ~(systemPageSize - 1);
}

// posix_fallocate returns its error instead of setting errno; EINTR is retried.
int allocateBlocks(int fd, uint64_t from, uint64_t to) {
  int rc;
  do {
    rc = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (rc == EINTR);
  return rc;
}

// Writes zeros over [from, to), which posix_fallocate has allocated, and writes them back.
// Allocated blocks that were never written (unwritten extents) make every flush that writes
// into them change the file system's map of written blocks as well, which costs that flush a
// metadata write and a wait of its own; written once here, at growth, they cost the flushes
// nothing more. Large writes make large page-cache entries: the caller caches the range again
// a page an entry (cacheSinglePages), once the write-back has made its pages clean.
// Returns 0 or the error.
constexpr uint64_t zeroChunk = 1 << 20;

int writeZeros(int fd, uint64_t from, uint64_t to) {
  static const char zeros[systemPageSize] = {};
  iovec pages[zeroChunk / systemPageSize];
  for (iovec& page : pages) page = {const_cast<char*>(zeros), systemPageSize};
  for (uint64_t at = from; at < to;) {
    // A chunk of whole pages ends at a multiple of zeroChunk, or at `to`.
    const uint64_t end = std::min(to, (at + zeroChunk) & ~(zeroChunk - 1));
    const uint64_t count = (end - at + systemPageSize - 1) / systemPageSize;
    pages[count - 1].iov_len = end - at - (count - 1) * systemPageSize;
    const ssize_t n = ::pwritev(fd, pages, static_cast<int>(count), static_cast<off_t>(at));
    pages[count - 1].iov_len = systemPageSize;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += static_cast<uint64_t>(n);
  }
  // A file system that cannot write a range back alone keeps the large entries: only the
  // speed of later flushes suffers. A failed write is an error.
  const unsigned all =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), all) != 0 &&
      (errno == EIO || errno == ENOSPC)) {
    return errno;
  }
  return 0;
}

// Allocates the blocks of [0, length) without changing any byte; file systems without
// fallocate are left as they are. Returns 0 or -1 with errno.
int fillHoles(int fd, uint64_t length) {
  int rc;
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    return 0;
  }
  return rc;
}

// Writeback works on whole page-cache entries (folios): a write into a large entry, as readahead
// makes them (up to 2 MiB), turns all of it dirty, and the next flush writes all of it. So the
// file is cached one page an entry: cached pages that no process maps (left by an earlier
// reader) are dropped, and the file is read in again by a readahead that makes one-page
// entries, a chunk at a time (the system reads at most its readahead window per call). The
// mapping is advised random (mapRange), so that a fault never reads ahead into large entries.
// Advice the system does not take changes only the speed.
constexpr uint64_t readaheadChunk = 128 * 1024;

void cacheSinglePages(int fd, uint64_t from, uint64_t to) {
  if (from >= to) {
    return;
  }
  ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
  for (uint64_t at = from; at < to; at += readaheadChunk) {
    ::posix_fadvise(fd, static_cast<off_t>(at), static_cast<off_t>(readaheadChunk),
                    POSIX_FADV_WILLNEED);
  }
}

// Syncs the directory that holds fileName, which makes the file's name durable. Returns 0 or
// the error; a file system that cannot sync a directory (EINVAL) leaves nothing to do.
int syncDirectoryOf(const char* fileName) {
  std::string directory = fileName;
  const std::size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return errno;
  }
  int rc = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  return rc == EINVAL ? 0 : rc;
}

}  // namespace

dbFile::~dbFile() {
  close();
}

// Maps file bytes [from, to) at the same offsets of the reserved range. 'from' is rounded down
// to a page, so the already mapped part of a partial last page is mapped again (same pages).
int dbFile::mapRange(uint64_t from, uint64_t to) {
  from &= ~(systemPageSize - 1);
  uint64_t length = roundToPages(to) - from;
  if (length == 0) {
    return 0;
  }
  int protection = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = ::mmap(address + from, length, protection, MAP_SHARED | MAP_FIXED, fd,
                   static_cast<off_t>(from));
  if (p == MAP_FAILED) {
    return errno;
  }
  ::madvise(p, length, MADV_RANDOM);  // see cacheSinglePages
  return 0;
}

void dbFile::release() {
  if (address != nullptr) {
    ::munmap(address, maxMappedSize);
    address = nullptr;
  }
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  size = 0;
  lengthChanged = false;
  mappingName.clear();
}

int dbFile::open(const char* fileName, const char* name, bool readOnlyAccess,
                 uint32_t initialSize) {
  if (fd >= 0) {
    return EBUSY;
  }
  readOnly = readOnlyAccess;
  fd = ::open(fileName, readOnly ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errno;
  }
  ::futimens(fd, nullptr);  // last-write time := now; a failure does not matter
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int rc = errno;
    release();
    return rc;
  }
  if (!S_ISREG(st.st_mode)) {
    release();
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length >= maxMappedSize) {
    release();
    return EFBIG;
  }
  uint64_t wanted = length;
  if (!readOnly && length == 0) {
    wanted = initialSize;
  }
  if (wanted == 0) {
    release();
    return EINVAL;  // a mapping of length 0 cannot be made
  }
  void* range =
      ::mmap(nullptr, maxMappedSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) {
    int rc = errno;
    release();
    return rc;
  }
  address = static_cast<char*>(range);
  if (!readOnly) {
    // Blocks for the holes of a sparse file made elsewhere, which would otherwise fault
    // (SIGBUS) on a full disk when first written. Only where the file system allocates
    // by itself: an emulation would write into pages other processes may be changing.
    if (length > 0 && fillHoles(fd, length) != 0) {
      int rc = errno;
      release();
      return rc;
    }
    if (wanted > length) {
      if (int rc = allocateBlocks(fd, length, wanted); rc != 0) {
        release();
        return rc;
      }
      if (int rc = writeZeros(fd, length, wanted); rc != 0) {
        release();
        return rc;
      }
      lengthChanged = true;
    }
    // An empty file was most likely created just now: its name is made durable before
    // anything is laid out in it, so that a commit that returned never goes with the name.
    if (length == 0) {
      if (int rc = syncDirectoryOf(fileName); rc != 0) {
        release();
        return rc;
      }
    }
  }
  if (int rc = mapRange(0, wanted); rc != 0) {
    release();
    return rc;
  }
  cacheSinglePages(fd, 0, wanted);
  size = static_cast<uint32_t>(wanted);
  mappingName = name ? name : "";
  return 0;
}

int dbFile::setSize(uint32_t newSize, const char* name, bool /*zeroGrowth*/) {
  if (fd < 0) {
    return EBADF;
  }
  if (newSize == 0) {
    return EINVAL;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return errno;
  }
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (newSize > length) {
    if (readOnly) {
      return EINVAL;  // a reader cannot grow the file; it follows a writer's growth
    }
    dbFailpoint("file.setSize.beforeAllocate");
    if (int rc = allocateBlocks(fd, length, newSize); rc != 0) {
      return rc;
    }
    if (int rc = writeZeros(fd, length, newSize); rc != 0) {
      return rc;
    }
    cacheSinglePages(fd, length, newSize);
    lengthChanged = true;
  }
  if (newSize > size) {
    if (int rc = mapRange(size, newSize); rc != 0) {
      return rc;
    }
  } else if (roundToPages(newSize) < roundToPages(size)) {
    // Shrinking the view: give the tail back to the reservation.
    uint64_t from = roundToPages(newSize);
    void* p = ::mmap(address + from, roundToPages(size) - from, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) {
      return errno;
    }
  }
  size = newSize;
  mappingName = name ? name : "";
  return 0;
}

int dbFile::flush(uint32_t from, uint32_t to) {
  if (fd < 0) {
    return EBADF;
  }
  const uint64_t first = from & ~(systemPageSize - 1), end = roundToPages(std::min(to, getSize()));
  if (first < end && ::msync(address + first, end - first, MS_SYNC) != 0) {
    return errno;
  }
  if (lengthChanged) {
    if (::fdatasync(fd) != 0) {
      return errno;
    }
    lengthChanged = false;
  }
  return 0;
}

int dbFile::close() {
  mappingName.clear();
  if (address != nullptr) {
    if (::munmap(address, maxMappedSize) != 0) {
      return errno;
    }
    address = nullptr;
  }
  if (fd >= 0) {
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) {
      return errno;
    }
  }
  size = 0;
  lengthChanged = false;
  return 0;
}

char* dbFile::describeError(int code, char* buffer, size_t bufferSize) {
  if (bufferSize == 0) {
    return buffer;
  }
  if (code > 0 && ::strerrorname_np(code) != nullptr) {
    char scratch[256];
    const char* text = ::strerror_r(code, scratch, sizeof scratch);
    if (text != nullptr && *text != '\0') {
      std::snprintf(buffer, bufferSize, "%s", text);
      return buffer;
    }
  }
  std::snprintf(buffer, bufferSize, "unknown error code %u", static_cast<unsigned>(code));
  return buffer;
}
