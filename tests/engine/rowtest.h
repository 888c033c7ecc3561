// Helpers of the row and schema tests: reading a table's rows straight from the database and
// checking the image.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/check/checker.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"
#include "tests/common/databasepeer.h"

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

// The problems of the working state of an open database inside its transaction.
inline std::vector<std::string> checkWorkingState(dbDatabase& db) {
  dbCheckOptions options;
  options.workingState = true;
  dbDatabaseTestPeer peer(db);
  return dbCheckImage(peer.base(), peer.header().size, options);
}

inline std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& p : problems) text += p + "\n";
  return text;
}

inline std::string str(const char* s) {
  return s != nullptr ? s : "";
}

}  // namespace rowtest
