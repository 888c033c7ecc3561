/*
 * Packs C++ objects into stored row bytes through table descriptors, reads them back and compares
 * the result with the source object or with hand-written bytes. A row holds the fixed part first;
 * texts and array elements follow it and are reached through pairs of length and offset.
 * Conversion tests pack with one descriptor, save its schema as a record, and bind a second
 * descriptor to that record before converting the row. Unpacked texts point into the row buffer,
 * so that buffer has to outlive the object read from it. The last tests take one array field out
 * of a row and check the size and offsets that remain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/schema/class.h"
#include "engine/schema/tablerecord.h"

namespace {

// Packs obj as a row of table t; the header words stay zero.
std::vector<uint8_t> pack(dbTableDescriptor& t, const void* obj) {
  // The size pass and the packing pass both start behind the fixed part at t.fixedSize and must
  // end at the same offset. If they disagreed, packObject could write past the buffer, which is
  // allocated from the first result.
  size_t size = dbFieldDescriptor::packedSize(t.fieldRing, obj, t.fixedSize);
  std::vector<uint8_t> row(size, 0);
  size_t end = dbFieldDescriptor::packObject(t.fieldRing, row.data(), obj, t.fixedSize);
  EXPECT_EQ(end, size);
  return row;
}

// Walks the table's linked list and compares the full qualified name; a name that is not in the
// list gives nullptr, which callers here use without a check.
dbFieldDescriptor* byName(dbTableDescriptor& t, const char* qualified) {
  for (dbFieldDescriptor* fd = t.fieldList; fd != nullptr; fd = fd->nextInTable) {
    if (std::string(fd->qualifiedName) == qualified) return fd;
  }
  return nullptr;
}

// Serialises the descriptor's own schema into a buffer of exactly the size it asks for. This
// record stands for the layout of rows packed earlier with the same descriptor.
std::vector<uint8_t> storedRecord(dbTableDescriptor& d) {
  std::vector<uint8_t> record(d.storedRecordSize());
  d.storeSchema(record.data());
  return record;
}

// Converts row (in layout of oldRecord) to descriptor t's layout.
std::vector<uint8_t> convert(dbTableDescriptor& t, std::vector<uint8_t>& oldRecord,
                             const std::vector<uint8_t>& row) {
  // Binding comes first: the size pass and the conversion read the old row through what this call
  // sets up in t's fields. The binding stays in t afterwards, so each conversion from another
  // layout has to bind again.
  t.matchStoredFields(oldRecord.data(), true);
  size_t size = dbFieldDescriptor::convertedSize(t.fieldRing, row.data(), t.fixedSize);
  std::vector<uint8_t> out(size, 0);
  EXPECT_EQ(
      dbFieldDescriptor::convertStoredRecord(t.fieldRing, out.data(), row.data(), t.fixedSize),
      size);
  return out;
}

// One fixed-size key and two texts: the smallest record that shows both the fixed part and the
// data behind it.
struct Survey {
  int32_t id;
  const char* name;
  const char* value;
};
dbFieldDescriptor* describeSurvey() {
  using dbSelf = Survey;
  // Only id carries an index attribute; the test of changed keys depends on name and value having
  // none.
  return dbFieldRing({DB_KEY(id, dbFieldDescriptor::HashIndexed), DB_FIELD(name), DB_FIELD(value)});
}

TEST(Pack, GoldenBytesOfARecordWithStrings) {
  dbTableDescriptor t("PackSurvey", DETACHED_TABLE, sizeof(Survey), &describeSurvey);
  Survey s{4, "ab", nullptr};
  auto row = pack(t, &s);
  // Lengths count the terminator, so "ab" is 3 bytes at offset 32, and the next text starts at 32
  // + 3 = 35 without padding. A null text still takes one byte, which makes the row 36 bytes long.
  const std::vector<uint8_t> golden = {
      0,   0,   0, 0, 0,  0, 0, 0, 0, 0, 0, 0,  // row header, not written by packing
      4,   0,   0, 0,                           // id
      3,   0,   0, 0, 32, 0, 0, 0,              // name {3, 32}
      1,   0,   0, 0, 35, 0, 0, 0,              // value {1, 35}
      'a', 'b', 0,                              // name's text
      0,                                        // the null text stored as empty
  };
  EXPECT_EQ(row, golden);

  // Unpacked texts point into the row; after the mapping moves they point as far further.
  Survey out{};
  dbFieldDescriptor::unpackRecord(t.fieldRing, &out, row.data());
  EXPECT_EQ(out.id, 4);
  EXPECT_EQ(out.name, reinterpret_cast<const char*>(row.data() + 32));
  EXPECT_EQ(out.value, reinterpret_cast<const char*>(row.data() + 35));
  std::vector<uint8_t> moved = row;
  // The object is patched in place: name moves from old base + 32 to new base + 32 because the
  // last argument is the distance between the two buffers.
  dbFieldDescriptor::rebasePointers(t.fieldRing, &out, row.data(), row.size(),
                                    moved.data() - row.data());
  EXPECT_EQ(out.name, reinterpret_cast<const char*>(moved.data() + 32));
  EXPECT_STREQ(out.name, "ab");
  // Half-open range: an address at old base + old size is not in the old mapping.
  const char* outside = reinterpret_cast<const char*>(moved.data() + moved.size());
  Survey edge{0, outside, nullptr};
  // The mapping is 36 bytes long, so outside is base + 36, the first address beyond it. It must
  // not move by the 16 given here, and the null pointer must stay null instead of becoming a small
  // address.
  dbFieldDescriptor::rebasePointers(t.fieldRing, &edge, moved.data(), moved.size(), 16);
  EXPECT_EQ(edge.name, outside);
  EXPECT_EQ(edge.value, nullptr);
}

TEST(Pack, MarkChangedKeysOnlyForIndexedFields) {
  dbTableDescriptor t("PackSurvey", DETACHED_TABLE, sizeof(Survey), &describeSurvey);
  Survey s{4, "ab", "cd"};
  auto row = pack(t, &s);
  Survey changed{4, "ab", "other"};
  // The packed row is the old state and the object the new one. Here only value differs, "cd"
  // against "other", and since it has no index no field may be flagged.
  dbFieldDescriptor::markChangedKeys(t.fieldRing, row.data(), &changed);
  for (dbFieldDescriptor* fd = t.fieldList; fd != nullptr; fd = fd->nextInTable) {
    EXPECT_FALSE(fd->attr & dbFieldDescriptor::KeyChanged) << fd->name;
  }
  changed.id = 5;
  dbFieldDescriptor::markChangedKeys(t.fieldRing, row.data(), &changed);
  // The head of fieldList is id, the first field described; its change from 4 to 5 has to set the
  // flag.
  EXPECT_TRUE(t.fieldList->attr & dbFieldDescriptor::KeyChanged);
}

// --- Random nested records ----------------------------------------------------------------

struct Leaf {
  const char* s;
  int16_t v;
  // An array within an array element: its texts lie two levels below the row, so size, packing and
  // unpacking all have to recurse.
  dbArray<const char*> words;
  DB_STRUCT_CLASS();
};
DB_DESCRIBE(Leaf, DB_FIELD(s), DB_FIELD(v), DB_FIELD(words));

struct Pair {
  int32_t a;
  const char* b;
  DB_STRUCT_CLASS();
};
DB_DESCRIBE(Pair, DB_FIELD(a), DB_FIELD(b));

// A plain block without a descriptor of its own, entered with DB_RAW; five bytes is no multiple of
// the alignment of any wider field.
struct Bytes {
  unsigned char b[5];
};

// Mixes narrow and wide scalars, texts, a nested structure and arrays, so that fixed fields of
// different alignment and variable data alternate.
struct Nested {
  int8_t small;
  dbArray<Leaf> leaves;
  double real;
  const char* text;
  Pair pair;
  dbArray<int64_t> longs;
  Bytes raw;
  dbArray<Pair> pairs;
  bool flag;
  float f;
  dbAnyReference ref;
};
dbFieldDescriptor* describeNested() {
  using dbSelf = Nested;
  return dbFieldRing({DB_FIELD(small), DB_FIELD(leaves), DB_FIELD(real), DB_FIELD(text),
                      DB_FIELD(pair), DB_FIELD(longs), DB_RAW(raw), DB_FIELD(pairs), DB_FIELD(flag),
                      DB_FIELD(f), DB_FIELD(ref)});
}

// Fills records from a seeded engine, so a seed printed by a failing check rebuilds the same
// record. It owns the texts it hands out and must live as long as the filled object is used.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 would wrap to the largest uint32_t.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  // A random text or null; the generator keeps it alive.
  const char* stable() {
    // About one text in eight is null, and a length of 0 below also yields empty texts, so both
    // forms occur.
    if (below(8) == 0) return nullptr;
    std::string s;
    for (uint32_t i = below(12); i > 0; i--) s += char('a' + below(26));
    // Each string sits in its own allocation: when store_ grows only the pointers move. Short
    // strings may keep their characters inside the string object, so strings held directly in the
    // vector could leave earlier c_str() results dangling.
    store_.push_back(std::make_unique<std::string>(s));
    return store_.back()->c_str();
  }
  void fill(Nested& n) {
    // Covers the whole signed range: 200, for example, becomes -56.
    n.small = int8_t(below(256));
    for (uint32_t i = below(4); i > 0; i--) {
      Leaf leaf{stable(), int16_t(below(65536)), {}};
      for (uint32_t k = below(4); k > 0; k--) leaf.words.append(stable());
      n.leaves.append(leaf);
    }
    n.real = double(below(1u << 30)) / 7.0;
    n.text = stable();
    n.pair = Pair{int32_t(below(1u << 31)), stable()};
    // The shift by 20 pushes most values beyond 32 bits, so losing the upper half of an element
    // would show.
    for (uint32_t i = below(5); i > 0; i--) n.longs.append(int64_t(below(1u << 31)) << 20);
    for (auto& b : n.raw.b) b = uint8_t(below(256));
    for (uint32_t i = below(4); i > 0; i--) n.pairs.append(Pair{int32_t(below(1000)), stable()});
    n.flag = below(2) == 1;
    n.f = float(below(1000)) / 8.0f;
    n.ref = dbAnyReference(below(100000));
  }

 private:
  std::mt19937 rng_;
  std::vector<std::unique_ptr<std::string>> store_;
};

// A null text is stored as an empty one and comes back as "", so the comparison has to treat the
// two as equal.
std::string str(const char* s) {
  return s != nullptr ? s : "";
}

// Array lengths use ASSERT_EQ because the loops index both arrays by a's length. A fatal failure
// leaves only this function; the caller has to ask HasFatalFailure() if it wants to stop too.
void expectSame(const Nested& a, const Nested& b) {
  EXPECT_EQ(a.small, b.small);
  ASSERT_EQ(a.leaves.length(), b.leaves.length());
  for (uint32_t i = 0; i < a.leaves.length(); i++) {
    EXPECT_EQ(str(a.leaves[i].s), str(b.leaves[i].s));
    EXPECT_EQ(a.leaves[i].v, b.leaves[i].v);
    ASSERT_EQ(a.leaves[i].words.length(), b.leaves[i].words.length());
    for (uint32_t k = 0; k < a.leaves[i].words.length(); k++) {
      EXPECT_EQ(str(a.leaves[i].words[k]), str(b.leaves[i].words[k]));
    }
  }
  EXPECT_EQ(a.real, b.real);
  EXPECT_EQ(str(a.text), str(b.text));
  EXPECT_EQ(a.pair.a, b.pair.a);
  EXPECT_EQ(str(a.pair.b), str(b.pair.b));
  ASSERT_EQ(a.longs.length(), b.longs.length());
  for (uint32_t i = 0; i < a.longs.length(); i++) EXPECT_EQ(a.longs[i], b.longs[i]);
  EXPECT_EQ(std::memcmp(a.raw.b, b.raw.b, sizeof a.raw.b), 0);
  ASSERT_EQ(a.pairs.length(), b.pairs.length());
  for (uint32_t i = 0; i < a.pairs.length(); i++) {
    EXPECT_EQ(a.pairs[i].a, b.pairs[i].a);
    EXPECT_EQ(str(a.pairs[i].b), str(b.pairs[i].b));
  }
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(a.f, b.f);
  EXPECT_EQ(a.ref, b.ref);
}

TEST(Pack, RandomNestedRecordsRoundTrip) {
  dbTableDescriptor t("PackNested", DETACHED_TABLE, sizeof(Nested), &describeNested);
  // int8 elements agree with memory and are bound to the stored elements directly.
  for (dbFieldDescriptor* fd = t.fieldList; fd != nullptr; fd = fd->nextInTable) {
    if (std::string(fd->qualifiedName) == "longs") {
      EXPECT_TRUE(fd->attr & dbFieldDescriptor::SameLayout);
    }
  }
  // Taken once, as the layout depends on the descriptor and not on the row values.
  auto record = storedRecord(t);
  for (uint32_t seed = 1; seed <= 300; seed++) {
    Generator g(seed);
    Nested in{};
    g.fill(in);
    auto row = pack(t, &in);
    Nested out{};
    dbFieldDescriptor::unpackRecord(t.fieldRing, &out, row.data());
    expectSame(in, out);
    // Without this a record that already failed would go on to the byte comparisons, and the loop
    // to the remaining seeds.
    if (HasFatalFailure()) return;
    // Packing the unpacked object gives the same bytes.
    EXPECT_EQ(pack(t, &out), row) << seed;
    // Conversion between identical layouts reproduces the bytes.
    EXPECT_EQ(convert(t, record, row), row) << seed;
  }
}

TEST(Pack, UnpackReplacesWhatTheObjectHeld) {
  dbTableDescriptor t("PackNested", DETACHED_TABLE, sizeof(Nested), &describeNested);
  Generator g(7);
  Nested a{}, b{};
  g.fill(a);
  // Guarantees at least one leaf with a non-empty inner array, whatever the seed produced.
  a.leaves.append(Leaf{"x", 1, {"y"}});
  // The target starts with two leaves of its own; unpacking has to replace them, not append to
  // them or keep their texts.
  b.leaves.append(Leaf{"one", 1, {}});
  b.leaves.append(Leaf{"two", 2, {}});
  auto row = pack(t, &a);
  dbFieldDescriptor::unpackRecord(t.fieldRing, &b, row.data());
  expectSame(a, b);
}

// --- Conversion -----------------------------------------------------------------------------

struct OldNumbers {
  int16_t i2;
  float r4;
  float r4neg;
  double big;
  double nan;
  double tiny;
  bool b;
  int64_t wide;
  unsigned char raw[4];
};
dbFieldDescriptor* describeOldNumbers() {
  using dbSelf = OldNumbers;
  return dbFieldRing({DB_FIELD(i2), DB_FIELD(r4), DB_FIELD(r4neg), DB_FIELD(big), DB_FIELD(nan),
                      DB_FIELD(tiny), DB_FIELD(b), DB_FIELD(wide), DB_RAW(raw)});
}
// Repeats the old field names with other types, since stored fields are matched by name. The two
// added fields have no stored counterpart and must come out empty.
struct NewNumbers {
  int64_t i2;
  int32_t r4;
  int32_t r4neg;
  int32_t big;
  int16_t nan;
  int64_t tiny;
  double b;
  int8_t wide;
  unsigned char raw[8];
  const char* addedText;
  dbArray<int32_t> addedArray;
  bool i2AsBool;
};
dbFieldDescriptor* describeNewNumbers() {
  using dbSelf = NewNumbers;
  return dbFieldRing({DB_FIELD(i2), DB_FIELD(r4), DB_FIELD(r4neg), DB_FIELD(big), DB_FIELD(nan),
                      DB_FIELD(tiny), DB_FIELD(b), DB_FIELD(wide), DB_RAW(raw), DB_FIELD(addedText),
                      DB_FIELD(addedArray)});
}
// Takes only three of the old fields. big is the fourth field in the old layout and the third
// here, so matching by position would read the wrong value.
struct NewBool {
  bool i2;
  float r4;
  double big;
};
dbFieldDescriptor* describeNewBool() {
  using dbSelf = NewBool;
  return dbFieldRing({DB_FIELD(i2), DB_FIELD(r4), DB_FIELD(big)});
}

TEST(Pack, ConvertStoredNumbersStringsArraysAndRaw) {
  dbTableDescriptor oldT("PackConv", DETACHED_TABLE, sizeof(OldNumbers), &describeOldNumbers);
  OldNumbers o{-5, 2.7f, -2.7f, 1e20, std::nan(""), -1e300, true, -3, {1, 2, 3, 4}};
  auto row = pack(oldT, &o);
  auto oldRecord = storedRecord(oldT);

  dbTableDescriptor newT("PackConv", DETACHED_TABLE, sizeof(NewNumbers), &describeNewNumbers);
  auto converted = convert(newT, oldRecord, row);
  NewNumbers n{};
  dbFieldDescriptor::unpackRecord(newT.fieldRing, &n, converted.data());
  EXPECT_EQ(n.i2, -5);
  // Reals lose their fraction towards zero: 2.7 gives 2 and -2.7 gives -2, where rounding down
  // would give -3.
  EXPECT_EQ(n.r4, 2);
  EXPECT_EQ(n.r4neg, -2);
  EXPECT_EQ(n.big, std::numeric_limits<int32_t>::max());  // saturated
  EXPECT_EQ(n.nan, 0);                                    // NaN becomes 0
  EXPECT_EQ(n.tiny, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(n.b, 1.0);
  EXPECT_EQ(n.wide, -3);  // integers keep their low bytes
  // The raw field grew from 4 to 8 bytes: the old bytes are kept at the front and the rest is
  // zero.
  const unsigned char raw[8] = {1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(n.raw, raw, 8), 0);
  EXPECT_STREQ(n.addedText, "");
  EXPECT_EQ(n.addedArray.length(), 0u);
  // The absent array is {0, 0}.
  for (dbFieldDescriptor* fd = newT.fieldList; fd != nullptr; fd = fd->nextInTable) {
    if (std::string(fd->qualifiedName) == "addedArray") {
      uint32_t pair[2];
      std::memcpy(pair, converted.data() + fd->storedOffset, 8);
      EXPECT_EQ(pair[0], 0u);
      EXPECT_EQ(pair[1], 0u);
    }
  }

  dbTableDescriptor boolT("PackConv", DETACHED_TABLE, sizeof(NewBool), &describeNewBool);
  // Converts the same old row again into a third layout. i2 holds -5, and any non-zero number
  // becomes true.
  auto asBool = convert(boolT, oldRecord, row);
  NewBool nb{};
  dbFieldDescriptor::unpackRecord(boolT.fieldRing, &nb, asBool.data());
  EXPECT_TRUE(nb.i2);
  EXPECT_FLOAT_EQ(nb.r4, 2.7f);
  EXPECT_EQ(nb.big, 1e20);
}

// Every numeric type to every other: one field of each old type, read back as type T.
struct Numbers {
  bool b;
  int8_t i1;
  int16_t i2;
  int32_t i4;
  int64_t i8;
  float r4;
  double r8;
};
dbFieldDescriptor* describeNumbers() {
  using dbSelf = Numbers;
  return dbFieldRing({DB_FIELD(b), DB_FIELD(i1), DB_FIELD(i2), DB_FIELD(i4), DB_FIELD(i8),
                      DB_FIELD(r4), DB_FIELD(r8)});
}
template <class T>
struct AllAs {
  // The names equal those in Numbers, so each old type is converted into a T field of the same
  // name.
  T b, i1, i2, i4, i8, r4, r8;
};
template <class T>
dbFieldDescriptor* describeAllAs() {
  using dbSelf = AllAs<T>;
  return dbFieldRing({DB_FIELD(b), DB_FIELD(i1), DB_FIELD(i2), DB_FIELD(i4), DB_FIELD(i8),
                      DB_FIELD(r4), DB_FIELD(r8)});
}

// What an old integer or real becomes as T.
template <class T>
T expectedAs(bool isReal, int64_t i, double r) {
  // For bool a real counts as true unless it equals zero, which makes NaN true, whereas the
  // integer types turn NaN into 0.
  if constexpr (std::is_same_v<T, bool>) {
    return isReal ? r != 0.0 : i != 0;
  } else if constexpr (std::is_integral_v<T>) {
    // For example, 65537 as int16_t gives 1, and -300 as int8_t gives -44.
    if (!isReal) return T(i);  // the low bytes
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(r)) return 0;
    if (r <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // The upper limit is written as -min because it is an exact power of two. For int64_t, max
    // itself is 2^63 - 1, which a double cannot hold. For int8_t the limit is 128, so 127.5 still
    // truncates to 127.
    if (r >= -double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::max();
    return T(std::trunc(r));
  } else {
    return isReal ? T(r) : T(i);
  }
}

// NaN compares unequal even to itself, so an expected NaN needs its own test.
template <class T>
void expectSameNumber(T got, T want, const char* what) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << what;
      return;
    }
  }
  EXPECT_EQ(got, want) << what;
}

template <class T>
void checkEveryPairInto(const char* typeName) {
  // Values are picked to leave the narrower types: 3e9 exceeds int32_t but fits int64_t, and 2^33
  // + 5 has the low bytes of 5. 0.75 becomes 0 as an integer but true as a bool.
  const Numbers cases[] = {
      {true, -7, -300, -70000, -(int64_t(1) << 40) - 3, -2.5f, 3e9},
      {false, 127, 32767, std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::max(),
       1e10f, std::nan("")},
      {true, -128, -1, 65537, (int64_t(1) << 33) + 5, 0.75f, -1e300},
  };
  dbTableDescriptor oldT("PackPairs", DETACHED_TABLE, sizeof(Numbers), &describeNumbers);
  auto oldRecord = storedRecord(oldT);
  dbTableDescriptor newT("PackPairs", DETACHED_TABLE, sizeof(AllAs<T>), &describeAllAs<T>);
  for (const Numbers& c : cases) {
    auto converted = convert(newT, oldRecord, pack(oldT, &c));
    AllAs<T> n{};
    dbFieldDescriptor::unpackRecord(newT.fieldRing, &n, converted.data());
    SCOPED_TRACE(typeName);
    expectSameNumber(n.b, expectedAs<T>(false, c.b ? 1 : 0, 0), "bool");
    expectSameNumber(n.i1, expectedAs<T>(false, c.i1, 0), "int1");
    expectSameNumber(n.i2, expectedAs<T>(false, c.i2, 0), "int2");
    expectSameNumber(n.i4, expectedAs<T>(false, c.i4, 0), "int4");
    expectSameNumber(n.i8, expectedAs<T>(false, c.i8, 0), "int8");
    expectSameNumber(n.r4, expectedAs<T>(true, 0, c.r4), "real4");
    // -1e300 has no finite float, and casting an out-of-range double is undefined, so the expected
    // infinity is written out with its sign. NaN fails this comparison and takes the other branch.
    if (std::is_same_v<T, float> && std::fabs(c.r8) > std::numeric_limits<float>::max()) {
      EXPECT_EQ(n.r8, T(c.r8 < 0 ? -HUGE_VALF : HUGE_VALF)) << "real8 beyond real4";
    } else {
      expectSameNumber(n.r8, expectedAs<T>(true, 0, c.r8), "real8");
    }
  }
}

TEST(Pack, ConvertEveryNumericTypeToEveryOther) {
  checkEveryPairInto<bool>("bool");
  checkEveryPairInto<int8_t>("int1");
  checkEveryPairInto<int16_t>("int2");
  checkEveryPairInto<int32_t>("int4");
  checkEveryPairInto<int64_t>("int8");
  checkEveryPairInto<float>("real4");
  checkEveryPairInto<double>("real8");
}

// --- Copies without one field ------------------------------------------------------------

struct Holder {
  // owners stands between other variable-length fields, so taking it out forces the tail text to
  // move forward.
  const char* head;
  dbArray<Pair> pairs;
  dbArray<dbAnyReference> owners;
  const char* tail;
};
dbFieldDescriptor* describeHolder() {
  using dbSelf = Holder;
  return dbFieldRing({DB_FIELD(head), DB_FIELD(pairs), DB_FIELD(owners), DB_FIELD(tail)});
}

TEST(Pack, CopyWithoutFieldRelaysTheOthers) {
  dbTableDescriptor t("PackHolder", DETACHED_TABLE, sizeof(Holder), &describeHolder);
  dbFieldDescriptor* owners = byName(t, "owners");
  Holder h{"head",
           {Pair{1, "p1"}, Pair{2, "second"}},
           {dbAnyReference(10), dbAnyReference(11)},
           "tail!"};
  auto row = pack(t, &h);

  size_t s = t.fixedSize;
  // s goes in as the fixed size and comes back as the size of the row without owners. The return
  // value is the largest offset used by the other fields, measured in the row as it is now.
  size_t m = dbFieldDescriptor::sizeWithoutField(t.fieldRing, owners, row.data(), s);
  // Without the owners' 8 bytes the row shrinks by them and their alignment padding.
  EXPECT_LT(s, row.size());
  // The largest offs is the tail text, which was packed behind the owners.
  uint32_t tailOffs;
  // The first field's prev is the last field, tail. Its stored pair is length then offset, so the
  // offset is 4 bytes in.
  std::memcpy(&tailOffs, row.data() + t.fieldList->prev->storedOffset + 4, 4);
  EXPECT_EQ(m, tailOffs);

  // In the packed row the owners are not last; rebuilt without them, then appended.
  std::vector<uint8_t> out(s + 4 * 3 + 4, 0);
  size_t end = dbFieldDescriptor::copyRecordWithoutField(t.fieldRing, owners, out.data(),
                                                         row.data(), t.fixedSize);
  EXPECT_EQ(end, s);
  // Rounds s up to a multiple of 4 for the ids: 89 would give 92, and 92 stays 92.
  const size_t b = (s + 3) / 4 * 4;
  uint32_t ids[3] = {10, 11, 12};
  uint32_t pair[2] = {3, uint32_t(b)};
  // The copy does not carry owners over, so its count and offset are filled in by hand, with a
  // third id appended to the original two.
  std::memcpy(out.data() + owners->storedOffset, pair, 8);
  std::memcpy(out.data() + b, ids, 12);
  Holder back{};
  dbFieldDescriptor::unpackRecord(t.fieldRing, &back, out.data());
  EXPECT_STREQ(back.head, "head");
  ASSERT_EQ(back.pairs.length(), 2u);
  EXPECT_STREQ(back.pairs[1].b, "second");
  EXPECT_EQ(back.pairs[0].a, 1);
  ASSERT_EQ(back.owners.length(), 3u);
  EXPECT_EQ(back.owners[2].oid, 12u);
  EXPECT_STREQ(back.tail, "tail!");
  // Now the owners come last: the largest other offs lies before them.
  size_t s2 = t.fixedSize;
  size_t m2 = dbFieldDescriptor::sizeWithoutField(t.fieldRing, owners, out.data(), s2);
  // The size without owners is the same wherever the owners stood in the row.
  EXPECT_EQ(s2, s);
  EXPECT_LT(m2, b);
}

struct OwnersFirst {
  dbArray<dbAnyReference> owners;
  dbArray<Pair> pairs;
};
dbFieldDescriptor* describeOwnersFirst() {
  using dbSelf = OwnersFirst;
  return dbFieldRing({DB_FIELD(owners), DB_FIELD(pairs)});
}

TEST(Pack, LargestOffsCountsFromTheRowInsideArrayElements) {
  // The text of the second element lies further into the row than its element-relative offs.
  dbTableDescriptor t("PackOwnersFirst", DETACHED_TABLE, sizeof(OwnersFirst), &describeOwnersFirst);
  // owners is empty, so leaving it out saves nothing and s must equal the full row size.
  OwnersFirst h{{}, {Pair{1, "aaaaaaaaaaaaaaaa"}, Pair{2, "bbbbbbbbbbbbbbbbbbbbbbbb"}}};
  auto row = pack(t, &h);
  size_t s = t.fixedSize;
  size_t m = dbFieldDescriptor::sizeWithoutField(t.fieldRing, byName(t, "owners"), row.data(), s);
  EXPECT_EQ(s, row.size());
  // The text is 24 characters plus its terminator, at the very end of the row. With 12-byte
  // elements starting at 28, it lies at 40 + 29 = 69, although its element stores only 29.
  const size_t secondText = row.size() - 25;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.data() + secondText)),
            std::string(24, 'b'));
  EXPECT_EQ(m, secondText);
}

}  // namespace
