// Seams through which the storage layer calls the units built on top of it (the stored schema,
// the cursors) without including them. Each group is filled by one unit, by a named install
// call with designated initialisers (the stored schema: dbInstallSchemaSeams in
// engine/schema/class.h); until then the group keeps its defaults, which do what a database
// without that unit needs.
#pragma once

#include <cstdint>

#include "engine/storage/layout.h"

class dbDatabase;
class dbFile;
class dbL2List;

// Filled by the stored schema (engine/schema).
struct dbSchemaSeams {
  // Reconciles the stored schema with the table descriptors at open (and commits what it
  // stores). firstOpener is true for the process that initialised the shared state.
  // Returns false when open must fail (it has reported code 4 itself). Default: true.
  bool (*reconcileSchema)(dbDatabase& db, bool firstOpener);
  // At close: unbinds every table descriptor bound to db. Default: nothing.
  void (*unbindTables)(dbDatabase& db);
};

// Filled by the cursors (engine/query).
struct dbCursorSeams {
  // Empties one cursor of a thread whose transaction ends; it must unlink the cursor from
  // the thread's ring. Default: unlinks it.
  void (*resetCursor)(dbL2List* cursor);
  // After row id was changed (removed = false) or removed (removed = true): brings one
  // cursor of the calling thread up to date. Default: nothing.
  void (*refreshCursor)(dbL2List* cursor, oid_t id, bool removed);
};

// Replaced by tests only.
struct dbFileSeams {
  // Flushes bytes [from, to) of the mapped file of a database (to is cut to the file's size):
  // the whole file at close, at the first change of a clean file and while a new file is
  // laid out; at a commit the whole file but the header page first (its changes wait for the
  // root switch, which the second flush writes with them), then the whole file. Returns 0 or
  // the error. Tests make it fail as a failing disk would, or record what became durable.
  // Default: file.flush(from, to).
  // What a flush that returned 0 made durable: bytes [from, to) of the view, as it held them
  // at the call, and the file's length; nothing else is promised. The power-loss test
  // (tests/engine/powerloss_disk.h) models the disk on exactly this.
  int (*flushFile)(dbFile& file, std::uint32_t from, std::uint32_t to);
};

struct dbStorageSeams {
  dbSchemaSeams schema;
  dbCursorSeams cursors;
  dbFileSeams file;
};

// The process-wide seams in use. Requires: changed only while no database is open.
dbStorageSeams& dbStorageSeamsInUse();
