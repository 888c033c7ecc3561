/*
 * Checks how described C++ classes turn into table descriptors and how these compare with
 * definitions stored in a file. The classes registered with DB_TABLE get their descriptors during
 * static initialization, and the first tests read offsets, types, indexes and methods from them.
 * Later tests build detached descriptors from small describe functions, write one into a byte
 * vector with storeSchema and hold another version against it with equalsStored or
 * matchStoredFields, both of which can also change the descriptor. Faults that end the process run
 * as death tests.
 */
#include "engine/schema/class.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "engine/base/symbol.h"
#include "engine/schema/tablerecord.h"

namespace {

// Relies on intern replacing text with the symbol table's own pointer. Descriptor names are
// compared with it by address, so names handed to findField and findComponent go through here
// first.
const char* interned(const char* text) {
  dbSymbolTable::intern(text);
  return text;
}

// Follows the chain in table order, which includes nested fields such as point.x and tags[] but no
// methods. The descriptor keeps ownership, so the pointers must not outlive it.
std::vector<dbFieldDescriptor*> fields(const dbTableDescriptor& t) {
  std::vector<dbFieldDescriptor*> v;
  for (dbFieldDescriptor* fd = t.fieldList; fd != nullptr; fd = fd->nextInTable) v.push_back(fd);
  return v;
}

// Compares the text of the full dotted name, so the argument need not be interned. A missing name
// gives nullptr, and so does a method, because fieldList does not hold methods; findComponent
// reaches those.
dbFieldDescriptor* byName(const dbTableDescriptor& t, const char* qualified) {
  for (dbFieldDescriptor* fd : fields(t)) {
    if (std::string(fd->qualifiedName) == qualified) return fd;
  }
  return nullptr;
}

}  // namespace

// The two tables of the survey program.
class ClassConfig {
 public:
  int32_t id;
  int32_t port;
  bool autoStart;
  const char* start;
  const char* end;
  DB_TABLE_CLASS();
};
DB_DESCRIBE(ClassConfig, DB_FIELD(id), DB_FIELD(port), DB_FIELD(autoStart), DB_FIELD(start),
            DB_FIELD(end));
// The order of the DB_TABLE lines matters: it sets the order in which the descriptors are
// constructed, and ConfigLayoutAndGlobalListOrder checks that order in the global list.
DB_TABLE(ClassConfig);

class ClassSurvey {
 public:
  int32_t id;
  const char* name;
  const char* value;
  DB_TABLE_CLASS();
};
DB_DESCRIBE(ClassSurvey, DB_FIELD(id), DB_FIELD(name), DB_FIELD(value));
DB_TABLE(ClassSurvey);

// One member of every type code.
struct ClassPoint {
  int16_t x;
  int16_t y;
  int32_t sum() const { return x + y; }
  DB_STRUCT_CLASS();
};
DB_DESCRIBE(ClassPoint, DB_FIELD(x), DB_FIELD(y), DB_METHOD(sum));

struct ClassTag {
  const char* label;
  int32_t weight;
  DB_STRUCT_CLASS();
};
DB_DESCRIBE(ClassTag, DB_FIELD(label), DB_FIELD(weight));

// Has no description of its own, so ClassAll lists it with DB_RAW and it is stored as one block of
// 6 bytes with alignment 1.
struct ClassBytes {
  unsigned char b[6];
};

class ClassAll {
 public:
  bool flag;
  int8_t i1;
  int16_t i2;
  int32_t i4;
  int64_t i8;
  float r4;
  double r8;
  const char* text;
  dbReference<ClassSurvey> ref;
  dbArray<int32_t> numbers;
  ClassPoint point;
  ClassBytes raw;
  dbArray<ClassTag> tags;
  DB_TABLE_CLASS();
};
DB_DESCRIBE(ClassAll, DB_FIELD(flag), DB_FIELD(i1), DB_FIELD(i2),
            DB_KEY(i4, dbFieldDescriptor::HashIndexed), DB_KEY(i8, dbFieldDescriptor::TreeIndexed),
            DB_FIELD(r4), DB_FIELD(r8), DB_FIELD(text), DB_FIELD(ref), DB_FIELD(numbers),
            DB_FIELD(point), DB_RAW(raw), DB_FIELD(tags));
DB_TABLE(ClassAll);

TEST(TableDescriptor, SurveyLayout) {
  const dbTableDescriptor& t = ClassSurvey::dbDescriptor;
  EXPECT_STREQ(t.name, "ClassSurvey");
  EXPECT_EQ(t.name, interned("ClassSurvey"));
  auto f = fields(t);
  ASSERT_EQ(f.size(), 3u);
  // Fields start at byte 12 of the stored record: id takes 12 to 15, name 16 to 23 and value 24 to
  // 31, which makes fixedSize 32.
  EXPECT_EQ(f[0]->storedOffset, 12u);
  EXPECT_EQ(f[1]->storedOffset, 16u);
  EXPECT_EQ(f[2]->storedOffset, 24u);
  EXPECT_EQ(t.fixedSize, 32u);
  EXPECT_EQ(t.memorySize, sizeof(ClassSurvey));
  EXPECT_EQ(f[1]->memoryOffset, offsetof(ClassSurvey, name));
  EXPECT_EQ(f[1]->memorySize, sizeof(const char*));
  EXPECT_EQ(f[1]->storedSize, 8u);
  EXPECT_EQ(f[1]->alignment, 4u);
  EXPECT_EQ(t.fieldCount, 3);
  EXPECT_EQ(t.nColumns, 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(f[i]->fieldNumber, i);
  // A string has a component for its characters, yet that component is not counted as a field:
  // fieldCount above stays at 3.
  EXPECT_EQ(f[1]->components->type, tpInt1);
  EXPECT_EQ(t.findField(interned("value")), f[2]);
  EXPECT_EQ(t.findField(interned("nothing")), nullptr);
}

TEST(TableDescriptor, ConfigLayoutAndGlobalListOrder) {
  const dbTableDescriptor& t = ClassConfig::dbDescriptor;
  auto f = fields(t);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[2]->type, tpBool);
  // The bool fills only byte 20, so the next free byte is 21 and start moves up to 24. With end in
  // bytes 32 to 39 the record is 40 bytes long.
  EXPECT_EQ(f[2]->storedOffset, 20u);
  EXPECT_EQ(f[3]->storedOffset, 24u);  // a string aligns to 4
  EXPECT_EQ(f[4]->storedOffset, 32u);
  EXPECT_EQ(t.fixedSize, 40u);
  // Constructed in the order Config, Survey, All: the list runs from the last one back.
  std::vector<dbTableDescriptor*> order;
  for (dbTableDescriptor* d = dbTableDescriptor::descriptorListHead; d != nullptr;
       d = d->nextDescriptor) {
    order.push_back(d);
  }
  // Gives the place in the list, or the list's length for a descriptor that is not in it. Only
  // relative places are compared, because the other tables of this program are in the same list.
  auto pos = [&](dbTableDescriptor* d) {
    return std::find(order.begin(), order.end(), d) - order.begin();
  };
  EXPECT_LT(pos(&ClassAll::dbDescriptor), pos(&ClassSurvey::dbDescriptor));
  EXPECT_LT(pos(&ClassSurvey::dbDescriptor), pos(&ClassConfig::dbDescriptor));
}

TEST(TableDescriptor, EveryTypeCode) {
  const dbTableDescriptor& t = ClassAll::dbDescriptor;
  // Offsets follow from size and alignment: i4 ends at 20, so i8 moves to 24; r4 ends at 36, so r8
  // moves to 40; raw ends at 78, so tags moves to 80. Members of point count from the start of the
  // record, while array elements and their members count from the start of the element.
  struct Expect {
    const char* name;
    int32_t type;
    uint32_t offset, size, align;
  } table[] = {
      {"flag", tpBool, 12, 1, 1},         {"i1", tpInt1, 13, 1, 1},
      {"i2", tpInt2, 14, 2, 2},           {"i4", tpInt4, 16, 4, 4},
      {"i8", tpInt8, 24, 8, 8},           {"r4", tpReal4, 32, 4, 4},
      {"r8", tpReal8, 40, 8, 8},          {"text", tpString, 48, 8, 4},
      {"ref", tpReference, 56, 4, 4},     {"numbers", tpArray, 60, 8, 4},
      {"numbers[]", tpInt4, 0, 4, 4},     {"point", tpStructure, 68, 4, 2},
      {"point.x", tpInt2, 68, 2, 2},      {"point.y", tpInt2, 70, 2, 2},
      {"raw", tpRaw, 72, 6, 1},           {"tags", tpArray, 80, 8, 4},
      {"tags[]", tpStructure, 0, 12, 4},  {"tags[].label", tpString, 0, 8, 4},
      {"tags[].weight", tpInt4, 8, 4, 4},
  };
  // The 19 entries are the 13 columns plus numbers[], point.x, point.y, tags[], tags[].label and
  // tags[].weight. The method sum is not counted.
  ASSERT_EQ(t.fieldCount, int32_t(std::size(table)));
  for (const Expect& e : table) {
    dbFieldDescriptor* fd = byName(t, e.name);
    ASSERT_NE(fd, nullptr) << e.name;
    EXPECT_EQ(fd->type, e.type) << e.name;
    EXPECT_EQ(fd->memoryType, e.type) << e.name;
    EXPECT_EQ(fd->storedOffset, e.offset) << e.name;
    EXPECT_EQ(fd->storedSize, e.size) << e.name;
    EXPECT_EQ(fd->alignment, e.align) << e.name;
    EXPECT_EQ(fd->ownerTable, &t) << e.name;
  }
  EXPECT_EQ(t.fixedSize, 88u);
  EXPECT_EQ(t.nColumns, 13);
  EXPECT_EQ(t.memorySize, sizeof(ClassAll));
  EXPECT_EQ(byName(t, "ref")->refTable, &ClassSurvey::dbDescriptor);
  EXPECT_EQ(byName(t, "tags[]")->memorySize, sizeof(ClassTag));
  // The memory offset of a nested member counts from its own structure, so it is 0 here, although
  // the stored offset of the same field is 68.
  EXPECT_EQ(byName(t, "point.x")->memoryOffset, offsetof(ClassPoint, x));
  EXPECT_EQ(byName(t, "numbers")->memorySize, sizeof(dbArray<int32_t>));
  EXPECT_NE(byName(t, "numbers")->arrayBinder, nullptr);
  // hashFields and treeFields head separate chains. Only i4 is declared with a hash index, so its
  // chain ends after one field.
  EXPECT_EQ(t.hashFields, byName(t, "i4"));
  EXPECT_EQ(t.treeFields, byName(t, "i8"));
  EXPECT_EQ(t.hashFields->nextHashField, nullptr);
  // Array elements and their members are components of the array.
  for (const char* n : {"numbers", "numbers[]", "tags", "tags[]", "tags[].label"}) {
    EXPECT_TRUE(byName(t, n)->attr & dbFieldDescriptor::ComponentOfArray) << n;
  }
  EXPECT_FALSE(byName(t, "point.x")->attr & dbFieldDescriptor::ComponentOfArray);
  // int4 elements agree with their stored form; structures holding strings do not.
  EXPECT_TRUE(byName(t, "numbers")->attr & dbFieldDescriptor::SameLayout);
  EXPECT_TRUE(byName(t, "tags")->attr & dbFieldDescriptor::HasVaryingParts);
  EXPECT_FALSE(byName(t, "tags")->attr & dbFieldDescriptor::SameLayout);
  EXPECT_FALSE(byName(t, "numbers")->attr & dbFieldDescriptor::HasVaryingParts);
  // The method field of point: type int4 + 10, behind the data members, not in fieldList.
  dbFieldDescriptor* point = byName(t, "point");
  dbFieldDescriptor* sum = point->findComponent(interned("sum"));
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->type, tpInt4 + 10);
  // A method field has no data of its own: its components lead to the structure's first member and
  // its stored offset is that of point, which is where the call finds its object.
  EXPECT_EQ(sum->components, byName(t, "point.x"));
  EXPECT_EQ(sum->storedOffset, 68u);
  EXPECT_EQ(point->findComponent(interned("y")), byName(t, "point.y"));
}

// Structures, methods, indexes inside structures.
struct ClassInts {
  int32_t a;
  int32_t b;
  int32_t total() const { return a + b; }
  DB_STRUCT_CLASS();
};
DB_DESCRIBE(ClassInts, DB_KEY(a, dbFieldDescriptor::HashIndexed), DB_FIELD(b), DB_METHOD(total));

class ClassSame {
 public:
  int32_t x;
  ClassInts date;
  DB_TABLE_CLASS();
};
DB_DESCRIBE(ClassSame, DB_FIELD(x), DB_FIELD(date));
DB_TABLE(ClassSame);

class ClassShifted {
 public:
  int64_t wide;
  ClassInts date;
  ClassInts keyed;
  DB_TABLE_CLASS();
};
DB_DESCRIBE(ClassShifted, DB_FIELD(wide), DB_FIELD(date),
            DB_KEY(keyed, dbFieldDescriptor::HashIndexed));
DB_TABLE(ClassShifted);

TEST(TableDescriptor, StructuresMethodsAndIndexMasks) {
  const dbTableDescriptor& same = ClassSame::dbDescriptor;
  EXPECT_EQ(same.nColumns, 2);
  // The four are x, date, date.a and date.b; the method total is left out again.
  EXPECT_EQ(same.fieldCount, 4);
  dbFieldDescriptor* date = byName(same, "date");
  // In memory date follows x at offset 4 and in the record it lies at 16. That is the same shift
  // of 12 as for x, so the layouts agree.
  EXPECT_TRUE(date->attr & dbFieldDescriptor::SameLayout);
  dbFieldDescriptor* total = date->findComponent(interned("total"));
  ASSERT_NE(total, nullptr);
  using Fast = dbMethodFastTrampoline<ClassInts, int32_t>;
  // The cast shows which trampoline was chosen. The fast one is expected where the structure's
  // layout is the same in memory and in the record, and another one where it is not.
  EXPECT_NE(dynamic_cast<Fast*>(total->method), nullptr);
  // A member index survives only where the structure field allows it.
  EXPECT_EQ(byName(same, "date.a")->indexKind & dbFieldDescriptor::HashIndexed, 0);
  EXPECT_EQ(same.hashFields, nullptr);

  const dbTableDescriptor& shifted = ClassShifted::dbDescriptor;
  // date sits at memory offset 8 (12 + 8 = 20) but is stored at 24, behind the 8-aligned int8.
  EXPECT_EQ(byName(shifted, "date.a")->storedOffset, 24u);
  EXPECT_FALSE(byName(shifted, "date")->attr & dbFieldDescriptor::SameLayout);
  dbFieldDescriptor* slow = byName(shifted, "date")->findComponent(interned("total"));
  EXPECT_EQ(dynamic_cast<Fast*>(slow->method), nullptr);
  // Both date and keyed are ClassInts, but only keyed is declared with a hash index itself, so the
  // chain starts at keyed.a and skips date.a.
  EXPECT_EQ(shifted.hashFields, byName(shifted, "keyed.a"));

  // Both trampolines give the same result over a stored row.
  uint8_t row[64] = {};
  // Each trampoline gets the start of the row and adds its own field's offset: 24 for date in
  // ClassShifted, 16 for date in ClassSame. The results start at 0, so a call that writes nothing
  // fails the check for 42.
  int32_t a = 40, b = 2;
  std::memcpy(row + 24, &a, 4);
  std::memcpy(row + 28, &b, 4);
  int32_t r1 = 0, r2 = 0;
  slow->method->invoke(row, &r1);
  std::memcpy(row + 16, &a, 4);
  std::memcpy(row + 20, &b, 4);
  total->method->invoke(row, &r2);
  EXPECT_EQ(r1, 42);
  EXPECT_EQ(r2, 42);
}

// --- Stored definitions -----------------------------------------------------------------

struct StoredRef {
  dbAnyReference hashTable;
};

// The Metatable row described as a class: its definition must be the file format's.
struct MetaField {
  const char* name;
  const char* tableName;
  const char* inverse;
  int32_t type;
  int32_t offset;
  int32_t size;
  dbAnyReference hashTable;
  dbAnyReference tTree;
  DB_STRUCT_CLASS();
};
DB_DESCRIBE(MetaField, DB_FIELD(name), DB_FIELD(tableName), DB_FIELD(inverse), DB_FIELD(type),
            DB_FIELD(offset), DB_FIELD(size), DB_FIELD(hashTable), DB_FIELD(tTree));

// Declares describeFields directly instead of using DB_TABLE_CLASS, because the test below
// constructs the descriptor itself and keeps it detached.
struct MetaTable {
  const char* name;
  dbArray<MetaField> fields;
  int32_t fixedSize;
  int32_t nRows;
  int32_t nColumns;
  dbAnyReference firstRow;
  dbAnyReference lastRow;
  static dbFieldDescriptor* describeFields();
};
DB_DESCRIBE(MetaTable, DB_FIELD(name), DB_FIELD(fields), DB_FIELD(fixedSize), DB_FIELD(nRows),
            DB_FIELD(nColumns), DB_FIELD(firstRow), DB_FIELD(lastRow));

TEST(TableDescriptor, StoreSchemaWritesTheMetatableDefinition) {
  dbTableDescriptor meta("Metatable", DETACHED_TABLE, sizeof(MetaTable),
                         &MetaTable::describeFields);
  EXPECT_EQ(meta.fixedSize, 48u);
  EXPECT_EQ(meta.nColumns, 7);  // the file stores 5 for this row; no descriptor is compared with it
  ASSERT_EQ(meta.fieldCount, 16);
  // The fixed part takes 48 bytes and 16 field entries of 44 bytes take 704, which gives 752. The
  // table name adds 10 with its terminator, and the texts of the fields add 223.
  EXPECT_EQ(meta.storedRecordSize(), 985u);
  // The filler is not zero, so the zero counts, row ids and empty texts checked below must really
  // have been written by storeSchema.
  std::vector<uint8_t> record(meta.storedRecordSize(), 0xEE);
  meta.storeSchema(record.data());
  dbStoredTable r(record.data());
  EXPECT_STREQ(r.name().text(), "Metatable");
  EXPECT_EQ(r.name().size(), 10u);
  EXPECT_EQ(r.name().offs(), 752u);
  EXPECT_EQ(r.fieldCount(), 16u);
  EXPECT_EQ(r.fieldsOffs(), 48u);
  EXPECT_EQ(r.fixedSize(), 48u);
  EXPECT_EQ(r.nRows(), 0u);
  EXPECT_EQ(r.firstRow(), 0u);
  EXPECT_EQ(r.lastRow(), 0u);
  struct {
    const char* name;
    uint32_t type, offset, size;
  } expected[] = {
      {"name", 7, 12, 8},
      {"fields", 9, 20, 8},
      {"fields[]", 19, 0, 44},
      {"fields[].name", 7, 0, 8},
      {"fields[].tableName", 7, 8, 8},
      {"fields[].inverse", 7, 16, 8},
      {"fields[].type", 3, 24, 4},
      {"fields[].offset", 3, 28, 4},
      {"fields[].size", 3, 32, 4},
      {"fields[].hashTable", 8, 36, 4},
      {"fields[].tTree", 8, 40, 4},
      {"fixedSize", 3, 28, 4},
      {"nRows", 3, 32, 4},
      {"nColumns", 3, 36, 4},
      {"firstRow", 8, 40, 4},
      {"lastRow", 8, 44, 4},
  };
  // The first field text comes right after the table name: 752 + 10 = 762.
  uint32_t textPos = 762;
  for (uint32_t i = 0; i < 16; i++) {
    dbStoredField f = r.field(i);
    EXPECT_STREQ(f.name().text(), expected[i].name) << i;
    EXPECT_EQ(f.type(), expected[i].type) << i;
    EXPECT_EQ(f.offset(), expected[i].offset) << i;
    EXPECT_EQ(f.size(), expected[i].size) << i;
    EXPECT_STREQ(f.tableName().text(), "");
    EXPECT_STREQ(f.inverse().text(), "");
    EXPECT_EQ(f.hashTable(), 0u);
    // The texts follow the table name in entry order; offs count from the entry.
    EXPECT_EQ(f.name().offs() + 48 + 44 * i, textPos);
    // The 3 covers the terminator of the name and one byte each for the empty table name and
    // inverse. For "name" the position moves by 7, from 762 to 769.
    textPos += uint32_t(std::strlen(expected[i].name)) + 3;
  }
  EXPECT_EQ(textPos, 985u);
  // The record's own definition compares equal.
  EXPECT_TRUE(meta.equalsStored(record.data()));
}

namespace {

// Builds descriptors from ad-hoc describe functions under one table name.
struct V1 {
  int32_t id;
  int16_t small;
  const char* text;
  dbAnyReference link;
};
dbFieldDescriptor* describeV1() {
  using dbSelf = V1;
  return dbFieldRing({DB_KEY(id, dbFieldDescriptor::HashIndexed), DB_FIELD(small), DB_FIELD(text),
                      DB_FIELD(link)});
}
// Describes the same members at the same offsets as describeV1; only the inverse name of link
// differs.
dbFieldDescriptor* describeV1Inverse() {
  using dbSelf = V1;
  return dbFieldRing({DB_KEY(id, dbFieldDescriptor::HashIndexed), DB_FIELD(small), DB_FIELD(text),
                      DB_RELATION(link, other)});
}
struct V2 {
  int32_t id;
  double small;
  const char* text;
  dbAnyReference link;
  int32_t added;
};
dbFieldDescriptor* describeV2() {
  using dbSelf = V2;
  return dbFieldRing({DB_KEY(id, dbFieldDescriptor::HashIndexed), DB_FIELD(small), DB_FIELD(text),
                      DB_FIELD(link), DB_FIELD(added)});
}
struct V3 {
  int32_t id;
  int32_t text;  // was a string
};
dbFieldDescriptor* describeV3() {
  using dbSelf = V3;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(text)});
}
struct V4 {
  int32_t id;
};
dbFieldDescriptor* describeV4() {
  using dbSelf = V4;
  return dbFieldRing({DB_FIELD(id)});
}

// Gives the definition as bytes, as an earlier run would have left it in the file. The vector must
// outlive any dbStoredTable made over its data.
std::vector<uint8_t> storedRecord(dbTableDescriptor& d) {
  std::vector<uint8_t> record(d.storedRecordSize());
  d.storeSchema(record.data());
  return record;
}

}  // namespace

TEST(TableDescriptor, EqualsStoredTakesIndexIds) {
  dbTableDescriptor v1("Versioned", DETACHED_TABLE, sizeof(V1), &describeV1);
  auto record = storedRecord(v1);
  // storeSchema leaves index ids at 0, so one is put in by hand to stand for an index that already
  // exists.
  dbStoredTable(record.data()).field(0).setHashTable(9001);
  dbTableDescriptor again("Versioned", DETACHED_TABLE, sizeof(V1), &describeV1);
  EXPECT_TRUE(again.equalsStored(record.data()));
  // The comparison also has an effect: on success the descriptor has taken over the stored index
  // id, here for id, the first field.
  EXPECT_EQ(again.fieldList->hashTable, 9001u);

  // Another inverse name: not equal, but no stored offset or type changes.
  dbTableDescriptor inverse("Versioned", DETACHED_TABLE, sizeof(V1), &describeV1Inverse);
  EXPECT_FALSE(inverse.equalsStored(record.data()));
  // True means that the stored rows fit as they are, even though the definitions differ.
  EXPECT_TRUE(inverse.matchStoredFields(record.data(), false));
  EXPECT_EQ(inverse.fieldList->hashTable, 9001u);  // taken over ...
  EXPECT_EQ(dbStoredTable(record.data()).field(0).hashTable(),
            0u);  // ... and kept from destruction
}

TEST(TableDescriptor, MatchStoredFieldsNotesTheOldLayout) {
  dbTableDescriptor v1("Versioned", DETACHED_TABLE, sizeof(V1), &describeV1);
  auto record = storedRecord(v1);
  dbTableDescriptor v2("Versioned", DETACHED_TABLE, sizeof(V2), &describeV2);
  EXPECT_FALSE(v2.equalsStored(record.data()));
  // False means that the rows must be converted. The old type, offset and size noted in the fields
  // tell where a value lies in an old row.
  EXPECT_FALSE(v2.matchStoredFields(record.data(), false));
  auto f = fields(v2);
  EXPECT_EQ(f[1]->oldType, tpInt2);  // int2 to real8 converts
  EXPECT_EQ(f[1]->oldOffset, 16u);
  EXPECT_EQ(f[1]->oldSize, 2u);
  // Offset 16 is already a multiple of 8, so small stays in place, but it grows from 2 to 8 bytes
  // and pushes text from 20 to 24.
  EXPECT_EQ(f[1]->storedOffset, 16u);
  EXPECT_EQ(f[2]->oldType, tpString);
  EXPECT_EQ(f[2]->oldOffset, 20u);
  // The field added has no counterpart of that name in the stored definition, so there is no old
  // value to read.
  EXPECT_EQ(f[4]->oldType, tpAbsent);

  // Dropping stored fields needs removal allowed.
  auto record2 = storedRecord(v2);
  dbTableDescriptor v4("Versioned", DETACHED_TABLE, sizeof(V4), &describeV4);
  EXPECT_TRUE(v4.matchStoredFields(record2.data(), true) == false);  // field count changed
  // EXPECT_EXIT runs the call in a child process, so the exit with code 3 ends only that child and
  // the test goes on.
  EXPECT_EXIT(v4.matchStoredFields(record2.data(), false), testing::ExitedWithCode(3),
              "field can be removed only from empty table");
}

TEST(TableDescriptor, StringToIntIsNotConvertible) {
  dbTableDescriptor v1("Versioned", DETACHED_TABLE, sizeof(V1), &describeV1);
  auto record = storedRecord(v1);
  dbTableDescriptor v3("Versioned", DETACHED_TABLE, sizeof(V3), &describeV3);
  // Removal is allowed here because V3 also lacks small and link; with false, the exit could come
  // from those dropped fields instead of from the type of text.
  EXPECT_EXIT(v3.matchStoredFields(record.data(), true), testing::ExitedWithCode(3),
              "Assertion failed: field can be converted to new format");
}

namespace {
struct Bad {
  int32_t a;
  int32_t f() const { return a; }
};
dbFieldDescriptor* describeMethodFirst() {
  using dbSelf = Bad;
  return dbFieldRing({DB_METHOD(f), DB_FIELD(a)});
}
// Listing a twice is deliberate: the second one only serves as a data field that comes after a
// method.
dbFieldDescriptor* describeDataAfterMethod() {
  using dbSelf = Bad;
  return dbFieldRing({DB_FIELD(a), DB_METHOD(f), DB_FIELD(a)});
}
}  // namespace

TEST(TableDescriptor, DescribeFaultsAreAssertions) {
  EXPECT_EXIT(dbTableDescriptor("Bad", DETACHED_TABLE, 0, &describeMethodFirst),
              testing::ExitedWithCode(3), "Not empty record");
  EXPECT_EXIT(dbTableDescriptor("Bad", DETACHED_TABLE, 0, &describeDataAfterMethod),
              testing::ExitedWithCode(3), "Methods should be specified after variables");
  // Constructing a detached descriptor is allowed, so it happens outside the death test; only
  // asking it for a database is the fault.
  dbTableDescriptor detached("Detached", DETACHED_TABLE, sizeof(V4), &describeV4);
  EXPECT_EXIT(detached.getDatabase(), testing::ExitedWithCode(3), "db != DETACHED_TABLE");
}

TEST(TableDescriptor, CloneIsLaidOutAgainAndNotListed) {
  // The clone belongs to the caller and is deleted at the end. It has field descriptors of its
  // own, as the differing fieldList shows.
  dbTableDescriptor* c = ClassAll::dbDescriptor.clone();
  EXPECT_EQ(c->cloneSource, &ClassAll::dbDescriptor);
  EXPECT_EQ(c->db, DETACHED_TABLE);
  EXPECT_EQ(c->fixedSize, ClassAll::dbDescriptor.fixedSize);
  EXPECT_EQ(c->fieldCount, ClassAll::dbDescriptor.fieldCount);
  EXPECT_NE(c->fieldList, ClassAll::dbDescriptor.fieldList);
  for (dbTableDescriptor* d = dbTableDescriptor::descriptorListHead; d != nullptr;
       d = d->nextDescriptor) {
    EXPECT_NE(d, c);
  }
  delete c;
}

TEST(TableDescriptor, UndescribedFieldsWarn) {
  // Capturing starts before the descriptor is constructed. V4 describes 4 bytes but the stated
  // size is 20, and this gap brings the warning. The exact comparison also proves that nothing
  // else was printed.
  testing::internal::CaptureStderr();
  { dbTableDescriptor partial("Partial", DETACHED_TABLE, sizeof(V4) + 16, &describeV4); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: may be not all fields of the class 'Partial' were described\n");
}
