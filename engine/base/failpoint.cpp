/*
 * Counts down the hits of one named step and kills the process when the count runs out. A hit
 * first goes to the observer, then, under the mutex, loads the environment setting if still due
 * and compares names. Arming and disarming mark the environment as read, so it can't override them
 * later.
 */
#include "engine/base/failpoint.h"

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The armed failpoint. Guarded by 'mutex'; 'environmentRead' makes the first hit read
// ORV_FAILPOINT once, unless an explicit arm or disarm came first.
struct ArmedFailpoint {
  std::mutex mutex;
  bool environmentRead = false;
  std::string name;  // empty: nothing armed
  unsigned remaining = 0;
};

ArmedFailpoint& armed() {
  static ArmedFailpoint instance;
  return instance;
}

std::atomic<dbFailpointObserver> observer{nullptr};

// Requires: armed().mutex is held.
void readEnvironment(ArmedFailpoint& a) {
  if (a.environmentRead) {
    return;
  }
  a.environmentRead = true;
  const char* value = std::getenv("ORV_FAILPOINT");
  if (value == nullptr || *value == '\0') {
    return;
  }
  std::string spec = value;
  unsigned hit = 1;
  // The last '@' splits the text: "commit@3" gives name "commit" and hit 3. A suffix that is no
  // number parses as 0, which counts as 1 below.
  if (size_t at = spec.rfind('@'); at != std::string::npos) {
    hit = static_cast<unsigned>(std::strtoul(spec.c_str() + at + 1, nullptr, 10));
    spec.resize(at);
  }
  a.name = spec;
  a.remaining = hit == 0 ? 1 : hit;
}

}  // namespace

bool dbFailpointsCompiledIn() {
#ifdef ORV_FAILPOINTS
  return true;
#else
  return false;
#endif
}

void dbArmFailpoint(const char* name, unsigned hit) {
  ArmedFailpoint& a = armed();
  std::lock_guard lock(a.mutex);
  a.environmentRead = true;
  a.name = name;
  a.remaining = hit == 0 ? 1 : hit;
}

void dbDisarmFailpoint() {
  ArmedFailpoint& a = armed();
  std::lock_guard lock(a.mutex);
  a.environmentRead = true;
  a.name.clear();
  a.remaining = 0;
}

void dbSetFailpointObserver(dbFailpointObserver o) {
  observer.store(o);
}

void dbFailpointHit(const char* name) {
  // Called before the mutex is taken, so an observer may itself arm or disarm without deadlocking.
  if (dbFailpointObserver o = observer.load()) {
    o(name);
  }
  ArmedFailpoint& a = armed();
  std::lock_guard lock(a.mutex);
  readEnvironment(a);
  if (a.name.empty() || a.name != name) {
    return;
  }
  // Only hits of the armed name count: with 3, two pass and the third kills.
  if (--a.remaining == 0) {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // not reached
  }
}
