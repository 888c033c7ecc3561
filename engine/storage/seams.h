#pragma once

#include <cstdint>

class dbDatabase;
class dbFile;
class dbL2List;

// Hooks through which the database object calls into engine units that are built on top of
// it (stored schema, cursors, table descriptors, query compiler, thread pool). Each hook has
// a safe default; the unit that implements it installs its function once, during
// single-threaded start-up or from the constructor of the first object that needs it.
struct dbEngineSeams {
  // Reconciles the stored schema with the bound table descriptors at open (and commits what
  // it stores). firstOpener is true for the process that initialised the shared state.
  // Returns false when open must fail (it has reported code 4 itself). Default: true.
  bool (*reconcileSchema)(dbDatabase& db, bool firstOpener);

  // Empties one cursor of a thread whose transaction ends; it must unlink the cursor from
  // the thread's list. Default: unlinks it.
  void (*resetCursor)(dbL2List* cursor);

  // After row id was changed (removed = false) or removed (removed = true): brings one
  // cursor of the calling thread up to date. Default: nothing.
  void (*refreshCursor)(dbL2List* cursor, std::uint32_t id, bool removed);

  // At close: unbinds every table descriptor bound to db. Default: nothing.
  void (*unbindTables)(dbDatabase& db);

  // Builds and tears down per-database state of the query compiler and the thread pool
  // of parallel scans. Defaults: nothing.
  void (*databaseCreated)(dbDatabase& db);
  void (*databaseDestroyed)(dbDatabase& db);

  // Flushes the mapped file of a database (commit, close, file extension); returns 0 or the
  // error. Tests replace it to make a flush fail as a failing disk would. Default: file.flush().
  int (*flushFile)(dbFile& file);
};

// The process-wide hooks. Requires: changed only while no database is in use.
dbEngineSeams& dbSeams();
