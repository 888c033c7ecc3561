// The stored schema at open: every table descriptor is bound to its table record in the
// Metatable; tables the file lacks are stored, changed tables are converted (first opener
// only), and indexes are created and destroyed to match the descriptors.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/fatal.h"
#include "engine/schema/class.h"
#include "engine/schema/indexseam.h"
#include "engine/schema/tablerecord.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"

namespace {

// Matches the program's table descriptors with the table records of the database at open, in one
// transaction that ends in a commit, or in a rollback with the bindings undone. An unbound
// descriptor is looked up by name, then bound as it is, bound with its stored definition rewritten
// and its rows converted where needed, or stored as a new table. If the access type allows
// writing, its indexes are then brought in line with its fields. Inverse references are resolved
// last, when the boundTables list is complete; unbindTables later walks the same list to release
// the descriptors.
dbTable* tableAt(char* p) {
  return reinterpret_cast<dbTable*>(p);
}

const char* storedName(char* record) {
  return dbStoredTable(reinterpret_cast<uint8_t*>(record)).name().text();
}

bool writableAccess(dbAccessType type) {
  return type == dbReadWrite || type == dbConcurrentUpdate;
}

// Marks of indexes made by adjustIndices during one call (bits of indexKind the layout never
// sets).
constexpr int32_t newHashIndex = int32_t(0x80000000u);
// Bit 30 is still positive in an int32_t, so unlike the sign bit above it needs no cast.
constexpr int32_t newTreeIndex = 0x40000000;

}  // namespace

bool dbDatabase::reconcileSchema(bool firstOpener) {
  const bool writable = writableAccess(accessType);
  // Nothing is bound or changed yet, so this failure returns without the rollback and unbinding
  // that fail does.
  if (!beginTransaction(writable ? dbExclusiveLock : dbSharedLock)) return false;
  // Every failure undoes what this call did: the transaction, and the bindings.
  auto fail = [this](const char* message) {
    if (message != nullptr) reportError(dbDatabaseOpenError, message);
    rollback();
    unbindTables();
    return false;
  };

  dbTable* meta = tableAt(rowAddress(dbMetatableId));
  // The ends and the count are taken before any table is added. Rows that storeNewTable appends
  // later are therefore never searched.
  const oid_t first = meta->firstRow, last = meta->lastRow;
  const std::uint32_t n = meta->nRows;
  oid_t e = first;
  for (dbTableDescriptor* d = dbTableDescriptor::descriptorListHead; d != nullptr;
       d = d->nextDescriptor) {
    // A descriptor held by another database is passed over. A detached one is not bound itself:
    // this database works on a clone of it.
    if (d->db != nullptr && d->db != DETACHED_TABLE && d->db != this) continue;
    if (d->tableId != 0) continue;  // bound already (by an earlier open of this object)
    dbTableDescriptor* desc = d->db == DETACHED_TABLE ? d->clone() : d;
    for (dbFieldDescriptor* fd = desc->fieldList; fd != nullptr; fd = fd->nextInTable) {
      // A descriptor may come from an earlier open. An index id left in it would make
      // adjustIndices believe that the index already exists.
      fd->hashTable = 0;
      fd->tTree = 0;
      fd->attr &= ~dbFieldDescriptor::KeyChanged;
    }
    oid_t match = 0;
    // The search is circular and starts at the previous match, so descriptors in nearly the stored
    // order are found in a few steps. With stored tables A, B, C and B matched last, looking for C
    // compares B and C; looking for A after that compares C and A. The bound n ends the search
    // after one full round.
    for (std::uint32_t i = 0; i < n && e != 0; i++) {
      char* record = rowAddress(e);
      if (std::strcmp(storedName(record), desc->name) == 0) {
        match = e;
        break;
      }
      e = e == last ? first : reinterpret_cast<dbRowHeader*>(record)->next;
    }
    if (match != 0) {
      char* record = rowAddress(match);
      if (desc->equalsStored(reinterpret_cast<uint8_t*>(record))) {
        bindTable(desc, match);
      } else {
        if (!firstOpener || !writable) {
          // A clone that is not bound yet is missing from boundTables, so unbindTables in fail
          // would not free it.
          if (desc != d) delete desc;
          // Changing a definition needs the write lock, which a read-only access type never
          // gets.
          return fail(!firstOpener ? "Incompatible class definition in application"
                                   : "Table definition can not be changed in read only database");
        }
        const bool locked = beginTransaction(dbExclusiveLock);
        dbAssert(locked);
        modified = true;
        // Without rows there is nothing to convert, and replacing the definition is enough.
        if (tableAt(record)->nRows == 0) {
          rewriteTableDefinition(desc, match);
        } else {
          convertRecords(match, desc);
        }
      }
      // The class decides which indexes its fields have: adjustIndices below creates what it
      // declares and destroys what it no longer does (stored ids add no index kinds).
    } else {
      // Unlike a changed definition, a new table does not require the first opener, only write
      // access.
      if (!writable) {
        if (desc != d) delete desc;
        return fail("New table definition can not be added to read only database");
      }
      storeNewTable(desc);
      modified = true;
    }
    if (writable && !adjustIndices(firstOpener, desc)) {
      // The descriptor is bound by now, so fail also disposes of a clone through unbindTables.
      return fail("Failed to alter indices with active applications");
    }
  }

  // A second pass is needed because a field may refer to a table whose descriptor comes later in
  // the list and was not bound when the field's own table was.
  for (dbTableDescriptor* desc = boundTables; desc != nullptr; desc = desc->nextInDatabase) {
    if (desc->cloneSource != nullptr) {
      for (dbFieldDescriptor* fd = desc->fieldList; fd != nullptr; fd = fd->nextInTable) {
        // The fields of a clone are redirected from the original descriptors to those bound in
        // this database; the result is null if the target table is not bound here.
        if (fd->refTable != nullptr) fd->refTable = findTableByDescriptor(fd->refTable);
      }
    }
    desc->checkInverseReferences();
  }
  commit();
  return true;
}

void dbDatabase::convertRecords(oid_t tableId, dbTableDescriptor* desc) {
  char* record = rowAddressForUpdate(tableId);
  if (desc->matchStoredFields(reinterpret_cast<uint8_t*>(record), fieldRemovalAllowed)) {
    rewriteTableDefinition(desc, tableId);  // the rows keep their layout
    return;
  }
  // Read before the definition is rewritten, since that may move the table record and leave the
  // pointer stale.
  oid_t id = tableAt(record)->firstRow;
  rewriteTableDefinition(desc, tableId);
  dbFieldDescriptor* ring = desc->fieldRing;
  while (id != 0) {
    const uint8_t* old = reinterpret_cast<uint8_t*>(rowAddress(id));
    const std::uint32_t size =
        std::uint32_t(dbFieldDescriptor::convertedSize(ring, old, desc->fixedSize));
    uint8_t* place = reinterpret_cast<uint8_t*>(reallocateRowForUpdate(id, size));
    // Converting in place would overwrite fields of the old layout before they are read, so the
    // new row is built in a buffer first. Only the part after the header is copied back, which
    // keeps the row's list links.
    if (place == old) {
      dbSmallBuffer buffer(size);
      std::memset(buffer.data(), 0, size);
      dbFieldDescriptor::convertStoredRecord(ring, buffer.data(), old, desc->fixedSize);
      std::memcpy(place + sizeof(dbRowHeader), buffer.data() + sizeof(dbRowHeader),
                  size - sizeof(dbRowHeader));
    } else {
      // The old place is still intact: nothing allocates while the row is converted.
      std::memset(place + sizeof(dbRowHeader), 0, size - sizeof(dbRowHeader));
      dbFieldDescriptor::convertStoredRecord(ring, place, old, desc->fixedSize);
    }
    // The next id comes from the header at the new place, because the old place may no longer
    // belong to the row.
    id = reinterpret_cast<dbRowHeader*>(place)->next;
  }
}

// Replaces the stored definition of an existing table and binds desc to it. The rows are not
// touched: convertRecords converts them afterwards if their layout changed.
void dbDatabase::rewriteTableDefinition(dbTableDescriptor* desc, oid_t tableId) {
  const std::uint32_t size = std::uint32_t(desc->storedRecordSize());
  bindTable(desc, tableId);
  char* record = rowAddress(tableId);
  // Copied by value: the record may move and storeSchema writes it anew, while the row count and
  // the ends of the row list must survive. They are put back at the end.
  const dbTable kept = *tableAt(record);
  // The stored indexes go, except those matchStoredFields took over (their ids are 0 in the
  // entries now). A field may still hold the id of an index destroyed here (equalsStored
  // copied it before finding a difference): it loses it, and adjustIndices makes a new one.
  std::vector<oid_t> destroyed;
  dbStoredTable stored(reinterpret_cast<uint8_t*>(record));
  for (std::uint32_t i = 0; i < stored.fieldCount(); i++) {
    dbStoredField f = stored.field(i);
    if (f.hashTable() != 0) {
      destroyed.push_back(f.hashTable());
      dbIndexSeamsInUse().hashDestroy(*this, f.hashTable());
    }
    if (f.tTree() != 0) {
      destroyed.push_back(f.tTree());
      dbIndexSeamsInUse().treeDestroy(*this, f.tTree());
    }
  }
  auto wasDestroyed = [&](oid_t id) {
    return id != 0 && std::find(destroyed.begin(), destroyed.end(), id) != destroyed.end();
  };
  for (dbFieldDescriptor* fd = desc->fieldList; fd != nullptr; fd = fd->nextInTable) {
    if (wasDestroyed(fd->hashTable)) fd->hashTable = 0;
    if (wasDestroyed(fd->tTree)) fd->tTree = 0;
  }
  char* place = reallocateRowForUpdate(tableId, size);
  desc->storeSchema(reinterpret_cast<uint8_t*>(place));
  dbTable* table = tableAt(place);
  table->nRows = kept.nRows;
  table->firstRow = kept.firstRow;
  table->lastRow = kept.lastRow;
}

// A table record is itself a row of the Metatable, so it is created and linked like any other row.
oid_t dbDatabase::storeNewTable(dbTableDescriptor* desc) {
  const std::uint32_t size = std::uint32_t(desc->storedRecordSize());
  const oid_t tableId = createRow(dbMetatableId, size);
  bindTable(desc, tableId);
  desc->storeSchema(reinterpret_cast<uint8_t*>(rowAddress(tableId)));
  return tableId;
}

// Works in three steps: create the missing indexes and note the unwanted ones in the fields, fill
// the new indexes in one pass over the rows, then write the ids to the table record and destroy
// what was dropped. Returns false if a needed change is not allowed.
bool dbDatabase::adjustIndices(bool mayAlter, dbTableDescriptor* desc) {
  dbIndexSeams& seams = dbIndexSeamsInUse();
  if (!seams.active) return true;
  const oid_t tableId = desc->tableId;
  const std::uint32_t nRows = tableAt(rowAddress(tableId))->nRows;
  // A table whose id is not below committedIdCount, or whose two index entries differ, does not
  // count as shared. It may get new indexes even when mayAlter is false.
  const bool tableShared =
      tableId < committedIdCount && indexAddress[0][tableId] == indexAddress[1][tableId];
  bool created = false, dropped = false;
  for (dbFieldDescriptor* fd = desc->fieldList; fd != nullptr; fd = fd->nextInTable) {
    const bool structure = fd->type == tpStructure;
    const bool wantsHash = (fd->indexKind & dbFieldDescriptor::HashIndexed) && !structure;
    const bool wantsTree = (fd->indexKind & dbFieldDescriptor::TreeIndexed) && !structure;
    if (wantsHash && fd->hashTable == 0) {
      if (!mayAlter && tableShared) return false;
      fd->hashTable = seams.hashCreate(*this, nRows);
      // The mark limits the filling pass below to new indexes; those that existed before already
      // hold the rows and would get them twice.
      fd->indexKind |= newHashIndex;
      created = true;
    } else if (!wantsHash && fd->hashTable != 0) {
      // Dropping is stricter than creating: without mayAlter it is refused whether the table is
      // shared or not.
      if (!mayAlter) return false;
      // Only the field forgets the index here. The table record still has the id, and the last
      // loop uses it to destroy the index.
      fd->hashTable = 0;
      dropped = true;
    }
    if (wantsTree && fd->tTree == 0) {
      if (!mayAlter && tableShared) return false;
      fd->tTree = seams.treeCreate(*this);
      fd->indexKind |= newTreeIndex;
      created = true;
    } else if (!wantsTree && fd->tTree != 0) {
      if (!mayAlter) return false;
      fd->tTree = 0;
      dropped = true;
    }
  }
  if (created) {
    modified = true;
    for (oid_t id = tableAt(rowAddress(tableId))->firstRow; id != 0;
         id = reinterpret_cast<dbRowHeader*>(rowAddress(id))->next) {
      for (dbFieldDescriptor* fd = desc->fieldList; fd != nullptr; fd = fd->nextInTable) {
        if (fd->indexKind & newHashIndex) {
          seams.hashInsert(*this, fd->hashTable, id, fd->type, fd->storedSize, fd->storedOffset,
                           2 * nRows);
        }
        if (fd->indexKind & newTreeIndex) {
          seams.treeInsert(*this, fd->tTree, id, fd->type, fd->storedSize, fd->comparator,
                           fd->storedOffset);
        }
      }
    }
    // The marks serve this call only, and indexKind goes back to the declared bits.
    for (dbFieldDescriptor* fd = desc->fieldList; fd != nullptr; fd = fd->nextInTable) {
      fd->indexKind &= ~(newHashIndex | newTreeIndex);
    }
  }
  if (!created && !dropped) return true;
  dbStoredTable stored(reinterpret_cast<uint8_t*>(rowAddressForUpdate(tableId)));
  std::uint32_t i = 0;
  // Stored fields are paired with descriptor fields by position, so both must be in the same
  // order.
  for (dbFieldDescriptor* fd = desc->fieldList; fd != nullptr; fd = fd->nextInTable, i++) {
    dbStoredField f = stored.field(i);
    // An index is either added or dropped here, never exchanged. Stored 57 against 0 in the field
    // destroys index 57 and stores 0; stored 0 against 60 just stores 60.
    if (f.hashTable() != fd->hashTable) {
      if (f.hashTable() != 0) {
        dbAssert(fd->hashTable == 0);
        seams.hashDestroy(*this, f.hashTable());
        modified = true;
      }
      f.setHashTable(fd->hashTable);
    }
    if (f.tTree() != fd->tTree) {
      if (f.tTree() != 0) {
        dbAssert(fd->tTree == 0);
        seams.treeDestroy(*this, f.tTree());
        modified = true;
      }
      f.setTTree(fd->tTree);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------

void dbTableDescriptor::checkInverseReferences() {
  for (dbFieldDescriptor* fd = inverseRefFields; fd != nullptr; fd = fd->nextInverseField) {
    // A single reference names its table itself; an array of references names it in its component
    // field.
    dbTableDescriptor* target = fd->refTable != nullptr     ? fd->refTable
                                : fd->components != nullptr ? fd->components->refTable
                                                            : nullptr;
    if (target == nullptr) continue;
    dbFieldDescriptor* inverse = target->findField(fd->inverseFieldName);
    fd->inverseField = inverse;
    char message[256];
    if (inverse == nullptr) {
      std::snprintf(message, sizeof message,
                    "Failed to locate inverse reference field %s.%s for field %s.%s", target->name,
                    fd->inverseFieldName, fd->ownerTable->name, fd->qualifiedName);
    } else if (inverse->inverseFieldName != fd->name) {
      std::snprintf(message, sizeof message,
                    "Inverse references for field %s.%s is %s.%s, but its inverse reference is %s",
                    fd->ownerTable->name, fd->qualifiedName, target->name, fd->inverseFieldName,
                    inverse->inverseFieldName != nullptr ? inverse->inverseFieldName : "");
      // Cleared again because the lookup above had set it. With a null inverseField,
      // addInverseReference and dropInverseReference leave the target rows alone.
      fd->inverseField = nullptr;
    } else {
      continue;
    }
    // Without a real database behind the descriptor there is no object to report to.
    if (db != nullptr && db != DETACHED_TABLE)
      db->reportError(dbInconsistentInverseReference, message);
  }
}

// ---------------------------------------------------------------------------------------
// Bindings

dbTableDescriptor* dbDatabase::findTableByDescriptor(dbTableDescriptor* desc) const {
  for (dbTableDescriptor* t = boundTables; t != nullptr; t = t->nextInDatabase)
    if (t == desc || t->cloneSource == desc) return t;
  return nullptr;
}

void dbDatabase::unbindTables() {
  for (dbTableDescriptor *t = boundTables, *next; t != nullptr; t = next) {
    // Read first, because the link is cleared below and a clone is deleted.
    next = t->nextInDatabase;
    t->tableId = 0;
    t->nextInDatabase = nullptr;
    // The unique_ptr goes out of scope at once and deletes the clone. Other descriptors are kept,
    // and those not tied to a database at construction become free for another one.
    if (t->cloneSource != nullptr)
      std::unique_ptr<dbTableDescriptor> clone(t);
    else if (!t->boundAtConstruction)
      t->db = nullptr;
  }
  boundTables = nullptr;
}

void dbInstallSchemaSeams() {
  static std::once_flag once;
  // Repeated or concurrent calls install the functions just once.
  std::call_once(once, [] {
    dbStorageSeamsInUse().schema = {
        .reconcileSchema = [](dbDatabase& db,
                              bool firstOpener) { return db.reconcileSchema(firstOpener); },
        .unbindTables = [](dbDatabase& db) { db.unbindTables(); },
    };
  });
}
