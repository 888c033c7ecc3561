// User-defined query functions: registration by name, and how the evaluator calls them.
//
// A registered function can be called from a query as f x or f(x) (one argument), f(a, b)
// or f(a, b, c), and, with two arguments, as an infix operator a f b. The compiler
// (compiler.h) finds it by name and checks the arguments; a call compiles to opcode 145 +
// the function's signature code with the function as the node's entry.
//
// Signature codes and the C++ types of the functions (the entry of opcode 145 + code):
//   0, 1, 2    bool (*)(std::int64_t), bool (*)(double), bool (*)(const char*)
//   3, 4, 5    std::int64_t (*)(...), the same three argument types
//   6, 7, 8    double (*)(...)
//   9, 10, 11  char* (*)(...)
//   12 to 15   bool, std::int64_t, double, char* (*)(const dbCallArgument&)
//   16 to 19   the same results, (const dbCallArgument&, const dbCallArgument&)
//   20 to 23   the same results, three const dbCallArgument&
// A string result is a text the function made with dbHeapAllocate and hands over: the
// evaluator copies it into the evaluation's temporaries and frees it. A string argument is
// valid only during the call.
//
// Registration happens before any query that uses the function is compiled (the list is read
// by compilations without a lock): typically by static dbUserFunction objects.
#pragma once

#include <cstdint>

#include "engine/query/compiler.h"

// One argument of a function that takes any type, as it receives it.
struct dbCallArgument {
  enum Kind : std::uint8_t {
    integer = 0,
    boolean = 1,
    string = 2,
    real = 3,
    reference = 4,
    raw = 5
  };
  Kind kind;
  union {
    std::int64_t integerValue;
    bool booleanValue;  // 1 when the evaluated word was not 0
    const char* stringValue;
    double realValue;
    std::uint32_t referenceValue;  // an object id
    const void* rawValue;          // the address of the raw bytes
  };
};

// Registers a function under its name while the object lives (the newest of one name wins);
// the destructor takes it off the list again. Requires: construction and destruction happen
// while no query is being compiled.
class dbUserFunction {
 public:
  dbUserFunction(const char* name, bool (*f)(std::int64_t)) { add(name, 0, f); }
  dbUserFunction(const char* name, bool (*f)(double)) { add(name, 1, f); }
  dbUserFunction(const char* name, bool (*f)(const char*)) { add(name, 2, f); }
  dbUserFunction(const char* name, std::int64_t (*f)(std::int64_t)) { add(name, 3, f); }
  dbUserFunction(const char* name, std::int64_t (*f)(double)) { add(name, 4, f); }
  dbUserFunction(const char* name, std::int64_t (*f)(const char*)) { add(name, 5, f); }
  dbUserFunction(const char* name, double (*f)(std::int64_t)) { add(name, 6, f); }
  dbUserFunction(const char* name, double (*f)(double)) { add(name, 7, f); }
  dbUserFunction(const char* name, double (*f)(const char*)) { add(name, 8, f); }
  dbUserFunction(const char* name, char* (*f)(std::int64_t)) { add(name, 9, f); }
  dbUserFunction(const char* name, char* (*f)(double)) { add(name, 10, f); }
  dbUserFunction(const char* name, char* (*f)(const char*)) { add(name, 11, f); }

  using Arg = const dbCallArgument&;
  dbUserFunction(const char* name, bool (*f)(Arg)) { add(name, 12, f); }
  dbUserFunction(const char* name, std::int64_t (*f)(Arg)) { add(name, 13, f); }
  dbUserFunction(const char* name, double (*f)(Arg)) { add(name, 14, f); }
  dbUserFunction(const char* name, char* (*f)(Arg)) { add(name, 15, f); }
  dbUserFunction(const char* name, bool (*f)(Arg, Arg)) { add(name, 16, f); }
  dbUserFunction(const char* name, std::int64_t (*f)(Arg, Arg)) { add(name, 17, f); }
  dbUserFunction(const char* name, double (*f)(Arg, Arg)) { add(name, 18, f); }
  dbUserFunction(const char* name, char* (*f)(Arg, Arg)) { add(name, 19, f); }
  dbUserFunction(const char* name, bool (*f)(Arg, Arg, Arg)) { add(name, 20, f); }
  dbUserFunction(const char* name, std::int64_t (*f)(Arg, Arg, Arg)) { add(name, 21, f); }
  dbUserFunction(const char* name, double (*f)(Arg, Arg, Arg)) { add(name, 22, f); }
  dbUserFunction(const char* name, char* (*f)(Arg, Arg, Arg)) { add(name, 23, f); }

  ~dbUserFunction();
  dbUserFunction(const dbUserFunction&) = delete;
  dbUserFunction& operator=(const dbUserFunction&) = delete;

 private:
  template <class F>
  void add(const char* name, int code, F f) {
    link(name, code, reinterpret_cast<const void*>(f));
  }
  void link(const char* name, int code, const void* entry);

  dbUserDefinedFunction record;
};

// What a call returned, by the result kind of its signature code.
union dbUserFunctionResult {
  bool boolean;
  std::int64_t integer;
  double real;
  char* string;  // handed over: the caller frees it with dbHeapFree
};

// The result kind of a signature code: 0 boolean, 1 integer, 2 real, 3 string.
inline int dbUserFunctionResultKind(int code) {
  return code < 12 ? code / 3 : (code - 12) % 4;
}

// Calls the function entry of signature code with its arguments: for codes 0 to 11 the one
// evaluated value (args[0] of kind integer, real or string, as the code's argument type),
// else argumentCount records in argument order.
dbUserFunctionResult dbCallUserFunction(int code, const void* entry, const dbCallArgument* args);
