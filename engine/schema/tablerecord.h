// Views of a stored table record (a Metatable row) and of its dbField entries, read and
// written as unaligned 32-bit words at the offsets of the structs of engine/storage/layout.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/base/words.h"
#include "engine/storage/layout.h"

// A {size, offs} text whose offs counts from base.
class dbStoredText {
 public:
  // The view keeps both pointers and copies nothing, so it is usable only as long as the record
  // stays at the same address.
  dbStoredText(const uint8_t* base, const uint8_t* pair) : base_(base), pair_(pair) {}
  // The count includes the terminating zero when the text was written by the setters below: "abc"
  // has size 4.
  uint32_t size() const { return dbLoad32(pair_ + offsetof(dbVarying, size)); }
  uint32_t offs() const { return dbLoad32(pair_ + offsetof(dbVarying, offs)); }
  // Points into the record itself. The setters copy the terminating zero along, so a text they
  // wrote can be used as a C string.
  const char* text() const { return reinterpret_cast<const char*>(base_ + offs()); }

 private:
  const uint8_t* base_;
  const uint8_t* pair_;
};

// One dbField entry; the offs of its texts count from the entry itself.
class dbStoredField {
 public:
  // The distance between neighbouring entries, which dbStoredTable::field multiplies by the index.
  static constexpr uint32_t entrySize = sizeof(dbField);

  dbStoredText name() const { return text(offsetof(dbField, name)); }
  dbStoredText tableName() const { return text(offsetof(dbField, tableName)); }
  dbStoredText inverse() const { return text(offsetof(dbField, inverse)); }
  uint32_t type() const { return word(offsetof(dbField, type)); }
  uint32_t offset() const { return word(offsetof(dbField, offset)); }
  uint32_t size() const { return word(offsetof(dbField, size)); }
  uint32_t hashTable() const { return word(offsetof(dbField, hashTable)); }
  uint32_t tTree() const { return word(offsetof(dbField, tTree)); }

  // The text setters write the text at record position pos and return the position behind it.
  uint32_t setName(uint32_t pos, const char* text) {
    return setText(offsetof(dbField, name), pos, text);
  }
  uint32_t setTableName(uint32_t pos, const char* text) {
    return setText(offsetof(dbField, tableName), pos, text);
  }
  uint32_t setInverse(uint32_t pos, const char* text) {
    return setText(offsetof(dbField, inverse), pos, text);
  }
  void setType(uint32_t v) { setWord(offsetof(dbField, type), v); }
  void setOffset(uint32_t v) { setWord(offsetof(dbField, offset), v); }
  void setSize(uint32_t v) { setWord(offsetof(dbField, size), v); }
  void setHashTable(uint32_t v) { setWord(offsetof(dbField, hashTable), v); }
  void setTTree(uint32_t v) { setWord(offsetof(dbField, tTree), v); }

  uint8_t* address() const { return e_; }

 private:
  friend class dbStoredTable;
  // Private, so that entries come from dbStoredTable::field. Both origins are kept because setText
  // places the bytes by their position in the record but stores offs relative to the entry.
  dbStoredField(uint8_t* record, uint32_t entryPos)
      : e_(record + entryPos), record_(record), entryPos_(entryPos) {}
  uint32_t word(size_t member) const { return dbLoad32(e_ + member); }
  void setWord(size_t member, uint32_t v) { dbStore32(e_ + member, v); }
  dbStoredText text(size_t member) const { return dbStoredText(e_, e_ + member); }
  // With the entry at 200 and "id" written at 500, size becomes 3 and offs 300; text() later adds
  // 300 to the entry address and finds the bytes again. The result is 503, which can be passed as
  // pos to the next setter. The caller must have reserved room in the record for the text and its
  // zero, as no bound is checked here.
  uint32_t setText(size_t member, uint32_t pos, const char* text) {
    const uint32_t n = uint32_t(std::strlen(text)) + 1;
    std::memcpy(record_ + pos, text, n);
    setWord(member + offsetof(dbVarying, size), n);
    setWord(member + offsetof(dbVarying, offs), pos - entryPos_);
    return pos + n;
  }

  uint8_t* e_;
  uint8_t* record_;
  uint32_t entryPos_;
};

// A table record (dbTable): row header, name, fields, fixedSize, nRows, nColumns, firstRow,
// lastRow, then the dbField entries and the texts.
class dbStoredTable {
 public:
  // The position right behind the fixed part of the record. field() does not use it but reads the
  // stored fieldsOffs().
  static constexpr uint32_t fieldsOffset = sizeof(dbTable);

  explicit dbStoredTable(uint8_t* record) : r_(record) {}

  uint32_t rowSize() const { return word(offsetof(dbTable, header) + offsetof(dbRowHeader, size)); }
  uint32_t next() const { return word(offsetof(dbTable, header) + offsetof(dbRowHeader, next)); }
  uint32_t prev() const { return word(offsetof(dbTable, header) + offsetof(dbRowHeader, prev)); }
  // The base is the record start, so this offs is a record position, unlike those of the field
  // texts.
  dbStoredText name() const { return dbStoredText(r_, r_ + offsetof(dbTable, name)); }
  // The size half of the fields pair counts entries, not bytes.
  uint32_t fieldCount() const {
    return word(offsetof(dbTable, fields) + offsetof(dbVarying, size));
  }
  uint32_t fieldsOffs() const {
    return word(offsetof(dbTable, fields) + offsetof(dbVarying, offs));
  }
  uint32_t fixedSize() const { return word(offsetof(dbTable, fixedSize)); }
  uint32_t nRows() const { return word(offsetof(dbTable, nRows)); }
  uint32_t nColumns() const { return word(offsetof(dbTable, nColumns)); }
  uint32_t firstRow() const { return word(offsetof(dbTable, firstRow)); }
  uint32_t lastRow() const { return word(offsetof(dbTable, lastRow)); }
  // Relies on the stored fieldsOffs(), so a new record needs setFields before its entries can be
  // addressed. The index is not compared with fieldCount(); callers must keep i below it.
  dbStoredField field(uint32_t i) const {
    return dbStoredField(r_, fieldsOffs() + dbStoredField::entrySize * i);
  }

  // Writes the table name at pos; returns the position behind it.
  uint32_t setName(uint32_t pos, const char* text) {
    // The record start is the origin of offs here, so pos is stored unchanged: "Row" at 300 gives
    // size 4, offs 300 and the result 304.
    const uint32_t n = uint32_t(std::strlen(text)) + 1;
    std::memcpy(r_ + pos, text, n);
    setWord(offsetof(dbTable, name) + offsetof(dbVarying, size), n);
    setWord(offsetof(dbTable, name) + offsetof(dbVarying, offs), pos);
    return pos + n;
  }
  // Stores only the pair that describes the entries; the entries themselves are filled through
  // field(i) afterwards.
  void setFields(uint32_t count, uint32_t offs) {
    setWord(offsetof(dbTable, fields) + offsetof(dbVarying, size), count);
    setWord(offsetof(dbTable, fields) + offsetof(dbVarying, offs), offs);
  }
  void setFixedSize(uint32_t v) { setWord(offsetof(dbTable, fixedSize), v); }
  void setNRows(uint32_t v) { setWord(offsetof(dbTable, nRows), v); }
  void setNColumns(uint32_t v) { setWord(offsetof(dbTable, nColumns), v); }
  void setFirstRow(uint32_t v) { setWord(offsetof(dbTable, firstRow), v); }
  void setLastRow(uint32_t v) { setWord(offsetof(dbTable, lastRow), v); }

  uint8_t* address() const { return r_; }

 private:
  uint32_t word(size_t member) const { return dbLoad32(r_ + member); }
  void setWord(size_t member, uint32_t v) { dbStore32(r_ + member, v); }

  uint8_t* r_;
};
