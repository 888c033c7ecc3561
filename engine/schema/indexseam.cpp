#include "engine/schema/indexseam.h"

namespace {

oid_t noCreate(dbDatabase&, std::uint32_t) {
  return 0;
}
oid_t noTreeCreate(dbDatabase&) {
  return 0;
}
void noHashInsert(dbDatabase&, oid_t, oid_t, std::int32_t, std::uint32_t, std::uint32_t,
                  std::uint32_t) {}
void noHashRemove(dbDatabase&, oid_t, oid_t, std::int32_t, std::uint32_t, std::uint32_t) {}
void noTreeChange(dbDatabase&, oid_t, oid_t, std::int32_t, std::uint32_t,
                  dbFieldDescriptor::Comparator, std::uint32_t) {}
void noIndexOp(dbDatabase&, oid_t) {}

}  // namespace

dbIndexSeams& dbIndexHooks() {
  static dbIndexSeams hooks = {false,        noCreate,  noHashInsert, noHashRemove,
                               noIndexOp,    noIndexOp, noTreeCreate, noTreeChange,
                               noTreeChange, noIndexOp, noIndexOp};
  return hooks;
}
