/*
 * Implements the checked conversions out of a variant and the late-bound call made through one.
 * Each conversion looks at the type held and either converts or throws AutomationError. The call
 * templates in the header all end in Variant::invoke, which takes the object from toObject, asks
 * it for the member's id and then calls it with that id.
 */
#include "sheet/automation.h"

#include <cmath>
#include <limits>

#include "sheet/utf.h"

namespace sheet {
namespace {

[[noreturn]] void mismatch(const char* wanted) {
  throw AutomationError(AutomationErrc::typeMismatch,
                        std::string("Type mismatch: ") + wanted + " expected");
}

}  // namespace

// A null pointer leaves value_ at monostate, so the variant reports empty rather than object.
Variant::Variant(DispatchPtr object) {
  if (object) value_ = std::move(object);
}

Variant::Variant(const char* utf8) : value_(utf8ToUtf16(utf8)) {}
Variant::Variant(const std::string& utf8) : value_(utf8ToUtf16(utf8)) {}

Variant Variant::fromUtf8(std::string_view text) {
  return Variant(utf8ToUtf16(text));
}

bool Variant::toBool() const {
  // type() is the index of the alternative held, so the order of Type must match the order of the
  // alternatives in value_ for these std::get calls to succeed.
  switch (type()) {
    case Type::boolean: return std::get<bool>(value_);
    case Type::integer: return std::get<int>(value_) != 0;
    case Type::real: return std::get<double>(value_) != 0;
    default: mismatch("a boolean");
  }
}

int Variant::toInt() const {
  switch (type()) {
    case Type::boolean: return std::get<bool>(value_) ? -1 : 0;  // automation's true is -1
    case Type::integer: return std::get<int>(value_);
    case Type::real: {
      // Rounds by the current floating-point mode; in the default mode ties go to the even number,
      // so 2.5 gives 2 and 3.5 gives 4.
      const double r = std::nearbyint(std::get<double>(value_));
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused too; casting such a value to int would be undefined.
      if (!(r >= std::numeric_limits<int>::min() && r <= std::numeric_limits<int>::max())) {
        throw AutomationError(AutomationErrc::typeMismatch,
                              "Number out of the range of an integer");
      }
      return static_cast<int>(r);
    }
    default: mismatch("an integer");
  }
}

double Variant::toDouble() const {
  switch (type()) {
    case Type::boolean: return std::get<bool>(value_) ? -1 : 0;
    case Type::integer: return std::get<int>(value_);
    case Type::real: return std::get<double>(value_);
    default: mismatch("a number");
  }
}

const std::u16string& Variant::toString() const {
  // Numbers are not formatted as text here. The reference returned points into value_, so it ends
  // when the variant is changed or destroyed.
  if (type() != Type::string) mismatch("a string");
  return std::get<std::u16string>(value_);
}

std::string Variant::toUtf8() const {
  return utf16ToUtf8(toString());
}

const DispatchPtr& Variant::toObject() const {
  if (type() != Type::object) {
    throw AutomationError(AutomationErrc::notAnObject,
                          "Variant does not reference an automation object");
  }
  return std::get<DispatchPtr>(value_);
}

Variant Variant::invoke(std::string_view member, CallKind kind, std::vector<Variant> args) const {
  const DispatchPtr object = toObject();  // keeps the callee alive through the call
  const DispId id = object->idOfName(member, kSystemDefaultLocale);
  return object->invoke(id, kSystemDefaultLocale, kind, args);
}

std::string_view callKindName(CallKind kind) {
  switch (kind) {
    case CallKind::propertyGet: return "get";
    case CallKind::propertyPut: return "put";
    case CallKind::method: return "method";
    case CallKind::methodWithResult: return "function";
  }
  return "?";
}

}  // namespace sheet
