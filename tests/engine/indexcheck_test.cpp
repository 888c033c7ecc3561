// The checker's index pass: a sound file with both indexes passes, and each kind of damage to
// an index is found and named.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/check/checker.h"
#include "engine/index/format.h"
#include "engine/index/indexes.h"
#include "engine/schema/class.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"
#include "tests/common/databasedir.h"
#include "tests/common/testobject.h"

namespace {

// Builds one database with a hash index and two T-trees, keeps its closed file as bytes, and tests
// that the checker accepts those bytes and reports deliberate damage to them. The file is written
// once for the suite, and each test works on its own copy in image. The accessors walk that copy
// from the committed root through the slots to the table record, its field entries and the index
// pages. They give references into image, so a write through them is the damage, and assigning
// image again ends their use.
struct Checked {
  std::int32_t k;  // hash and T-tree
  const char* s;   // T-tree
  DB_TABLE_CLASS();
};

}  // namespace

DB_DESCRIBE(Checked, DB_KEY(k, dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed),
            DB_KEY(s, dbFieldDescriptor::TreeIndexed));
DB_TABLE(Checked);

namespace {

// A committed file image with the table Checked of 600 rows, and the ways to reach its parts.
class IndexCheck : public testing::Test {
 public:
  static void SetUpTestSuite() {
    dbInstallIndexes();
    orvtest::DatabaseDir dir;
    const std::string path = dir.file("checked.dbs");
    dbDatabase db(dbReadWrite, 0, 0x400000, 0);
    ASSERT_TRUE(db.open("checked", path.c_str()));
    // k takes 250 values over 600 rows, so 0 to 99 occur three times and the rest twice, which
    // gives both of its indexes equal keys. 7919 and 600 have no common divisor, so the texts are
    // all different and arrive unsorted: text0, text119, text238.
    for (int i = 0; i < 600; i++) {
      const std::string s = "text" + std::to_string(i * 7919 % 600);
      Checked c{i % 250, s.c_str()};
      dbAnyReference ref;
      db.insert(&Checked::dbDescriptor, &ref, &c);
    }
    db.close();
    sound = new std::string(orvtest::readFile(path));
  }
  static void TearDownTestSuite() { delete sound; }

  void SetUp() override { image = *sound; }

  std::vector<std::string> check() {
    dbCheckOptions options;
    options.betweenTransactions = true;
    return dbCheckImage(image.data(), image.size(), options);
  }

  char* base() { return image.data(); }
  const dbFileHeader& header() { return *reinterpret_cast<const dbFileHeader*>(base()); }
  // Objects are spoiled in place, so both roots still name the same state.
  std::uint32_t* slot(oid_t id) {
    // The root's index is a byte position but id counts 32-bit slots, so id is added after the
    // cast.
    return reinterpret_cast<std::uint32_t*>(base() + header().root[header().committedRoot].index) +
           id;
  }
  char* object(oid_t id) { return base() + dbSlotPosition(*slot(id)); }
  const dbTable& tableRecord() {
    // Relies on Checked being the first row of the metatable; the accessors below all start from
    // this record.
    const dbTable& meta = *reinterpret_cast<const dbTable*>(object(dbMetatableId));
    return *reinterpret_cast<const dbTable*>(object(meta.firstRow));
  }
  const dbField& fieldEntry(int i) {
    const dbTable& t = tableRecord();
    // fields.offs counts from the start of the table record. Entry 0 is k and entry 1 is s, as in
    // DB_DESCRIBE.
    return reinterpret_cast<const dbField*>(reinterpret_cast<const char*>(&t) + t.fields.offs)[i];
  }
  dbHashHeader& hash() { return *reinterpret_cast<dbHashHeader*>(object(fieldEntry(0).hashTable)); }
  dbTTreePage& treeRoot(int i) {
    const oid_t header = fieldEntry(i).tTree;
    return *reinterpret_cast<dbTTreePage*>(
        object(reinterpret_cast<dbTTreeHeader*>(object(header))->root));
  }
  // The first non-empty bucket's first item.
  dbHashChainItem& firstItem(oid_t* id = nullptr) {
    const dbHashHeader& h = hash();
    for (std::uint32_t b = 0; b < h.size; b++) {
      // The buckets are spread over objects with consecutive ids from firstPage: the quotient
      // picks the object, the remainder the word in it.
      const oid_t item = reinterpret_cast<std::uint32_t*>(
          object(h.firstPage + b / dbHashBucketsPerPage))[b % dbHashBucketsPerPage];
      if (item != 0) {
        if (id != nullptr) *id = item;
        return *reinterpret_cast<dbHashChainItem*>(object(item));
      }
    }
    ADD_FAILURE() << "the hash index is empty";
    static dbHashChainItem none;
    return none;
  }

  static std::string* sound;
  std::string image;
};

std::string* IndexCheck::sound = nullptr;

TEST_F(IndexCheck, ASoundFileHasNoProblems) {
  EXPECT_EQ(orvtest::joinedProblems(check()), "");
}

TEST_F(IndexCheck, EachKindOfDamageIsNamed) {
  struct Case {
    const char* what;
    std::function<void(IndexCheck&)> spoil;
    const char* expected;
  };
  // Items 3 and 40 of the k tree surely differ in key, since a key has at most three rows;
  // neighbours could be equal and still in order after a swap. The texts are all different, so
  // there items 0 and 1 will do. For the balance, 1 - b differs from b for every whole number: 0
  // becomes 1, -1 becomes 2.
  const std::vector<Case> cases = {
      {"wrong stored hash", [](IndexCheck& t) { t.firstItem().hash += 1; }, "holds hash"},
      {"item moved to another row",
       [](IndexCheck& t) {
         dbHashChainItem& item = t.firstItem();
         // The new row has to differ from the old one, so that one row gains an item and the other
         // loses its own.
         item.row = t.tableRecord().firstRow == item.row ? t.tableRecord().lastRow
                                                         : t.tableRecord().firstRow;
       },
       "times in the hash index"},
      {"used off by one", [](IndexCheck& t) { t.hash().used += 1; }, "buckets are not empty"},
      {"bucket count not 2^k - 1", [](IndexCheck& t) { t.hash().size = 20000; }, "not 2^k - 1"},
      {"a chain item names no row", [](IndexCheck& t) { t.firstItem().row = dbMetatableId; },
       "which is no row of the table"},
      {"a chain that loops",
       [](IndexCheck& t) {
         oid_t id;
         dbHashChainItem& item = t.firstItem(&id);
         // The item now follows itself, so a walk that kept no record of visited items would never
         // end.
         item.next = id;
       },
       "belongs to an index already"},
      {"tree items out of order",
       [](IndexCheck& t) { std::swap(t.treeRoot(0).item[3], t.treeRoot(0).item[40]); },
       "out of order"},
      {"text keys out of order",
       [](IndexCheck& t) { std::swap(t.treeRoot(1).item[0], t.treeRoot(1).item[1]); },
       "out of order"},
      {"wrong balance", [](IndexCheck& t) { t.treeRoot(0).balance = 1 - t.treeRoot(0).balance; },
       "has balance"},
      {"empty page", [](IndexCheck& t) { t.treeRoot(0).itemCount = 0; }, "holds 0 items"},
      {"a row twice in the tree",
       [](IndexCheck& t) { t.treeRoot(0).item[5] = t.treeRoot(0).item[6]; },
       "2 times in the T-tree"},
      {"a leaked chain item",
       [](IndexCheck& t) {
         // Unlink the first item from its bucket: the item is left over, its row unindexed.
         const dbHashHeader& h = t.hash();
         for (std::uint32_t b = 0; b < h.size; b++) {
           auto* word =
               reinterpret_cast<std::uint32_t*>(t.object(h.firstPage + b / dbHashBucketsPerPage)) +
               b % dbHashBucketsPerPage;
           if (*word != 0) {
             *word = reinterpret_cast<dbHashChainItem*>(t.object(*word))->next;
             // A chain of one item leaves its bucket empty; lowering used keeps the bucket count
             // right, so the leftover item is the damage.
             if (*word == 0) t.hash().used -= 1;
             break;
           }
         }
       },
       "hash chain item"},
  };
  for (const Case& c : cases) {
    image = *sound;
    c.spoil(*this);
    const std::string problems = orvtest::joinedProblems(check());
    EXPECT_NE(problems.find(c.expected), std::string::npos)
        << c.what << ": expected \"" << c.expected << "\" in:\n"
        << problems;
  }
}

}  // namespace
