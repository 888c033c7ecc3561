/*
 * Runs selects for one table, walks their result and copies the current row into the record
 * buffer. Each select first resets the cursor, then the database fills it, through addId or as an
 * all-records walk, and positionOnFirst moves to the first row and fetches it. currId ties the
 * parts together: walking sets it, fetch, update and removal act on it, and 0 means no current
 * row. The two seams let the storage layer empty a cursor, or refresh it when its current row
 * changes, without knowing this class.
 */
#include "engine/query/cursor.h"

#include <cstring>
#include <mutex>

#include "engine/base/heap.h"
#include "engine/query/query.h"
#include "engine/storage/database.h"
#include "engine/storage/seams.h"

void dbInstallCursorSeams() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbStorageSeamsInUse().cursors = {
        .resetCursor = [](dbL2List* cursor) { static_cast<dbAnyCursor*>(cursor)->clear(); },
        .refreshCursor =
            [](dbL2List* link, oid_t id, bool removed) {
              auto* cursor = static_cast<dbAnyCursor*>(link);
              if (cursor->currId != id) return;
              if (removed) {
                cursor->currId = 0;
              } else if (cursor->record != nullptr && !cursor->updateInProgress) {
                // Skipped while updateCurrent runs, because the record buffer is then the source
                // of the new contents and unpacking the row into it would overwrite what is being
                // stored.
                cursor->fetch();
              }
            },
    };
  });
}

dbAnyCursor::dbAnyCursor(dbTableDescriptor& desc, dbCursorType cursorType, void* buffer)
    : db(desc.getDatabase()),
      table(&desc),
      type(cursorType),
      defaultType(cursorType),
      record(buffer) {
  dbInstallCursorSeams();
}

dbAnyCursor::~dbAnyCursor() {
  dbHeapFree(bitmap);
}

void dbAnyCursor::bindToDatabase() {
  if (db == nullptr) {
    db = table->getDatabase();
    dbDescriptorAssert(db != nullptr && table->tableId != 0,
                       "((void)\"cursor associated with online database table\", "
                       "table->tableId != 0)");
  } else if (table->getDatabase() != db) {
    // The table is bound to a different database than the cursor, so the cursor keeps its database
    // and switches to that database's own descriptor for the same table.
    dbTableDescriptor* bound = db->findTableByDescriptor(table);
    dbDescriptorAssert(bound != nullptr, "cursor associated with online database table");
    table = bound;
  }
}

void dbAnyCursor::clear() {
  unlink();
  selection.reset();
  eliminateDuplicates = false;
  allRecords = false;
  currId = 0;
  updateInProgress = false;
}

void dbAnyCursor::reset() {
  bindToDatabase();
  clear();
}

bool dbAnyCursor::isRow(oid_t id) const {
  return db->isLiveRow(id);
}

void dbAnyCursor::positionOnFirst() {
  if (moveFirst() && prefetch) fetch();
}

std::uint32_t dbAnyCursor::selectAll(dbCursorType cursorType) {
  type = cursorType;
  reset();
  db->selectAll(this);
  positionOnFirst();
  return selection.nRows;
}

std::uint32_t dbAnyCursor::selectByQuery(dbQuery& query, dbCursorType cursorType,
                                         const void* base) {
  type = cursorType;
  reset();
  struct ParamBaseScope {
    dbAnyCursor* cursor;
    // The destructor also covers a select that leaves by an exception; a base left set would
    // otherwise be added to the parameter addresses of later evaluations with this cursor.
    ~ParamBaseScope() { cursor->paramBase = nullptr; }
  } scope{this};
  paramBase = base;
  db->select(this, query);
  paramBase = nullptr;
  positionOnFirst();
  return selection.nRows;
}

std::uint32_t dbAnyCursor::selectByText(const char* condition, dbCursorType cursorType,
                                        const void* base) {
  dbQuery query(condition);
  return selectByQuery(query, cursorType, base);
}

void dbAnyCursor::selectByReference(const dbAnyReference& ref) {
  dbAssert(ref.oid != 0);
  reset();
  db->beginTransaction(type == dbCursorForUpdate ? dbDatabase::dbExclusiveLock
                                                 : dbDatabase::dbSharedLock);
  // No database select runs here to link the cursor, so it joins the ring itself; without this the
  // end of the transaction would not empty it.
  dbL2List::link(&db->getThreadContext()->cursors, this);
  currId = ref.oid;
  addId(ref.oid);
  if (prefetch) fetch();
}

bool dbAnyCursor::moveFirst() {
  if (allRecords) {
    // The walk follows the live row list: the first row at the select may have been removed
    // since, and its id taken by a row of another table.
    firstId = reinterpret_cast<const dbTable*>(db->rowAddress(table->tableId))->firstRow;
    currId = firstId;
    return currId != 0;
  }
  selection.curr = selection.first;
  selection.pos = 0;
  if (selection.first == nullptr) return currId != 0;
  currId = selection.first->ids[0];
  return true;
}

bool dbAnyCursor::moveNext() {
  if (allRecords) {
    if (currId == 0) return false;
    const auto* header = reinterpret_cast<const dbRowHeader*>(db->rowAddress(currId));
    if (header->next == 0) return false;
    currId = header->next;
    return true;
  }
  dbSelection::segment* s = selection.curr;
  if (s == nullptr) return false;
  // At the last id of a segment the walk goes on at position 0 of the next: with nRows 3 and pos
  // 2, 2 + 1 >= 3 holds. With no next segment it returns before changing anything, so the cursor
  // stays on the last row.
  if (std::uint32_t(selection.pos) + 1 >= s->nRows) {
    if (s->next == nullptr) return false;
    selection.curr = s = s->next;
    selection.pos = 0;
  } else {
    selection.pos += 1;
  }
  currId = s->ids[selection.pos];
  return true;
}

void dbAnyCursor::fetch() {
  dbAssert(isRow(currId));
  if (record == nullptr) return;  // a cursor without a buffer fetches nothing
  dbFieldDescriptor::unpackRecord(table->fieldRing, record,
                                  reinterpret_cast<std::uint8_t*>(db->rowAddress(currId)));
}

bool dbAnyCursor::addId(oid_t id) {
  if (selection.nRows >= limit) return false;
  if (eliminateDuplicates) {
    if (hasMark(id)) return true;
    mark(id);
  }
  selection.add(id);
  // The id just added counts, so with a limit of 1 the first call stores its row and still returns
  // false to stop the select.
  return selection.nRows < limit;
}

void dbAnyCursor::enableDuplicateCheck() {
  // With a limit of at most one row no second id can be added, so the bitmap would be wasted work.
  if (eliminateDuplicates || limit <= 1) return;
  eliminateDuplicates = true;
  // One bit per id, rounded up to whole words: 33 ids give (33 + 31) / 32 = 2 words. The sum is
  // made in 64 bits so that a large id count cannot wrap.
  const std::uint32_t words = std::uint32_t((std::uint64_t(db->getIdCount()) + 31) / 32);
  if (bitmapWords < words) {
    dbHeapFree(bitmap);
    bitmap = static_cast<std::uint32_t*>(dbHeapAllocate(std::size_t(words) * 4));
    bitmapWords = words;
  }
  std::memset(bitmap, 0, std::size_t(words) * 4);
}

void dbAnyCursor::updateCurrent() {
  dbAssert(type == dbCursorForUpdate && currId != 0);
  updateInProgress = true;
  db->update(currId, table, record);
  updateInProgress = false;
}

void dbAnyCursor::deleteSelected() {
  dbAssert(type == dbCursorForUpdate);
  if (allRecords) {
    deleteAll();
    return;
  }
  if (selection.first != nullptr) {
    // An owner cascade may have removed a selected row earlier in this loop: such an id is
    // no row any more and is skipped, never removed twice.
    selection.forEach([&](oid_t id) {
      // The test runs just before each removal, not once up front, because each removal can change
      // which of the remaining ids are still rows.
      if (db->isLiveRow(id)) db->remove(table, id);
    });
    reset();
  } else if (currId != 0) {
    db->remove(table, currId);
    currId = 0;
  }
}

void dbAnyCursor::deleteAll() {
  dbAssert(db != nullptr);
  db->clearTable(table);
  reset();
}

void dbAnyCursor::adjustAfterRemap(const char* oldBase, std::size_t oldSize, std::ptrdiff_t delta) {
  if (currId == 0 || record == nullptr) return;
  dbFieldDescriptor::rebasePointers(table->fieldRing, record,
                                    reinterpret_cast<const std::uint8_t*>(oldBase), oldSize, delta);
}
