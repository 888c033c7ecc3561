// What the benchmarks share: samples summarised as median and spread, the bytes this process
// has sent to storage, the flushes it has made, and a scratch folder under $TMPDIR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Median of the samples and their spread, (largest - smallest) / median.
struct Summary {
  double median = 0;
  double spread = 0;
};
Summary summarize(std::vector<double> samples);

// "median ±spread%" in a field of the given width, the median printed with printf's format.
std::string show(const Summary& s, const char* format = "%.0f");

// write_bytes of /proc/self/io: bytes this process caused to be written to storage, counted
// when a page-cache folio turns dirty (a dirtied large folio counts whole).
std::uint64_t writtenBytes();

// System calls of this process that make written data durable: msync, fsync, fdatasync, and
// writes to a descriptor opened with O_DSYNC or O_SYNC. Counted by wrappers linked into the
// benchmark (bench/common/flushcount.cpp), so peers in shared libraries are counted too.
std::uint64_t flushCount();

// The folder for a benchmark's files: a new folder under $TMPDIR (or /tmp) named after prefix.
// Exits with a message when it cannot be made.
std::string makeScratchFolder(const char* prefix);

// The kind of file system that holds path ("ext4", "tmpfs", ...), for the report.
std::string fileSystemOf(const std::string& path);

}  // namespace bench
