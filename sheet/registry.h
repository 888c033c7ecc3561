// The object registry: which applications are installed under which program identifiers, and the
// creation of their automation objects. Program identifiers compare without regard to case.
// The spreadsheet application of this library is installed as "excel.application" from the start.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sheet/automation.h"

namespace sheet {

// Creates one object of an installed application; may throw AutomationError (or anything else,
// which creation reports as creationFailed).
using ObjectFactory = std::function<DispatchPtr()>;

class ObjectRegistry {
 public:
  static ObjectRegistry& instance();

  ObjectRegistry(const ObjectRegistry&) = delete;
  ObjectRegistry& operator=(const ObjectRegistry&) = delete;

  // Installs (or replaces) an application; returns the factory it replaced, if any.
  std::optional<ObjectFactory> install(std::string_view progId, ObjectFactory factory);
  // Removes an application; returns its factory, if it was installed.
  std::optional<ObjectFactory> uninstall(std::string_view progId);
  bool isInstalled(std::string_view progId) const;

  // Raises classNotRegistered when nothing is installed under progId and creationFailed when the
  // application refuses.
  DispatchPtr create(std::string_view progId) const;

 private:
  ObjectRegistry() = default;
  static std::string key(std::string_view progId);

  mutable std::mutex mutex_;  // guards factories_
  std::map<std::string, ObjectFactory> factories_;
};

// Creates the automation object of an installed application, held in a variant.
Variant createOleObject(std::string_view progId);

// Installs progId for the life of the scope (or removes it, with an empty factory) and puts back
// what was there before. For tests and for the program's start-up.
class ScopedInstall {
 public:
  ScopedInstall(std::string progId, ObjectFactory factory);
  ~ScopedInstall();
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  std::string progId_;
  std::optional<ObjectFactory> previous_;
};

}  // namespace sheet
