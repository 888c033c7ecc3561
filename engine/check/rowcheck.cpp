/*
 * Checks the doubly linked row lists and the strings and arrays stored in the rows. dbCheckRows
 * first walks the Metatable's list, whose rows are the table records, and then uses each record to
 * walk that table's own list. checkRowList tests links, sizes and counts, and hands each ordinary
 * row to checkVaryingParts with the field list that varyingFields built once for the table. Values
 * read from the image are tested against the object's size before they are used as positions, and
 * most problems are reported without ending the pass.
 */
#include "engine/check/rowcheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/words.h"
#include "engine/schema/class.h"
#include "engine/storage/layout.h"

namespace {

// Offsets of the stored table record and its field entries (engine/storage/layout.h).
constexpr size_t tableNameAt = offsetof(dbTable, name);
constexpr size_t tableFields = offsetof(dbTable, fields);
constexpr size_t varyingSize = offsetof(dbVarying, size);
constexpr size_t varyingOffs = offsetof(dbVarying, offs);

// Takes numbers only, and each fmt must use %u. Callers join names on outside it, so a '%' in a
// table name is not read as a conversion.
std::string format(const char* fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
  char text[200];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

// One row-like object (a table record or a row) with its bounds known.
struct Object {
  const char* p;
  uint32_t size;
  // Whether [offs, offs + n) lies inside the object.
  bool holds(uint64_t offs, uint64_t n) const { return offs <= size && n <= size - offs; }
};

// The stored name of a table record, or "" when it does not lie inside the record.
std::string tableName(const Object& t) {
  if (t.size < sizeof(dbTable)) return "";
  uint32_t n = dbLoad32(t.p + tableNameAt + varyingSize),
           offs = dbLoad32(t.p + tableNameAt + varyingOffs);
  // The order matters: n must not be 0 for offs + n - 1 to make sense, and the byte may be read
  // only once the range is known to be inside. The size counts the final zero, so "abc" has n = 4.
  if (n == 0 || !t.holds(offs, n) || t.p[offs + n - 1] != 0) return "";
  return std::string(t.p + offs);
}

// A top-level string or array of a table, as its dbField entries describe it.
struct VaryingField {
  std::string name;
  uint32_t type;         // tpString or tpArray
  uint32_t offset;       // of its {size, offs} pair in the row
  uint32_t elementSize;  // bytes per element (1 for a string)
};

// The text at offs of a table record, or "" when it does not lie inside.
std::string textAt(const Object& t, uint64_t offs, uint32_t size) {
  // The offset is 64 bits wide because callers add an entry's position to a stored offset, a sum
  // that could wrap in 32 bits.
  if (size == 0 || !t.holds(offs, size) || t.p[offs + size - 1] != 0) return "";
  return std::string(t.p + offs);
}

// The strings and arrays outside array elements whose pairs lie in the fixed part.
std::vector<VaryingField> varyingFields(const Object& table, uint32_t fixedSize) {
  std::vector<VaryingField> fields;
  uint32_t count = dbLoad32(table.p + tableFields + varyingSize),
           fieldsOffs = dbLoad32(table.p + tableFields + varyingOffs);
  // Tested before names is allocated, so a damaged count cannot ask for more entries than the
  // record has room for.
  if (!table.holds(fieldsOffs, uint64_t(count) * sizeof(dbField))) return fields;
  std::vector<std::string> names(count);
  for (uint32_t i = 0; i < count; i++) {
    const char* e = table.p + fieldsOffs + sizeof(dbField) * i;
    // The names are read in a pass of their own because an array below looks up its element entry
    // by name, wherever that stands. A name's offset counts from its own entry.
    names[i] = textAt(table,
                      uint64_t(fieldsOffs) + sizeof(dbField) * i +
                          dbLoad32(e + offsetof(dbField, name) + varyingOffs),
                      dbLoad32(e + offsetof(dbField, name) + varyingSize));
  }
  for (uint32_t i = 0; i < count; i++) {
    const char* e = table.p + fieldsOffs + sizeof(dbField) * i;
    uint32_t type = dbLoad32(e + offsetof(dbField, type));
    uint32_t offset = dbLoad32(e + offsetof(dbField, offset));
    // A '[' marks a part of an array element, whose pair is not in the fixed part of the row:
    // "items" is kept, "items[]" and "items[].title" are skipped.
    if ((type != tpString && type != tpArray) || names[i].empty() ||
        names[i].find('[') != std::string::npos)
      continue;
    // checkVaryingParts reads the pair without a test of its own and relies on this one, together
    // with the least row size in checkRowList.
    if (uint64_t(offset) + sizeof(dbVarying) > fixedSize) continue;
    uint32_t elementSize = 1;
    if (type == tpArray) {
      // Stays 0 when no such entry exists; the array's length then adds no bytes and only its
      // offset is tested.
      elementSize = 0;  // from the entry named name + "[]"
      for (uint32_t k = 0; k < count; k++) {
        if (names[k] == names[i] + "[]")
          elementSize =
              dbLoad32(table.p + fieldsOffs + sizeof(dbField) * k + offsetof(dbField, size));
      }
    }
    fields.push_back({names[i], type, offset, elementSize});
  }
  return fields;
}

// Checks the pairs of one row's strings and arrays: inside the row, texts terminated.
void checkVaryingParts(const std::vector<VaryingField>& fields, uint32_t fixedSize,
                       const Object& row, uint32_t id, const std::string& name,
                       std::vector<std::string>& problems) {
  for (const VaryingField& f : fields) {
    uint32_t n = dbLoad32(row.p + f.offset + varyingSize);
    uint32_t offs = dbLoad32(row.p + f.offset + varyingOffs);
    // An empty array has no bytes to place, so its offset is ignored. A string of size 0 is an
    // error, since even an empty text stores its final zero.
    if (f.type == tpArray && n == 0) continue;
    // In 32 bits, 2^30 elements of 8 bytes would wrap to 0 and pass.
    uint64_t bytes = uint64_t(n) * f.elementSize;
    // The bytes must start after the fixed part and end inside the row: in a row of 64 bytes, {6,
    // 60} fails because only 4 bytes remain.
    if (offs < fixedSize || !row.holds(offs, bytes)) {
      problems.push_back("table " + name + ": row " + std::to_string(id) + ": field " + f.name +
                         format(" {%u, %u} lies outside the row of %u bytes", n, offs, row.size));
    } else if (f.type == tpString && (n == 0 || row.p[offs + n - 1] != 0)) {
      problems.push_back("table " + name + ": row " + std::to_string(id) + ": text of field " +
                         f.name + " is not terminated");
    }
  }
}

// Walks the row list of one table record; returns the number of rows walked.
void checkRowList(const dbCheckView& view, const Object& table, uint32_t tableId,
                  const std::string& name, bool rowsAreTables, std::vector<std::string>& problems) {
  const uint32_t nRows = dbLoad32(table.p + offsetof(dbTable, nRows));
  const uint32_t firstRow = dbLoad32(table.p + offsetof(dbTable, firstRow));
  const uint32_t lastRow = dbLoad32(table.p + offsetof(dbTable, lastRow));
  const uint32_t fixedSize = dbLoad32(table.p + offsetof(dbTable, fixedSize));
  const std::vector<VaryingField> fields =
      rowsAreTables ? std::vector<VaryingField>() : varyingFields(table, fixedSize);
  uint32_t count = 0, prev = 0;
  for (uint32_t id = firstRow; id != 0;) {
    // A list without a cycle cannot hold more rows than there are ids.
    if (count > view.usedIdCount) {
      problems.push_back("table " + name + ": the row list has a cycle");
      return;
    }
    if (!view.isRow(id)) {
      problems.push_back("table " + name +
                         format(": row list names id %u, which is not a row", id));
      return;
    }
    Object row{view.object(id), view.objectSize(id)};
    count += 1;
    // The header size is included because a stored fixedSize may be smaller, and prev and next are
    // read below. Table records must hold a whole dbTable.
    uint32_t least =
        std::max<uint32_t>(rowsAreTables ? sizeof(dbTable) : fixedSize, sizeof(dbRowHeader));
    if (row.size < least) {
      problems.push_back("table " + name +
                         format(": row %u has %u bytes, less than %u", id, row.size, least));
      return;
    }
    const uint32_t rowPrev = dbLoad32(row.p + offsetof(dbRowHeader, prev));
    // The first row must link back to 0. The walk goes on after a mismatch, since it depends on
    // next alone.
    if (rowPrev != prev) {
      problems.push_back("table " + name +
                         format(": row %u links back to %u instead of %u", id, rowPrev, prev));
    }
    if (!rowsAreTables) checkVaryingParts(fields, fixedSize, row, id, name, problems);
    prev = id;
    uint32_t next = dbLoad32(row.p + offsetof(dbRowHeader, next));
    if (id == lastRow) {
      if (next != 0 && !view.lastRowLinksCutByRecovery) {
        problems.push_back("table " + name + format(": last row %u links on to %u", id, next));
      }
      break;
    }
    id = next;
  }
  // prev is now the last row visited, or 0 for an empty list, which therefore needs lastRow to be
  // 0.
  if (prev != lastRow) {
    problems.push_back("table " + name +
                       format(": the row list ends at %u, lastRow is %u", prev, lastRow));
  }
  if (count != nRows) {
    problems.push_back("table " + name +
                       format(": %u rows on the list, nRows is %u", count, nRows));
  }
  (void)tableId;
}

}  // namespace

void dbCheckRows(const dbCheckView& view, std::vector<std::string>& problems) {
  if (!view.isRow(dbMetatableId)) {
    problems.push_back("the Metatable (id 1) is not a row");
    return;
  }
  Object meta{view.object(dbMetatableId), view.objectSize(dbMetatableId)};
  if (meta.size < sizeof(dbTable)) {
    problems.push_back("the Metatable row is too short");
    return;
  }
  checkRowList(view, meta, dbMetatableId, "Metatable", true, problems);
  uint32_t n = 0;
  const uint32_t tables = dbLoad32(meta.p + offsetof(dbTable, nRows));
  const uint32_t lastTable = dbLoad32(meta.p + offsetof(dbTable, lastRow));
  // Ends quietly on a bad link or a cycle, because checkRowList has already walked this same list
  // and reported it.
  for (uint32_t id = dbLoad32(meta.p + offsetof(dbTable, firstRow));
       id != 0 && n <= tables && n <= view.usedIdCount && view.isRow(id); n++) {
    Object table{view.object(id), view.objectSize(id)};
    if (table.size < sizeof(dbTable)) break;
    std::string name = tableName(table);
    if (name.empty()) {
      problems.push_back(format("table record %u has no valid name", id));
    }
    // A table without a valid name is still checked, with its id standing in for the name.
    checkRowList(view, table, id, name.empty() ? std::to_string(id) : name, false, problems);
    if (id == lastTable) break;
    id = dbLoad32(table.p + offsetof(dbRowHeader, next));
  }
}
