/*
 * Writes a compound file around a single stream and reads a named stream back out of one. For
 * writing, planGeometry first settles how many sectors each part takes; the parts are then
 * appended in that order, so sector numbers can be written before the sectors they refer to. For
 * reading, CompoundReader loads the header and the allocation table in its constructor, and
 * stream() follows chains through that table, first for the directory and then for the stream
 * itself. Damage found on the way raises FormatError.
 */
#include "sheet/compound.h"

#include <cstdint>
#include <vector>

#include "sheet/bytes.h"

namespace sheet {
namespace {

constexpr size_t kSector = 512;
constexpr size_t kIdsPerSector = kSector / 4;
constexpr size_t kHeaderDifat = 109;
constexpr size_t kDirEntry = 128;
constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Rounds up: 4097 bytes in sectors of 512 give 9.
size_t ceilDiv(size_t a, size_t b) {
  return (a + b - 1) / b;
}

struct Geometry {
  size_t streamSectors = 0;
  size_t fatSectors = 0;
  size_t difatSectors = 0;
  // The 1 is the directory sector. The header is not counted, which is why the writer sizes the
  // file as total() + 1 sectors.
  size_t total() const { return fatSectors + difatSectors + 1 + streamSectors; }
};

// The allocation table must cover its own sectors and those of the DIFAT that lists it, so the
// counts are found by iterating to the fixed point (at most a few rounds).
Geometry planGeometry(size_t streamBytes) {
  Geometry g;
  g.streamSectors = ceilDiv(streamBytes, kSector);
  for (;;) {
    // For 4096 bytes there are 8 stream sectors: the first round sees a total of 9 and needs 1
    // table sector, the second sees 10 and still needs 1, so the loop ends.
    const size_t fat = ceilDiv(g.total(), kIdsPerSector);
    // A DIFAT sector lists 127 table sectors, as its last id links to the next one. With 110 table
    // sectors, one is beyond the header's 109 and takes one DIFAT sector.
    const size_t difat = fat > kHeaderDifat ? ceilDiv(fat - kHeaderDifat, kIdsPerSector - 1) : 0;
    if (fat == g.fatSectors && difat == g.difatSectors) return g;
    g.fatSectors = fat;
    g.difatSectors = difat;
  }
}

// Appends exactly kDirEntry (128) bytes; the directory sector relies on this to hold four entries.
void putDirEntry(std::string& out, std::u16string_view name, unsigned type, std::uint32_t child,
                 std::uint32_t start, std::uint64_t size) {
  const size_t at = out.size();
  for (char16_t c : name) putU16(out, c);
  putU16(out, 0);
  // Pads the name field to its fixed 64 bytes. A longer name would be cut here, so
  // buildCompoundFile refuses it beforehand.
  out.resize(at + 64, '\0');
  // The length is in bytes and includes the terminating zero: "Workbook" has 8 characters and
  // gives 18.
  putU16(out, name.empty() ? 0 : static_cast<unsigned>((name.size() + 1) * 2));
  putU8(out, type);
  putU8(out, type != 0 ? 1 : 0);  // black; unused entries are all zero
  // No left or right sibling, as the root has just one child.
  putU32(out, kNoStream);
  putU32(out, kNoStream);
  putU32(out, child);
  out.append(16, '\0');  // class id
  putU32(out, 0);        // state bits
  putU64(out, 0);        // created
  putU64(out, 0);        // modified
  putU32(out, start);
  putU64(out, size);
}

char16_t asciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

bool sameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

class CompoundReader {
 public:
  explicit CompoundReader(std::string_view file) : file_(file) {
    // Must run before readFat, which uses the sector size, the counts and the start of difat_ set
    // here.
    readHeader();
    readFat();
  }

  std::string stream(std::u16string_view name) const {
    // The directory's length is not known in advance; SIZE_MAX makes chain() read to the end mark.
    const std::string dir = chain(firstDirSector_, SIZE_MAX);
    for (size_t at = 0; at + kDirEntry <= dir.size(); at += kDirEntry) {
      ByteReader entry(std::string_view(dir).substr(at, kDirEntry));
      const std::string_view rawName = entry.bytes(64);
      const unsigned nameBytes = entry.u16();
      const unsigned type = entry.u8();
      // Type 2 is a stream. The length checks keep the loop below inside the 64 bytes of rawName.
      if (type != 2 || nameBytes < 2 || nameBytes > 64 || nameBytes % 2 != 0) continue;
      std::u16string entryName;
      // Stops before the terminating zero: 18 bytes yield 8 characters.
      for (size_t i = 0; i + 2 < nameBytes; i += 2) {
        entryName += static_cast<char16_t>(static_cast<unsigned char>(rawName[i]) |
                                           (static_cast<unsigned char>(rawName[i + 1]) << 8));
      }
      if (!sameName(entryName, name)) continue;
      // Passes over the colour, three entry links, class id, state bits and two times, from byte
      // 67 to the start sector at byte 116.
      entry.skip(1 + 12 + 16 + 4 + 16);
      const std::uint32_t start = entry.u32();
      // With 512-byte sectors only the low 32 bits of the size are used, so the upper half is
      // masked off.
      const std::uint64_t size = entry.u64() & (sectorSize_ == 512 ? 0xFFFFFFFFull : ~0ull);
      if (size < miniCutoff_)
        throw FormatError("workbook stream kept in the mini stream is not supported");
      // Also keeps SIZE_MAX from reaching chain(), where it means no limit.
      if (size > file_.size()) throw FormatError("stream larger than the file");
      return chain(start, size);
    }
    throw FormatError("no workbook stream in the file");
  }

 private:
  void readHeader() {
    ByteReader h(file_);
    const std::string_view signature = h.bytes(8);
    if (signature != std::string_view(reinterpret_cast<const char*>(kSignature), 8)) {
      throw FormatError("not a compound document");
    }
    h.skip(16 + 2 + 2);  // class id, minor and major version
    if (h.u16() != 0xFFFE) throw FormatError("bad byte order mark");
    const unsigned shift = h.u16();
    if (shift != 9 && shift != 12) throw FormatError("unsupported sector size");
    sectorSize_ = size_t{1} << shift;
    h.skip(2 + 6 + 4);  // mini sector shift, reserved, directory sector count
    fatSectorCount_ = h.u32();
    firstDirSector_ = h.u32();
    h.skip(4);  // transaction signature
    miniCutoff_ = h.u32();
    h.skip(8);  // mini FAT start and count
    firstDifatSector_ = h.u32();
    difatSectorCount_ = h.u32();
    for (size_t i = 0; i < kHeaderDifat; ++i) difat_.push_back(h.u32());
    // The header takes up a whole sector, so this check also keeps the subtraction below from
    // wrapping.
    if (file_.size() < sectorSize_) throw FormatError("truncated compound document");
    // A partial sector at the end counts as one: 1300 bytes with 512-byte sectors leave 788 after
    // the header, hence 2 sectors.
    sectorCount_ = (file_.size() - sectorSize_) / sectorSize_ +
                   ((file_.size() - sectorSize_) % sectorSize_ != 0);
  }

  std::string_view sector(std::uint32_t id) const {
    if (id >= sectorCount_) throw FormatError("sector number outside the file");
    // Sector 0 follows the header, so id 0 is at offset sectorSize_.
    const size_t offset = (static_cast<size_t>(id) + 1) * sectorSize_;
    return file_.substr(offset, sectorSize_);  // the last sector may be short
  }

  void readFat() {
    const size_t idsPerSector = sectorSize_ / 4;
    // Every DIFAT sector is a sector of the file; a larger count (with a chain that loops)
    // would otherwise grow the list without end.
    if (difatSectorCount_ > sectorCount_) throw FormatError("DIFAT larger than the file");
    std::uint32_t next = firstDifatSector_;
    for (size_t n = 0; n < difatSectorCount_ && next != kEndOfChain && next != kFreeSect; ++n) {
      ByteReader r(sector(next));
      // Stops one id short of a full sector, because the last one is the link read next.
      for (size_t i = 0; i + 1 < idsPerSector && r.remaining() >= 4; ++i) difat_.push_back(r.u32());
      next = r.remaining() >= 4 ? r.u32() : kEndOfChain;
    }
    // Checked before the loop below indexes difat_ by this count.
    if (fatSectorCount_ > difat_.size() || fatSectorCount_ > sectorCount_) {
      throw FormatError("allocation table larger than the file");
    }
    for (size_t i = 0; i < fatSectorCount_; ++i) {
      ByteReader r(sector(difat_[i]));
      while (r.remaining() >= 4) fat_.push_back(r.u32());
    }
  }

  // Follows a chain of sectors; a loop or a chain that leaves the file is a format error.
  std::string chain(std::uint32_t start, size_t size) const {
    std::string out;
    size_t steps = 0;
    for (std::uint32_t id = start; id != kEndOfChain && out.size() < size; ++steps) {
      // A sound chain visits a sector at most once, so more steps than sectors means a loop. The
      // id is checked before it indexes fat_.
      if (steps > sectorCount_ || id >= fat_.size()) throw FormatError("broken sector chain");
      out.append(sector(id));
      id = fat_[id];
    }
    if (size != SIZE_MAX) {
      if (out.size() < size) throw FormatError("stream shorter than its directory entry says");
      // Drops the padding of the last sector: a stream of 5000 bytes is gathered as 5120 and cut
      // back.
      out.resize(size);
    }
    return out;
  }

  std::string_view file_;
  size_t sectorSize_ = kSector;
  size_t sectorCount_ = 0;
  std::uint32_t fatSectorCount_ = 0;
  std::uint32_t firstDirSector_ = kEndOfChain;
  std::uint32_t miniCutoff_ = kMinStandardStream;
  std::uint32_t firstDifatSector_ = kEndOfChain;
  std::uint32_t difatSectorCount_ = 0;
  // Sector numbers of the allocation table's own sectors, in table order: the header's 109 slots
  // first, then those from the DIFAT chain.
  std::vector<std::uint32_t> difat_;
  // Indexed by sector number; each entry holds the next sector of the chain or a special mark.
  std::vector<std::uint32_t> fat_;
};

}  // namespace

std::string buildCompoundFile(std::u16string_view streamName, std::string_view contents) {
  // The reader above would refuse a smaller stream, since its size would be below the cut-off
  // written in the header.
  if (contents.size() < kMinStandardStream)
    throw std::invalid_argument("stream below the mini-stream cut-off");
  // 31 characters and the terminating zero fill the 64-byte name field.
  if (streamName.size() > 31) throw std::invalid_argument("stream name too long");
  const Geometry g = planGeometry(contents.size());
  // Sector order: allocation table, DIFAT, directory, the stream.
  const auto difatStart = static_cast<std::uint32_t>(g.fatSectors);
  const auto dirSector = static_cast<std::uint32_t>(g.fatSectors + g.difatSectors);
  const std::uint32_t streamStart = dirSector + 1;

  std::string out;
  out.reserve((g.total() + 1) * kSector);
  out.append(reinterpret_cast<const char*>(kSignature), 8);
  out.append(16, '\0');
  putU16(out, 0x003E);
  putU16(out, 3);
  putU16(out, 0xFFFE);
  // The sector size as a power of two: 1 << 9 is 512 and must agree with kSector.
  putU16(out, 9);
  putU16(out, 6);
  out.append(6, '\0');
  putU32(out, 0);
  putU32(out, static_cast<std::uint32_t>(g.fatSectors));
  putU32(out, dirSector);
  putU32(out, 0);
  putU32(out, kMinStandardStream);
  // There is no mini stream, so its table has no first sector and a count of 0.
  putU32(out, kEndOfChain);
  putU32(out, 0);
  putU32(out, g.difatSectors ? difatStart : kEndOfChain);
  putU32(out, static_cast<std::uint32_t>(g.difatSectors));
  // The table occupies sectors 0 upwards, so a slot's index is also the sector number it lists.
  for (size_t i = 0; i < kHeaderDifat; ++i)
    putU32(out, i < g.fatSectors ? static_cast<std::uint32_t>(i) : kFreeSect);

  // Allocation table.
  std::vector<std::uint32_t> fat(g.fatSectors * kIdsPerSector, kFreeSect);
  for (size_t i = 0; i < g.fatSectors; ++i) fat[i] = kFatSect;
  for (size_t i = 0; i < g.difatSectors; ++i) fat[difatStart + i] = kDifSect;
  fat[dirSector] = kEndOfChain;
  // Links each stream sector to the next. With 4096 bytes the table is sector 0, the directory 1
  // and the stream 2 to 9, so fat[2] is 3 and fat[9] is the end mark.
  for (size_t i = 0; i < g.streamSectors; ++i) {
    fat[streamStart + i] =
        i + 1 < g.streamSectors ? static_cast<std::uint32_t>(streamStart + i + 1) : kEndOfChain;
  }
  for (std::uint32_t id : fat) putU32(out, id);

  // DIFAT sectors: the allocation table sectors beyond the header's 109, then the next link.
  size_t listed = kHeaderDifat;
  for (size_t d = 0; d < g.difatSectors; ++d) {
    // listed runs on from one DIFAT sector to the next; slots past the last table sector are
    // marked free.
    for (size_t i = 0; i + 1 < kIdsPerSector; ++i, ++listed) {
      putU32(out, listed < g.fatSectors ? static_cast<std::uint32_t>(listed) : kFreeSect);
    }
    putU32(out,
           d + 1 < g.difatSectors ? static_cast<std::uint32_t>(difatStart + d + 1) : kEndOfChain);
  }

  // Directory: the root storage and the one stream; the rest of the sector holds empty entries.
  putDirEntry(out, u"Root Entry", 5, 1, kEndOfChain, 0);
  // Must be the second entry, because the root names entry 1 as its child.
  putDirEntry(out, streamName, 2, kNoStream, streamStart, contents.size());
  // Two empty entries bring the directory to 512 bytes, so that the stream begins exactly at
  // streamStart.
  putDirEntry(out, u"", 0, kNoStream, 0, 0);
  putDirEntry(out, u"", 0, kNoStream, 0, 0);

  out.append(contents);
  // Fills the last stream sector with zeros, so the file ends on a sector boundary.
  out.resize((g.total() + 1) * kSector, '\0');
  return out;
}

std::string readCompoundStream(std::string_view file, std::u16string_view streamName) {
  return CompoundReader(file).stream(streamName);
}

}  // namespace sheet
