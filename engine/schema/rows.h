// Inserting application records as rows of their table.
#pragma once

#include "engine/schema/class.h"
#include "engine/storage/database.h"

// Inserts record as a new row of T's table (in the database that bound T's descriptor) and
// returns its reference. Takes the write lock of the calling thread's transaction.
template <class T>
dbReference<T> dbInsert(const T& record) {
  dbTableDescriptor* table = dbTableOf<T>();
  dbDatabase* db = table->getDatabase();
  dbDescriptorAssert(db != nullptr, "table is bound to an open database");
  dbReference<T> ref;
  db->insert(table, &ref, &record);
  return ref;
}
