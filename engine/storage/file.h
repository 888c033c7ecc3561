// The database file, mapped whole into memory.
//
// Every open file owns one reserved 4 GiB range of address space; the file is mapped at the
// start of it (MAP_FIXED | MAP_SHARED), so the base address never moves, also when the file
// grows: pointers into the view stay valid across setSize. All processes that map one file
// share its pages. Growth allocates real blocks (posix_fallocate), so a full disk is an error
// result, never a SIGBUS on first touch, and writes them once with zeros, so that no later
// flush into grown space also has to change the file system's map of written blocks; grown
// space reads as zero bytes.
//
// The file's pages are cached one page per page-cache entry (open drops stale cached pages
// that no process maps and reads the file ahead a page an entry; the mapping is advised
// random), so that a flush writes back the pages written, never a whole large folio around one.
//
// Results are 0 or an errno value. dbFile has no lock of its own: the database calls it under
// its own locks (the writer grows the file; other processes remap when the file version moved).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class dbFile {
 public:
  // The size of the reserved range: the file must stay below it.
  static constexpr uint64_t maxMappedSize = uint64_t(1) << 32;

  dbFile() = default;
  ~dbFile();  // closes the file when still open
  dbFile(const dbFile&) = delete;
  dbFile& operator=(const dbFile&) = delete;

  // Opens or creates fileName and maps it whole.
  // Read-only: the file must exist and must not be empty (a mapping of length 0 fails with
  // EINVAL). Writable: a missing file is created; a file of length 0 is grown to initialSize
  // (zero-filled) and its directory synced, so that the name of a file just created is
  // durable; a file with a length keeps it and initialSize is ignored.
  // A file of 4 GiB or more gives EFBIG. mappingName is kept for the caller (the mapping
  // version of the database); it does not affect the mapping on this system.
  // Requires: not open. A failed open leaves nothing open.
  int open(const char* fileName, const char* mappingName, bool readOnly, uint32_t initialSize);

  // Maps newSize bytes of the file. A writable file shorter than newSize grows to it (blocks
  // allocated, zero-filled); a read-only file must already have that length (another process
  // grew it), else EINVAL. The base address stays the same. zeroGrowth is accepted for
  // callers of the original interface: grown space always reads as zero here.
  // On failure the old mapping and size stay as they were.
  // Requires: open.
  int setSize(uint32_t newSize, const char* mappingName, bool zeroGrowth = true);

  // Writes bytes [from, to) of the view to disk (msync MS_SYNC over the pages they touch; to
  // is cut to the size), by default the whole view, plus fdatasync when the file's length
  // changed since the last flush. Returns the first failure; a failed flush is never 0.
  int flush(uint32_t from = 0, uint32_t to = UINT32_MAX);

  // Unmaps the view and closes the file; stops at the first failing step and returns its
  // error. Closing a file that is not open returns 0.
  int close();

  char* getAddress() const { return address; }
  uint32_t getSize() const { return size; }
  bool isOpen() const { return fd >= 0; }
  bool isReadOnly() const { return readOnly; }
  int getHandle() const { return fd; }  // the file descriptor, -1 when not open
  const std::string& getMappingName() const { return mappingName; }

  // The engine calls it after each write into the view; nothing to do on this system.
  void noteChangedRange(uint32_t /*position*/, uint32_t /*length*/) {}

  // The system's text of an error code, cut to bufferSize (bufferSize > 0);
  // "unknown error code %u" for a code the system does not know. Returns buffer.
  static char* describeError(int code, char* buffer, size_t bufferSize);

 private:
  int mapRange(uint64_t from, uint64_t to);
  void release();

  int fd = -1;
  bool readOnly = false;
  // Atomic: a committing thread flushes while another thread of the process may remap the
  // view to the length another process gave the file (setSize under the database's mapping
  // mutex, which flush does not take).
  std::atomic<bool> lengthChanged{
      false};  // the file grew since the last flush: flush adds fdatasync
  std::string mappingName;
  char* address = nullptr;        // start of the reserved range, null when not open
  std::atomic<uint32_t> size{0};  // mapped bytes; after open or setSize the file's length
};
