// Test objects in a database: plain rows (in no table) created, read, changed and freed by id
// through dbDatabase's object interface, and the checker's verdict on a file or a live
// database. Header-only, so that a test links whichever engine variant it needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/check/checker.h"
#include "engine/storage/database.h"
#include "tests/common/databasepeer.h"

namespace orvtest {

// Requires, for the four calls below: the calling thread holds the write lock of db (a
// transaction for readObject).

// A new object holding payload; its id.
inline oid_t createObject(dbDatabase& db, std::string_view payload) {
  oid_t id = db.allocateRow(static_cast<std::uint32_t>(sizeof(dbRowHeader) + payload.size()));
  std::memcpy(db.rowAddressForUpdate(id) + sizeof(dbRowHeader), payload.data(), payload.size());
  return id;
}

inline std::string readObject(dbDatabase& db, oid_t id) {
  auto* row = reinterpret_cast<const dbRowHeader*>(db.rowAddress(id));
  return std::string(reinterpret_cast<const char*>(row + 1), row->size - sizeof(dbRowHeader));
}

inline void updateObject(dbDatabase& db, oid_t id, std::string_view payload) {
  std::uint32_t size = static_cast<std::uint32_t>(sizeof(dbRowHeader) + payload.size());
  auto* old = reinterpret_cast<const dbRowHeader*>(db.rowAddress(id));
  char* place =
      old->size == size ? db.rowAddressForUpdate(id) : db.reallocateRowForUpdate(id, size);
  std::memcpy(place + sizeof(dbRowHeader), payload.data(), payload.size());
}

inline void freeObject(dbDatabase& db, oid_t id) {
  db.freeObject(id);
}

inline std::string joinedProblems(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) text += problem + "\n";
  return text;
}

// The checker's problems with the committed state of the file, one per line; empty when sound.
// Tests that make stand-in index objects pass indexes = false (dbCheckOptions::indexes).
inline std::string checkDatabaseFile(const std::string& path, bool betweenTransactions = true,
                                     bool indexes = true) {
  dbCheckOptions options;
  options.betweenTransactions = betweenTransactions;
  options.indexes = indexes;
  return joinedProblems(dbCheckFile(path, options));
}

// The checker's problems with the working state of an open database (inside a transaction
// of the calling thread), or with its committed state (between transactions) when working is
// false; one per line. indexes as for checkDatabaseFile.
inline std::string checkOpenDatabase(dbDatabase& db, bool working = true, bool indexes = true) {
  dbCheckOptions options;
  options.workingState = working;
  options.betweenTransactions = !working;
  options.indexes = indexes;
  dbDatabaseTestPeer peer(db);
  return joinedProblems(dbCheckImage(peer.base(), peer.header().size, options));
}

}  // namespace orvtest
