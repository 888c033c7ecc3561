// Views of a stored table record (a Metatable row) and of its dbField entries, read and
// written as 32-bit little-endian words at the offsets of the file format.
#pragma once

#include <cstdint>
#include <cstring>

namespace dbStoredWords {
inline uint32_t get(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void put(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
}  // namespace dbStoredWords

// A {size, offs} text whose offs counts from base.
class dbStoredText {
 public:
  dbStoredText(const uint8_t* base, const uint8_t* pair) : base_(base), pair_(pair) {}
  uint32_t size() const { return dbStoredWords::get(pair_); }
  uint32_t offs() const { return dbStoredWords::get(pair_ + 4); }
  const char* text() const { return reinterpret_cast<const char*>(base_ + offs()); }

 private:
  const uint8_t* base_;
  const uint8_t* pair_;
};

// One 44-byte dbField entry; the offs of its texts count from the entry itself.
class dbStoredField {
 public:
  static constexpr uint32_t entrySize = 44;

  dbStoredText name() const { return dbStoredText(e_, e_ + 0); }
  dbStoredText tableName() const { return dbStoredText(e_, e_ + 8); }
  dbStoredText inverse() const { return dbStoredText(e_, e_ + 16); }
  uint32_t type() const { return dbStoredWords::get(e_ + 24); }
  uint32_t offset() const { return dbStoredWords::get(e_ + 28); }
  uint32_t size() const { return dbStoredWords::get(e_ + 32); }
  uint32_t hashTable() const { return dbStoredWords::get(e_ + 36); }
  uint32_t tTree() const { return dbStoredWords::get(e_ + 40); }

  // The text setters write the text at record position pos and return the position behind it.
  uint32_t setName(uint32_t pos, const char* text) { return setText(0, pos, text); }
  uint32_t setTableName(uint32_t pos, const char* text) { return setText(8, pos, text); }
  uint32_t setInverse(uint32_t pos, const char* text) { return setText(16, pos, text); }
  void setType(uint32_t v) { dbStoredWords::put(e_ + 24, v); }
  void setOffset(uint32_t v) { dbStoredWords::put(e_ + 28, v); }
  void setSize(uint32_t v) { dbStoredWords::put(e_ + 32, v); }
  void setHashTable(uint32_t v) { dbStoredWords::put(e_ + 36, v); }
  void setTTree(uint32_t v) { dbStoredWords::put(e_ + 40, v); }

  uint8_t* address() const { return e_; }

 private:
  friend class dbStoredTable;
  dbStoredField(uint8_t* record, uint32_t entryPos)
      : e_(record + entryPos), record_(record), entryPos_(entryPos) {}
  uint32_t setText(uint32_t member, uint32_t pos, const char* text) {
    const uint32_t n = uint32_t(std::strlen(text)) + 1;
    std::memcpy(record_ + pos, text, n);
    dbStoredWords::put(e_ + member, n);
    dbStoredWords::put(e_ + member + 4, pos - entryPos_);
    return pos + n;
  }

  uint8_t* e_;
  uint8_t* record_;
  uint32_t entryPos_;
};

// A table record: row header, name, fields, fixedSize, nRows, nColumns, firstRow, lastRow,
// then the dbField entries at 48 and the texts.
class dbStoredTable {
 public:
  static constexpr uint32_t fieldsOffset = 48;

  explicit dbStoredTable(uint8_t* record) : r_(record) {}

  uint32_t rowSize() const { return dbStoredWords::get(r_ + 0); }
  uint32_t next() const { return dbStoredWords::get(r_ + 4); }
  uint32_t prev() const { return dbStoredWords::get(r_ + 8); }
  dbStoredText name() const { return dbStoredText(r_, r_ + 12); }
  uint32_t fieldCount() const { return dbStoredWords::get(r_ + 20); }
  uint32_t fieldsOffs() const { return dbStoredWords::get(r_ + 24); }
  uint32_t fixedSize() const { return dbStoredWords::get(r_ + 28); }
  uint32_t nRows() const { return dbStoredWords::get(r_ + 32); }
  uint32_t nColumns() const { return dbStoredWords::get(r_ + 36); }
  uint32_t firstRow() const { return dbStoredWords::get(r_ + 40); }
  uint32_t lastRow() const { return dbStoredWords::get(r_ + 44); }
  dbStoredField field(uint32_t i) const {
    return dbStoredField(r_, fieldsOffs() + dbStoredField::entrySize * i);
  }

  // Writes the table name at pos; returns the position behind it.
  uint32_t setName(uint32_t pos, const char* text) {
    const uint32_t n = uint32_t(std::strlen(text)) + 1;
    std::memcpy(r_ + pos, text, n);
    dbStoredWords::put(r_ + 12, n);
    dbStoredWords::put(r_ + 16, pos);
    return pos + n;
  }
  void setFields(uint32_t count, uint32_t offs) {
    dbStoredWords::put(r_ + 20, count);
    dbStoredWords::put(r_ + 24, offs);
  }
  void setFixedSize(uint32_t v) { dbStoredWords::put(r_ + 28, v); }
  void setNRows(uint32_t v) { dbStoredWords::put(r_ + 32, v); }
  void setNColumns(uint32_t v) { dbStoredWords::put(r_ + 36, v); }
  void setFirstRow(uint32_t v) { dbStoredWords::put(r_ + 40, v); }
  void setLastRow(uint32_t v) { dbStoredWords::put(r_ + 44, v); }

  uint8_t* address() const { return r_; }

 private:
  uint8_t* r_;
};
