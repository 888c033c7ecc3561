// Late-bound automation: a variant value type, objects whose members are resolved by name at run
// time, and the errors those calls raise. The spreadsheet application (spreadsheet.h) and the
// test fakes implement Dispatch; callers hold objects only through Variant.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sheet {

using Lcid = std::uint32_t;
using DispId = std::int32_t;

// The system default locale; every call of the program passes it.
constexpr Lcid kSystemDefaultLocale = 0x800;

enum class CallKind { propertyGet, propertyPut, method, methodWithResult };

enum class AutomationErrc {
  unknownName,         // the object has no member of that name
  badCall,             // wrong kind of call or wrong number of arguments
  typeMismatch,        // an argument or a value of the wrong type
  notAnObject,         // a call on a variant that holds no automation object
  classNotRegistered,  // no application is installed under the program identifier
  creationFailed,      // the application refused to create the object
  limitExceeded,       // beyond what a sheet can hold (rows, columns, characters per cell)
  outOfRange,          // an index outside a collection
  fileError,           // a workbook file that cannot be read or written
  applicationError,    // any other refusal by the application
};

class AutomationError : public std::runtime_error {
 public:
  AutomationError(AutomationErrc code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  AutomationErrc code() const { return code_; }

 private:
  AutomationErrc code_;
};

class Dispatch;
using DispatchPtr = std::shared_ptr<Dispatch>;

// A value passed to or returned by a late-bound call. Strings are wide (UTF-16). A variant that
// holds an object holds a counted reference to it; clear() releases it.
class Variant {
 public:
  enum class Type { empty, boolean, integer, real, string, object };

  Variant() = default;
  Variant(bool value) : value_(value) {}
  Variant(int value) : value_(value) {}
  Variant(double value) : value_(value) {}
  Variant(std::u16string value) : value_(std::move(value)) {}
  Variant(const char16_t* value) : value_(std::u16string(value)) {}
  // UTF-8 text, converted to a wide string (never taken for a boolean).
  Variant(const char* utf8);
  Variant(const std::string& utf8);
  Variant(DispatchPtr object);
  static Variant fromUtf8(std::string_view text);

  Type type() const { return static_cast<Type>(value_.index()); }
  bool isEmpty() const { return type() == Type::empty; }
  void clear() { value_ = std::monostate{}; }

  // Conversions in the manner of automation: numbers and booleans convert into each other;
  // anything else raises typeMismatch.
  bool toBool() const;
  int toInt() const;
  double toDouble() const;
  const std::u16string& toString() const;
  std::string toUtf8() const;
  const DispatchPtr& toObject() const;

  // Late-bound calls on the object held; each names its member and passes the system default
  // locale. A variant holding no object raises notAnObject.
  template <class... A>
  Variant propertyGet(std::string_view member, A&&... args) const {
    return invoke(member, CallKind::propertyGet, {Variant(std::forward<A>(args))...});
  }
  void propertyPut(std::string_view member, Variant value) const {
    invoke(member, CallKind::propertyPut, {std::move(value)});
  }
  template <class... A>
  void procedure(std::string_view member, A&&... args) const {
    invoke(member, CallKind::method, {Variant(std::forward<A>(args))...});
  }
  template <class... A>
  Variant function(std::string_view member, A&&... args) const {
    return invoke(member, CallKind::methodWithResult, {Variant(std::forward<A>(args))...});
  }

  Variant invoke(std::string_view member, CallKind kind, std::vector<Variant> args) const;

  friend bool operator==(const Variant& a, const Variant& b) { return a.value_ == b.value_; }

 private:
  std::variant<std::monostate, bool, int, double, std::u16string, DispatchPtr> value_;
};

// An object whose members are found by name at run time.
class Dispatch {
 public:
  Dispatch() = default;
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
  virtual ~Dispatch() = default;

  // The dispatch id of a member; raises unknownName.
  virtual DispId idOfName(std::string_view name, Lcid locale) = 0;
  // Calls a member. For a property put the value is the last argument. The result is empty for
  // calls that have none.
  virtual Variant invoke(DispId id, Lcid locale, CallKind kind, std::span<const Variant> args) = 0;
};

std::string_view callKindName(CallKind kind);

}  // namespace sheet
