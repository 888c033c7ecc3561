/*
 * Holds one process-wide table of index functions that are called through pointers. It starts with
 * functions that do nothing and create calls that return id 0; dbInstallIndexSeams then overwrites
 * the whole table in one assignment.
 */
#include "engine/schema/indexseam.h"

#include "engine/base/fatal.h"

dbIndexSeams& dbIndexSeamsInUse() {
  // Built on the first call, so it is ready even for code that runs during static initialisation.
  static dbIndexSeams seams = {
      .active = false,
      .hashCreate = [](dbDatabase&, std::uint32_t) -> oid_t { return 0; },
      .hashInsert = [](dbDatabase&, oid_t, oid_t, std::int32_t, std::uint32_t, std::uint32_t,
                       std::uint32_t) {},
      .hashRemove = [](dbDatabase&, oid_t, oid_t, std::int32_t, std::uint32_t, std::uint32_t) {},
      .hashClear = [](dbDatabase&, oid_t) {},
      .hashDestroy = [](dbDatabase&, oid_t) {},
      .treeCreate = [](dbDatabase&) -> oid_t { return 0; },
      .treeInsert = [](dbDatabase&, oid_t, oid_t, std::int32_t, std::uint32_t,
                       dbFieldDescriptor::Comparator, std::uint32_t) {},
      .treeRemove = [](dbDatabase&, oid_t, oid_t, std::int32_t, std::uint32_t,
                       dbFieldDescriptor::Comparator, std::uint32_t) {},
      .treeClear = [](dbDatabase&, oid_t) {},
      .treeDestroy = [](dbDatabase&, oid_t) {},
  };
  return seams;
}

void dbInstallIndexSeams(const dbIndexSeams& seams) {
  // The inline helpers call the members without a null test, so a gap has to be caught here.
  dbAssert(seams.active && seams.hashCreate && seams.hashInsert && seams.hashRemove &&
           seams.hashClear && seams.hashDestroy && seams.treeCreate && seams.treeInsert &&
           seams.treeRemove && seams.treeClear && seams.treeDestroy);
  dbIndexSeamsInUse() = seams;
}
