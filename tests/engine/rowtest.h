// Helpers of the row and schema tests: reading a table's rows straight from the database.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/schema/class.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"

namespace rowtest {

// The table record of a bound descriptor. Requires: a transaction.
inline const dbTable* tableRecord(dbDatabase& db, const dbTableDescriptor& t) {
  return reinterpret_cast<const dbTable*>(db.rowAddress(t.tableId));
}

// The ids of the table's rows in list order. Requires: a transaction.
inline std::vector<oid_t> rowIds(dbDatabase& db, const dbTableDescriptor& t) {
  std::vector<oid_t> ids;
  for (oid_t id = tableRecord(db, t)->firstRow; id != 0;
       id = reinterpret_cast<const dbRowHeader*>(db.rowAddress(id))->next) {
    ids.push_back(id);
    if (ids.size() > 1000000) break;
  }
  return ids;
}

// The row as it is stored (header included). Requires: a transaction.
inline std::string rowBytes(dbDatabase& db, oid_t id) {
  const char* row = db.rowAddress(id);
  return std::string(row, reinterpret_cast<const dbRowHeader*>(row)->size);
}

// Unpacks row id into obj (texts then point into the database). Requires: a transaction.
inline void fetch(dbDatabase& db, dbTableDescriptor& t, oid_t id, void* obj) {
  dbFieldDescriptor::unpackRecord(t.fieldRing, obj, reinterpret_cast<uint8_t*>(db.rowAddress(id)));
}

inline std::string str(const char* s) {
  return s != nullptr ? s : "";
}

}  // namespace rowtest
