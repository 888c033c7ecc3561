#include "www/wwwdb.h"

#if __has_include("engine/database.h")
#include "engine/database.h"
#define WWW_HAS_DATABASE 1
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
