// Seams through which rows and the stored schema keep a table's hash and T-tree indexes up
// to date without including the index units (engine/index). The index units install them
// with dbInstallIndexSeams, by a named call during single-threaded start-up; until then
// every seam does nothing.
//
// Requires, for every seam: the calling thread holds the write lock of db. A key is given by
// the field's stored type, size and offset in the row.
#pragma once

#include <cstdint>

#include "engine/schema/class.h"

struct dbIndexSeams {
  // False until the index units install their seams: fields then ask for no index at all,
  // so that files written meanwhile carry none.
  bool active;

  // Hash index: header id (kind 4). nRows sizes the table; insert may rehash when nRows
  // (0 = do not rehash) has outgrown it.
  oid_t (*hashCreate)(dbDatabase& db, std::uint32_t nRows);
  void (*hashInsert)(dbDatabase& db, oid_t hash, oid_t row, std::int32_t keyType,
                     std::uint32_t keySize, std::uint32_t keyOffset, std::uint32_t nRows);
  void (*hashRemove)(dbDatabase& db, oid_t hash, oid_t row, std::int32_t keyType,
                     std::uint32_t keySize, std::uint32_t keyOffset);
  void (*hashClear)(dbDatabase& db, oid_t hash);
  void (*hashDestroy)(dbDatabase& db, oid_t hash);

  // T-tree: header id (kind 2).
  oid_t (*treeCreate)(dbDatabase& db);
  void (*treeInsert)(dbDatabase& db, oid_t tree, oid_t row, std::int32_t keyType,
                     std::uint32_t keySize, dbFieldDescriptor::Comparator comparator,
                     std::uint32_t keyOffset);
  void (*treeRemove)(dbDatabase& db, oid_t tree, oid_t row, std::int32_t keyType,
                     std::uint32_t keySize, dbFieldDescriptor::Comparator comparator,
                     std::uint32_t keyOffset);
  void (*treeClear)(dbDatabase& db, oid_t tree);
  void (*treeDestroy)(dbDatabase& db, oid_t tree);
};

// The process-wide seams in use, with no-op defaults. Requires: changed only while no
// database is open.
dbIndexSeams& dbIndexSeamsInUse();

// Installs the index units' seams. Requires: every member set; no database is open.
void dbInstallIndexSeams(const dbIndexSeams& seams);

// Convenience calls for one field of a table (its stored type, size and offset).
inline void dbHashInsert(dbDatabase& db, dbFieldDescriptor* fd, oid_t row, std::uint32_t nRows) {
  dbIndexSeamsInUse().hashInsert(db, fd->hashTable, row, fd->type, fd->storedSize, fd->storedOffset,
                                 nRows);
}
inline void dbHashRemove(dbDatabase& db, dbFieldDescriptor* fd, oid_t row) {
  dbIndexSeamsInUse().hashRemove(db, fd->hashTable, row, fd->type, fd->storedSize,
                                 fd->storedOffset);
}
inline void dbTreeInsert(dbDatabase& db, dbFieldDescriptor* fd, oid_t row) {
  dbIndexSeamsInUse().treeInsert(db, fd->tTree, row, fd->type, fd->storedSize, fd->comparator,
                                 fd->storedOffset);
}
inline void dbTreeRemove(dbDatabase& db, dbFieldDescriptor* fd, oid_t row) {
  dbIndexSeamsInUse().treeRemove(db, fd->tTree, row, fd->type, fd->storedSize, fd->comparator,
                                 fd->storedOffset);
}
