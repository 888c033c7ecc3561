// Queries under libFuzzer: any text, split into pieces around parameters, is selected through
// a cursor over a small table that has a field of every type, rows linked by references and
// arrays, texts of every length class. Either it does not compile and exactly one error is
// reported, or it runs: rows come back in order, or a run-time error (division by zero, an
// index out of range, a null reference) is reported and ends the evaluation. Nothing crashes,
// leaks, reads out of bounds or hits an assertion.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/query/cursor.h"
#include "engine/query/query.h"
#include "engine/schema/rows.h"
#include "engine/storage/database.h"
#include "query_testtables.h"

QUERY_TEST_TABLES();

namespace {

// A run-time error of the evaluator, thrown by the report instead of ending the process.
struct RuntimeError {};

// Counts compilation errors and turns the evaluator's fatal codes into an exception; any
// other report is a fault.
class QuietDatabase : public dbDatabase {
 public:
  void reportError(std::uint8_t code, const char*, std::int32_t) override {
    if (code == dbQueryError) {
      compileErrors += 1;
      return;
    }
    if (code == dbArithmeticError || code == dbIndexOutOfRangeError ||
        code == dbNullReferenceError) {
      throw RuntimeError{};
    }
    __builtin_trap();
  }
  int compileErrors = 0;
};

struct Fixture {
  QuietDatabase db;
  std::vector<oid_t> ids;

  Fixture() {
    char dir[] = "/tmp/queryfuzzXXXXXX";
    if (mkdtemp(dir) == nullptr) __builtin_trap();
    const std::string path = std::string(dir) + "/fuzz.dbs";
    if (!db.open("queryfuzz", path.c_str())) __builtin_trap();
    unlink(path.c_str());  // the mapping keeps it; nothing stays behind
    rmdir(dir);
    const char* texts[] = {"", "a", "abc", "b%_\\", "\xff\x80z", "zz"};
    dbInsert(QOther{7});
    for (int k = 0; k < 6; k++) {
      QRec r{};
      r.flag = k % 2 == 0;
      r.i1 = int8_t(k * 40 - 100);
      r.i2 = int16_t(k * 1000 - 30000);
      r.id = k;
      r.i8 = (int64_t(1) << (10 * k)) - 3;
      r.r4 = float(k) / 3;
      r.r8 = k == 5 ? 0.0 : 1.0 / (k + 1) - 0.5;
      r.name = texts[k];
      r.value = texts[5 - k];
      for (int e = 0; e < k; e++) r.ints.append(e * e - 4);
      std::snprintf(r.key, sizeof r.key, "k%d", k % 3);
      r.stamp = {2000 + k, k};
      ids.push_back(dbInsert(r).oid);
    }
    // References: a chain with a cycle, arrays of them, one dangling reference.
    dbCursor<QRec> cursor(dbCursorForUpdate);
    cursor.selectAll();
    for (std::size_t k = 0; k < ids.size(); k++, cursor.next()) {
      cursor->next = dbReference<QRec>(k + 1 < ids.size() ? ids[k + 1] : ids[0]);
      if (k == 3) cursor->next = dbReference<QRec>(0);
      for (std::size_t e = 0; e <= k % 3; e++)
        cursor->refs.append(dbReference<QRec>(ids[(k + e) % ids.size()]));
      cursor.update();
    }
    db.commit();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser recurses once per nesting level and has no limit of its own.
  if (size > 1024) return 0;
  static Fixture fixture;
  QuietDatabase& db = fixture.db;
  static int32_t i4 = 3;
  static oid_t ref = fixture.ids[2];
  static dbArray<dbReference<QRec>> refs = {dbReference<QRec>(fixture.ids[1]),
                                            dbReference<QRec>(0)};
  // Bytes 0x01, 0x02 and 0x03 stand for an integer, a reference and an array-of-references
  // parameter.
  std::vector<std::string> texts(1);
  std::vector<char> kinds;
  for (size_t i = 0; i < size; i++) {
    char c = char(data[i]);
    if (c >= '\x01' && c <= '\x03') {
      kinds.push_back(c);
      texts.emplace_back();
    } else if (c != '\0') {
      texts.back() += c;
    }
  }
  dbQuery query;
  for (size_t i = 0; i < texts.size(); i++) {
    query.appendElement(dbQueryElement::qeText, texts[i].c_str());
    if (i < kinds.size()) {
      switch (kinds[i]) {
        case '\x01': query.appendElement(dbQueryElement::qeInt4, &i4); break;
        case '\x02':
          query.appendElement(dbQueryElement::qeReference, &ref, &QRec::dbDescriptor);
          break;
        default:
          query.appendElement(dbQueryElement::qeArrayOfRef, &refs, &QRec::dbDescriptor);
          break;
      }
    }
  }
  const int before = db.compileErrors;
  bool compiled = false;
  try {
    dbCursor<QRec> cursor;
    cursor.selectByQuery(query);
    compiled = query.isCompiled();
    if (cursor.moveFirst()) {
      std::uint32_t n = 0;
      do {
        cursor.fetch();
        n++;
      } while (cursor.moveNext());
      if (n != cursor.selectedCount()) __builtin_trap();
    }
  } catch (const RuntimeError&) {
    compiled = true;  // only a compiled query runs into one
  }
  db.commit();
  if (db.compileErrors != before + (compiled ? 0 : 1)) __builtin_trap();
  if (!db.getThreadContext()->cursors.isEmpty()) __builtin_trap();
  return 0;
}
