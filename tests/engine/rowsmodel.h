// The table of the row tests and the model value of one of its rows. Defines the table's
// descriptor: one source of a test program includes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/schema/class.h"
#include "rowtest.h"

namespace {

struct Item {
  int32_t key;
  const char* text;
  dbArray<int32_t> nums;
  const char* note;
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Item, DB_KEY(key, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed),
            DB_FIELD(text), DB_FIELD(nums), DB_KEY(note, dbFieldDescriptor::HashIndexed));
DB_TABLE(Item);

namespace {

// What the model keeps of a row.
struct Value {
  int32_t key;
  std::string text;
  std::vector<int32_t> nums;
  std::string note;
  bool operator==(const Value&) const = default;
};

inline Value valueOf(const Item& item) {
  Value v{item.key, rowtest::str(item.text), {}, rowtest::str(item.note)};
  for (uint32_t i = 0; i < item.nums.length(); i++) v.nums.push_back(item.nums[i]);
  return v;
}

// An Item holding v; its texts are v's, so v must outlive it.
inline Item itemOf(const Value& v) {
  Item item{v.key, v.text.c_str(), {}, v.note.c_str()};
  for (int32_t n : v.nums) item.nums.append(n);
  return item;
}
Item itemOf(Value&&) = delete;

}  // namespace
