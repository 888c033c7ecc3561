// The stored schema at open: each change of a class is made by one process and met at the
// next open by a fresh one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "engine/check/checker.h"
#include "engine/schema/class.h"
#include "engine/schema/indexseam.h"
#include "engine/schema/tablerecord.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"
#include "rowtest.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"
#include "tests/common/testobject.h"

namespace {

using orvtest::ChildStatus;
using orvtest::DatabaseDir;
using rowtest::str;

// --- The versions of table "Change" ------------------------------------------------------

struct Raw4 {
  unsigned char b[4];
};
struct Raw8 {
  unsigned char b[8];
};

// The first version; every other one differs in one way.
struct Base {
  // The four name and text members around the numbers matter. Their strings differ in length from
  // row to row, so a conversion that misplaces one string shows up in the other fields too.
  int32_t id;
  const char* name;
  int16_t small;
  int16_t small2;
  int16_t small3;
  float ratio;
  const char* text;
  Raw4 raw;
};
// Each describe function builds the field ring for one version of the class. It is handed to the
// table descriptor with the matching sizeof, and the two must belong to the same struct, since
// fields are unpacked into an object of that type.
dbFieldDescriptor* describeBase() {
  using dbSelf = Base;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(name), DB_FIELD(small), DB_FIELD(small2),
                      DB_FIELD(small3), DB_FIELD(ratio), DB_FIELD(text), DB_RAW(raw)});
}

// Base with two fields appended, one number and one string, so that both kinds of empty value are
// tested. The fields before them keep their order.
struct Added {
  int32_t id;
  const char* name;
  int16_t small;
  int16_t small2;
  int16_t small3;
  float ratio;
  const char* text;
  Raw4 raw;
  int32_t added;
  const char* note;
};
dbFieldDescriptor* describeAdded() {
  using dbSelf = Added;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(name), DB_FIELD(small), DB_FIELD(small2),
                      DB_FIELD(small3), DB_FIELD(ratio), DB_FIELD(text), DB_RAW(raw),
                      DB_FIELD(added), DB_FIELD(note)});
}

// Leaves out small, small2 and small3 from the middle and raw from the end. The ratio and text
// fields thus follow other neighbours than in Base, and their values must be found by field, not
// by position.
struct Removed {
  int32_t id;
  const char* name;
  float ratio;
  const char* text;
};
dbFieldDescriptor* describeRemoved() {
  using dbSelf = Removed;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(name), DB_FIELD(ratio), DB_FIELD(text)});
}

// Keeps the names and order of Base but changes the type of four fields and the size of raw. On a
// 64-bit platform the struct grows from 48 to 64 bytes, so text moves as well.
struct Widened {
  int32_t id;
  const char* name;
  int64_t small;  // int2 to int8
  bool small2;    // int2 to bool
  double small3;  // int2 to real8
  int32_t ratio;  // real4 to int4
  const char* text;
  Raw8 raw;  // raw widened
};
dbFieldDescriptor* describeWidened() {
  using dbSelf = Widened;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(name), DB_FIELD(small), DB_FIELD(small2),
                      DB_FIELD(small3), DB_FIELD(ratio), DB_FIELD(text), DB_RAW(raw)});
}

// Differs from Base in the type of text alone, so the refused conversion can come from no other
// field.
struct TextAsInt {
  int32_t id;
  const char* name;
  int16_t small;
  int16_t small2;
  int16_t small3;
  float ratio;
  int32_t text;  // was a string
  Raw4 raw;
};
dbFieldDescriptor* describeTextAsInt() {
  using dbSelf = TextAsInt;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(name), DB_FIELD(small), DB_FIELD(small2),
                      DB_FIELD(small3), DB_FIELD(ratio), DB_FIELD(text), DB_RAW(raw)});
}

// A raw field last in the row, so that its size is all that changes.
struct RawLast4 {
  int32_t id;
  const char* text;
  Raw4 raw;
};
dbFieldDescriptor* describeRawLast4() {
  using dbSelf = RawLast4;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(text), DB_RAW(raw)});
}
// On a 64-bit platform this struct and RawLast4 both take 24 bytes, because the four bytes that
// raw gains were tail padding before. The size passed with the descriptor is then equal for both,
// and the change shows in the field's own size alone.
struct RawLast8 {
  int32_t id;
  const char* text;
  Raw8 raw;
};
dbFieldDescriptor* describeRawLast8() {
  using dbSelf = RawLast8;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(text), DB_RAW(raw)});
}

// An array element with a raw member: the element's size, the stride of the stored elements,
// is all that changes.
struct Item4 {
  int32_t n;
  Raw4 raw;
  DB_STRUCT_CLASS();
};
DB_DESCRIBE(Item4, DB_FIELD(n), DB_RAW(raw));
// The element grows from 8 bytes to 12. Items4 and Items8 differ in nothing but this element type.
struct Item8 {
  int32_t n;
  Raw8 raw;
  DB_STRUCT_CLASS();
};
DB_DESCRIBE(Item8, DB_FIELD(n), DB_RAW(raw));
struct Items4 {
  int32_t id;
  dbArray<Item4> items;
  const char* text;
};
dbFieldDescriptor* describeItems4() {
  using dbSelf = Items4;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(items), DB_FIELD(text)});
}
struct Items8 {
  int32_t id;
  dbArray<Item8> items;
  const char* text;
};
dbFieldDescriptor* describeItems8() {
  using dbSelf = Items8;
  return dbFieldRing({DB_FIELD(id), DB_FIELD(items), DB_FIELD(text)});
}

// The raw bytes of row i (element k), none of them zero.
Raw4 rawOf(int i, int k = 0) {
  Raw4 r{};
  // The largest value used is 100 + 40 + 12 + 3 = 155 (row 2, element 3, byte 3), so nothing wraps
  // in a byte. The elements of different rows do not share values either: row 0 uses 100 to 107,
  // row 1 120 to 131 and row 2 140 to 155.
  for (int b = 0; b < 4; b++) r.b[b] = uint8_t(100 + 20 * i + 4 * k + b);
  return r;
}

// Whether widened holds the bytes of was and zeros behind them.
bool keptThenZero(const Raw8& widened, const Raw4& was) {
  const unsigned char zeros[4] = {};
  // Both halves are compared because a conversion could keep the old bytes and still leave
  // leftovers in the new ones.
  return std::memcmp(widened.b, was.b, 4) == 0 && std::memcmp(widened.b + 4, zeros, 4) == 0;
}

// Also the length of the value tables in baseRow and of the expected ratios in
// NumbersAndRawConvert; a larger count needs more entries in each.
constexpr int rowCount = 3;

// Row i as written by createBase and recomputed by the checks, so no expected values have to pass
// between processes. Requires 0 <= i < rowCount. The strings are literals, so the returned row
// stays valid by itself.
Base baseRow(int i) {
  // One value for each case of the conversion to int4: positive and negative fractions, and a
  // number far beyond the int4 range.
  static const float ratios[rowCount] = {2.7f, -2.7f, 1e10f};
  static const char* const names[rowCount] = {"one", "", "three"};
  Base b{};
  b.id = i + 1;
  b.name = names[i];
  // Gives -5, 1000, 2000: a negative value that needs its sign kept, and two that do not fit in
  // one byte.
  b.small = int16_t(i == 0 ? -5 : 1000 * i);
  // Gives -5, 0, -5, so the conversion to bool meets both outcomes, and true comes from a value
  // other than 1.
  b.small2 = int16_t(i == 1 ? 0 : -5);
  b.small3 = int16_t(-5 * (i + 1));
  b.ratio = ratios[i];
  // Row 2 has a null text where row 1 has an empty name; the checks compare through str, which
  // treats null and empty alike.
  b.text = i == 2 ? nullptr : "text";
  // Row 0 holds 1 to 4, row 1 holds 11 to 14 and row 2 holds 21 to 24, so no byte is zero and no
  // two rows can be confused.
  for (int k = 0; k < 4; k++) b.raw.b[k] = uint8_t(10 * i + k + 1);
  return b;
}

// --- Running one process ----------------------------------------------------------------

// Opens the database of path with a descriptor "Change" of the given layout, runs body on it
// and closes it. Exit codes: 0 fine, 10 open failed, else what body returned.
int withDatabase(const std::string& path, size_t size, dbTableDescriptor::DescribeFunc describe,
                 const std::function<int(dbDatabase&, dbTableDescriptor&)>& body,
                 bool removalAllowed = false) {
  // The descriptor is not passed to open, which finds it by itself, so it must be constructed
  // first. Being declared before db, it is also destroyed after it.
  dbTableDescriptor table("Change", nullptr, size, describe);
  dbDatabase db(dbReadWrite, 0, 0x400000, 0);
  // Must be set before open, because the stored definition is compared with the class, and the
  // rows converted, during open.
  db.setFieldRemovalAllowed(removalAllowed);
  if (!db.open("schema", path.c_str())) return 10;
  // A body may return in the middle of a transaction after a failed check; the database is still
  // closed and the code still reaches the caller.
  int rc = body(db, table);
  db.close();
  return rc;
}

// Runs fn in a fresh process with its standard error going to errPath.
ChildStatus inChild(const std::string& errPath, std::function<int()> fn) {
  return orvtest::runInChild([&] {
    // Mode "w" empties the file, so after several children errPath holds the messages of the last
    // one alone. Code 99 lies outside the codes the bodies return.
    if (std::freopen(errPath.c_str(), "w", stderr) == nullptr) return 99;
    return fn();
  });
}

// Writes the starting file of most tests in a process of its own, so that the Base descriptor is
// gone when another layout of "Change" opens it. With rows 0 the table is still created, but
// empty. The function returns void because the ASSERT macros require it.
void createBase(const std::string& path, int rows) {
  // A separate directory for the messages, so the err file of the fixture stays untouched. It must
  // live until the assertion below has read the file.
  DatabaseDir scratch;
  ChildStatus st = inChild(scratch.file("err"), [&] {
    return withDatabase(path, sizeof(Base), &describeBase,
                        [&](dbDatabase& db, dbTableDescriptor& t) {
                          for (int i = 0; i < rows; i++) {
                            Base b = baseRow(i);
                            dbAnyReference ref;
                            // All rows go into one transaction, which the commit after the loop
                            // ends.
                            db.insert(&t, &ref, &b);
                          }
                          db.commit();
                          return 0;
                        });
  });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << orvtest::readFile(scratch.file("err"));
}

// Returns the problems found as one string, empty when there are none, so that comparing it with
// "" prints them on failure. Call it when no process has the file open in a transaction.
std::string checkFile(const std::string& path) {
  dbCheckOptions options;
  options.betweenTransactions = true;
  options.indexes = false;  // the stand-in index objects
  return orvtest::joinedProblems(dbCheckFile(path, options));
}

// Reads every row of "Change" in the given layout and hands it to check, one by one.
template <class T>
int forEachRow(dbDatabase& db, dbTableDescriptor& t, int expectedRows,
               const std::function<int(int, const T&)>& check) {
  // The helpers of rowtest need a transaction. A caller that has one open must commit it before
  // coming here.
  db.beginWriteTransaction();
  std::vector<oid_t> ids = rowtest::rowIds(db, t);
  // Follows the links from row to row, while the next check reads the counter in the table record.
  // A conversion that loses a row from one of the two is caught, with a different code for each.
  if (int(ids.size()) != expectedRows) return 20;
  if (rowtest::tableRecord(db, t)->nRows != uint32_t(expectedRows)) return 21;
  for (int i = 0; i < expectedRows; i++) {
    // A fresh zeroed object for each row, so a field that is not unpacked cannot show the value of
    // the row before.
    T row{};
    rowtest::fetch(db, t, ids[i], &row);
    // The check runs inside the transaction because the strings of row point into the database. A
    // nonzero result stops the loop and becomes the exit code of the process.
    if (int rc = check(i, row); rc != 0) return rc;
  }
  db.commit();
  return 0;
}

class SchemaChange : public testing::Test {
 protected:
  // Declared first because path and err are initialised from it.
  DatabaseDir dir;
  std::string path = dir.file("schema.dbs");
  std::string err = dir.file("err");

  // Reopens in a fresh process with another layout; returns how it ended.
  ChildStatus reopen(size_t size, dbTableDescriptor::DescribeFunc describe,
                     const std::function<int(dbDatabase&, dbTableDescriptor&)>& body,
                     bool removalAllowed = false) {
    // The callers' exit codes mostly add the row number to a base of ten, so 41 means row 1 failed
    // the check numbered 40. They stay clear of 3, 10, 20, 21 and 99, which have other sources.
    return inChild(err, [&] { return withDatabase(path, size, describe, body, removalAllowed); });
  }
  std::string errors() { return orvtest::readFile(err); }
};

TEST_F(SchemaChange, FieldsAddedGetEmptyValues) {
  createBase(path, rowCount);
  ChildStatus st = reopen(sizeof(Added), &describeAdded, [](dbDatabase& db, dbTableDescriptor& t) {
    return forEachRow<Added>(db, t, rowCount, [](int i, const Added& a) {
      Base b = baseRow(i);
      if (a.id != b.id || str(a.name) != str(b.name) || a.small != b.small || a.ratio != b.ratio)
        return 30 + i;
      if (str(a.text) != str(b.text) || std::memcmp(a.raw.b, b.raw.b, 4) != 0) return 40 + i;
      // The new string must be an empty one and not null, so it is tested directly; str would hide
      // the difference.
      if (a.added != 0 || a.note == nullptr || *a.note != 0) return 50 + i;
      return 0;
    });
  });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  EXPECT_EQ(checkFile(path), "");
}

TEST_F(SchemaChange, FieldsRemovedWhenRemovalIsAllowed) {
  createBase(path, rowCount);
  ChildStatus st = reopen(
      sizeof(Removed), &describeRemoved,
      [](dbDatabase& db, dbTableDescriptor& t) {
        return forEachRow<Removed>(db, t, rowCount, [](int i, const Removed& r) {
          Base b = baseRow(i);
          return r.id == b.id && str(r.name) == str(b.name) && r.ratio == b.ratio &&
                         str(r.text) == str(b.text)
                     ? 0
                     : 30 + i;
        });
      },
      true);
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  EXPECT_EQ(checkFile(path), "");
}

TEST_F(SchemaChange, FieldsRemovedWithoutRemovalAllowedEndTheProgram) {
  createBase(path, rowCount);
  // The body returns 0, so an open that went through would end with 0 and one that returned false
  // with 10. Code 3 shows that the process was ended from within open.
  ChildStatus st =
      reopen(sizeof(Removed), &describeRemoved, [](dbDatabase&, dbTableDescriptor&) { return 0; });
  EXPECT_TRUE(st.exitedWith(3)) << st.describe();
  EXPECT_NE(errors().find("field can be removed only from empty table"), std::string::npos)
      << errors();
}

TEST_F(SchemaChange, NumbersAndRawConvert) {
  createBase(path, rowCount);
  ChildStatus st =
      reopen(sizeof(Widened), &describeWidened, [](dbDatabase& db, dbTableDescriptor& t) {
        return forEachRow<Widened>(db, t, rowCount, [](int i, const Widened& w) {
          Base b = baseRow(i);
          // Row 0 holds -5; widened without its sign it would read 65531.
          if (w.small != b.small) return 30 + i;            // int2 to int8, sign kept
          if (w.small2 != (b.small2 != 0)) return 40 + i;   // int2 to bool
          // Small integers are exact in a double, so comparing with != is sound here.
          if (w.small3 != double(b.small3)) return 50 + i;  // int2 to real8
          // 2.7 becomes 2 and -2.7 becomes -2, where rounding down would give -3. 1e10 exceeds
          // 2147483647 and is held at that limit; a plain C++ cast of such a value is undefined,
          // so the conversion has to test the range itself.
          const int32_t ratios[rowCount] = {2, -2,
                                            INT32_MAX};  // real4 to int4: truncated, saturated
          if (w.ratio != ratios[i]) return 60 + i;
          if (std::memcmp(w.raw.b, b.raw.b, 4) != 0) return 70 + i;
          for (int k = 4; k < 8; k++) {
            if (w.raw.b[k] != 0) return 80 + i;  // the widened part is zero
          }
          return str(w.name) == str(b.name) && str(w.text) == str(b.text) ? 0 : 90 + i;
        });
      });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  EXPECT_EQ(checkFile(path), "");
}

// A raw field whose size alone changes is a change of layout: every row is converted, its
// old bytes kept and the rest zero; the next open finds the stored definition equal.
TEST_F(SchemaChange, RawFieldWidenedAloneIsConverted) {
  ChildStatus st =
      reopen(sizeof(RawLast4), &describeRawLast4, [](dbDatabase& db, dbTableDescriptor& t) {
        for (int i = 0; i < rowCount; i++) {
          // Row 1 has an empty text, so rows with and without characters behind the raw bytes are
          // both converted.
          RawLast4 row{i + 1, i == 1 ? "" : "text after the raw bytes", rawOf(i)};
          dbAnyReference ref;
          db.insert(&t, &ref, &row);
        }
        db.commit();
        return 0;
      });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  for (int pass = 0; pass < 2; pass++) {  // converted, then found equal
    // Each pass is a new process. The second one reads rows that already have the new layout, so
    // converting them again by mistake would be noticed in their values or by the check of the
    // file.
    st = reopen(sizeof(RawLast8), &describeRawLast8, [](dbDatabase& db, dbTableDescriptor& t) {
      return forEachRow<RawLast8>(db, t, rowCount, [](int i, const RawLast8& row) {
        if (row.id != i + 1) return 30 + i;
        if (str(row.text) != (i == 1 ? "" : "text after the raw bytes")) return 40 + i;
        return keptThenZero(row.raw, rawOf(i)) ? 0 : 50 + i;
      });
    });
    // Both passes use the same exit codes, so the message names the pass.
    ASSERT_TRUE(st.exitedWith(0)) << "pass " << pass << ": " << st.describe() << errors();
    EXPECT_EQ(checkFile(path), "");
  }
}

// The same for a raw member of an array element: the stored elements get the new stride.
TEST_F(SchemaChange, RawMemberOfAnArrayElementWidenedIsConverted) {
  constexpr int items = 3;
  ChildStatus st =
      reopen(sizeof(Items4), &describeItems4, [](dbDatabase& db, dbTableDescriptor& t) {
        for (int i = 0; i < rowCount; i++) {
          Items4 row{i + 1, {}, "text after the elements"};
          // Rows 0, 1 and 2 get 2, 3 and 4 elements; row 2 holds n from 20 to 23. With more than
          // one element a wrong stride shows: reading the old 8-byte elements in steps of 12 would
          // take the second n from raw bytes.
          for (int k = 0; k < i + items - 1; k++) row.items.append({10 * i + k, rawOf(i, k)});
          dbAnyReference ref;
          db.insert(&t, &ref, &row);
        }
        db.commit();
        return 0;
      });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  for (int pass = 0; pass < 2; pass++) {  // converted, then found equal
    st = reopen(sizeof(Items8), &describeItems8, [](dbDatabase& db, dbTableDescriptor& t) {
      return forEachRow<Items8>(db, t, rowCount, [](int i, const Items8& row) {
        if (row.id != i + 1 || str(row.text) != "text after the elements") return 30 + i;
        if (row.items.length() != uint32_t(i + items - 1)) return 40 + i;
        for (int k = 0; k < i + items - 1; k++) {
          const Item8& e = row.items[uint32_t(k)];
          // Checks n as well as raw for each element, since an n in its right place proves that
          // the elements before it were spaced correctly.
          if (e.n != 10 * i + k || !keptThenZero(e.raw, rawOf(i, k))) return 50 + i;
        }
        return 0;
      });
    });
    ASSERT_TRUE(st.exitedWith(0)) << "pass " << pass << ": " << st.describe() << errors();
    EXPECT_EQ(checkFile(path), "");
  }
}

TEST_F(SchemaChange, StringToIntIsAnAssertion) {
  createBase(path, rowCount);
  // The body would return 0; the expected 3 means the process ended during open, before any row
  // was handed out.
  ChildStatus st = reopen(sizeof(TextAsInt), &describeTextAsInt,
                          [](dbDatabase&, dbTableDescriptor&) { return 0; });
  EXPECT_TRUE(st.exitedWith(3)) << st.describe();
  EXPECT_NE(errors().find("Assertion failed: field can be converted to new format"),
            std::string::npos)
      << errors();
}

TEST_F(SchemaChange, EmptyTableGetsTheNewDefinitionOnly) {
  createBase(path, 0);
  ChildStatus st =
      reopen(sizeof(Widened), &describeWidened, [](dbDatabase& db, dbTableDescriptor& t) {
        db.beginWriteTransaction();
        if (rowtest::tableRecord(db, t)->nRows != 0) return 30;
        // The stored record must carry the fixed size of the new class although there was no row
        // to convert; rows inserted from now on are laid out by it.
        if (rowtest::tableRecord(db, t)->fixedSize != t.fixedSize) return 31;
        Widened w{};
        w.id = 7;
        w.name = "after";
        dbAnyReference ref;
        db.insert(&t, &ref, &w);
        // Ends the transaction begun above, as forEachRow begins its own.
        db.commit();
        return forEachRow<Widened>(db, t, 1, [](int, const Widened& r) {
          return r.id == 7 && str(r.name) == "after" ? 0 : 32;
        });
      });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  EXPECT_EQ(checkFile(path), "");
  // A third process with the new layout finds it equal.
  st = reopen(sizeof(Widened), &describeWidened, [](dbDatabase& db, dbTableDescriptor& t) {
    return forEachRow<Widened>(db, t, 1, [](int, const Widened& r) { return r.id == 7 ? 0 : 40; });
  });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
}

TEST_F(SchemaChange, UnchangedClassesWriteNothing) {
  createBase(path, rowCount);
  // Taken after the creating process has ended, so it is the file as closed.
  const std::string before = orvtest::readFile(path);
  // The reader begins and commits a write transaction without changing anything, so that path and
  // the close are also required to leave the file alone.
  ChildStatus st = reopen(sizeof(Base), &describeBase, [](dbDatabase& db, dbTableDescriptor& t) {
    return forEachRow<Base>(db, t, rowCount,
                            [](int i, const Base& b) { return b.id == i + 1 ? 0 : 30; });
  });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both whole files on a
  // mismatch.
  EXPECT_TRUE(orvtest::readFile(path) == before) << "the file changed";
}

TEST_F(SchemaChange, LaterOpenerWithAChangedClassFailsAndFreesItsLock) {
  createBase(path, rowCount);
  // Carries the go signal from the test to the first process. It must exist before that process
  // starts, so that both sides have it; each then closes the end it does not use.
  orvtest::Pipe toFirst;
  // The first process keeps the database open; told to, it inserts a row (it needs the write
  // lock) and reports.
  orvtest::ChildProcess first([&](orvtest::Pipe& report) {
    toFirst.closeWriteEnd();
    return withDatabase(path, sizeof(Base), &describeBase,
                        [&](dbDatabase& db, dbTableDescriptor& t) {
                          if (!report.put('o')) return 30;
                          if (toFirst.get() != 'g') return 31;
                          Base b = baseRow(0);
                          dbAnyReference ref;
                          db.insert(&t, &ref, &b);
                          db.commit();
                          if (!report.put('i')) return 32;
                          return 0;
                        });
  });
  toFirst.closeReadEnd();
  // Waits until the first process has the database open; without this the second one could arrive
  // first and simply convert the table.
  ASSERT_EQ(first.reports().get(), 'o');

  // The same change that succeeds for a sole opener must fail here, because the first process
  // still works with the old layout. Open returns false, hence 10, and does not end the process.
  ChildStatus st =
      reopen(sizeof(Added), &describeAdded, [](dbDatabase&, dbTableDescriptor&) { return 0; });
  EXPECT_TRUE(st.exitedWith(10)) << st.describe();
  EXPECT_NE(errors().find("Incompatible class definition in application"), std::string::npos)
      << errors();

  // The failed opener holds no lock: the first process can write at once.
  ASSERT_TRUE(toFirst.put('g'));
  // This byte is sent after the insert and the commit, so it proves that the first process got the
  // write lock.
  EXPECT_EQ(first.reports().get(), 'i');
  EXPECT_TRUE(first.wait().exitedWith(0));

  // And the file holds the unchanged table with the one more row.
  st = reopen(sizeof(Base), &describeBase, [](dbDatabase& db, dbTableDescriptor& t) {
    // The contents are not compared: the fourth row is a copy of row 0, and baseRow has no row 3.
    // The two counts made by forEachRow are what is tested.
    return forEachRow<Base>(db, t, rowCount + 1, [](int, const Base&) { return 0; });
  });
  EXPECT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  EXPECT_EQ(checkFile(path), "");
}

// --- Indexes across changes --------------------------------------------------------------

// Index seams whose headers are real internal objects of the file; entries are not kept.
void installObjectIndexes() {
  // Changes the seams of the whole process, so it is called inside the child and before the first
  // open, which already creates indexes.
  dbIndexSeams& h = dbIndexSeamsInUse();
  h.active = true;
  h.hashCreate = [](dbDatabase& db, std::uint32_t) {
    return db.allocateInternalObject(dbHashTableKind);
  };
  h.treeCreate = [](dbDatabase& db) { return db.allocateInternalObject(dbTtreeKind); };
  // One function serves both kinds, since destroying here means no more than freeing the object
  // behind the id.
  h.hashDestroy = h.treeDestroy = [](dbDatabase& db, oid_t index) { db.freeInternalObject(index); };
}

struct KeyedV1 {
  int32_t a;
  int32_t b;
};
dbFieldDescriptor* describeKeyedV1() {
  using dbSelf = KeyedV1;
  return dbFieldRing({DB_KEY(a, dbFieldDescriptor::HashIndexed), DB_FIELD(b)});
}
struct KeyedV2 {
  int32_t a;
  float b;  // same place and size, another type
};
dbFieldDescriptor* describeKeyedV2() {
  using dbSelf = KeyedV2;
  return dbFieldRing({DB_KEY(a, dbFieldDescriptor::HashIndexed), DB_FIELD(b)});
}
// Uses the struct of KeyedV1 unchanged; the kind of index on a is the one difference.
dbFieldDescriptor* describeKeyedTree() {
  using dbSelf = KeyedV1;
  return dbFieldRing({DB_KEY(a, dbFieldDescriptor::TreeIndexed), DB_FIELD(b)});
}

// The stored index ids of field i of table t, and whether each names a live object of its kind.
struct StoredIds {
  oid_t hash, tree;
  bool hashLive, treeLive;
};
// Reads the ids from the table record in the file, not from the descriptor, so a test can compare
// the two. Requires a transaction; i counts the stored fields from 0, which is a in the keyed
// tables.
StoredIds storedIds(dbDatabase& db, dbTableDescriptor& t, uint32_t i) {
  dbStoredTable r(reinterpret_cast<uint8_t*>(db.rowAddress(t.tableId)));
  StoredIds ids{r.field(i).hashTable(), r.field(i).tTree(), false, false};
  auto live = [&](oid_t id, uint32_t kind) {
    dbDatabaseTestPeer peer(db);
    // The range is tested before the slot is looked at. The kind matters as well, since a freed id
    // could have been given to an object of another sort.
    return id != 0 && id < peer.workingIdCount() && !dbSlotIsFree(peer.slot(id)) &&
           dbSlotKind(peer.slot(id)) == kind;
  };
  ids.hashLive = live(ids.hash, dbHashTableKind);
  ids.treeLive = live(ids.tree, dbTtreeKind);
  return ids;
}

TEST_F(SchemaChange, RewritingAnEmptyTableLeavesNoDestroyedIndexBehind) {
  // Both opens run in one child, because the index seams are installed there; each withDatabase
  // call still has its own descriptor.
  ChildStatus st = inChild(err, [&] {
    installObjectIndexes();
    int rc = withDatabase(path, sizeof(KeyedV1), &describeKeyedV1,
                          [](dbDatabase& db, dbTableDescriptor& t) {
                            db.beginWriteTransaction();
                            StoredIds ids = storedIds(db, t, 0);
                            db.commit();
                            return ids.hashLive ? 0 : 30;
                          });
    if (rc != 0) return rc;
    // a compares equal before b differs; the empty table's definition is rewritten.
    return withDatabase(path, sizeof(KeyedV2), &describeKeyedV2,
                        [](dbDatabase& db, dbTableDescriptor& t) {
                          db.beginWriteTransaction();
                          StoredIds ids = storedIds(db, t, 0);
                          db.commit();
                          // 40 means the stored id names no live hash table, 41 that the
                          // descriptor holds another id than the file.
                          if (!ids.hashLive) return 40;
                          return t.fieldList->hashTable == ids.hash ? 0 : 41;
                        });
  });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  EXPECT_EQ(checkFile(path), "");
}

// A field that asks for a T-tree instead of its stored hash index gets the T-tree, and the
// hash index goes: the class decides.
TEST_F(SchemaChange, ChangingTheIndexKindReplacesTheStoredIndex) {
  ChildStatus st = inChild(err, [&] {
    installObjectIndexes();
    int rc = withDatabase(path, sizeof(KeyedV1), &describeKeyedV1,
                          [](dbDatabase& db, dbTableDescriptor& t) {
                            // With a row present the table is not empty, so the index is replaced
                            // without the rewriting that an empty table gets.
                            KeyedV1 row{1, 2};
                            dbAnyReference ref;
                            db.insert(&t, &ref, &row);
                            db.commit();
                            return 0;
                          });
    if (rc != 0) return rc;
    return withDatabase(
        path, sizeof(KeyedV1), &describeKeyedTree, [](dbDatabase& db, dbTableDescriptor& t) {
          db.beginWriteTransaction();
          StoredIds ids = storedIds(db, t, 0);
          db.commit();
          if (ids.hash != 0 || !ids.treeLive) return 40;
          // Masks out the two index kinds, so other flags in indexKind do not affect the
          // comparison.
          const int32_t both = dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed;
          return (t.fieldList->indexKind & both) == dbFieldDescriptor::TreeIndexed &&
                         t.hashFields == nullptr && t.treeFields == t.fieldList &&
                         t.fieldList->hashTable == 0
                     ? 0
                     : 41;
        });
  });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  EXPECT_EQ(checkFile(path), "");
}

TEST_F(SchemaChange, ATemplateIsClonedForEachDatabase) {
  ChildStatus st = inChild(err, [&] {
    // Declared before the databases, so it outlives them and the clones can be compared with it to
    // the end.
    dbTableDescriptor shared("Shared", DETACHED_TABLE, sizeof(Base), &describeBase);
    dbDatabase one(dbReadWrite, 0, 0x400000, 0), two(dbReadWrite, 0, 0x400000, 0);
    if (!one.open("one", (path + ".one").c_str())) return 10;
    if (!two.open("two", (path + ".two").c_str())) return 11;
    dbTableDescriptor* a = one.findTableByDescriptor(&shared);
    dbTableDescriptor* b = two.findTableByDescriptor(&shared);
    // Each database must yield a descriptor of its own, distinct from the other's and from the
    // template.
    if (a == nullptr || b == nullptr || a == b || a == &shared) return 12;
    // The clones are bound to their databases while the template keeps table id 0.
    if (a->getDatabase() != &one || b->getDatabase() != &two || shared.tableId != 0) return 13;
    // The row goes in through the clone of the first database; the second file is left with an
    // empty table.
    Base row = baseRow(0);
    dbAnyReference ref;
    one.insert(a, &ref, &row);
    one.commit();
    two.close();
    one.close();
    // Closing the databases must not alter the template either, so it could serve another open.
    return shared.db == DETACHED_TABLE && shared.tableId == 0 ? 0 : 14;
  });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  EXPECT_EQ(checkFile(path + ".one"), "");
  EXPECT_EQ(checkFile(path + ".two"), "");
}

TEST_F(SchemaChange, ReadOnlyOpenerOfAFileWithoutItsTableFailsAndFreesItsLock) {
  createBase(path, rowCount);
  ChildStatus st = inChild(err, [&] {
    dbTableDescriptor table("Change", nullptr, sizeof(Base), &describeBase);
    // The file has "Change" but no "Extra", so the open has to fail on a table it would need to
    // add, while the other one can be matched.
    dbTableDescriptor extra("Extra", nullptr, sizeof(Base), &describeBase);
    dbDatabase reader(dbReadOnly, 0, 0x400000, 0);
    if (reader.open("schema", path.c_str())) return 30;
    if (table.tableId != 0 || table.db != nullptr) return 31;  // nothing stays bound
    // The same process opens it for writing at once: no lock was left behind.
    dbDatabase writer(dbReadWrite, 0, 0x400000, 0);
    // Opening for writing may add the missing table, so the same two descriptors now succeed. This
    // also needs them unbound after the failed attempt.
    if (!writer.open("schema", path.c_str())) return 32;
    writer.close();
    return 0;
  });
  ASSERT_TRUE(st.exitedWith(0)) << st.describe() << errors();
  EXPECT_NE(errors().find("New table definition can not be added to read only database"),
            std::string::npos)
      << errors();
  EXPECT_EQ(checkFile(path), "");
}

}  // namespace
