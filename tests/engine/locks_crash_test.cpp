// The lock protocol when a holder dies: a writer killed while it holds the lock, or inside the
// global section, is taken over by the others (the participants: lockscenario.h).

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/storage/database.h"
#include "lockscenario.h"
#include "tests/common/child.h"
#include "tests/common/databasepeer.h"
#include "tests/common/pipe.h"

namespace {

using namespace lockscenario;
using orvtest::Pipe;

class KillLockScenario : public LockScenario {};

// A writer killed while it holds the lock: with a finite time-out, a waiting writer takes it
// over after the time-out, and readers queue behind that writer as usual.
TEST_F(KillLockScenario, TheWriterKilledTheNextWriterTakesOver) {
  start('d', 300);
  start('w', 300);
  start('r', 300);
  send('d', beginExclusive);
  expect('d', beginExclusive);
  kill('d');
  send('w', beginExclusive);
  expect('w', beginExclusive);
  dbSharedMonitor m = snapshot();
  EXPECT_EQ(m.nWriters, 1);
  EXPECT_EQ(m.waitingWriters, 0);
  send('r', beginShared);
  waitForMonitor([](const dbSharedMonitor& s) { return s.waitingReaders == 1; });
  send('w', endLocks);
  expectAll({"wE", "rS"});
  send('r', endLocks);
  expect('r', endLocks);
  actors.erase(actors.begin());
  quitAll();
}

// A writer killed inside the global section: the others take the section over, and a reader
// takes the write lock over, restoring the working state.
TEST_F(KillLockScenario, AWriterKilledInsideTheGlobalSectionDoesNotBlockTheTakeOver) {
  Pipe inside;
  orvtest::ChildProcess dying([&] {
    dbDatabase db;
    if (!db.open("t", path.c_str(), 300)) return 1;
    if (!db.beginTransaction(dbDatabase::dbExclusiveLock)) return 2;
    dbDatabaseTestPeer(db).enterGlobalSection();
    inside.put("i", 1);
    pause();
    return 0;
  });
  char c = 0;
  ASSERT_TRUE(inside.get(&c, 1, 20000));
  dying.kill();
  start('r', 300);
  send('r', beginShared);
  expect('r', beginShared);
  dbSharedMonitor m = snapshot();
  EXPECT_EQ(m.nWriters, 0);
  EXPECT_EQ(m.readerCount, 1);
  EXPECT_EQ(m.writerThreadId, 0u);
  quitAll();
}

}  // namespace
