#include "engine/check/rowcheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t get32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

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
  if (t.size < 48) return "";
  uint32_t n = get32(t.p + 12), offs = get32(t.p + 16);
  if (n == 0 || !t.holds(offs, n) || t.p[offs + n - 1] != 0) return "";
  return std::string(t.p + offs);
}

// A top-level string or array of a table, as its dbField entries describe it.
struct VaryingField {
  std::string name;
  uint32_t type;         // 7 string, 9 array
  uint32_t offset;       // of its {size, offs} pair in the row
  uint32_t elementSize;  // bytes per element (1 for a string)
};

// The text at offs of a table record, or "" when it does not lie inside.
std::string textAt(const Object& t, uint64_t offs, uint32_t size) {
  if (size == 0 || !t.holds(offs, size) || t.p[offs + size - 1] != 0) return "";
  return std::string(t.p + offs);
}

// The strings and arrays outside array elements whose pairs lie in the fixed part.
std::vector<VaryingField> varyingFields(const Object& table, uint32_t fixedSize) {
  std::vector<VaryingField> fields;
  uint32_t count = get32(table.p + 20), fieldsOffs = get32(table.p + 24);
  if (!table.holds(fieldsOffs, uint64_t(count) * 44)) return fields;
  std::vector<std::string> names(count);
  for (uint32_t i = 0; i < count; i++) {
    const char* e = table.p + fieldsOffs + 44 * i;
    names[i] = textAt(table, uint64_t(fieldsOffs) + 44 * i + get32(e + 4), get32(e));
  }
  for (uint32_t i = 0; i < count; i++) {
    const char* e = table.p + fieldsOffs + 44 * i;
    uint32_t type = get32(e + 24), offset = get32(e + 28);
    if ((type != 7 && type != 9) || names[i].empty() || names[i].find('[') != std::string::npos)
      continue;
    if (uint64_t(offset) + 8 > fixedSize) continue;
    uint32_t elementSize = 1;
    if (type == 9) {
      elementSize = 0;  // from the entry named name + "[]"
      for (uint32_t k = 0; k < count; k++) {
        if (names[k] == names[i] + "[]") elementSize = get32(table.p + fieldsOffs + 44 * k + 32);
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
    uint32_t n = get32(row.p + f.offset), offs = get32(row.p + f.offset + 4);
    if (f.type == 9 && n == 0) continue;
    uint64_t bytes = uint64_t(n) * f.elementSize;
    if (offs < fixedSize || !row.holds(offs, bytes)) {
      problems.push_back("table " + name + ": row " + std::to_string(id) + ": field " + f.name +
                         format(" {%u, %u} lies outside the row of %u bytes", n, offs, row.size));
    } else if (f.type == 7 && (n == 0 || row.p[offs + n - 1] != 0)) {
      problems.push_back("table " + name + ": row " + std::to_string(id) + ": text of field " +
                         f.name + " is not terminated");
    }
  }
}

// Walks the row list of one table record; returns the number of rows walked.
void checkRowList(const dbCheckView& view, const Object& table, uint32_t tableId,
                  const std::string& name, bool rowsAreTables, std::vector<std::string>& problems) {
  const uint32_t nRows = get32(table.p + 32), firstRow = get32(table.p + 40),
                 lastRow = get32(table.p + 44);
  const uint32_t fixedSize = get32(table.p + 28);
  const std::vector<VaryingField> fields =
      rowsAreTables ? std::vector<VaryingField>() : varyingFields(table, fixedSize);
  uint32_t count = 0, prev = 0;
  for (uint32_t id = firstRow; id != 0;) {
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
    uint32_t least = std::max<uint32_t>(rowsAreTables ? 48 : fixedSize, 12);
    if (row.size < least) {
      problems.push_back("table " + name +
                         format(": row %u has %u bytes, less than %u", id, row.size, least));
      return;
    }
    if (get32(row.p + 8) != prev) {
      problems.push_back(
          "table " + name +
          format(": row %u links back to %u instead of %u", id, get32(row.p + 8), prev));
    }
    if (!rowsAreTables) checkVaryingParts(fields, fixedSize, row, id, name, problems);
    prev = id;
    uint32_t next = get32(row.p + 4);
    if (id == lastRow) {
      if (next != 0) {
        problems.push_back("table " + name + format(": last row %u links on to %u", id, next));
      }
      break;
    }
    id = next;
  }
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
  if (meta.size < 48) {
    problems.push_back("the Metatable row is too short");
    return;
  }
  checkRowList(view, meta, dbMetatableId, "Metatable", true, problems);
  uint32_t n = 0;
  for (uint32_t id = get32(meta.p + 40);
       id != 0 && n <= get32(meta.p + 32) && n <= view.usedIdCount && view.isRow(id); n++) {
    Object table{view.object(id), view.objectSize(id)};
    if (table.size < 48) break;
    std::string name = tableName(table);
    if (name.empty()) {
      problems.push_back(format("table record %u has no valid name", id));
    }
    checkRowList(view, table, id, name.empty() ? std::to_string(id) : name, false, problems);
    if (id == get32(meta.p + 44)) break;
    id = get32(table.p + 4);
  }
}
