// A small deterministic workload of test objects whose committed state can be checked after
// any crash.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/database.h"
#include "tests/common/testobject.h"

namespace orvtest {

// A list of objects under one root object (the first id a new database hands out). The root's
// payload is the number of the last transaction, then the ids of the objects in list order.
// Transaction k (k >= 1) changes the list in a way that depends only on k, so the payloads
// after transaction k can be computed without the database.
class Workload {
 public:
  static constexpr oid_t rootId = dbFirstUserId;

  // Requires: the write lock; a database with no objects yet.
  static void create(dbDatabase& db) {
    oid_t id = createObject(db, encode(0, {}));
    (void)id;
  }

  // Runs transaction k. Requires: the write lock; the state after transaction k - 1.
  static void apply(dbDatabase& db, std::uint32_t k, std::uint32_t growth = 0) {
    std::vector<oid_t> ids;
    decode(readObject(db, rootId), nullptr, &ids);
    step(k, growth, ids.size(), [&](Op op, std::size_t i, const std::string& payload) {
      switch (op) {
        case Op::update: updateObject(db, ids[i], payload); break;
        case Op::append: ids.push_back(createObject(db, payload)); break;
        case Op::remove:
          freeObject(db, ids[i]);
          ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
          break;
      }
    });
    updateObject(db, rootId, encode(k, ids));
  }

  // The payloads after transactions 1..k, computed without a database.
  static std::vector<std::string> expected(std::uint32_t k, std::uint32_t growthAt = 0,
                                           std::uint32_t growth = 0) {
    std::vector<std::string> list;
    for (std::uint32_t t = 1; t <= k; t++) {
      step(t, t == growthAt ? growth : 0, list.size(),
           [&](Op op, std::size_t i, const std::string& payload) {
             if (op == Op::update) list[i] = payload;
             if (op == Op::append) list.push_back(payload);
             if (op == Op::remove) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
           });
    }
    return list;
  }

  // The committed transaction number and payloads as the database holds them.
  // Requires: a transaction of the calling thread.
  static std::uint32_t read(dbDatabase& db, std::vector<std::string>* payloads) {
    std::uint32_t k = 0;
    std::vector<oid_t> ids;
    decode(readObject(db, rootId), &k, &ids);
    payloads->clear();
    for (oid_t id : ids) payloads->push_back(readObject(db, id));
    return k;
  }

 private:
  enum class Op { update, append, remove };

  template <class F>
  static void step(std::uint32_t k, std::uint32_t growth, std::size_t size, F&& apply) {
    if (size > 0) apply(Op::update, k % size, payload('u', k, (k * 37) % 300));
    if (k % 3 == 0 || size == 0) apply(Op::append, 0, payload('n', k, k % 500));
    if (k % 5 == 0 && size > 2) apply(Op::remove, (k / 5) % size, std::string());
    for (std::uint32_t i = 0; i < growth; i++) apply(Op::append, 0, payload('g', k + i, 8));
  }

  static std::string payload(char tag, std::uint32_t k, std::uint32_t extra) {
    std::string p = tag + std::to_string(k) + ":";
    p.append(extra, static_cast<char>('a' + k % 26));
    return p;
  }

  static std::string encode(std::uint32_t k, const std::vector<oid_t>& ids) {
    std::string out(sizeof k + ids.size() * sizeof(oid_t), '\0');
    std::memcpy(out.data(), &k, sizeof k);
    if (!ids.empty()) std::memcpy(out.data() + sizeof k, ids.data(), ids.size() * sizeof(oid_t));
    return out;
  }

  static void decode(const std::string& root, std::uint32_t* k, std::vector<oid_t>* ids) {
    if (k) std::memcpy(k, root.data(), sizeof *k);
    ids->resize((root.size() - sizeof(std::uint32_t)) / sizeof(oid_t));
    if (!ids->empty())
      std::memcpy(ids->data(), root.data() + sizeof(std::uint32_t), ids->size() * sizeof(oid_t));
  }
};

}  // namespace orvtest
