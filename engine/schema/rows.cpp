// Rows: insert, update, remove, the row lists of tables, and inverse references.
//
// A row is one object of kind 0 holding a packed record; the rows of a table form a doubly
// linked list whose ends and count live in the table's Metatable row. Every operation here
// runs in the calling thread's write transaction.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/fatal.h"
#include "engine/base/words.h"
#include "engine/schema/class.h"
#include "engine/schema/indexseam.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"

namespace {

dbTable* tableAt(char* p) {
  return reinterpret_cast<dbTable*>(p);
}
dbRowHeader* headerAt(char* p) {
  return reinterpret_cast<dbRowHeader*>(p);
}

// The object ids of a stored array of references at pair (in row).
std::vector<oid_t> storedReferences(const char* row, const char* pair) {
  const uint32_t n = dbLoad32(pair);
  const char* elements = row + dbLoad32(pair + 4);
  std::vector<oid_t> ids(n);
  if (n != 0) std::memcpy(ids.data(), elements, 4 * size_t(n));
  return ids;
}

// A packed row size must fit the 32-bit size word of the row header.
uint32_t rowSize(size_t size) {
  if (size > 0x7FFFFFF0) dbFatalErrorf("Record of %zu bytes is too large to be stored", size);
  return uint32_t(size);
}

}  // namespace

bool dbDatabase::isLiveRow(oid_t id) const {
  return id != 0 && id < workingIdCount &&
         (currIndex[id] & (dbFreeHandleMarker | dbInternalObjectMarker)) == 0;
}

// ---------------------------------------------------------------------------------------
// Row lists

oid_t dbDatabase::createRow(oid_t tableId, std::uint32_t size) {
  oid_t id = takeObjectIds(1);
  linkNewRow(tableId, id, size);
  return id;
}

void dbDatabase::linkNewRow(oid_t tableId, oid_t id, std::uint32_t size) {
  const std::uint32_t position = allocate(size);
  currIndex[id] = position + dbRowKind;
  dbTable* table = tableAt(rowAddressForUpdate(tableId));
  dbRowHeader* header = headerAt(baseAddress + position);
  header->size = size;
  header->next = 0;
  header->prev = table->lastRow;
  if (table->lastRow != 0) {
    // The one change made in place even when the row is committed: rollback and recovery
    // cut the link back.
    headerAt(rowAddress(table->lastRow))->next = id;
  } else {
    table->firstRow = id;
  }
  table->lastRow = id;
  table->nRows += 1;
}

void dbDatabase::unlinkRow(oid_t tableId, oid_t id) {
  dbTable* table = tableAt(rowAddressForUpdate(tableId));
  const dbRowHeader header = *headerAt(rowAddress(id));
  table->nRows -= 1;
  if (header.prev == 0) table->firstRow = header.next;
  if (header.next == 0) table->lastRow = header.prev;
  if (header.prev != 0) headerAt(rowAddressForUpdate(header.prev))->next = header.next;
  if (header.next != 0) headerAt(rowAddressForUpdate(header.next))->prev = header.prev;
  freeObject(id);
}

void dbDatabase::bindTable(dbTableDescriptor* desc, oid_t tableId) {
  dbDescriptorAssert(desc->tableId == 0, "Table can be used only in one database");
  desc->db = this;
  desc->tableId = tableId;
  desc->nextInDatabase = boundTables;
  boundTables = desc;
}

// ---------------------------------------------------------------------------------------
// Insert, update, remove

void dbDatabase::insert(dbTableDescriptor* desc, dbAnyReference* ref, const void* record) {
  dbDescriptorAssert(opened, "opened");
  const bool locked = beginTransaction(dbExclusiveLock);
  dbAssert(locked);
  modified = true;
  const std::uint32_t size =
      rowSize(dbFieldDescriptor::packedSize(desc->fieldRing, record, desc->fixedSize));
  const oid_t id = createRow(desc->tableId, size);
  char* row = rowAddress(id);
  // Zeroed first, so that padding is the same in every copy of the row.
  std::memset(row + sizeof(dbRowHeader), 0, size - sizeof(dbRowHeader));
  dbFieldDescriptor::packObject(desc->fieldRing, reinterpret_cast<uint8_t*>(row), record,
                                desc->fixedSize);
  ref->oid = id;
  const std::uint32_t nRows = tableAt(rowAddress(desc->tableId))->nRows;

  // The references are read from the packed row: its offsets hold at every level.
  for (dbFieldDescriptor* fd = desc->inverseRefFields; fd != nullptr; fd = fd->nextInverseField) {
    row = rowAddress(id);
    if (fd->type == tpArray) {
      std::vector<oid_t> targets = storedReferences(row, row + fd->storedOffset);
      for (size_t k = targets.size(); k-- > 0;) {
        if (targets[k] != 0) addInverseReference(fd, id, targets[k]);
      }
    } else {
      oid_t target = dbLoad32(row + fd->storedOffset);
      if (target != 0) addInverseReference(fd, id, target);
    }
  }
  for (dbFieldDescriptor* fd = desc->hashFields; fd != nullptr; fd = fd->nextHashField) {
    dbHashInsert(*this, fd, id, nRows);
  }
  for (dbFieldDescriptor* fd = desc->treeFields; fd != nullptr; fd = fd->nextTreeField) {
    dbTreeInsert(*this, fd, id);
  }
}

namespace {

// The multiset difference "from minus other", in the order of from: each occurrence in
// from beyond the number of its occurrences in other. With asSet, occurrence counts do not
// matter: an id is in the difference when other lacks it altogether.
std::vector<oid_t> referencesNotIn(const std::vector<oid_t>& from, const std::vector<oid_t>& other,
                                   bool asSet) {
  std::vector<oid_t> remaining(other);
  std::vector<oid_t> result;
  for (oid_t id : from) {
    if (id == 0) continue;
    auto it = std::find(remaining.begin(), remaining.end(), id);
    if (it == remaining.end()) {
      if (!asSet || std::find(result.begin(), result.end(), id) == result.end())
        result.push_back(id);
    } else if (!asSet) {
      remaining.erase(it);
    }
  }
  return result;
}

}  // namespace

void dbDatabase::update(oid_t id, dbTableDescriptor* desc, void* record) {
  dbDescriptorAssert(opened, "opened");
  const bool locked = beginTransaction(dbExclusiveLock);
  dbAssert(locked);
  const std::uint32_t newSize =
      rowSize(dbFieldDescriptor::packedSize(desc->fieldRing, record, desc->fixedSize));
  // Packed first, while texts of the record that point into the old row are still intact.
  dbSmallBuffer packed(newSize);
  uint8_t* fresh = packed.data();
  std::memset(fresh, 0, newSize);
  dbFieldDescriptor::packObject(desc->fieldRing, fresh, record, desc->fixedSize);
  dbFieldDescriptor::markChangedKeys(desc->fieldRing, reinterpret_cast<uint8_t*>(rowAddress(id)),
                                     record);

  updatedRowId = id;
  for (dbFieldDescriptor* fd = desc->inverseRefFields; fd != nullptr; fd = fd->nextInverseField) {
    const char* row = rowAddress(id);
    if (fd->type == tpArray) {
      std::vector<oid_t> oldRefs = storedReferences(row, row + fd->storedOffset);
      std::vector<oid_t> newRefs = storedReferences(
          reinterpret_cast<char*>(fresh), reinterpret_cast<char*>(fresh) + fd->storedOffset);
      // An inverse array holds one entry per reference, so counts matter; a single inverse
      // reference only says whether there is one.
      const bool asSet = fd->inverseField == nullptr || fd->inverseField->type != tpArray;
      for (oid_t target : referencesNotIn(oldRefs, newRefs, asSet))
        dropInverseReference(fd, id, target);
      for (oid_t target : referencesNotIn(newRefs, oldRefs, asSet))
        addInverseReference(fd, id, target);
    } else {
      const oid_t oldRef = dbLoad32(row + fd->storedOffset);
      const oid_t newRef = dbLoad32(reinterpret_cast<char*>(fresh) + fd->storedOffset);
      if (oldRef != newRef) {
        if (oldRef != 0) dropInverseReference(fd, id, oldRef);
        if (newRef != 0) addInverseReference(fd, id, newRef);
      }
    }
  }
  updatedRowId = 0;

  for (dbFieldDescriptor* fd = desc->hashFields; fd != nullptr; fd = fd->nextHashField) {
    if (fd->attr & dbFieldDescriptor::KeyChanged) dbHashRemove(*this, fd, id);
  }
  for (dbFieldDescriptor* fd = desc->treeFields; fd != nullptr; fd = fd->nextTreeField) {
    if (fd->attr & dbFieldDescriptor::KeyChanged) dbTreeRemove(*this, fd, id);
  }
  char* row = reallocateRowForUpdate(id, newSize);
  std::memcpy(row + sizeof(dbRowHeader), fresh + sizeof(dbRowHeader),
              newSize - sizeof(dbRowHeader));
  modified = true;
  for (dbFieldDescriptor* fd = desc->hashFields; fd != nullptr; fd = fd->nextHashField) {
    if (fd->attr & dbFieldDescriptor::KeyChanged) dbHashInsert(*this, fd, id, 0);
  }
  for (dbFieldDescriptor* fd = desc->treeFields; fd != nullptr; fd = fd->nextTreeField) {
    if (fd->attr & dbFieldDescriptor::KeyChanged) {
      dbTreeInsert(*this, fd, id);
      fd->attr &= ~dbFieldDescriptor::KeyChanged;
    }
  }
  for (dbFieldDescriptor* fd = desc->hashFields; fd != nullptr; fd = fd->nextHashField) {
    fd->attr &= ~dbFieldDescriptor::KeyChanged;
  }
  refreshCursors(id, false);
  // The record's texts and arrays may point into the old place, now freed or overwritten:
  // they are taken again from the row.
  dbFieldDescriptor::unpackRecord(desc->fieldRing, record,
                                  reinterpret_cast<uint8_t*>(rowAddress(id)));
}

void dbDatabase::remove(dbTableDescriptor* desc, oid_t id) {
  const bool locked = beginTransaction(dbExclusiveLock);  // held already by every caller
  dbAssert(locked);
  modified = true;
  dropInverseReferencesOf(desc, id);
  for (dbFieldDescriptor* fd = desc->hashFields; fd != nullptr; fd = fd->nextHashField) {
    dbHashRemove(*this, fd, id);
  }
  for (dbFieldDescriptor* fd = desc->treeFields; fd != nullptr; fd = fd->nextTreeField) {
    dbTreeRemove(*this, fd, id);
  }
  unlinkRow(desc->tableId, id);
  refreshCursors(id, true);
}

// ---------------------------------------------------------------------------------------
// Inverse references

void dbDatabase::addInverseReference(dbFieldDescriptor* fd, oid_t owner, oid_t target) {
  dbFieldDescriptor* g = fd->inverseField;
  if (owner == target || g == nullptr || !isLiveRow(target)) return;
  if (g->type == tpReference) {
    dbStore32(rowAddressForUpdate(target) + g->storedOffset, owner);
    refreshCursors(target, false);
    return;
  }
  dbTableDescriptor* table = g->ownerTable;
  char* row = rowAddress(target);
  const uint32_t n = dbLoad32(row + g->storedOffset);
  const uint32_t offs = dbLoad32(row + g->storedOffset + 4);
  const uint32_t oldSize = headerAt(row)->size;
  size_t s = table->fixedSize;
  const size_t m =
      dbFieldDescriptor::sizeWithoutField(table->fieldRing, g, reinterpret_cast<uint8_t*>(row), s);
  const uint32_t b = uint32_t(dbRoundUp(s, 4));  // where g's elements go when they come last
  const uint32_t need = b + 4 * (n + 1);
  const uint32_t newSize = oldSize >= need ? oldSize : b + 8 * (n + 1);  // room to double

  char* place = reallocateRowForUpdate(target, newSize);
  if (place == row && offs == b && m < b) {
    dbStore32(row + b + 4 * n, owner);
    dbStore32(row + g->storedOffset, n + 1);
  } else {
    // Rebuilt with g last; in place the source is a copy, else the old place (not reused
    // before this copy ends: nothing allocates in between).
    dbSmallBuffer copy(place == row ? oldSize : 0);
    const char* source = row;
    if (place == row) {
      std::memcpy(copy.data(), row, oldSize);
      source = reinterpret_cast<const char*>(copy.data());
    }
    std::memset(place + sizeof(dbRowHeader), 0, newSize - sizeof(dbRowHeader));
    dbFieldDescriptor::copyRecordWithoutField(
        table->fieldRing, g, reinterpret_cast<uint8_t*>(place),
        reinterpret_cast<const uint8_t*>(source), table->fixedSize);
    std::memmove(place + b, source + offs, 4 * size_t(n));
    dbStore32(place + b + 4 * n, owner);
    dbStore32(place + g->storedOffset, n + 1);
    dbStore32(place + g->storedOffset + 4, b);
  }
  refreshCursors(target, false);
}

void dbDatabase::dropInverseReferencesOf(dbTableDescriptor* desc, oid_t id) {
  dbRemovalStackNode node = {removalStack, id};
  removalStack = &node;
  for (dbFieldDescriptor* fd = desc->inverseRefFields; fd != nullptr; fd = fd->nextInverseField) {
    if (fd->type == tpArray) {
      const uint32_t n = dbLoad32(rowAddress(id) + fd->storedOffset);
      for (uint32_t k = n; k-- > 0;) {
        const char* row = rowAddress(id);
        const oid_t target = dbLoad32(row + dbLoad32(row + fd->storedOffset + 4) + 4 * k);
        if (target != 0) dropInverseReference(fd, id, target);
      }
    } else {
      const oid_t target = dbLoad32(rowAddress(id) + fd->storedOffset);
      if (target != 0) dropInverseReference(fd, id, target);
    }
  }
  removalStack = node.next;
}

void dbDatabase::dropInverseReference(dbFieldDescriptor* fd, oid_t owner, oid_t target) {
  if (target == owner || target == updatedRowId || !isLiveRow(target)) return;
  for (const dbRemovalStackNode* node = removalStack; node != nullptr; node = node->next) {
    if (node->oid == target) return;
  }
  dbFieldDescriptor* g = fd->inverseField;
  if (g == nullptr) return;
  char* row = rowAddressForUpdate(target);
  if (fd->indexKind & dbFieldDescriptor::OwnerReference) {
    if (g->type == tpReference || dbLoad32(row + g->storedOffset) <= 1) {
      remove(g->ownerTable, target);
      return;
    }
  }
  if (g->type == tpArray) {
    const uint32_t n = dbLoad32(row + g->storedOffset);
    char* elements = row + dbLoad32(row + g->storedOffset + 4);
    for (uint32_t k = n; k-- > 0;) {
      if (dbLoad32(elements + 4 * k) == owner) {
        std::memmove(elements + 4 * k, elements + 4 * (k + 1), 4 * size_t(n - k - 1));
        dbStore32(elements + 4 * (n - 1), 0);
        dbStore32(row + g->storedOffset, n - 1);
        break;
      }
    }
  } else if (dbLoad32(row + g->storedOffset) == owner) {
    dbStore32(row + g->storedOffset, 0);
  }
  refreshCursors(target, false);
}

// ---------------------------------------------------------------------------------------

void dbDatabase::clearTable(dbTableDescriptor* desc) {
  const bool locked = beginTransaction(dbExclusiveLock);
  dbAssert(locked);
  modified = true;
  // Inverse references first, while the row list is whole: an owner cascade may then remove
  // rows of this very table through the list.
  if (desc->inverseRefFields != nullptr) {
    for (oid_t id = tableAt(rowAddress(desc->tableId))->firstRow; id != 0;
         id = headerAt(rowAddress(id))->next) {
      dropInverseReferencesOf(desc, id);
    }
  }
  dbTable* table = tableAt(rowAddressForUpdate(desc->tableId));
  oid_t id = table->firstRow;
  table->firstRow = 0;
  table->lastRow = 0;
  table->nRows = 0;
  while (id != 0) {
    const oid_t next = headerAt(rowAddress(id))->next;
    freeObject(id);
    refreshCursors(id, true);  // no cursor of the thread stays on a freed row
    id = next;
  }
  for (dbFieldDescriptor* fd = desc->hashFields; fd != nullptr; fd = fd->nextHashField) {
    dbIndexSeamsInUse().hashClear(*this, fd->hashTable);
  }
  for (dbFieldDescriptor* fd = desc->treeFields; fd != nullptr; fd = fd->nextTreeField) {
    dbIndexSeamsInUse().treeClear(*this, fd->tTree);
  }
}
