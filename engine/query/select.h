// Seams through which the index paths and the parallel scan plug into query execution
// (dbDatabase::select, engine/query/select.cpp) without this layer including them. The index
// units fill them with dbInstallExecutionSeams, by a named call during single-threaded
// start-up; until then every seam answers "not taken" and the sequential scan answers every
// query.
//
// Requires, for every seam: the calling thread's transaction (shared or exclusive) is held
// for the whole call; the cursor belongs to the calling thread and is being filled by select.
// Hits go to the cursor through dbAnyCursor::addId; its refusal (the limit) ends the work.
#pragma once

#include "engine/storage/layout.h"

class dbAnyCursor;
class dbDatabase;
class dbExprNode;
class dbFieldDescriptor;
class dbOrderByItem;

struct dbExecutionSeams {
  // Answers condition (a comparison, possibly under EXISTS) through an index: adds every row
  // that satisfies it and, when andNode is given, also passes andNode's right operand, and
  // sets *field to the field whose index answered. False when no index applies: nothing was
  // added. Default: false.
  bool (*tryIndexSearch)(dbDatabase& db, dbAnyCursor& cursor, const dbExprNode* condition,
                         const dbExprNode* andNode, dbFieldDescriptor** field);
  // Walks the T-tree of field (a field of the cursor's table with a T-tree) in ascending or
  // descending key order, adding the rows that pass condition (null: every row). False when
  // the walk did not run: nothing was added. Default: false.
  bool (*walkOrderedIndex)(dbDatabase& db, dbAnyCursor& cursor, dbFieldDescriptor* field,
                           bool ascending, const dbExprNode* condition);
  // Scans the rows of the table whose Metatable row is tableId in parts on the database's
  // scan threads, filling the (empty) selection of cursor with the rows that pass condition:
  // without orderBy in part order, with orderBy merged into that order (no sort follows).
  // Called only when the database has more than one scan thread, the table at least 1000
  // rows and the cursor no limit below 2000000000. False when it did not run: nothing was
  // added. Default: false.
  bool (*parallelScan)(dbDatabase& db, dbAnyCursor& cursor, const dbExprNode* condition,
                       const dbOrderByItem* orderBy, oid_t tableId);
};

// The seams in use, with the defaults above. Requires: changed only while no select runs.
dbExecutionSeams& dbExecutionSeamsInUse();

// Installs the seams. Requires: every member set; no select runs.
void dbInstallExecutionSeams(const dbExecutionSeams& seams);
