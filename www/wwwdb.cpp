#include "www/wwwdb.h"

#include "engine/storage/database.h"

void wwwDatabaseAttach(dbDatabase* db) {
  if (db != nullptr) db->attach();
}

void wwwDatabaseDetach(dbDatabase* db) {
  if (db != nullptr) db->detach(dbDetachCommit | dbDetachDestroyContext);
}

void wwwDatabaseCommit(dbDatabase* db) {
  if (db != nullptr) db->commit();
}

void wwwDatabaseRollback(dbDatabase* db) {
  if (db != nullptr) db->rollback();
}

bool wwwIsDatabaseFile(dbDatabase* db, const struct stat& st) {
  struct stat file {};
  return db != nullptr && !db->getFileName().empty() &&
         ::stat(db->getFileName().c_str(), &file) == 0 && file.st_dev == st.st_dev &&
         file.st_ino == st.st_ino;
}
