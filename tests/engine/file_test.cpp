#include "engine/storage/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "tests/common/child.h"
#include "tests/common/tempdir.h"

namespace {

using orvtest::TempDir;

off_t lengthOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool allZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i] != 0) {
      return false;
    }
  }
  return true;
}

TEST(FileTest, WritableOpenOfMissingFileCreatesItZeroFilledAtInitialSize) {
  TempDir dir;
  std::string path = dir.file("a.orv");
  dbFile file;
  ASSERT_EQ(file.open(path.c_str(), "a.1", false, 65536), 0);
  EXPECT_EQ(file.getSize(), 65536u);
  EXPECT_EQ(lengthOf(path), 65536);
  EXPECT_TRUE(allZero(file.getAddress(), 65536));
  EXPECT_EQ(file.getMappingName(), "a.1");
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(file.close(), 0);  // closing twice is harmless
}

TEST(FileTest, ExistingFileIsMappedAtItsOwnLength) {
  TempDir dir;
  std::string path = dir.file("a.orv");
  ASSERT_TRUE(orvtest::writeFile(path, std::string(5000, 'x')));
  dbFile file;
  ASSERT_EQ(file.open(path.c_str(), "a.1", false, 1 << 20), 0);
  EXPECT_EQ(file.getSize(), 5000u);
  EXPECT_EQ(lengthOf(path), 5000);
  EXPECT_EQ(file.getAddress()[4999], 'x');
}

// write_bytes of /proc/self/io (bytes sent to storage, counted when a cache entry turns dirty);
// 0 where the system does not count them.
std::uint64_t writtenBytes() {
  std::string io = orvtest::readFile("/proc/self/io");
  std::size_t at = io.find("write_bytes: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 13));
}

// A flush writes the pages written, also after the file was read whole by read() (as a backup
// copy reads it), which caches it in large entries: written through a mapping, such an entry
// turns dirty whole.
TEST(FileTest, FlushWritesOnlyThePagesWrittenAfterTheFileWasRead) {
  TempDir dir;
  std::string path = dir.file("a.orv");
  constexpr std::uint32_t size = 16 << 20, pages = 8;
  {
    dbFile file;
    ASSERT_EQ(file.open(path.c_str(), "a.1", false, size), 0);
    std::memset(file.getAddress(), 1, size);  // every block written once
    ASSERT_EQ(file.flush(), 0);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::string buffer(1 << 20, '\0');
  while (::read(fd, buffer.data(), buffer.size()) > 0) {}
  ::close(fd);

  dbFile file;
  ASSERT_EQ(file.open(path.c_str(), "a.1", false, 0), 0);
  for (std::uint32_t i = 0; i < size; i += 4096) (void)*(volatile char*)(file.getAddress() + i);
  const std::uint64_t before = writtenBytes();
  for (std::uint32_t p = 0; p < pages; p++) file.getAddress()[std::size_t(p) * (size / pages)] = 2;
  ASSERT_EQ(file.flush(), 0);
  EXPECT_LE(writtenBytes() - before, pages * 4096u);
}

// The extents of [0, length) that the file system keeps allocated but unwritten, or -1 where it
// cannot tell (no FIEMAP).
int unwrittenExtents(int fd, std::uint64_t length) {
  constexpr unsigned capacity = 256;
  std::string buffer(sizeof(fiemap) + capacity * sizeof(fiemap_extent), '\0');
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = length;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = capacity;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return -1;
  int unwritten = 0;
  for (unsigned i = 0; i < map->fm_mapped_extents; i++)
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN) unwritten++;
  return unwritten;
}

// Space that open and growth allocate is written once, there: a commit's flush that writes
// into it then changes no block map (a metadata write and a wait of its own). And it is
// cached a page an entry like the rest: a flush writes back only the pages written in it.
TEST(FileTest, GrownSpaceIsWrittenOnceAndFlushedOnlyWhereWritten) {
  TempDir dir;
  std::string path = dir.file("a.orv");
  constexpr std::uint32_t initial = 1 << 20, grown = 16 << 20, pages = 8;
  dbFile file;
  ASSERT_EQ(file.open(path.c_str(), "a.1", false, initial), 0);
  ASSERT_EQ(file.setSize(grown, "a.2"), 0);
  EXPECT_TRUE(allZero(file.getAddress(), grown));
  ASSERT_EQ(file.flush(), 0);
  const int unwritten = unwrittenExtents(file.getHandle(), grown);
  if (unwritten < 0) GTEST_SKIP() << "the file system does not map its extents (FIEMAP)";
  EXPECT_EQ(unwritten, 0);

  const std::uint64_t before = writtenBytes();
  for (std::uint32_t p = 0; p < pages; p++)
    file.getAddress()[initial + std::size_t(p) * ((grown - initial) / pages)] = 2;
  ASSERT_EQ(file.flush(), 0);
  EXPECT_LE(writtenBytes() - before, pages * 4096u);
}

TEST(FileTest, BadFilesGiveErrorCodes) {
  TempDir dir;
  std::string missing = dir.file("missing.orv");
  std::string empty = dir.file("empty.orv");
  ASSERT_TRUE(orvtest::writeFile(empty, ""));
  dbFile file;
  EXPECT_EQ(file.open(missing.c_str(), "m.1", true, 4096), ENOENT);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(lengthOf(missing), -1);  // a read-only open creates nothing
  EXPECT_EQ(file.open(empty.c_str(), "e.1", true, 4096), EINVAL);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(file.open(empty.c_str(), "e.1", false, 0), EINVAL);  // nothing to map
  EXPECT_EQ(file.open(dir.path().c_str(), "d.1", true, 4096), EISDIR);
  // After all those failures the object opens normally.
  EXPECT_EQ(file.open(empty.c_str(), "e.1", false, 4096), 0);
}

TEST(FileTest, FileOfFourGigabytesOrMoreIsRefused) {
  TempDir dir;
  std::string path = dir.file("big.orv");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(1) << 32), 0);  // sparse: takes no space
  ::close(fd);
  dbFile file;
  EXPECT_EQ(file.open(path.c_str(), "big.1", false, 0), EFBIG);
  EXPECT_EQ(file.open(path.c_str(), "big.1", true, 0), EFBIG);
  EXPECT_FALSE(file.isOpen());
}

TEST(FileTest, WritableOpenAllocatesTheBlocksOfASparseFile) {
  TempDir dir;
  std::string path = dir.file("sparse.orv");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
  ::close(fd);
  dbFile file;
  ASSERT_EQ(file.open(path.c_str(), "s.1", false, 0), 0);
  EXPECT_EQ(file.getSize(), 1u << 20);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20);
}

TEST(FileTest, SetSizeGrowsInPlaceKeepingContentsAndZeroingGrowth) {
  TempDir dir;
  std::string path = dir.file("a.orv");
  dbFile file;
  ASSERT_EQ(file.open(path.c_str(), "a.1", false, 10000), 0);  // not a page multiple
  char* base = file.getAddress();
  std::memset(base, 'a', 10000);
  ASSERT_EQ(file.setSize(1 << 20, "a.2"), 0);
  EXPECT_EQ(file.getAddress(), base);  // the base never moves
  EXPECT_EQ(file.getSize(), 1u << 20);
  EXPECT_EQ(file.getMappingName(), "a.2");
  EXPECT_EQ(lengthOf(path), 1 << 20);
  EXPECT_EQ(base[9999], 'a');
  EXPECT_TRUE(allZero(base + 10000, (1 << 20) - 10000));
  base[(1 << 20) - 1] = 'z';
  EXPECT_EQ(file.flush(), 0);
  ASSERT_EQ(file.close(), 0);
  EXPECT_EQ(orvtest::readFile(path).back(), 'z');
}

TEST(FileTest, TwoMappingsOfOneFileShareItsPagesAndFollowGrowth) {
  TempDir dir;
  std::string path = dir.file("a.orv");
  dbFile writer, reader;
  ASSERT_EQ(writer.open(path.c_str(), "a.1", false, 8192), 0);
  ASSERT_EQ(reader.open(path.c_str(), "a.1", true, 8192), 0);
  writer.getAddress()[100] = 7;
  EXPECT_EQ(reader.getAddress()[100], 7);
  // A reader cannot grow the file, but follows a writer that did.
  EXPECT_EQ(reader.setSize(65536, "a.2"), EINVAL);
  EXPECT_EQ(reader.getSize(), 8192u);
  ASSERT_EQ(writer.setSize(65536, "a.2"), 0);
  writer.getAddress()[60000] = 9;
  ASSERT_EQ(reader.setSize(65536, "a.2"), 0);
  EXPECT_EQ(reader.getAddress()[60000], 9);
  EXPECT_EQ(reader.flush(), 0);
}

TEST(FileTest, SecondOpenerWhileMappedDoesNotZeroAnything) {
  TempDir dir;
  std::string path = dir.file("a.orv");
  dbFile first;
  ASSERT_EQ(first.open(path.c_str(), "a.1", false, 4096), 0);
  first.getAddress()[10] = 1;
  orvtest::ChildStatus status = orvtest::runInChild([&] {
    dbFile second;
    if (second.open(path.c_str(), "a.1", false, 1 << 20) != 0) {
      return 1;
    }
    return second.getSize() == 4096 && second.getAddress()[10] == 1 ? 0 : 2;
  });
  EXPECT_TRUE(status.exitedWith(0)) << status.describe();
  EXPECT_EQ(first.getAddress()[10], 1);
}

TEST(FileTest, GrowthBeyondWhatTheSystemAllowsIsAnErrorNotASignal) {
  TempDir dir;
  std::string path = dir.file("a.orv");
  // RLIMIT_FSIZE stands in for a full disk: the allocation of new blocks fails.
  orvtest::ChildStatus status = orvtest::runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    dbFile file;
    if (file.open(path.c_str(), "a.1", false, 65536) != 0) {
      return 1;
    }
    struct rlimit limit = {131072, 131072};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 2;
    }
    int rc = file.setSize(1 << 20, "a.2");
    if (rc == 0) {
      return 3;
    }
    // The old mapping is still there and usable.
    file.getAddress()[65535] = 1;
    return file.getSize() == 65536 ? 0 : 4;
  });
  EXPECT_TRUE(status.exitedWith(0)) << status.describe();
}

TEST(FileTest, OperationsOnAClosedFileFail) {
  dbFile file;
  EXPECT_EQ(file.flush(), EBADF);
  EXPECT_EQ(file.setSize(4096, "x.2"), EBADF);
  EXPECT_EQ(file.getAddress(), nullptr);
  EXPECT_EQ(file.getSize(), 0u);
}

TEST(FileTest, DescribeErrorUsesSystemTextsWithFallback) {
  char buffer[256];
  EXPECT_STREQ(dbFile::describeError(ENOENT, buffer, sizeof buffer), "No such file or directory");
  EXPECT_STREQ(dbFile::describeError(ENOSPC, buffer, sizeof buffer), "No space left on device");
  EXPECT_STREQ(dbFile::describeError(99999, buffer, sizeof buffer), "unknown error code 99999");
  EXPECT_STREQ(dbFile::describeError(0, buffer, sizeof buffer), "unknown error code 0");
  char small[8];
  EXPECT_STREQ(dbFile::describeError(99999, small, sizeof small), "unknown");
}

}  // namespace
