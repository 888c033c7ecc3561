#include "www/wwwdb.h"

// Until the database object is linkable, the server runs without transactions.
#ifdef WWW_HAS_DATABASE
#include "engine/database.h"
#endif

void wwwDatabaseAttach(dbDatabase* db) {
#ifdef WWW_HAS_DATABASE
  if (db != nullptr) db->attach();
#else
  (void)db;
#endif
}

void wwwDatabaseDetach(dbDatabase* db) {
#ifdef WWW_HAS_DATABASE
  if (db != nullptr) db->detach(dbDetachCommit | dbDetachDestroyContext);
#else
  (void)db;
#endif
}

void wwwDatabaseCommit(dbDatabase* db) {
#ifdef WWW_HAS_DATABASE
  if (db != nullptr) db->commit();
#else
  (void)db;
#endif
}

void wwwDatabaseRollback(dbDatabase* db) {
#ifdef WWW_HAS_DATABASE
  if (db != nullptr) db->rollback();
#else
  (void)db;
#endif
}

bool wwwIsDatabaseFile(dbDatabase* db, const struct stat& st) {
  (void)db;
  (void)st;
  return false;
}
