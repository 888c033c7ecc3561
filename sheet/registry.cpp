/*
 * Keeps a process-wide table from lower-cased program identifiers to factories and creates objects
 * through it. createOleObject asks the single instance for an object and wraps it in a variant.
 * ScopedInstall swaps one entry and restores the earlier one when destroyed, so nested scopes for
 * the same identifier must end in reverse order.
 */
#include "sheet/registry.h"

#include <cctype>

#include "sheet/spreadsheet.h"

namespace sheet {

ObjectRegistry& ObjectRegistry::instance() {
  // A static's initializer runs once even when threads race to the first call, so callers get the
  // registry with the spreadsheet application already installed.
  static ObjectRegistry* registry = [] {
    static ObjectRegistry r;
    r.install(kSpreadsheetProgId, [] { return createSpreadsheetApplication(); });
    return &r;
  }();
  return *registry;
}

std::string ObjectRegistry::key(std::string_view progId) {
  std::string k(progId);
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

std::optional<ObjectFactory> ObjectRegistry::install(std::string_view progId,
                                                     ObjectFactory factory) {
  std::lock_guard lock(mutex_);
  std::optional<ObjectFactory> previous;
  // A new entry holds an empty factory until the assignment below; both happen under the lock.
  auto [it, inserted] = factories_.try_emplace(key(progId));
  if (!inserted) previous = std::move(it->second);
  it->second = std::move(factory);
  return previous;
}

std::optional<ObjectFactory> ObjectRegistry::uninstall(std::string_view progId) {
  std::lock_guard lock(mutex_);
  auto it = factories_.find(key(progId));
  if (it == factories_.end()) return std::nullopt;
  ObjectFactory previous = std::move(it->second);
  factories_.erase(it);
  return previous;
}

bool ObjectRegistry::isInstalled(std::string_view progId) const {
  std::lock_guard lock(mutex_);
  return factories_.contains(key(progId));
}

DispatchPtr ObjectRegistry::create(std::string_view progId) const {
  ObjectFactory factory;
  {
    std::lock_guard lock(mutex_);
    auto it = factories_.find(key(progId));
    if (it == factories_.end()) {
      throw AutomationError(AutomationErrc::classNotRegistered,
                            "Invalid class string: " + std::string(progId));
    }
    factory = it->second;  // called outside the lock: a factory may use the registry
  }
  DispatchPtr object;
  try {
    object = factory();
  } catch (const AutomationError&) {
    // AutomationError is itself a std::exception, so it is caught first to keep its own error
    // code.
    throw;
  } catch (const std::exception& e) {
    throw AutomationError(AutomationErrc::creationFailed,
                          std::string("Server execution failed: ") + e.what());
  }
  if (!object) throw AutomationError(AutomationErrc::creationFailed, "Server execution failed");
  return object;
}

Variant createOleObject(std::string_view progId) {
  return Variant(ObjectRegistry::instance().create(progId));
}

ScopedInstall::ScopedInstall(std::string progId, ObjectFactory factory)
    : progId_(std::move(progId)) {
  auto& registry = ObjectRegistry::instance();
  // An empty factory hides the application for the scope; previous_ stays empty if nothing was
  // installed.
  previous_ = factory ? registry.install(progId_, std::move(factory)) : registry.uninstall(progId_);
}

ScopedInstall::~ScopedInstall() {
  auto& registry = ObjectRegistry::instance();
  if (previous_) {
    registry.install(progId_, std::move(*previous_));
  } else {
    // Nothing was there before, so the entry is removed; this does nothing if it is already gone.
    registry.uninstall(progId_);
  }
}

}  // namespace sheet
