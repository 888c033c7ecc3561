// The evaluator of compiled query expressions: the value cell, the evaluation state of one
// record with its temporary storage, and the operations of the operators.
//
// dbDatabase::interpret walks a tree of dbExprNode directly (one call per node) for one
// record; dbDatabase::testCondition runs it on a fresh state for one row. The evaluator keeps
// no global state and takes no lock: the caller holds the database's shared or exclusive
// lock for the whole evaluation, since loads read the mapped rows in place.
//
// Run-time errors (division by zero, an index out of range, a null reference) release the
// state's heap temporaries and are reported through dbDatabase::reportError with codes 2, 3
// and 8, which end the program. An override of reportError must not return for these codes
// (a test's override may throw); the evaluation never continues after them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/schema/class.h"
#include "engine/storage/layout.h"

class dbDatabase;
class dbExprNode;

// One value. The result type of the node that filled it says which view is valid.
union dbExprValue {
  std::int64_t ivalue;  // integer
  double fvalue;        // real
  std::int32_t bvalue;  // boolean: 1 true, 0 false
  oid_t oid;            // reference; 0 is null
  const char* base;     // address: raw bytes, or a record, member or element a load reads
  struct {
    const char* base;    // first character; the text ends with a zero byte
    std::uint32_t size;  // length + 1
  } str;
  struct {
    const char* base;    // first element
    std::uint32_t size;  // element count
  } array;
};

// The in-memory array of an application record and of an array parameter: the element
// count, then the address of the elements.
using dbArrayValue = dbAnyArray;

// The evaluation state of one record. Lives for one evaluation (one row tested, or one key of
// a sort comparison) on the caller's stack; its temporaries are released together when it
// ends. The caller fills record, oid, table, db and paramBase.
class dbInheritedAttribute {
 public:
  static constexpr std::uint32_t tempAreaSize = 8192;
  static constexpr int maxExistsLevels = 4;  // the compiler allows three

  const char* record = nullptr;  // the current record's object in the mapped file
  oid_t oid = 0;                 // its id: the value of CURRENT
  const char* table = nullptr;   // the table's Metatable row (FIRST, LAST)
  dbDatabase* db = nullptr;
  const void* paramBase = nullptr;  // added to every parameter's recorded address

  dbInheritedAttribute() = default;
  ~dbInheritedAttribute() { freeTempStrings(); }
  dbInheritedAttribute(const dbInheritedAttribute&) = delete;
  dbInheritedAttribute& operator=(const dbInheritedAttribute&) = delete;

  // Storage for n bytes that lives until the state ends: from the area while it fits (a
  // request that does not fit leaves the rest of the area for smaller ones), else a heap block.
  char* allocateString(std::size_t n);
  // A copy of text (its length + 1 bytes) in such storage.
  char* storeString(const char* text);
  // cell := a copy of text in temporary storage; text (from dbHeapAllocate) is released.
  void adoptString(dbExprValue& cell, char* text);
  // Releases every heap block; the area stays.
  void freeTempStrings();

  // The conversions and string functions of the operators, in place on cell.
  void intToString(dbExprValue& cell);
  void realToString(dbExprValue& cell);
  void concatenate(dbExprValue& left, const dbExprValue& right);
  void toUpper(dbExprValue& cell);
  void toLower(dbExprValue& cell);

  // The counter of the EXISTS variable of each nesting level.
  std::int32_t existsCounter[maxExistsLevels] = {};

 private:
  struct TempBlock {
    TempBlock* next;
    // the temporary's bytes follow
  };
  TempBlock* tempStrings = nullptr;
  std::uint32_t tempUsed = 0;
  alignas(8) char tempArea[tempAreaSize];
};

// ---- operations of the operators ----

// Integer power by squaring, wrapping; a negative exponent takes 1 / base by the integer
// division first (so 0 for every base of magnitude 2 or more). Requires: not 0 to a
// negative power.
std::int64_t dbPowerInt64(std::int64_t base, std::int64_t exponent);
// The same with a real base.
double dbPowerRealInt(double base, std::int64_t exponent);
// Byte-wise comparison of two texts, bytes taken as unsigned: negative, 0 or positive.
int dbCompareStrings(const dbExprValue& a, const dbExprValue& b);
// s LIKE pattern: '%' any run of characters, '_' one character. escape: the escape character,
// or -1 for none.
bool dbMatchLike(const dbExprValue& s, const dbExprValue& pattern);
bool dbMatchLikeEscape(const dbExprValue& s, const dbExprValue& pattern, int escape);
// value IN array, by the element type; the value is cut to the element's width. The value
// cell becomes the boolean answer.
void dbInArrayBool(dbExprValue& value, const dbExprValue& array);
void dbInArrayInt1(dbExprValue& value, const dbExprValue& array);
void dbInArrayInt2(dbExprValue& value, const dbExprValue& array);
void dbInArrayInt4(dbExprValue& value, const dbExprValue& array);
void dbInArrayInt8(dbExprValue& value, const dbExprValue& array);
void dbInArrayReal4(dbExprValue& value, const dbExprValue& array);
void dbInArrayReal8(dbExprValue& value, const dbExprValue& array);
void dbInArrayString(dbExprValue& value, const dbExprValue& array);
void dbInArrayReference(dbExprValue& value, const dbExprValue& array);
// left IN right for two texts: whether left occurs in right. left becomes the answer.
void dbFindSubstring(dbExprValue& left, const dbExprValue& right);

// Integer arithmetic wraps modulo 2^64 (computed unsigned, never undefined).
inline std::int64_t dbWrapAdd(std::int64_t a, std::int64_t b) {
  return std::int64_t(std::uint64_t(a) + std::uint64_t(b));
}
inline std::int64_t dbWrapSub(std::int64_t a, std::int64_t b) {
  return std::int64_t(std::uint64_t(a) - std::uint64_t(b));
}
inline std::int64_t dbWrapMul(std::int64_t a, std::int64_t b) {
  return std::int64_t(std::uint64_t(a) * std::uint64_t(b));
}
inline std::int64_t dbWrapNeg(std::int64_t a) {
  return std::int64_t(0 - std::uint64_t(a));
}
// Division truncated toward zero; the smallest value divided by -1 is the smallest value.
// Requires: b != 0.
inline std::int64_t dbWrapDiv(std::int64_t a, std::int64_t b) {
  return b == -1 ? dbWrapNeg(a) : a / b;
}
// A real truncated toward zero, saturated at the limits of 64 bits; NaN gives 0.
std::int64_t dbRealToInt(double r);
// A double rounded to float, ±infinity beyond the float range (as stored conversions do).
float dbRealToFloat(double r);
