// The query compiler under libFuzzer: any text, split into pieces around parameters, either
// compiles or reports exactly one error; nothing crashes, leaks or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/compiler.h"
#include "engine/query/exprdump.h"
#include "engine/query/query.h"
#include "engine/storage/database.h"
#include "query_testtables.h"

QUERY_TEST_TABLES();

namespace {

// Takes the compilation errors instead of standard error, which the fuzzer reports on.
class QuietDatabase : public dbDatabase {
 public:
  void reportError(std::uint8_t code, const char*, std::int32_t) override {
    if (code != dbQueryError) __builtin_trap();
    reports += 1;
  }
  int reports = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser recurses once per nesting level and has no limit of its own; long inputs
  // would only measure the fuzzer's stack.
  if (size > 1024) return 0;
  static QuietDatabase db;
  static dbTableDescriptor table("QRecFuzz", &db, sizeof(QRec), &QRec::describeFields);
  static dbQueryCompiler compiler;
  static int32_t i4;
  static oid_t ref;
  // A byte 0x01 stands for an integer parameter, 0x02 for a reference parameter.
  std::vector<std::string> texts(1);
  std::vector<char> kinds;
  for (size_t i = 0; i < size; i++) {
    char c = char(data[i]);
    if (c == '\x01' || c == '\x02') {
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
      if (kinds[i] == '\x01') {
        query.appendElement(dbQueryElement::qeInt4, &i4);
      } else {
        query.appendElement(dbQueryElement::qeReference, &ref, &table);
      }
    }
  }
  int before = db.reports;
  bool compiled = compiler.compile(&table, query);
  if (compiled) (void)dbDumpQuery(query);
  if (db.reports != before + (compiled ? 0 : 1)) __builtin_trap();
  return 0;
}
