// Tables of query cases: a database that keeps the compilation error it was given, and the
// rows a condition selects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/cursor.h"
#include "engine/storage/database.h"

namespace querycases {

// Keeps the compilation error (code 1) as "message @ position" instead of printing it; every
// other code is handled as usual.
class RecordingDatabase : public dbDatabase {
 public:
  RecordingDatabase() : dbDatabase(dbReadWrite, 0, 0x400000, 0) {}
  void reportError(std::uint8_t code, const char* message, std::int32_t argument) override {
    if (code != dbQueryError) return dbDatabase::reportError(code, message, argument);
    error = std::string(message) + " @ " + std::to_string(argument);
  }
  std::string error;
};

// The id fields of the rows of T that condition selects, in selection order (sorted when
// sorted is set); the transaction is committed afterwards.
template <class T>
std::vector<std::int32_t> selectedIds(dbDatabase& db, const char* condition, bool sorted) {
  dbCursor<T> cursor;
  std::vector<std::int32_t> ids;
  if (cursor.selectByText(condition) > 0) {
    do {
      ids.push_back(cursor->id);
    } while (cursor.next() != nullptr);
  }
  db.commit();
  if (sorted) std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace querycases
