/*
 * Plugs the hash index and the T-tree into the schema layer's seams, then installs the query
 * execution seams. Functions whose parameters already fit are passed by address; the others go
 * through lambdas that pack the loose field attributes into a dbIndexKeyField.
 */
#include "engine/index/indexes.h"

#include "engine/index/execution.h"
#include "engine/index/hash.h"
#include "engine/index/ttree.h"
#include "engine/schema/indexseam.h"

void dbInstallIndexes() {
  dbInstallIndexSeams({
      .active = true,
      .hashCreate = &dbHashIndex::create,
      .hashInsert =
          [](dbDatabase& db, oid_t hash, oid_t row, std::int32_t type, std::uint32_t size,
             std::uint32_t offset, std::uint32_t nRows) {
            // No comparator is needed, because inserting and removing only hash the key's bytes
            // and match by row id.
            dbHashIndex::insert(db, hash, row, {type, size, offset, nullptr}, nRows);
          },
      .hashRemove =
          [](dbDatabase& db, oid_t hash, oid_t row, std::int32_t type, std::uint32_t size,
             std::uint32_t offset) {
            dbHashIndex::remove(db, hash, row, {type, size, offset, nullptr});
          },
      .hashClear = &dbHashIndex::clear,
      .hashDestroy = &dbHashIndex::destroy,
      .treeCreate = &dbTTreeIndex::create,
      .treeInsert =
          [](dbDatabase& db, oid_t tree, oid_t row, std::int32_t type, std::uint32_t size,
             dbFieldDescriptor::Comparator comparator, std::uint32_t offset) {
            // The seam passes comparator before offset, while dbIndexKeyField is filled by
            // position with offset first.
            dbTTreeIndex::insert(db, tree, row, {type, size, offset, comparator});
          },
      .treeRemove =
          [](dbDatabase& db, oid_t tree, oid_t row, std::int32_t type, std::uint32_t size,
             dbFieldDescriptor::Comparator comparator, std::uint32_t offset) {
            dbTTreeIndex::remove(db, tree, row, {type, size, offset, comparator});
          },
      .treeClear = &dbTTreeIndex::clear,
      .treeDestroy = &dbTTreeIndex::destroy,
  });
  dbInstallIndexExecution();
}
