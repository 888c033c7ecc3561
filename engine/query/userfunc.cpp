/*
 * Keeps registered query functions on one linked list and calls them through untyped entry
 * pointers. The signature code stored at registration is the only record of an entry's C++ type. A
 * call therefore picks the result type from the code, then the argument types, and casts the entry
 * back to that function type before calling it.
 */
#include "engine/query/userfunc.h"

#include "engine/base/fatal.h"
#include "engine/base/symbol.h"

void dbUserFunction::link(const char* name, int code, const void* entry) {
  dbSymbolTable::intern(name, 0, true);
  record.entry = entry;
  record.name = name;
  record.signatureCode = code;
  record.next = dbUserDefinedFunction::list;
  dbUserDefinedFunction::list = &record;
}

dbUserFunction::~dbUserFunction() {
  // Walks the links rather than the records, so removing the head or a middle record is the same
  // store and objects may be destroyed in any order.
  for (dbUserDefinedFunction** p = &dbUserDefinedFunction::list; *p != nullptr; p = &(*p)->next) {
    if (*p == &record) {
      *p = record.next;
      return;
    }
  }
}

namespace {

using Arg = const dbCallArgument&;

// The entry as a function of type F (a conversion that must not also drop const, which clang
// refuses in one cast).
template <class F>
F entryAs(const void* entry) {
  return reinterpret_cast<F>(const_cast<void*>(entry));
}

template <class R>
R callOne(int code, const void* entry, Arg a) {
  // Codes 0 to 11 form groups of three per result type, so the remainder selects the argument:
  // code 7 gives 1, a double.
  switch (code % 3) {
    case 0: return entryAs<R (*)(std::int64_t)>(entry)(a.integerValue);
    case 1: return entryAs<R (*)(double)>(entry)(a.realValue);
    default: return entryAs<R (*)(const char*)>(entry)(a.stringValue);
  }
}

template <class R>
R callAny(int count, const void* entry, const dbCallArgument* args) {
  switch (count) {
    case 1: return entryAs<R (*)(Arg)>(entry)(args[0]);
    case 2: return entryAs<R (*)(Arg, Arg)>(entry)(args[0], args[1]);
    default: return entryAs<R (*)(Arg, Arg, Arg)>(entry)(args[0], args[1], args[2]);
  }
}

template <class R>
R call(int code, const void* entry, const dbCallArgument* args) {
  if (code < 12) return callOne<R>(code, entry, args[0]);
  return callAny<R>(code < 16 ? 1 : code < 20 ? 2 : 3, entry, args);
}

}  // namespace

dbUserFunctionResult dbCallUserFunction(int code, const void* entry, const dbCallArgument* args) {
  dbAssert(code >= 0 && code < 24);
  dbUserFunctionResult result;
  switch (dbUserFunctionResultKind(code)) {
    case 0: result.boolean = call<bool>(code, entry, args); break;
    case 1: result.integer = call<std::int64_t>(code, entry, args); break;
    case 2: result.real = call<double>(code, entry, args); break;
    default: result.string = call<char*>(code, entry, args); break;
  }
  return result;
}
