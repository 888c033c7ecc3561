/*
 * Turns a workbook into the bytes of an Excel 97-2003 file and back, and moves those bytes to and
 * from disk. Writing collects the distinct strings, emits a globals part with the sheet list and
 * string table, then one part per sheet, filling in each sheet's offset once it is known. Reading
 * goes through the globals first, because text cells refer to strings by index, and then reads
 * each sheet at its offset. Content the reader refuses raises FormatError, and failed system calls
 * raise std::system_error. A save goes to a temporary file that is renamed over the target at the
 * end.
 */
#include "sheet/workbook.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "sheet/bytes.h"
#include "sheet/compound.h"

namespace sheet {

// ---- sheet contents -------------------------------------------------------------------------

void SheetData::set(int row, int column, CellValue value) {
  // This and the length check below throw kinds of std::logic_error; storeCell relies on that to
  // turn them into FormatError when the values come from a file.
  if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns) {
    throw std::out_of_range("cell outside the sheet");
  }
  if (const auto* text = std::get_if<std::u16string>(&value)) {
    if (text->size() > kMaxCellChars) throw std::length_error("text longer than a cell holds");
    // Empty text is not stored, so find cannot tell a cell given empty text from one never filled,
    // and any earlier value is removed.
    if (text->empty()) return erase(row, column);
  }
  cells.insert_or_assign(key(row, column), std::move(value));
}

void SheetData::erase(int row, int column) {
  // Outside the sheet there is nothing to remove, so this returns quietly where set throws.
  if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns) return;
  cells.erase(key(row, column));
}

// The pointer leads into cells, so use it before the sheet is changed. Null stands for an empty
// cell and also for a position outside the sheet.
const CellValue* SheetData::find(int row, int column) const {
  if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns) return nullptr;
  const auto it = cells.find(key(row, column));
  return it == cells.end() ? nullptr : &it->second;
}

namespace {

// ---- record numbers and constants -----------------------------------------------------------

enum Record : unsigned {
  rFormula = 0x0006,
  rEof = 0x000A,
  rDateMode = 0x0022,
  rFont = 0x0031,
  rContinue = 0x003C,
  rWindow1 = 0x003D,
  rCodePage = 0x0042,
  rBoundSheet = 0x0085,
  rMulRk = 0x00BD,
  rXf = 0x00E0,
  rSst = 0x00FC,
  rLabelSst = 0x00FD,
  rExtSst = 0x00FF,
  rDimensions = 0x0200,
  rNumber = 0x0203,
  rLabel = 0x0204,
  rBoolErr = 0x0205,
  rRow = 0x0208,
  rArray = 0x0221,
  rWindow2 = 0x023E,
  rRk = 0x027E,
  rStyle = 0x0293,
  rShrFmla = 0x04BC,
  rBof = 0x0809,
};

// The most data one record may carry. Longer content has to be split into CONTINUE records, as
// SstWriter does for the strings.
constexpr size_t kMaxRecordData = 8224;
constexpr unsigned kBiff8 = 0x0600;
constexpr unsigned kBofGlobals = 0x0005;
constexpr unsigned kBofWorksheet = 0x0010;
constexpr unsigned kCellXf = 15;  // the first cell format after the 15 style formats
constexpr int kRowBlock = 32;

// ---- writing --------------------------------------------------------------------------------

void putRecord(std::string& out, unsigned type, std::string_view data) {
  // The header is four bytes, type and then length, which is where the 4 in the offset sums
  // further down comes from. Data that is too long is a mistake of the calling code, so it throws
  // and is not cut.
  if (data.size() > kMaxRecordData) throw std::logic_error("record too long");
  putU16(out, type);
  putU16(out, static_cast<unsigned>(data.size()));
  out.append(data);
}

// One unit above 0xFF makes the whole string wide: "é" is 0xE9 and fits in a byte, "€" is 0x20AC
// and does not.
bool fitsIn8Bits(std::u16string_view text) {
  for (char16_t c : text) {
    if (c > 0xFF) return false;
  }
  return true;
}

void putChars(std::string& out, std::u16string_view text, bool wide) {
  for (char16_t c : text) wide ? putU16(out, c) : putU8(out, c);
}

// A short string with an 8-bit length (sheet and font names).
void putShortString(std::string& out, std::u16string_view text) {
  // The length counts units, not bytes, and is written into one byte, so the text must have at
  // most 255 units.
  const bool wide = !fitsIn8Bits(text);
  putU8(out, static_cast<unsigned>(text.size()));
  putU8(out, wide ? 1 : 0);
  putChars(out, text, wide);
}

// Opens the globals and each sheet. checkBof reads back the first two fields, version and kind,
// and ignores the rest.
std::string bof(unsigned kind) {
  std::string d;
  putU16(d, kBiff8);
  putU16(d, kind);
  putU16(d, 0x0DBB);  // build
  putU16(d, 0x07CC);  // year
  putU32(d, 0);       // file history
  putU32(d, 0x06);    // lowest version that can read it: BIFF8
  return d;
}

std::string u16Data(unsigned v) {
  std::string d;
  putU16(d, v);
  return d;
}

// The active sheet comes after five 16-bit fields; decodeWorkbook skips those 10 bytes to find it,
// so the order here must stay.
std::string window1(size_t activeSheet) {
  std::string d;
  putU16(d, 0);
  putU16(d, 0);
  putU16(d, 16000);
  putU16(d, 9000);
  putU16(d, 0x0038);  // scroll bars and sheet tabs shown
  putU16(d, static_cast<unsigned>(activeSheet));
  putU16(d, 0);
  putU16(d, 1);
  putU16(d, 600);
  return d;
}

std::string font() {
  std::string d;
  // The height is in twentieths of a point.
  putU16(d, 200);  // 10 points
  putU16(d, 0);
  putU16(d, 0x7FFF);  // automatic colour
  putU16(d, 400);     // normal weight
  putU16(d, 0);
  putU8(d, 0);
  putU8(d, 0);
  putU8(d, 0);
  putU8(d, 0);
  putShortString(d, u"Arial");
  return d;
}

// Style formats leave their attributes to the cells, except the Normal style (format 0).
std::string xf(bool style, bool normal) {
  std::string d;
  putU16(d, 0);                        // font
  putU16(d, 0);                        // number format: General
  putU16(d, style ? 0xFFF5 : 0x0001);  // locked; style formats have no parent
  putU8(d, 0x20);                      // bottom aligned
  putU8(d, 0);
  putU8(d, 0);
  putU8(d, style && !normal ? 0xF4 : 0);  // attributes that a style format leaves to its cells
  putU32(d, 0);
  putU32(d, 0);
  putU16(d, 0x20C0);  // default pattern colours
  return d;
}

std::string normalStyle() {
  std::string d;
  putU16(d, 0x8000);  // built-in, format 0
  putU8(d, 0);        // Normal
  putU8(d, 0xFF);
  return d;
}

bool isHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

// The shared string table, split into SST and CONTINUE records. A string's header never splits;
// its characters may, between two UTF-16 units that are not one surrogate pair, and each
// continuation starts with its own 8-bit/16-bit flag. Counts are in UTF-16 units.
class SstWriter {
 public:
  // Starts with one empty record, which becomes the SST; later ones become CONTINUE. The total
  // counts text cells and unique counts distinct strings, and add must be called once for each of
  // the latter.
  SstWriter(std::uint32_t total, std::uint32_t unique) : records_(1) {
    putU32(records_[0], total);
    putU32(records_[0], unique);
    // Keeps the index to 128 buckets or fewer so that it fits in one record: 10,000 strings give
    // 10000 / 128 + 1 = 79 per bucket and 127 buckets. With few strings, 8 is the least.
    bucketSize_ = std::max<std::uint32_t>(8, unique / 128 + 1);
  }

  void add(std::u16string_view text) {
    const bool wide = !fitsIn8Bits(text);
    const size_t charBytes = wide ? 2 : 1;
    // The 3-byte header and one unit must fit together, or the string starts a new record. That
    // record begins with the string's header and gets no flag byte, as no string is being
    // continued.
    if (space() < 3 + (text.empty() ? 0 : charBytes)) records_.emplace_back();
    // Noted after a possible new record and before the header is written, so that the bucket
    // points at the header of its first string.
    if (count_++ % bucketSize_ == 0)
      buckets_.push_back({records_.size() - 1, records_.back().size()});
    putU16(records_.back(), static_cast<unsigned>(text.size()));
    putU8(records_.back(), wide ? 1 : 0);
    // As an example, 10,000 narrow characters as the first string: 8 bytes of counts and 3 of
    // header leave 8,213 in the SST, and the other 1,787 follow the flag byte of a CONTINUE
    // record.
    while (!text.empty()) {
      size_t fit = std::min(space() / charBytes, text.size());
      // Readers decode each record's characters on their own: a surrogate pair stays whole.
      if (fit < text.size() && fit > 0 && isHighSurrogate(text[fit - 1])) --fit;
      // The record is full, or has room for just half of a pair. The next one opens with its flag
      // byte and the loop tries again; a reader goes by the record's length, so ending it short
      // does no harm.
      if (fit == 0) {
        records_.emplace_back();
        putU8(records_.back(), wide ? 1 : 0);
        continue;
      }
      putChars(records_.back(), text.substr(0, fit), wide);
      text.remove_prefix(fit);
    }
  }

  // Appends the SST, its CONTINUE records and the EXTSST index to the stream.
  void write(std::string& out) const {
    // Buckets know their record and the offset in it; where each record begins in the stream is
    // only known while writing, so the positions are gathered here for the index.
    std::vector<size_t> starts;
    for (size_t i = 0; i < records_.size(); ++i) {
      starts.push_back(out.size());
      putRecord(out, i == 0 ? rSst : rContinue, records_[i]);
    }
    std::string ext;
    putU16(ext, bucketSize_);
    for (const Bucket& b : buckets_) {
      // The first number is a position in the whole stream, so out must already hold everything
      // before the SST. The second counts from the start of the record; both add the 4 header
      // bytes.
      putU32(ext, static_cast<std::uint32_t>(starts[b.record] + 4 + b.offset));
      putU16(ext, static_cast<unsigned>(4 + b.offset));
      putU16(ext, 0);
    }
    putRecord(out, rExtSst, ext);
  }

 private:
  struct Bucket {
    size_t record;
    size_t offset;
  };
  size_t space() const { return kMaxRecordData - records_.back().size(); }

  std::vector<std::string> records_;
  std::vector<Bucket> buckets_;
  std::uint32_t bucketSize_ = 8;
  std::uint32_t count_ = 0;
};

// The pointers in ordered lead to the keys of index. They survive growth and a move because the
// map's nodes stay in place, but a copy of the table would still point into the original.
struct StringTable {
  std::unordered_map<std::u16string, std::uint32_t> index;
  std::vector<const std::u16string*> ordered;
  std::uint32_t references = 0;
};

StringTable collectStrings(const WorkbookData& workbook) {
  StringTable table;
  for (const SheetData& sheet : workbook.sheets) {
    for (const auto& [key, value] : sheet.cells) {
      const auto* text = std::get_if<std::u16string>(&value);
      if (!text) continue;
      // Tested again because cells can be filled without going through set, and the length must
      // fit the 16-bit count.
      if (text->size() > kMaxCellChars) throw std::length_error("text longer than a cell holds");
      ++table.references;
      // The size of ordered before the insertion is the new string's index. Cells holding a, b, a
      // give the indexes 0, 1, 0, with three references and two strings.
      auto [it, inserted] =
          table.index.try_emplace(*text, static_cast<std::uint32_t>(table.ordered.size()));
      if (inserted) table.ordered.push_back(&it->first);
    }
  }
  return table;
}

// Row, column and format index are the six bytes that each cell record written here begins with;
// the value follows.
std::string cellRecordData(std::uint32_t key, unsigned xfIndex) {
  std::string d;
  putU16(d, static_cast<unsigned>(SheetData::rowOf(key)));
  putU16(d, static_cast<unsigned>(SheetData::columnOf(key)));
  putU16(d, xfIndex);
  return d;
}

void putCell(std::string& out, std::uint32_t key, const CellValue& value,
             const StringTable& strings) {
  std::string d = cellRecordData(key, kCellXf);
  if (const auto* text = std::get_if<std::u16string>(&value)) {
    // Cannot miss as long as the table was collected from this same workbook; a missing string
    // would throw std::out_of_range.
    putU32(d, strings.index.at(*text));
    putRecord(out, rLabelSst, d);
  } else if (const auto* number = std::get_if<double>(&value)) {
    putF64(d, *number);
    putRecord(out, rNumber, d);
  } else {
    putU8(d, std::get<bool>(value) ? 1 : 0);
    // Says that the byte before it is a boolean and not an error code; readCellRecord checks this.
    putU8(d, 0);
    putRecord(out, rBoolErr, d);
  }
}

// The ends are one past the last used row and column: cells B2 and D5 give rows 1 to 5 and columns
// 1 to 4. An empty sheet gives four zeros.
std::string dimensions(const SheetData& sheet) {
  std::string d;
  unsigned firstColumn = 0, lastColumn = 0;
  std::uint32_t firstRow = 0, lastRow = 0;
  if (!sheet.cells.empty()) {
    firstRow = SheetData::rowOf(sheet.cells.begin()->first);
    lastRow = SheetData::rowOf(sheet.cells.rbegin()->first) + 1;
    // The map is ordered by row first, so its two ends give the rows, but the columns need a pass
    // over every cell. Starting above any valid column lets the first cell set the minimum.
    firstColumn = kMaxColumns;
    for (const auto& [key, value] : sheet.cells) {
      firstColumn = std::min<unsigned>(firstColumn, SheetData::columnOf(key));
      lastColumn = std::max<unsigned>(lastColumn, SheetData::columnOf(key) + 1);
    }
  }
  putU32(d, firstRow);
  putU32(d, lastRow);
  putU16(d, firstColumn);
  putU16(d, lastColumn);
  putU16(d, 0);
  return d;
}

// Takes the last column as inclusive and writes one past it: cells in columns 2 to 6 are stored as
// 2 and 7.
std::string rowRecord(int row, unsigned firstColumn, unsigned lastColumn) {
  std::string d;
  putU16(d, static_cast<unsigned>(row));
  putU16(d, firstColumn);
  putU16(d, lastColumn + 1);
  putU16(d, 0x00FF);  // default height
  putU16(d, 0);
  putU16(d, 0);
  putU16(d, 0x0100);
  putU16(d, kCellXf);
  return d;
}

// The selected sheet must agree with the index in WINDOW1; encodeStream takes both from
// activeSheet.
std::string window2(bool active) {
  std::string d;
  putU16(d, active ? 0x06B6 : 0x00B6);  // grid, headers, zeros, outline; the active one selected
  putU16(d, 0);
  putU16(d, 0);
  putU16(d, 64);
  putU16(d, 0);
  putU16(d, 0);
  putU16(d, 0);
  putU32(d, 0);
  return d;
}

// Cells go in blocks of 32 rows, each led by the ROW records of its rows.
void putCellTable(std::string& out, const SheetData& sheet, const StringTable& strings) {
  // Relies on the cells being ordered by row and then by column, so that a block, and each row in
  // it, is one unbroken run.
  auto it = sheet.cells.begin();
  while (it != sheet.cells.end()) {
    // Blocks start at multiples of 32 and not at the first cell: a cell in row 40 gives 40 / 32 =
    // 1 and a block end of 64. Stretches without cells produce no block, as the next one is found
    // from the next cell.
    const int blockEnd = (SheetData::rowOf(it->first) / kRowBlock + 1) * kRowBlock;
    const auto blockBegin = it;
    auto blockStop = it;
    while (blockStop != sheet.cells.end() && SheetData::rowOf(blockStop->first) < blockEnd)
      ++blockStop;
    for (auto r = blockBegin; r != blockStop;) {
      const int row = SheetData::rowOf(r->first);
      const unsigned first = SheetData::columnOf(r->first);
      unsigned last = first;
      // With the columns rising inside a row, the first cell met has the lowest column and the
      // last one the highest.
      for (; r != blockStop && SheetData::rowOf(r->first) == row; ++r)
        last = SheetData::columnOf(r->first);
      putRecord(out, rRow, rowRecord(row, first, last));
    }
    for (auto c = blockBegin; c != blockStop; ++c) putCell(out, c->first, c->second, strings);
    it = blockStop;
  }
}

std::string encodeStream(const WorkbookData& workbook) {
  if (workbook.sheets.empty()) throw std::invalid_argument("a workbook needs a sheet");
  // Needed before anything is written: the table goes out with the globals, and the sheets that
  // follow use its indexes.
  const StringTable strings = collectStrings(workbook);
  std::string out;
  putRecord(out, rBof, bof(kBofGlobals));
  putRecord(out, rCodePage, u16Data(1200));  // UTF-16
  putRecord(out, rWindow1, window1(workbook.activeSheet));
  putRecord(out, rDateMode, u16Data(0));
  for (int i = 0; i < 4; ++i) putRecord(out, rFont, font());
  // The style formats go out first so that the single cell format after them gets index 15, the
  // one that cells and rows name as kCellXf.
  for (unsigned i = 0; i < kCellXf; ++i) putRecord(out, rXf, xf(true, i == 0));
  putRecord(out, rXf, xf(false, false));
  putRecord(out, rStyle, normalStyle());
  std::vector<size_t> sheetOffsets;
  for (const SheetData& sheet : workbook.sheets) {
    std::string d;
    // The record is not written yet, so its data will begin four bytes further on, behind the
    // header, with the offset as the first field.
    sheetOffsets.push_back(out.size() + 4);  // where the offset goes, patched below
    putU32(d, 0);
    putU8(d, 0);  // visible
    putU8(d, 0);  // worksheet
    putShortString(d, sheet.name);
    putRecord(out, rBoundSheet, d);
  }
  SstWriter sst(strings.references, static_cast<std::uint32_t>(strings.ordered.size()));
  for (const std::u16string* text : strings.ordered) sst.add(*text);
  sst.write(out);
  putRecord(out, rEof, "");

  for (size_t i = 0; i < workbook.sheets.size(); ++i) {
    const SheetData& sheet = workbook.sheets[i];
    // Set just before the sheet's BOF is written, so the offset leads exactly to it, which is
    // where readSheet expects to begin.
    patchU32(out, sheetOffsets[i], static_cast<std::uint32_t>(out.size()));
    putRecord(out, rBof, bof(kBofWorksheet));
    putRecord(out, rDimensions, dimensions(sheet));
    putCellTable(out, sheet, strings);
    putRecord(out, rWindow2, window2(i == workbook.activeSheet));
    putRecord(out, rEof, "");
  }
  // The zeros come after the last EOF, and readSheet stops there, so they are not taken for
  // records.
  if (out.size() < kMinStandardStream) out.resize(kMinStandardStream, '\0');
  return out;
}

// ---- reading --------------------------------------------------------------------------------

struct RawRecord {
  unsigned type;
  // A view into the stream and not a copy: the stream must live as long as the record is used.
  std::string_view data;
};

class RecordReader {
 public:
  RecordReader(std::string_view stream, size_t offset) : stream_(stream) {
    // The offset comes from the file, so it is checked before the reader moves to it.
    if (offset > stream.size()) throw FormatError("sheet offset outside the workbook stream");
    reader_.skip(offset);
  }
  bool next(RawRecord& record) {
    // Too few bytes for a header simply count as the end. The callers insist on an EOF record, and
    // that is how a stream cut short is noticed.
    if (reader_.remaining() < 4) return false;
    record.type = reader_.u16();
    record.data = reader_.bytes(reader_.u16());
    return true;
  }
  bool peekIs(unsigned type) const {
    // Reads from a copy, so the position stays and the record can still be fetched with next.
    ByteReader copy = reader_;
    return copy.remaining() >= 4 && copy.u16() == type;
  }

 private:
  std::string_view stream_;
  // Built from stream_, which therefore has to be declared before it.
  ByteReader reader_{stream_};
};

// Reads through an SST record and the CONTINUE records behind it as one sequence, except that
// characters resume after a continuation's own 8-bit/16-bit flag.
class ContinuedReader {
 public:
  explicit ContinuedReader(std::vector<std::string_view> segments)
      : segments_(std::move(segments)) {}

  // The wider reads are made of single bytes from here, so a number may begin in one segment and
  // end in the next.
  unsigned u8() {
    advanceIfEmpty();
    return current_.u8();
  }
  unsigned u16() {
    const unsigned low = u8();
    return low | (u8() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | (static_cast<std::uint32_t>(u16()) << 16);
  }
  void skip(size_t n) {
    while (n > 0) {
      advanceIfEmpty();
      const size_t step = std::min(n, current_.remaining());
      current_.skip(step);
      n -= step;
    }
  }
  std::u16string chars(size_t count, bool wide) {
    std::u16string text;
    text.reserve(count);
    while (text.size() < count) {
      // Running out in the middle of a string means the next segment opens with a flag byte, and
      // that flag decides the width from there on: a string can start narrow and go on wide. Using
      // advanceIfEmpty here would take the flag for a character.
      if (current_.atEnd()) {
        advance();
        wide = (current_.u8() & 0x01) != 0;
        continue;
      }
      text += static_cast<char16_t>(wide ? current_.u16() : current_.u8());
    }
    return text;
  }

 private:
  void advance() {
    // A table that promises more than its segments hold ends here and not in a read past the end.
    if (++segment_ >= segments_.size()) throw FormatError("shared string table ends early");
    current_ = ByteReader(segments_[segment_]);
  }
  void advanceIfEmpty() {
    while (current_.atEnd()) advance();
  }

  std::vector<std::string_view> segments_;
  size_t segment_ = 0;
  // Initialised from segments_, so it has to stay declared after it.
  ByteReader current_{segments_.empty() ? std::string_view() : segments_[0]};
};

// The sizes of the optional parts come before the characters and the parts themselves after them:
// formatting runs of 4 bytes each, then an extension block. Both are stepped over to reach the
// next string, so formatting inside a text is not kept.
std::u16string readUnicodeString(ContinuedReader& in) {
  const unsigned count = in.u16();
  const unsigned flags = in.u8();
  const unsigned runs = (flags & 0x08) ? in.u16() : 0;
  const std::uint32_t extension = (flags & 0x04) ? in.u32() : 0;
  std::u16string text = in.chars(count, (flags & 0x01) != 0);
  in.skip(size_t{runs} * 4);
  in.skip(extension);
  return text;
}

std::vector<std::u16string> readSst(const std::vector<std::string_view>& segments) {
  ContinuedReader in(segments);
  in.u32();  // references
  const std::uint32_t unique = in.u32();
  std::vector<std::u16string> strings;
  // The count comes from the file, so no more than 65,536 places are reserved up front; a table
  // that really is larger just grows.
  strings.reserve(std::min<std::uint32_t>(unique, 1u << 16));
  for (std::uint32_t i = 0; i < unique; ++i) strings.push_back(readUnicodeString(in));
  return strings;
}

// The counterpart of putShortString: the length is in units, and the flag chooses one or two bytes
// for each.
std::u16string readShortString(ByteReader& in) {
  const unsigned count = in.u8();
  const bool wide = (in.u8() & 0x01) != 0;
  std::u16string text;
  for (unsigned i = 0; i < count; ++i) text += static_cast<char16_t>(wide ? in.u16() : in.u8());
  return text;
}

// Unpacks a number squeezed into 32 bits. Bit 1 says the upper 30 bits are an integer, bit 0 that
// the result is to be divided by 100. 0xC0E7 has both set: shifted right by 2 it is 12345, which
// gives 123.45.
double decodeRk(std::uint32_t rk) {
  double value;
  if (rk & 0x02) {
    // Made signed before the shift so that negative integers keep their sign.
    value = static_cast<std::int32_t>(rk) >> 2;
  } else {
    // Otherwise the upper 30 bits are the top of a double whose other bits are zero; 0x3FF00000
    // gives 1.0.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 0x01) ? value / 100 : value;
}

void checkBof(std::string_view data, unsigned kind) {
  ByteReader in(data);
  if (in.u16() != kBiff8) throw FormatError("not an Excel 97-2003 workbook");
  if (in.u16() != kind) throw FormatError("unexpected substream kind");
}

void storeCell(SheetData& sheet, unsigned row, unsigned column, CellValue value) {
  try {
    // Row and column come from 16-bit fields, so the casts keep their value, but a column can
    // still lie beyond the sheet; set refuses it, and the caller sees a FormatError about the
    // file.
    sheet.set(static_cast<int>(row), static_cast<int>(column), std::move(value));
  } catch (const std::logic_error&) {
    throw FormatError("cell outside the sheet or text longer than a cell holds");
  }
}

void readCellRecord(const RawRecord& record, SheetData& sheet,
                    const std::vector<std::u16string>& strings) {
  ByteReader in(record.data);
  switch (record.type) {
    case rLabelSst: {
      const unsigned row = in.u16(), column = in.u16();
      // The cell's format index is read past here and in the cases below, so number formats and
      // styles are not kept.
      in.u16();
      const std::uint32_t index = in.u32();
      if (index >= strings.size())
        throw FormatError("string index outside the shared string table");
      storeCell(sheet, row, column, strings[index]);
      break;
    }
    case rLabel: {
      const unsigned row = in.u16(), column = in.u16();
      in.u16();
      // The text has the same layout as a string of the shared table, so a reader with a single
      // segment can decode it.
      ContinuedReader text({in.bytes(in.remaining())});
      storeCell(sheet, row, column, readUnicodeString(text));
      break;
    }
    case rNumber: {
      const unsigned row = in.u16(), column = in.u16();
      in.u16();
      storeCell(sheet, row, column, in.f64());
      break;
    }
    case rRk: {
      const unsigned row = in.u16(), column = in.u16();
      in.u16();
      storeCell(sheet, row, column, decodeRk(in.u32()));
      break;
    }
    case rMulRk: {
      const unsigned row = in.u16();
      unsigned column = in.u16();
      // Each cell takes 6 bytes, a format index and a packed number, and the record ends with a
      // 2-byte last column. Three cells leave 20 bytes here, and the loop stops when just the last
      // 2 remain.
      while (in.remaining() > 2) {
        in.u16();
        storeCell(sheet, row, column++, decodeRk(in.u32()));
      }
      break;
    }
    case rBoolErr: {
      const unsigned row = in.u16(), column = in.u16();
      in.u16();
      const unsigned value = in.u8();
      if (in.u8() == 0) storeCell(sheet, row, column, value != 0);  // error values are dropped
      break;
    }
    case rFormula:
    case rArray:
    // Stops the whole load, so a workbook does not open with its formula cells silently missing.
    case rShrFmla: throw FormatError("workbooks with formulas are not supported");
    // Other records are passed over, and what they describe is absent from the file after the next
    // save.
    default: break;
  }
}

SheetData readSheet(std::string_view stream, size_t offset, std::u16string name,
                    const std::vector<std::u16string>& strings) {
  SheetData sheet;
  sheet.name = std::move(name);
  RecordReader records(stream, offset);
  RawRecord record;
  if (!records.next(record) || record.type != rBof)
    throw FormatError("sheet does not start with BOF");
  checkBof(record.data, kBofWorksheet);
  while (records.next(record)) {
    // The one successful way out; a sheet whose records run out first is refused below.
    if (record.type == rEof) return sheet;
    if (record.type == rBof) throw FormatError("nested substreams are not supported");
    readCellRecord(record, sheet, strings);
  }
  throw FormatError("sheet without EOF");
}

}  // namespace

std::string encodeWorkbook(const WorkbookData& workbook) {
  return buildCompoundFile(u"Workbook", encodeStream(workbook));
}

WorkbookData decodeWorkbook(std::string_view file) {
  const std::string stream = readCompoundStream(file, u"Workbook");
  RecordReader records(stream, 0);
  RawRecord record;
  if (!records.next(record) || record.type != rBof)
    throw FormatError("workbook does not start with BOF");
  checkBof(record.data, kBofGlobals);

  struct SheetEntry {
    std::uint32_t offset;
    std::u16string name;
  };
  std::vector<SheetEntry> entries;
  std::vector<std::u16string> strings;
  size_t activeSheet = 0;
  bool ended = false;
  // Only the globals are read here. The sheets wait until the loop is over, so the strings are
  // complete whatever order these records come in.
  while (!ended && records.next(record)) {
    ByteReader in(record.data);
    switch (record.type) {
      case rEof: ended = true; break;
      case rWindow1:
        in.skip(10);
        activeSheet = in.u16();
        break;
      case rBoundSheet: {
        const std::uint32_t offset = in.u32();
        in.u8();
        if (in.u8() != 0) throw FormatError("chart and macro sheets are not supported");
        entries.push_back({offset, readShortString(in)});
        break;
      }
      case rSst: {
        std::vector<std::string_view> segments{record.data};
        // Takes just the CONTINUE records directly behind the SST; those that follow other records
        // fall into the default branch.
        while (records.peekIs(rContinue)) {
          records.next(record);
          segments.push_back(record.data);
        }
        strings = readSst(segments);
        break;
      }
      default: break;
    }
  }
  if (!ended) throw FormatError("workbook globals without EOF");
  if (entries.empty()) throw FormatError("workbook without sheets");
  // Each sheet has a stretch of the stream of its own; sheets that share one would be read
  // again for every entry.
  std::vector<std::uint32_t> offsets;
  // Sorted as a separate list so that entries keeps the order of the sheets; equal offsets end up
  // side by side for adjacent_find.
  for (const SheetEntry& entry : entries) offsets.push_back(entry.offset);
  std::sort(offsets.begin(), offsets.end());
  if (std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end()) {
    throw FormatError("two sheets at one place in the workbook stream");
  }

  WorkbookData workbook;
  for (SheetEntry& entry : entries)
    workbook.sheets.push_back(readSheet(stream, entry.offset, std::move(entry.name), strings));
  // The index comes from the file and may point past the sheets; the first sheet is used then.
  workbook.activeSheet = activeSheet < workbook.sheets.size() ? activeSheet : 0;
  return workbook;
}

// ---- files ----------------------------------------------------------------------------------

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Owns a file descriptor, with -1 for none. It can be moved but not copied or assigned, so no two
// objects close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor that was handed on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// write may take fewer bytes than offered, so the part written is dropped from the view and the
// rest is tried again. An interrupted call is repeated.
void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A new file next to path, with the permissions an ordinary new file gets.
std::pair<Fd, std::string> createTemporaryBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id keeps processes apart and the counter keeps calls within one apart. Staying
    // in the target's folder matters because rename does not work across file systems.
    std::string name = path + ".~" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    // O_EXCL refuses a name that already exists, so no other file is overwritten. That case tries
    // the next number, up to 100 times; other errors end at once.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {Fd(fd), std::move(name)};
    if (errno != EEXIST) throwErrno("cannot create " + path);
  }
  throwErrno("cannot create " + path);
}

}  // namespace

void writeWorkbookFile(const std::string& path, const WorkbookData& workbook) {
  // Encoded before any file is created, so a workbook that cannot be encoded leaves the disk
  // untouched.
  const std::string bytes = encodeWorkbook(workbook);
  auto [fd, temporary] = createTemporaryBeside(path);
  try {
    // The order matters: the data is written, flushed and closed before rename puts it in place,
    // so until then path still holds the old file. An error at any step removes the temporary file
    // and is passed on.
    writeAll(fd.get(), bytes, path);
    if (::fsync(fd.get()) != 0) throwErrno("cannot write " + path);
    // Closed by hand because a failing close is an error to report, which the destructor of Fd
    // ignores. The release beforehand prevents a second close.
    if (::close(fd.release()) != 0) throwErrno("cannot write " + path);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno("cannot replace " + path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

WorkbookData readWorkbookFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno("cannot open " + path);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read " + path);
    }
    // Zero bytes mean the end of the file. It is read whole before decoding, since the records are
    // decoded as views into memory.
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return decodeWorkbook(bytes);
}

}  // namespace sheet
