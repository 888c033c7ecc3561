// The database object: open of new, clean, dirty and bad files, close, attach and detach,
// and the error handler's codes.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "database_objects.h"
#include "engine/check/checker.h"
#include "engine/storage/database.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/databasepeer.h"

namespace {

using orvtest::ChildStatus;
using orvtest::DatabaseDir;
using orvtest::runInChild;

// Keeps every reported error besides reporting it as usual.
class RecordingDatabase : public dbDatabase {
 public:
  using dbDatabase::dbDatabase;
  // One entry per report, in the order reported; a null message is stored as an empty string.
  std::vector<std::pair<int, std::string>> errors;

  // Records first and forwards second, because the base handler ends the process for some codes,
  // as errorCases shows, and an entry made after it would be lost.
  void reportError(std::uint8_t code, const char* message, std::int32_t argument) override {
    errors.emplace_back(code, message ? message : "");
    dbDatabase::reportError(code, message, argument);
  }
};

// Makes a committed database file with one object holding "hello"; closed cleanly unless
// leaveDirty, in which case it is left as after a crash (the process ends without close).
void makeDatabase(const std::string& path, bool leaveDirty = false) {
  // Runs in a child so that the _exit below can end a process in mid-use without ending the test
  // program. A failed ASSERT here returns from this helper only; the calling test goes on.
  ChildStatus status = runInChild([&] {
    dbDatabase db(dbReadWrite, 0, 0x400000, 0);
    if (!db.open("t", path.c_str())) return 1;
    db.beginWriteTransaction();
    orvtest::createObject(db, "hello");
    db.commit();
    // _exit runs no destructors, so neither close nor ~dbDatabase touches the file after the
    // commit. The status is 0, as on the ordinary path, so the check after the child accepts both.
    if (leaveDirty) _exit(0);
    db.close();
    return 0;
  });
  ASSERT_TRUE(status.exitedWith(0)) << status.describe();
}

// Callers compare the result with an empty string, which stands for a file without findings;
// otherwise the text shows up in the failure message.
std::string checkFile(const std::string& path) {
  return orvtest::checkDatabaseFile(path);
}

TEST(DatabaseOpen, NewFileIsLaidOutAndReopensClean) {
  DatabaseDir dir;
  std::string path = dir.file("new.db");
  {
    dbDatabase db;
    ASSERT_TRUE(db.open("new", path.c_str()));
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(dbDatabaseTestPeer(db).header().initialized, 1u);
    EXPECT_EQ(dbDatabaseTestPeer(db).file().getSize(), 1u << 20);
    db.beginWriteTransaction();
    orvtest::createObject(db, "first");
    db.commit();
    db.close();
    EXPECT_FALSE(db.isOpen());
  }
  EXPECT_EQ(checkFile(path), "");
  dbDatabase db;
  ASSERT_TRUE(db.open("new", path.c_str()));
  // Read before any transaction of this open, so the flag still shows what the earlier close left
  // behind.
  EXPECT_EQ(dbDatabaseTestPeer(db).header().dirty, 0u) << "a clean close leaves the file clean";
  db.beginTransaction(dbDatabase::dbSharedLock);
  // The first object created in a new database gets dbFirstUserId. The tests here rely on this
  // instead of keeping ids, so an extra object created earlier would shift what they read.
  EXPECT_EQ(orvtest::readObject(db, dbFirstUserId), "first");
  db.commit();
  db.close();
}

TEST(DatabaseOpen, NullFileNameUsesNameDotDb) {
  DatabaseDir dir;
  // The working directory belongs to the whole process, so it is changed in a child only. Each
  // step has its own exit code, which tells from the status which one failed.
  ChildStatus status = runInChild([&] {
    if (chdir(dir.path().c_str()) != 0) return 1;
    dbDatabase db;
    if (!db.open("x")) return 2;
    if (db.getFileName() != "x.db") return 3;
    if (dbDatabaseTestPeer(db).file().getMappingName().find(".1") == std::string::npos) return 4;
    db.close();
    return access("x.db", F_OK) == 0 ? 0 : 5;
  });
  EXPECT_TRUE(status.exitedWith(0)) << status.describe();
}

TEST(DatabaseOpen, DirtyFileIsRecoveredReadWriteAndRefusedReadOnly) {
  DatabaseDir dir;
  std::string path = dir.file("dirty.db");
  makeDatabase(path, /*leaveDirty=*/true);
  // The read-only attempts must come before the read-write open: that one recovers the file, after
  // which there would be no dirty file left to refuse.
  for (dbAccessType type : {dbReadOnly, dbConcurrentRead}) {
    RecordingDatabase db(type);
    EXPECT_FALSE(db.open("dirty", path.c_str()));
    ASSERT_EQ(db.errors.size(), 1u);
    EXPECT_EQ(db.errors[0],
              std::make_pair(4, std::string("Can not open dirty file in read only moode")));
  }
  dbDatabase db;
  ASSERT_TRUE(db.open("dirty", path.c_str()));
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, dbFirstUserId), "hello");
  db.commit();
  db.close();
  EXPECT_EQ(checkFile(path), "");
}

// A bad file: how to make it, how to open it, and the one code-4 line expected.
struct BadFile {
  // Names the case in the trace of a failed check.
  const char* what;
  dbAccessType access;
  // A plain function pointer, so the lambdas in the table cannot capture; all they get is the
  // path, in a new directory where no file exists yet.
  void (*make)(const std::string& path);
  // The exact text expected, or null where any message with the corruption prefix will do.
  const char* message;
};

// Overwrites four bytes at the given offset, in the byte order of the machine; the other bytes
// stay as they are, so a test can damage a single header field.
void patchWord(const std::string& path, off_t at, std::uint32_t value) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &value, sizeof value, at), static_cast<ssize_t>(sizeof value));
  ::close(fd);
}

const BadFile badFiles[] = {
    {"missing file, read-only", dbReadOnly, [](const std::string&) {},
     "Failed to create database file"},
    {"empty file, read-only", dbReadOnly,
     [](const std::string& p) { ASSERT_TRUE(orvtest::writeFile(p, "")); },
     "Failed to create database file"},
    {"never finished, read-only", dbReadOnly,
     [](const std::string& p) { ASSERT_TRUE(orvtest::writeFile(p, std::string(1 << 16, '\0'))); },
     "Can not open uninitialized file in read only mode"},
    {"cut inside the header, read-only", dbReadOnly,
     [](const std::string& p) { ASSERT_TRUE(orvtest::writeFile(p, std::string(10, '\0'))); },
     "Can not open uninitialized file in read only mode"},
    {"invalid root index", dbReadWrite,
     [](const std::string& p) {
       makeDatabase(p);
       // The index selects one of the roots in the header; 2 is out of range, while the
       // foreign-file case below uses 0 to pass this check.
       patchWord(p, offsetof(dbFileHeader, committedRoot), 2);
     },
     "Database file was corrupted: invalid root index"},
    {"size in header differs", dbReadWrite,
     [](const std::string& p) {
       makeDatabase(p);
       // Changes the length to 1048576 + 4096 = 1052672 bytes and leaves the header alone, so the
       // size recorded there no longer matches.
       ASSERT_EQ(truncate(p.c_str(), (1 << 20) + 4096), 0);
     },
     "Database file was corrupted: file size in header differs from actual file size"},
    {"foreign file", dbReadWrite,
     [](const std::string& p) {
       std::string bytes(1 << 16, '\0');
       // Gives 7, 138, 13, ... (7 + 2 * 131 = 269, less 256). As 131 is odd, every byte value
       // occurs once in each run of 256, so the header fields hold arbitrary nonzero patterns
       // rather than zeros.
       for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 131 + 7);
       ASSERT_TRUE(orvtest::writeFile(p, bytes));
       // These two words get the file past the checks for an uninitialized file and for the root
       // index, so that open has to judge the remaining fields. Which of them it objects to first
       // is left open, hence the null message.
       patchWord(p, offsetof(dbFileHeader, initialized), 1);
       patchWord(p, offsetof(dbFileHeader, committedRoot), 0);
     },
     nullptr},
    {"index outside the file", dbReadWrite,
     [](const std::string& p) {
       makeDatabase(p);
       // Both roots are patched, so the bad index is met whichever one committedRoot selects.
       // 0x7FFFF000 is 4096 below 2 GiB: still positive as a signed 32-bit number, but far past
       // the end of this file.
       patchWord(p, offsetof(dbFileHeader, root) + offsetof(dbIndexRoot, index), 0x7FFFF000);
       patchWord(p,
                 offsetof(dbFileHeader, root) + sizeof(dbIndexRoot) + offsetof(dbIndexRoot, index),
                 0x7FFFF000);
     },
     nullptr},
    {"beyond 2 GiB", dbReadOnly,
     [](const std::string& p) {
       makeDatabase(p);
       // The shift is done in off_t because 1 << 31 does not fit an int. truncate extends the file
       // with a hole, so on usual file systems the 2 GiB take up no disk blocks.
       ASSERT_EQ(truncate(p.c_str(), (off_t(1) << 31) + 4096), 0);
     },
     "Database file was corrupted: file is larger than 2 GiB, where object positions end"},
    {"4 GiB or more", dbReadWrite,
     [](const std::string& p) {
       makeDatabase(p);
       // The length is 4294971296, whose low 32 bits are just 4096; a size cut to 32 bits would
       // look like that of a small file.
       ASSERT_EQ(truncate(p.c_str(), (off_t(1) << 32) + 4096), 0);
     },
     "Failed to create database file"},
};

// Each case gets its own directory, so no file or database name key is carried over from the case
// before.
TEST(DatabaseOpen, BadFilesFailWithCodeFourAndReleaseEverything) {
  for (const BadFile& bad : badFiles) {
    SCOPED_TRACE(bad.what);
    DatabaseDir dir;
    std::string path = dir.file("bad.db");
    bad.make(path);
    {
      RecordingDatabase db(bad.access);
      EXPECT_FALSE(db.open("bad", path.c_str()));
      EXPECT_FALSE(db.isOpen());
      ASSERT_EQ(db.errors.size(), 1u);
      EXPECT_EQ(db.errors[0].first, 4);
      if (bad.message) {
        EXPECT_EQ(db.errors[0].second, bad.message);
      } else {
        // rfind with start position 0 can match only at the beginning, so this tests for a prefix
        // without searching the whole text.
        EXPECT_EQ(db.errors[0].second.rfind("Database file was corrupted: ", 0), 0u)
            << db.errors[0].second;
      }
      // Nothing is left held: this process (the same object when it may write) and another
      // process open a good file of the same name at once.
      unlink(path.c_str());
      dbDatabase fresh;
      // The file has just been unlinked, so this open must create it. A read-only object cannot,
      // as the missing-file case shows, so those cases use a second, writable object.
      dbDatabase& again = bad.access == dbReadWrite ? db : fresh;
      ASSERT_TRUE(again.open("bad", path.c_str()));
      again.close();
    }
    ChildStatus other = runInChild(
        [&] {
          dbDatabase db;
          if (!db.open("bad", path.c_str())) return 1;
          db.close();
          return 0;
        },
        20000);
    EXPECT_TRUE(other.exitedWith(0)) << other.describe();
  }
}

TEST(DatabaseOpen, FailedFirstOpenDoesNotBlockAWaitingOpener) {
  DatabaseDir dir;
  std::string path = dir.file("bad.db");
  makeDatabase(path);
  patchWord(path, offsetof(dbFileHeader, committedRoot), 7);
  // Several processes race to open the corrupt file: each fails promptly, none hangs.
  std::vector<std::unique_ptr<orvtest::ChildProcess>> children;
  for (int i = 0; i < 4; i++) {
    // All the children are started before the first wait, so their opens can overlap. The exit
    // codes are turned round: a failed open is the expected result and gives 0.
    children.push_back(std::make_unique<orvtest::ChildProcess>([&] {
      dbDatabase db;
      return db.open("bad", path.c_str()) ? 1 : 0;
    }));
  }
  for (auto& child : children) {
    ChildStatus status = child->wait(20000);
    EXPECT_TRUE(status.exitedWith(0)) << status.describe();
  }
}

// The stored-schema step of the first opener runs while a second process waits in its open.
std::string schemaMarker;
bool slowSchemaStep(dbDatabase&, bool firstOpener) {
  if (!firstOpener) return true;
  orvtest::writeFile(schemaMarker + ".started", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return orvtest::writeFile(schemaMarker + ".finished", "");
}

TEST(DatabaseOpen, ALaterOpenerWaitsUntilTheFirstHasFinishedItsSchemaStep) {
  DatabaseDir dir;
  std::string path = dir.file("wait.db");
  // Must be set before the child starts, as the hook reads it there from the child's own copy.
  schemaMarker = dir.file("schema");
  orvtest::ChildProcess first([&] {
    // Replaces the hook in this child only; the second process keeps the ordinary schema step.
    dbStorageSeamsInUse().schema.reconcileSchema = slowSchemaStep;
    dbDatabase db;
    if (!db.open("wait", path.c_str())) return 1;
    // Keeps the database open well after the schema step, so the second process joins it as a
    // later opener. If this one closed at once, the second could become a first opener itself and
    // have nothing to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    db.close();
    return 0;
  });
  // Holds the second process back until the first is inside its schema step. Gives up after 3000 *
  // 10 ms, about 30 s, so a first opener that fails cannot hang the test.
  for (int i = 0; i < 3000 && access((schemaMarker + ".started").c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exit code 1 means the open failed, 2 that it returned before the first opener's schema step
  // was done.
  ChildStatus second = runInChild([&] {
    dbDatabase db;
    if (!db.open("wait", path.c_str())) return 1;
    // The first opener had finished when this open returned.
    int code = access((schemaMarker + ".finished").c_str(), F_OK) == 0 ? 0 : 2;
    db.close();
    return code;
  });
  EXPECT_TRUE(second.exitedWith(0)) << second.describe();
  ChildStatus status = first.wait();
  EXPECT_TRUE(status.exitedWith(0)) << status.describe();
}

TEST(DatabaseThreads, AttachIsIdempotentAndDetachDeletesTheContext) {
  DatabaseDir dir;
  dbDatabase db;
  ASSERT_TRUE(db.open("ctx", dir.file("ctx.db").c_str()));
  // open has already attached the calling thread, so a context exists here without a call of
  // attach.
  dbDatabaseThreadContext* mine = db.getThreadContext();
  ASSERT_NE(mine, nullptr);
  db.attach();
  EXPECT_EQ(db.getThreadContext(), mine);
  // A context belongs to one thread: the new thread starts without one although the database is
  // open, and gets a different one from the main thread's.
  std::thread([&] {
    EXPECT_EQ(db.getThreadContext(), nullptr);
    db.attach();
    db.attach();
    dbDatabaseThreadContext* ctx = db.getThreadContext();
    EXPECT_NE(ctx, nullptr);
    EXPECT_NE(ctx, mine);
    db.beginWriteTransaction();
    orvtest::createObject(db, "from a thread");
    // The write transaction is still open here; the commit flag makes detach finish it. The next
    // test shows the same call without that flag.
    db.detach(dbDetachCommit | dbDetachDestroyContext);
    EXPECT_EQ(db.getThreadContext(), nullptr);
  }).join();
  // Only the main thread's context is left, so the other one was taken off the list and not just
  // hidden from its thread.
  EXPECT_EQ(dbDatabaseTestPeer(db).contextCount(), 1);
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, dbFirstUserId), "from a thread");
  db.commit();
  db.close();
}

TEST(DatabaseThreads, DetachWithoutCommitIsCommittedByTheNextCommit) {
  DatabaseDir dir;
  std::string path = dir.file("paused.db");
  {
    dbDatabase db;
    ASSERT_TRUE(db.open("paused", path.c_str()));
    std::thread([&] {
      db.attach();
      db.beginWriteTransaction();
      orvtest::createObject(db, "paused");
      db.detach(dbDetachDestroyContext);  // no commit
    }).join();
    // The writer has given up its lock while its changes are still pending: one uncommitted
    // change, no writer. The next transaction, from another thread, takes them over.
    EXPECT_EQ(dbDatabaseTestPeer(db).monitor()->uncommittedChanges, 1);
    EXPECT_EQ(dbDatabaseTestPeer(db).monitor()->nWriters, 0);
    db.beginTransaction(dbDatabase::dbSharedLock);
    db.commit();  // only read, yet commits the paused changes
    EXPECT_EQ(dbDatabaseTestPeer(db).monitor()->uncommittedChanges, 0);
    db.close();
  }
  dbDatabase db;
  // Opened anew, so the object is read from what reached the file and not from the earlier
  // object's state.
  ASSERT_TRUE(db.open("paused", path.c_str()));
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, dbFirstUserId), "paused");
  db.commit();
  db.close();
  EXPECT_EQ(checkFile(path), "");
}

// How reportError ends for each code: the line on standard error, and whether it returns.
struct ErrorCase {
  int code;
  // True if the child must reach its own return and exit with 0; false if reportError must end it
  // with status 3.
  bool returns;
  // The whole output for a code that returns, but only its beginning for one that ends the
  // process.
  const char* output;
};

// The argument is 42 except for code 5, so codes 1, 3 and 6 show where it enters the text. For
// code 0, and for 10, 13 and 200, nothing may be written.
const ErrorCase errorCases[] = {
    {0, true, ""},
    {1, true, "msg in position 42\n"},
    {2, false, "msg\n"},
    {3, false, "Index 42 is out of range\n"},
    {4, true, "msg\n"},
    {5, false, "msg: "},
    {6, false, "Not enough memory: failed to allocate 42 bytes\n"},
    {7, false, "Deadlock is caused by upgrading shared locks to exclusive"},
    {8, false, "Null object reference is accessed\n"},
    {9, false, "Lock is revoked by some other client"},
    {10, true, ""},
    {11, true, "msg\n"},
    {12, false, "Attempt to modify readonly database"},
    {13, true, ""},
    {200, true, ""},
};

TEST(DatabaseErrors, EachCodeWritesItsLineAndReturnsOrEnds) {
  DatabaseDir dir;
  for (const ErrorCase& e : errorCases) {
    SCOPED_TRACE(e.code);
    std::string out = dir.file("stderr" + std::to_string(e.code));
    ChildStatus status = runInChild([&] {
      // Redirects standard error in the child only; the parent reads the file once the child has
      // ended. The database is never opened, so reporting must work without that.
      if (!freopen(out.c_str(), "w", stderr)) return 1;
      dbDatabase db;
      db.reportError(static_cast<std::uint8_t>(e.code), "msg", e.code == 5 ? ENOSPC : 42);
      return 0;
    });
    std::string text = orvtest::readFile(out);
    if (e.returns) {
      EXPECT_TRUE(status.exitedWith(0)) << status.describe();
      EXPECT_EQ(text, e.output);
    } else {
      EXPECT_TRUE(status.exitedWith(3)) << status.describe();
      EXPECT_EQ(text.rfind(e.output, 0), 0u) << text;
    }
  }
  // Code 5 carries the system's text of the error code.
  EXPECT_NE(orvtest::readFile(dir.file("stderr5")).find(std::strerror(ENOSPC)), std::string::npos);
}

TEST(DatabaseOpen, CommitDelayHandsTheCommitToTheCommitThread) {
  DatabaseDir dir;
  std::string path = dir.file("delay.db");
  {
    dbDatabase db;
    ASSERT_TRUE(db.open("delay", path.c_str(), 0xFFFFFFFF, 1));
    db.beginWriteTransaction();
    orvtest::createObject(db, "delayed");
    dbDatabaseTestPeer peer(db);
    // Taken before the commit, so that the later comparison with before + 1 shows exactly one
    // commit, made by the commit thread.
    std::uint32_t before = peer.monitor()->commitCount;
    db.commit();
    dbDatabaseThreadContext* ctx = db.getThreadContext();
    auto delayed = [&] { return peer.commitDelayed(*ctx); };
    // Checked right after commit has returned: the transaction is still waiting for the commit
    // thread.
    EXPECT_TRUE(delayed());
    // The commit thread commits after the delay and releases the lock.
    for (int i = 0; i < 300 && delayed(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop gives up after 300 * 100 ms, about 30 s, so a commit thread that never runs shows
    // up here as a failure and not as a hang.
    EXPECT_FALSE(delayed());
    EXPECT_EQ(peer.readMonitor([](const dbSharedMonitor& m) { return m.commitCount; }), before + 1);
    // A second transaction is still pending at close: close commits it.
    db.beginWriteTransaction();
    orvtest::createObject(db, "at close");
    db.commit();
    // Follows the commit at once, without polling, so the delay is meant to be still running when
    // close begins.
    db.close();
  }
  EXPECT_EQ(checkFile(path), "");
  dbDatabase db;
  ASSERT_TRUE(db.open("delay", path.c_str()));
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, dbFirstUserId), "delayed");
  // Ids are handed out in sequence, so the second object has the next one.
  EXPECT_EQ(orvtest::readObject(db, dbFirstUserId + 1), "at close");
  db.commit();
  db.close();
}

// The named objects in /dev/shm of a database of path.
std::vector<std::string> namedObjectsOf(const char* name, const std::string& path) {
  // The closing dot ends the key, so a longer key that merely begins with this one does not match.
  const std::string key = dbSyncDatabaseKey(name, path.c_str()) + ".";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().find(key) != std::string::npos)
      found.push_back(entry.path().filename());
  }
  // The order is that of the directory and not fixed; callers may rely on the number of names or
  // on there being none.
  return found;
}

// A process killed with the database open leaves its named objects; once nobody uses them
// they can be removed, and the database opens again as before. Objects in use stay.
TEST(DatabaseNamedObjects, ObjectsLeftByAKilledProcessAreRemovedWhenUnused) {
  DatabaseDir dir;
  const std::string path = dir.file("left.db");
  // Reports 'o' only after the commit, so once the parent has read it the database is open and
  // "kept" must survive the kill.
  orvtest::ChildProcess holder([&](orvtest::Pipe& report) {
    dbDatabase db;
    if (!db.open("left", path.c_str())) return 1;
    db.beginWriteTransaction();
    orvtest::createObject(db, "kept");
    db.commit();
    report.put('o');
    // pause returns after a handled signal, hence the loop; the process ends only by being killed
    // and never reaches close.
    for (;;) pause();
  });
  ASSERT_EQ(holder.reports().get(), 'o');
  EXPECT_FALSE(dbDatabase::removeUnusedNamedObjects(path.c_str()));  // in use
  EXPECT_EQ(namedObjectsOf("left", path).size(), 7u);
  EXPECT_TRUE(holder.kill().killedBy(SIGKILL));
  // The names outlive the process: the kernel drops its mappings, but an entry in /dev/shm stays
  // until somebody unlinks it.
  EXPECT_EQ(namedObjectsOf("left", path).size(), 7u);

  EXPECT_TRUE(dbDatabase::removeUnusedNamedObjects(path.c_str()));
  EXPECT_EQ(namedObjectsOf("left", path), std::vector<std::string>{});

  dbDatabase db;
  ASSERT_TRUE(db.open("left", path.c_str()));
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(orvtest::readObject(db, dbFirstUserId), "kept");
  db.commit();
  EXPECT_FALSE(dbDatabase::removeUnusedNamedObjects(path.c_str()));  // this process has them
  // Writing again shows that the named objects made by this open work fully, not just for reading.
  db.beginWriteTransaction();
  orvtest::createObject(db, "after");
  db.commit();
  db.close();
  EXPECT_EQ(namedObjectsOf("left", path), std::vector<std::string>{});  // the last closer's
  EXPECT_EQ(checkFile(path), "");
}

}  // namespace
