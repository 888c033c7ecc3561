// Cursors: how an application reads, changes and removes the rows of one table. A cursor
// holds the result of a select (a selection of ids, or the table's own row list), a current
// row and a record buffer into which the current row is unpacked.
//
// A cursor belongs to the thread that selects with it and lives on that thread's stack. A
// select links it into the thread's ring of open cursors; when the thread's transaction ends
// (commit, rollback, detach) every cursor of the ring is emptied, so a cursor never outlives
// the transaction of its selection. The record buffer's texts point into the stored row and
// stay valid only while the row is neither moved nor freed.
#pragma once

#include <cstdint>

#include "engine/base/fatal.h"
#include "engine/base/l2list.h"
#include "engine/query/selection.h"
#include "engine/schema/class.h"
#include "engine/schema/reference.h"

class dbDatabase;
class dbQuery;

enum dbCursorType : std::uint8_t {
  dbCursorForRead = 0,    // view only: selects take the shared lock
  dbCursorForUpdate = 1,  // selects take the write lock; update and removal are allowed
};

// The untyped cursor. The base is the cursor's link in its thread's ring of open cursors.
// Every misuse (update or removal without its preconditions, fetching an id that is no row,
// selecting by a null reference, a table not bound to an open database) is an assertion.
class dbAnyCursor : public dbL2List {
 public:
  static constexpr std::uint32_t defaultLimit = 2000000000;

  // record may be null (the cursor fetches nothing). The cursor does not own record, the
  // table descriptor or the database.
  dbAnyCursor(dbTableDescriptor& table, dbCursorType type, void* record);
  // Frees the segments and the bitmap and unlinks; does not end the transaction.
  ~dbAnyCursor();
  dbAnyCursor(const dbAnyCursor&) = delete;
  dbAnyCursor& operator=(const dbAnyCursor&) = delete;

  // ---- selects: each begins the thread's transaction (shared for dbCursorForRead, exclusive
  // for dbCursorForUpdate), positions the cursor on the first row and fetches it. ----

  // Every row of the table, walked along the table's live row list. Returns its row count.
  std::uint32_t selectAll(dbCursorType type);
  // The rows that pass query, in its order. paramBase is added to every parameter address
  // while the select runs (null: the addresses are absolute). Returns the number selected; a
  // query that does not compile selects nothing, begins no transaction and leaves the cursor
  // empty.
  std::uint32_t selectByQuery(dbQuery& query, dbCursorType type, const void* paramBase = nullptr);
  // The same with a condition text, compiled at every call.
  std::uint32_t selectByText(const char* condition, dbCursorType type,
                             const void* paramBase = nullptr);
  // The one row ref names. Requires: ref is not null; it names a row of the table.
  void selectByReference(const dbAnyReference& ref);

  // ---- walking ----

  // True when the cursor is now on a row. After a select that found nothing, false. In
  // all-records mode the walk starts at the table's first row as it is now.
  bool moveFirst();
  // True when the cursor moved to the next row; at the end false, the cursor staying on the
  // last row. In all-records mode the walk follows the table's row list as it is now.
  bool moveNext();
  // Unpacks the current row into the record buffer (fixed fields copied, texts pointing into
  // the row). Requires: the current id is a row inside the object index.
  void fetch();

  // ---- changes (Requires: a cursor for update) ----

  // Removes the selected rows (every row of the table after selectAll) and empties the cursor.
  void deleteSelected();
  // Removes every row of the table, selected or not, and empties the cursor.
  void deleteAll();

  // Empties the cursor: unlinks it from its thread's ring, drops the selection (the bitmap
  // stays allocated for reuse), no current row. The type and the record's contents are kept.
  void reset();

  // Moves the record's text and array addresses that point into [oldBase, oldBase + oldSize)
  // by delta. The mapping never moves in this engine; kept for callers that remap.
  void adjustAfterRemap(const char* oldBase, std::size_t oldSize, std::ptrdiff_t delta);

  std::uint32_t selectedCount() const { return selection.nRows; }
  bool selectionFull() const { return selection.nRows >= limit; }
  oid_t currentId() const { return currId; }
  bool isAllRecords() const { return allRecords; }
  dbCursorType getType() const { return dbCursorType(type); }
  dbTableDescriptor* getTable() const { return table; }
  dbDatabase* getDatabase() const { return db; }

  // ---- what query execution and the index paths use while they fill the cursor ----

  // Adds id to the selection; false when the select must stop (the limit is reached). With
  // the duplicate check on, an id already added is not added again (true).
  bool addId(oid_t id);
  // Turns the duplicate check on for the current select, the bitmap sized by the ids the
  // transaction's object index holds.
  void enableDuplicateCheck();
  // Bit of id in the duplicate bitmap; ids beyond the bitmap (or with none allocated) are
  // ignored: mark does nothing and hasMark is false.
  void mark(oid_t id) {
    if (id / 32 < bitmapWords) bitmap[id / 32] |= 1u << (id % 32);
  }
  bool hasMark(oid_t id) const {
    return id / 32 < bitmapWords && (bitmap[id / 32] & (1u << (id % 32))) != 0;
  }
  // The parameter base of the select in progress (null otherwise).
  const void* getParamBase() const { return paramBase; }
  dbSelection& getSelection() { return selection; }

 protected:
  friend class dbDatabase;
  friend void dbInstallCursorSeams();

  // The update of the typed cursors: stores the record as the new contents of the current
  // row. Requires: a cursor for update on a row.
  void updateCurrent();
  // Whether id may be fetched: inside the object index, neither free nor internal.
  bool isRow(oid_t id) const;
  // The part of reset that the end of a transaction runs.
  void clear();
  // Binds db and table to the table's current database (reset's first steps).
  void bindToDatabase();
  // moveFirst, then fetch when there is a row and prefetch is set.
  void positionOnFirst();

  dbDatabase* db;
  dbTableDescriptor* table;
  std::uint8_t type;
  std::uint8_t defaultType;
  dbSelection selection;
  bool allRecords = false;
  oid_t firstId = 0;  // all-records mode: the table's first row at the last moveFirst
  oid_t currId = 0;   // the current row; 0 when there is none
  void* record;
  std::uint32_t limit = defaultLimit;
  std::uint32_t* bitmap = nullptr;
  std::uint32_t bitmapWords = 0;
  bool eliminateDuplicates = false;
  bool prefetch = true;
  bool updateInProgress = false;
  const void* paramBase = nullptr;
};

// A cursor over the table of record class T with one record of T as its buffer.
template <class T>
class dbCursor : public dbAnyCursor {
 public:
  explicit dbCursor(dbCursorType type = dbCursorForRead)
      : dbAnyCursor(*dbTableOf<T>(), type, nullptr) {
    record = &row;
  }

  std::uint32_t selectAll() { return dbAnyCursor::selectAll(dbCursorType(defaultType)); }
  std::uint32_t selectByText(const char* condition, const void* base = nullptr) {
    return dbAnyCursor::selectByText(condition, dbCursorType(defaultType), base);
  }
  std::uint32_t selectByQuery(dbQuery& query, const void* base = nullptr) {
    return dbAnyCursor::selectByQuery(query, dbCursorType(defaultType), base);
  }

  // The current record. Requires: the cursor is on a row.
  T* operator->() {
    dbAssert(currId != 0);
    return &row;
  }
  // The next record (fetched), or null at the end.
  T* next() {
    if (!moveNext()) return nullptr;
    fetch();
    return &row;
  }
  // Stores the record as the new contents of the current row; afterwards the record holds
  // the row as stored. Requires: a cursor for update on a row.
  void update() { updateCurrent(); }

 private:
  T row = T();
};

// Installs the cursors' seams of the storage layer (the reset of a thread's cursors when its
// transaction ends, the refresh after its own update or removal). Every cursor's constructor
// calls it; the first call installs.
void dbInstallCursorSeams();
