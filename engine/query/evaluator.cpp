// dbDatabase::interpret and dbDatabase::testCondition: the dispatch over the opcodes, the
// loads, navigation, truth values, EXISTS and the run-time errors. The operators' own work
// (power, LIKE, IN, conversions, string functions) is in operations.cpp.
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/fatal.h"
#include "engine/base/heap.h"
#include "engine/query/cursor.h"
#include "engine/query/evaluator.h"
#include "engine/query/expr.h"
#include "engine/query/userfunc.h"
#include "engine/storage/database.h"
#include "engine/storage/layout.h"

namespace {

// Ends the EXISTS loop of slot with false: thrown where an index that is that loop's bare
// variable runs out of range, caught by the loop. Unwinding runs every destructor on the way.
struct dbExistsLoopEnd {
  // Compared with the loop's own slot in dbvmExists; a loop with another slot passes the exception
  // on to the loop around it.
  int slot;
};

// Copies the bytes instead of dereferencing a cast pointer, so p needs no particular alignment and
// no object of type T has to live there.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The temporaries are released before the report, so they are gone however reportError leaves.
// Should it return, dbFatalError ends the evaluation, which is why callers test for an error and
// then carry on without an else.
[[noreturn]] void runtimeError(dbInheritedAttribute& state, int code, const char* message,
                               std::int32_t argument) {
  state.freeTempStrings();
  state.db->reportError(std::uint8_t(code), message, argument);
  dbFatalError("Query evaluation cannot continue after a run-time error\n");
}

// A stored {size, offs} pair at field, offs counted from base.
void loadVarying(dbExprValue& cell, const char* base, const char* field) {
  // Arrays are loaded through here as well and read back as array.size and array.base, so str and
  // array must overlay each other in dbExprValue. With size 6 and offs 40 the cell refers to 6
  // units starting at base + 40.
  cell.str.size = load<std::uint32_t>(field);
  cell.str.base = base + load<std::uint32_t>(field + 4);
}

// Widens what a method field wrote into result (of the method's result type) into cell.
void widenMethodResult(dbExprValue& cell, int resultType, const char* result,
                       dbInheritedAttribute& state) {
  // Signed integers are sign-extended to 64 bits and float becomes double, so the operators need
  // just one integer and one real form. A text goes to the state's temporaries, since the row does
  // not own it.
  switch (resultType) {
    case tpBool: cell.bvalue = load<std::uint8_t>(result); break;
    case tpInt1: cell.ivalue = load<std::int8_t>(result); break;
    case tpInt2: cell.ivalue = load<std::int16_t>(result); break;
    case tpInt4: cell.ivalue = load<std::int32_t>(result); break;
    case tpInt8: cell.ivalue = load<std::int64_t>(result); break;
    case tpReal4: cell.fvalue = load<float>(result); break;
    case tpReal8: cell.fvalue = load<double>(result); break;
    case tpString: state.adoptString(cell, load<char*>(result)); break;
    case tpReference: cell.oid = load<oid_t>(result); break;
    default: dbAssert(!"method of an unknown result type");
  }
}

void invokeMethod(const dbExprNode* node, const char* object, dbExprValue& cell,
                  dbInheritedAttribute& state) {
  // Eight aligned bytes hold the largest result a method can write, be it an 8-byte number or a
  // pointer to a text. They start as zero, so a narrow result leaves no undefined bytes behind.
  alignas(8) char result[8] = {};
  dbFieldDescriptor* fd = node->ref.field;
  fd->method->invoke(reinterpret_cast<std::uint8_t*>(const_cast<char*>(object)), result);
  // The subtraction turns a method type into its plain result type, so the method types must be
  // numbered in the same order as the plain ones.
  widenMethodResult(cell, fd->type - tpMethodBool, result, state);
}

// The load of a field of any stored type at object + offset.
void loadField(int fieldType, const char* object, std::int32_t offset, dbExprValue& cell) {
  // The address is worked out before the cell is written. Callers pass result.base as object and
  // result as cell, and storing the value overwrites that base; object and p are copies and stay
  // valid.
  const char* p = object + offset;
  switch (fieldType) {
    case tpBool: cell.bvalue = load<std::uint8_t>(p); break;
    case tpInt1: cell.ivalue = load<std::int8_t>(p); break;
    case tpInt2: cell.ivalue = load<std::int16_t>(p); break;
    case tpInt4: cell.ivalue = load<std::int32_t>(p); break;
    case tpInt8: cell.ivalue = load<std::int64_t>(p); break;
    case tpReal4: cell.fvalue = load<float>(p); break;
    case tpReal8: cell.fvalue = load<double>(p); break;
    case tpString: loadVarying(cell, object, p); break;
    case tpReference: cell.oid = load<oid_t>(p); break;
    case tpArray: loadVarying(cell, object, p); break;
  }
}

// The argument record of a function that takes any type: its kind by the argument's type.
void toCallArgument(const dbExprNode* arg, const dbExprValue& v, dbCallArgument& out) {
  switch (arg->type) {
    case exprInteger: out.kind = dbCallArgument::integer, out.integerValue = v.ivalue; break;
    case exprBoolean: out.kind = dbCallArgument::boolean, out.booleanValue = v.bvalue != 0; break;
    case exprReal: out.kind = dbCallArgument::real, out.realValue = v.fvalue; break;
    // Only the address is handed over, so the called function has to find the end of the text by
    // its terminator. The size in the cell is dropped.
    case exprString: out.kind = dbCallArgument::string, out.stringValue = v.str.base; break;
    case exprReference: out.kind = dbCallArgument::reference, out.referenceValue = v.oid; break;
    default: out.kind = dbCallArgument::raw, out.rawValue = v.base; break;
  }
}

// A call of a user-defined function (opcodes 145 to 168): the arguments are evaluated in
// order; a text the function returns is copied into the temporaries and freed.
void callUserFunction(const dbExprNode* node, dbInheritedAttribute& state, dbExprValue& result) {
  // Codes 0 to 11 take one argument of a fixed type, chosen by code % 3: code 7 gives 1, a real.
  // Codes 12 to 15, 16 to 19 and 20 to 23 take one, two and three arguments of any type, so code
  // 18 evaluates two operands.
  const int code = node->opcode - dbvmFuncInt2Bool;
  dbCallArgument args[3] = {};
  if (code < 12) {
    dbDatabase::interpret(node->operand[0], state, result);
    switch (code % 3) {
      case 0: args[0].kind = dbCallArgument::integer, args[0].integerValue = result.ivalue; break;
      case 1: args[0].kind = dbCallArgument::real, args[0].realValue = result.fvalue; break;
      default: args[0].kind = dbCallArgument::string, args[0].stringValue = result.str.base; break;
    }
  } else {
    const int count = code < 16 ? 1 : code < 20 ? 2 : 3;
    for (int i = 0; i < count; i++) {
      // A fresh cell for each argument; toCallArgument copies the number or address out of it, so
      // nothing in args refers to the cell after the iteration ends.
      dbExprValue value;
      dbDatabase::interpret(node->operand[i], state, value);
      toCallArgument(node->operand[i], value, args[i]);
    }
  }
  const dbUserFunctionResult r = dbCallUserFunction(code, node->entry, args);
  switch (dbUserFunctionResultKind(code)) {
    case 0: result.bvalue = r.boolean ? 1 : 0; break;
    case 1: result.ivalue = r.integer; break;
    case 2: result.fvalue = r.real; break;
    default: state.adoptString(result, r.string); break;
  }
}

}  // namespace

void dbDatabase::interpret(const dbExprNode* node, dbInheritedAttribute& state,
                           dbExprValue& result) {
  // The first operand is evaluated into the caller's cell and the others into these. Each level of
  // the recursion has its own pair, so evaluating a nested right side cannot disturb the left
  // value already held in result.
  dbExprValue right, third;
  const int op = node->opcode;
  switch (op) {
    // ---- loads ----
    case dbvmLoadBool:
    case dbvmLoadInt1:
    case dbvmLoadInt2:
    case dbvmLoadInt4:
    case dbvmLoadInt8:
    case dbvmLoadReal4:
    case dbvmLoadReal8:
    case dbvmLoadString:
    case dbvmLoadReference:
    case dbvmLoadArray:
      interpret(node->ref.base, state, result);
      // Offset 0 must select tpBool, 1 tpInt1 and so on, so the load opcodes have to follow the
      // order of the field types. The base operand has just left the address of the referenced
      // object in result.base.
      loadField(op - dbvmLoadBool, result.base, node->aux, result);
      return;
    case dbvmLoadSelfBool:
    case dbvmLoadSelfInt1:
    case dbvmLoadSelfInt2:
    case dbvmLoadSelfInt4:
    case dbvmLoadSelfInt8:
    case dbvmLoadSelfReal4:
    case dbvmLoadSelfReal8:
    case dbvmLoadSelfString:
    case dbvmLoadSelfReference:
    case dbvmLoadSelfArray:
      // The same load for a field of the row under test: its address is already in the state, so
      // no base operand is evaluated.
      loadField(op - dbvmLoadSelfBool, state.record, node->aux, result);
      return;
    case dbvmInvokeBool:
    case dbvmInvokeInt1:
    case dbvmInvokeInt2:
    case dbvmInvokeInt4:
    case dbvmInvokeInt8:
    case dbvmInvokeReal4:
    case dbvmInvokeReal8:
    case dbvmInvokeString:
    case dbvmInvokeReference:
      interpret(node->ref.base, state, result);
      invokeMethod(node, result.base, result, state);
      return;
    case dbvmInvokeSelfBool:
    case dbvmInvokeSelfInt1:
    case dbvmInvokeSelfInt2:
    case dbvmInvokeSelfInt4:
    case dbvmInvokeSelfInt8:
    case dbvmInvokeSelfReal4:
    case dbvmInvokeSelfReal8:
    case dbvmInvokeSelfString:
    case dbvmInvokeSelfReference: invokeMethod(node, state.record, result, state); return;
    case dbvmLoadRawBinary:
      interpret(node->ref.base, state, result);
      result.base += node->aux;
      return;
    case dbvmLoadSelfRawBinary: result.base = state.record + node->aux; return;

    // ---- membership ----
    case dbvmInArrayBool:
    case dbvmInArrayInt1:
    case dbvmInArrayInt2:
    case dbvmInArrayInt4:
    case dbvmInArrayInt8:
    case dbvmInArrayReal4:
    case dbvmInArrayReal8:
    case dbvmInArrayString:
    case dbvmInArrayReference: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      // Indexed by the distance from dbvmInArrayBool, so the entries must stay in opcode order:
      // distance 3 is dbvmInArrayInt4 and picks dbInArrayInt4. A new element type needs its opcode
      // and its entry at the same place.
      static void (*const test[])(dbExprValue&, const dbExprValue&) = {
          dbInArrayBool,  dbInArrayInt1,  dbInArrayInt2,   dbInArrayInt4,     dbInArrayInt8,
          dbInArrayReal4, dbInArrayReal8, dbInArrayString, dbInArrayReference};
      test[op - dbvmInArrayBool](result, right);
      return;
    }
    case dbvmInString:
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      dbFindSubstring(result, right);
      return;

    // ---- navigation ----
    case dbvmLength:
      interpret(node->operand[0], state, result);
      result.ivalue = result.array.size;
      return;
    case dbvmStringLength:
      interpret(node->operand[0], state, result);
      // The stored size counts the terminator: "abc" has size 4 and length 3.
      result.ivalue = std::int64_t(result.str.size) - 1;
      return;
    case dbvmGetAt:
    case dbvmCharAt: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      // As an unsigned number a negative index becomes huge, -1 turning into 2^64 - 1, so the
      // single comparison with count catches both ends of the range.
      const std::uint64_t index = std::uint64_t(right.ivalue);
      // The terminator of a text cannot be indexed; an empty (size 0) text has no character.
      const std::uint64_t count =
          op == dbvmGetAt ? result.array.size
                          : (result.str.size == 0 ? 0 : std::uint64_t(result.str.size) - 1);
      if (index >= count) {
        const dbExprNode* indexNode = node->operand[1];
        // Running past the end is how an EXISTS loop stops, but only when the index is the
        // variable itself. With a computed index such as i + 1 the opcode is that of an addition,
        // and the same overrun is a run-time error.
        if (indexNode->opcode == dbvmVariable) throw dbExistsLoopEnd{indexNode->aux};
        runtimeError(state, dbIndexOutOfRangeError, nullptr, std::int32_t(right.ivalue));
      }
      if (op == dbvmGetAt) {
        // aux holds the element size in bytes: index 3 with 8-byte elements lies 24 bytes into the
        // array. The result is an address, which the load around this node then reads.
        result.base = result.array.base + std::size_t(index) * std::size_t(node->aux);
      } else {
        // Going through unsigned char keeps character codes between 0 and 255; a byte of 0xE9
        // reads as 233 even where char is signed.
        result.ivalue = static_cast<unsigned char>(result.str.base[index]);
      }
      return;
    }
    case dbvmDeref: {
      interpret(node->operand[0], state, result);
      // A reference that names no row (null, beyond the index, free or internal) reads as null.
      dbDatabase* db = state.db;
      if (!db->isLiveRow(result.oid)) runtimeError(state, dbNullReferenceError, nullptr, 0);
      // The index holds the row's offset from the start of the mapping, so it is read only after
      // the id has passed the live row test.
      result.base = db->baseAddress + db->currIndex[result.oid];
      return;
    }

    // ---- parameters ----
    case dbvmVariableBool:
    case dbvmVariableInt1:
    case dbvmVariableInt2:
    case dbvmVariableInt4:
    case dbvmVariableInt8:
    case dbvmVariableReal4:
    case dbvmVariableReal8:
    case dbvmVariableString:
    case dbvmVariableStringPtr:
    case dbvmVariableReference:
    case dbvmVariableArrayOfRef:
    case dbvmVariableArrayOfRefPtr:
    case dbvmVariableRawBinary: {
      // With a null base the parameter address is absolute; otherwise it acts as an offset into
      // the caller's parameter block: base 0x1000 and address 0x18 read at 0x1018. The sum is made
      // on integers because the compiled address need not be a real pointer by itself.
      const char* at = reinterpret_cast<const char*>(std::uintptr_t(state.paramBase) +
                                                     std::uintptr_t(node->paramAddress));
      switch (op) {
        case dbvmVariableBool: result.bvalue = load<std::uint8_t>(at); break;
        case dbvmVariableInt1: result.ivalue = load<std::int8_t>(at); break;
        case dbvmVariableInt2: result.ivalue = load<std::int16_t>(at); break;
        case dbvmVariableInt4: result.ivalue = load<std::int32_t>(at); break;
        case dbvmVariableInt8: result.ivalue = load<std::int64_t>(at); break;
        case dbvmVariableReal4: result.fvalue = load<float>(at); break;
        case dbvmVariableReal8: result.fvalue = load<double>(at); break;
        case dbvmVariableString:
          result.str.base = at;
          // Measured anew at each evaluation, as the application may change the text between
          // selects. The 1 adds the terminator, to match the size of stored texts.
          result.str.size = std::uint32_t(std::strlen(at) + 1);
          break;
        case dbvmVariableStringPtr:
          result.str.base = load<const char*>(at);
          result.str.size = std::uint32_t(std::strlen(result.str.base) + 1);
          break;
        case dbvmVariableReference: result.oid = load<oid_t>(at); break;
        case dbvmVariableArrayOfRef:
        case dbvmVariableArrayOfRefPtr: {
          const auto* array = op == dbvmVariableArrayOfRef
                                  ? reinterpret_cast<const dbArrayValue*>(at)
                                  : load<const dbArrayValue*>(at);
          result.array.base = static_cast<const char*>(array->base());
          result.array.size = array->length();
          break;
        }
        case dbvmVariableRawBinary: result.base = at; break;
      }
      return;
    }

    // ---- constants and record identity ----
    case dbvmTrue: result.bvalue = 1; return;
    case dbvmFalse: result.bvalue = 0; return;
    case dbvmCurrent: result.oid = state.oid; return;
    // Read from the table's own row at evaluation time, so first and last follow the row list as
    // it is now, not as it was when the query was compiled.
    case dbvmFirst: result.oid = reinterpret_cast<const dbTable*>(state.table)->firstRow; return;
    case dbvmLast: result.oid = reinterpret_cast<const dbTable*>(state.table)->lastRow; return;
    case dbvmNull: result.oid = 0; return;
    case dbvmIntConst: result.ivalue = node->intValue; return;
    case dbvmRealConst: result.fvalue = node->realValue; return;
    case dbvmStringConst:
      result.str.base = node->str.text;
      result.str.size = std::uint32_t(node->str.size);
      return;
    // Counts as true, so a condition made of this node alone accepts the row.
    case dbvmVoid: result.bvalue = 1; return;

    // ---- truth values ----
    case dbvmOr:
      interpret(node->operand[0], state, result);
      // The right side runs only when the left is false, and it may rely on that: in "a = 0 or b /
      // a > 1" the division is not reached for a zero a. Evaluating both sides would turn such
      // conditions into run-time errors.
      if (result.bvalue == 0) interpret(node->operand[1], state, result);
      return;
    case dbvmAnd:
      interpret(node->operand[0], state, result);
      if (result.bvalue != 0) interpret(node->operand[1], state, result);
      return;
    case dbvmNot:
      interpret(node->operand[0], state, result);
      result.bvalue = result.bvalue == 0;
      return;
    case dbvmIsNull:
      interpret(node->operand[0], state, result);
      result.bvalue = result.oid == 0;
      return;

    // ---- integer arithmetic ----
    case dbvmNegInt:
      interpret(node->operand[0], state, result);
      // The smallest 64-bit integer has no positive counterpart, and a plain minus on it would be
      // undefined behaviour, so negation goes through the wrapping helper.
      result.ivalue = dbWrapNeg(result.ivalue);
      return;
    case dbvmAbsInt:
      interpret(node->operand[0], state, result);
      if (result.ivalue < 0) result.ivalue = dbWrapNeg(result.ivalue);
      return;
    case dbvmNotInt:
      interpret(node->operand[0], state, result);
      result.ivalue = ~result.ivalue;
      return;
    case dbvmAddInt:
    case dbvmSubInt:
    case dbvmMulInt:
    case dbvmDivInt:
    case dbvmAndInt:
    case dbvmOrInt:
    case dbvmPowerInt: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      // Both operands are copied out first, because each branch below writes its answer over the
      // cell that held the left one.
      const std::int64_t a = result.ivalue, b = right.ivalue;
      switch (op) {
        case dbvmAddInt: result.ivalue = dbWrapAdd(a, b); break;
        case dbvmSubInt: result.ivalue = dbWrapSub(a, b); break;
        case dbvmMulInt: result.ivalue = dbWrapMul(a, b); break;
        case dbvmDivInt:
          if (b == 0) runtimeError(state, dbArithmeticError, "Division by zero", 0);
          result.ivalue = dbWrapDiv(a, b);
          break;
        case dbvmAndInt: result.ivalue = a & b; break;
        case dbvmOrInt: result.ivalue = a | b; break;
        case dbvmPowerInt:
          if (a == 2 && b >= 0) {
            // Powers of two are a shift: 2 to the 10th gives 1024. From 64 on the shift itself
            // would be undefined, and 0 is what is left of the product modulo 2^64. The shift is
            // unsigned so that b = 63 may reach the sign bit.
            result.ivalue = b < 64 ? std::int64_t(std::uint64_t(1) << b) : 0;
          } else if (a == 0 && b < 0) {
            runtimeError(state, dbArithmeticError, "Raise zero to negative power", 0);
          } else {
            result.ivalue = dbPowerInt64(a, b);
          }
          break;
      }
      return;
    }

    // ---- real arithmetic ----
    case dbvmNegReal:
      interpret(node->operand[0], state, result);
      result.fvalue = -result.fvalue;
      return;
    case dbvmAbsReal:
      interpret(node->operand[0], state, result);
      if (result.fvalue < 0) result.fvalue = -result.fvalue;
      return;
    case dbvmAddReal:
    case dbvmSubReal:
    case dbvmMulReal:
    case dbvmDivReal:
    case dbvmPowerReal: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      const double a = result.fvalue, b = right.fvalue;
      switch (op) {
        case dbvmAddReal: result.fvalue = a + b; break;
        case dbvmSubReal: result.fvalue = a - b; break;
        case dbvmMulReal: result.fvalue = a * b; break;
        case dbvmDivReal:
          // The test also matches negative zero, so a real division by zero is reported and does
          // not yield an infinity.
          if (b == 0.0) runtimeError(state, dbArithmeticError, "Division by zero", 0);
          result.fvalue = a / b;
          break;
        case dbvmPowerReal:
          // Any negative base is refused here, even with a whole exponent such as 2.0. An integer
          // exponent has its own opcode, dbvmPowerRealInt, which accepts negative bases.
          if (a < 0) {
            runtimeError(state, dbArithmeticError, "Power operator returns complex result", 0);
          }
          if (a == 0.0 && b < 0) {
            runtimeError(state, dbArithmeticError, "Raise zero to negative power", 0);
          }
          result.fvalue = std::pow(a, b);
          break;
      }
      return;
    }
    case dbvmPowerRealInt:
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      if (result.fvalue == 0.0 && right.ivalue < 0) {
        runtimeError(state, dbArithmeticError, "Raise zero to negative power", 0);
      }
      result.fvalue = dbPowerRealInt(result.fvalue, right.ivalue);
      return;

    // ---- comparisons ----
    case dbvmEqInt:
    case dbvmNeInt:
    case dbvmGtInt:
    case dbvmGeInt:
    case dbvmLtInt:
    case dbvmLeInt: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      const std::int64_t a = result.ivalue, b = right.ivalue;
      static_assert(dbvmLeInt - dbvmEqInt == 5);
      // All six answers are computed and the opcode's distance from dbvmEqInt picks one, so the
      // opcodes must run equal, not equal, greater, greater or equal, less, less or equal. For 3 >
      // 5 the distance is 2 and the answer false. The other comparison groups use the same order.
      const bool answers[] = {a == b, a != b, a > b, a >= b, a < b, a <= b};
      result.bvalue = answers[op - dbvmEqInt];
      return;
    }
    case dbvmEqReal:
    case dbvmNeReal:
    case dbvmGtReal:
    case dbvmGeReal:
    case dbvmLtReal:
    case dbvmLeReal: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      const double a = result.fvalue, b = right.fvalue;
      // If either side is NaN, only the not-equal answer is true.
      const bool answers[] = {a == b, a != b, a > b, a >= b, a < b, a <= b};
      result.bvalue = answers[op - dbvmEqReal];
      return;
    }
    case dbvmEqString:
    case dbvmNeString:
    case dbvmGtString:
    case dbvmGeString:
    case dbvmLtString:
    case dbvmLeString: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      const int c = dbCompareStrings(result, right);
      const bool answers[] = {c == 0, c != 0, c > 0, c >= 0, c < 0, c <= 0};
      result.bvalue = answers[op - dbvmEqString];
      return;
    }
    case dbvmEqBinary:
    case dbvmNeBinary:
    case dbvmGtBinary:
    case dbvmGeBinary:
    case dbvmLtBinary:
    case dbvmLeBinary: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      // The node carries the comparator in entry and the value's size in aux. Its answer is used
      // by sign alone, so any negative or positive number will do.
      auto compare =
          reinterpret_cast<dbFieldDescriptor::Comparator>(const_cast<void*>(node->entry));
      const int c = compare(result.base, right.base, std::size_t(node->aux));
      const bool answers[] = {c == 0, c != 0, c > 0, c >= 0, c < 0, c <= 0};
      result.bvalue = answers[op - dbvmEqBinary];
      return;
    }
    case dbvmEqBool:
    case dbvmNeBool:
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      // One expression serves both opcodes: for dbvmNeBool with differing operands both sides are
      // false, and false == false gives true.
      result.bvalue = (result.bvalue == right.bvalue) == (op == dbvmEqBool);
      return;
    case dbvmEqReference:
    case dbvmNeReference:
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      result.bvalue = (result.oid == right.oid) == (op == dbvmEqReference);
      return;

    // BETWEEN: the upper bound only when the lower test holds.
    case dbvmBetweenInt: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      // Kept in a local because writing bvalue may overwrite the operand in the same cell.
      const std::int64_t v = result.ivalue;
      if (v < right.ivalue) {
        result.bvalue = 0;
        return;
      }
      interpret(node->operand[2], state, third);
      result.bvalue = v <= third.ivalue;
      return;
    }
    case dbvmBetweenReal: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      const double v = result.fvalue;
      // Written as a negated >= and not as <, so that a NaN value or lower bound fails the test;
      // with < it would pass on to the upper bound.
      if (!(v >= right.fvalue)) {
        result.bvalue = 0;
        return;
      }
      interpret(node->operand[2], state, third);
      result.bvalue = v <= third.fvalue;
      return;
    }
    case dbvmBetweenString: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      if (dbCompareStrings(result, right) < 0) {
        result.bvalue = 0;
        return;
      }
      interpret(node->operand[2], state, third);
      // The text in result is still intact here, since bvalue is first written by this statement,
      // after the comparison has read it.
      result.bvalue = dbCompareStrings(result, third) <= 0;
      return;
    }
    case dbvmBetweenBinary: {
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      auto compare =
          reinterpret_cast<dbFieldDescriptor::Comparator>(const_cast<void*>(node->entry));
      const std::size_t size = std::size_t(node->aux);
      if (compare(result.base, right.base, size) < 0) {
        result.bvalue = 0;
        return;
      }
      interpret(node->operand[2], state, third);
      result.bvalue = compare(result.base, third.base, size) <= 0;
      return;
    }

    // ---- strings ----
    case dbvmLike:
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      result.bvalue = dbMatchLike(result, right);
      return;
    case dbvmLikeEsc:
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      interpret(node->operand[2], state, third);
      // Just the first character of the escape text counts, and an empty text passes -1 for no
      // escape. The cast to unsigned char keeps real characters in 0 to 255; a signed 0xFF would
      // otherwise be taken for that -1.
      result.bvalue = dbMatchLikeEscape(
          result, right,
          third.str.base[0] == '\0' ? -1 : static_cast<unsigned char>(third.str.base[0]));
      return;
    case dbvmStringUpper:
      interpret(node->operand[0], state, result);
      state.toUpper(result);
      return;
    case dbvmStringLower:
      interpret(node->operand[0], state, result);
      state.toLower(result);
      return;
    case dbvmStringConcat:
      interpret(node->operand[0], state, result);
      interpret(node->operand[1], state, right);
      state.concatenate(result, right);
      return;

    // ---- conversions ----
    case dbvmIntToReference:
      interpret(node->operand[0], state, result);
      // Only the type changes; whether the number names a row is tested when the reference is
      // followed, in dbvmDeref.
      result.oid = oid_t(std::uint64_t(result.ivalue));
      return;
    case dbvmIntToReal:
      interpret(node->operand[0], state, result);
      result.fvalue = double(result.ivalue);
      return;
    case dbvmRealToInt:
      interpret(node->operand[0], state, result);
      // Casting a NaN or a real outside the 64-bit range to an integer is undefined in C++, so the
      // conversion is left to the helper.
      result.ivalue = dbRealToInt(result.fvalue);
      return;
    case dbvmIntToString:
      interpret(node->operand[0], state, result);
      state.intToString(result);
      return;
    case dbvmRealToString:
      interpret(node->operand[0], state, result);
      state.realToString(result);
      return;

    // ---- EXISTS ----
    case dbvmExists: {
      const int slot = node->aux;
      // The loop variable lives in the state, where dbvmVariable nodes in the body read it by
      // slot. It restarts at 0 on each entry, so a nested EXISTS runs its full range again for
      // every step of the outer one.
      std::int32_t& counter = state.existsCounter[slot];
      counter = 0;
      while (true) {
        try {
          // For an array of three elements without a match the body is false at 0, 1 and 2; at 3
          // the index node throws and the answer is false. An empty array throws at 0 already, so
          // it too gives false and no error.
          interpret(node->operand[0], state, result);
        } catch (const dbExistsLoopEnd& end) {
          // The outer variable ran out inside this body, so the whole inner loop is abandoned and
          // the outer loop gives the answer.
          if (end.slot != slot) throw;  // an outer loop's variable
          result.bvalue = 0;
          return;
        }
        // The first match ends the loop with the body's true value still in result.
        if (result.bvalue != 0) return;
        // The variable is 32 bits: the loop ends before it would pass its largest value.
        if (counter == std::numeric_limits<std::int32_t>::max()) {
          result.bvalue = 0;
          return;
        }
        counter += 1;
      }
    }
    case dbvmVariable: result.ivalue = state.existsCounter[node->aux]; return;

    default:
      // The function opcodes form one contiguous range and share a handler, so they are tested as
      // a range here and not listed as cases.
      if (op >= dbvmFuncInt2Bool && op <= dbvmFuncArgArgArg2Str) {
        callUserFunction(node, state, result);
        return;
      }
      dbAssert(!"opcode never reaches the evaluator");
  }
}

bool dbDatabase::testCondition(const dbExprNode* condition, oid_t id, const char* tableRow,
                               const dbAnyCursor* cursor) {
  // A fresh state for each row: EXISTS counters and temporary texts do not carry over from one row
  // to the next. No check is made that id is a live row, so the caller must pass one.
  dbInheritedAttribute state;
  state.db = this;
  state.oid = id;
  state.table = tableRow;
  state.record = rowAddress(id);
  // Without a cursor, parameter addresses are taken as absolute. The cursor's base is set only
  // while selectByQuery runs its select.
  state.paramBase = cursor != nullptr ? cursor->getParamBase() : nullptr;
  dbExprValue cell;
  interpret(condition, state, cell);
  return cell.bvalue != 0;
}
