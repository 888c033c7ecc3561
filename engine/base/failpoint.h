// Named failpoints for crash tests.
//
// dbFailpoint("name") marks a step (between two writes of a commit, of a file extension, of
// index growth or of laying out a new file) at which a crash test may kill the process. They
// are compiled only into the test variant of the engine (library engine_failpoints, built
// with ORV_FAILPOINTS); in the normal library the macro is empty and costs nothing.
//
// A failpoint is armed from the environment, ORV_FAILPOINT="name" or "name@N" (the N-th hit
// kills, N >= 1), read at the first hit, or by dbArmFailpoint. When an armed failpoint is hit
// the process kills itself with SIGKILL: no destructors, no flushes, exactly like a crash.
#pragma once

#ifdef ORV_FAILPOINTS
#define dbFailpoint(name) dbFailpointHit(name)
#else
#define dbFailpoint(name) static_cast<void>(0)
#endif

// True in the library built with failpoints (the crash tests, which link it, check it).
bool dbFailpointsCompiledIn();

// Arms one failpoint (replacing any other): its hit-th hit from now on kills the process.
void dbArmFailpoint(const char* name, unsigned hit = 1);

// Disarms the armed failpoint; also makes later hits ignore ORV_FAILPOINT.
void dbDisarmFailpoint();

// Called with the name of every failpoint hit (before the kill check), null to remove.
// Lets a test list the failpoints that one operation passes.
using dbFailpointObserver = void (*)(const char* name);
void dbSetFailpointObserver(dbFailpointObserver observer);

// The work of the dbFailpoint macro.
void dbFailpointHit(const char* name);
