// The web server's use of the database, in one place. Every function does nothing when db is
// null (a server without a database, as in tests of the HTTP layer).
#pragma once

#include <sys/stat.h>

class dbDatabase;

// Attaches the calling thread (a worker) to db.
void wwwDatabaseAttach(dbDatabase* db);
// Commits and detaches the calling thread, deleting its context.
void wwwDatabaseDetach(dbDatabase* db);
// Ends the calling thread's transaction: commit after a handler, rollback after one that threw.
void wwwDatabaseCommit(dbDatabase* db);
void wwwDatabaseRollback(dbDatabase* db);
// True when st describes db's file (which is never served).
bool wwwIsDatabaseFile(dbDatabase* db, const struct stat& st);
