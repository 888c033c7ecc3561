// A crash at any step of laying out a new file: the next writable open lays it out again
// (or, once it was marked initialized, finds a sound file).
#include <gtest/gtest.h>
#include <string>

#include "engine/base/failpoint.h"
#include "engine/storage/file.h"
#include "engine/storage/layout.h"
#include "tests/common/child.h"
#include "tests/common/tempdir.h"

namespace {

const char* const layoutSteps[] = {
    "layout.header", "layout.bitmap", "layout.metatable", "layout.flushed", "layout.initialized",
};

TEST(LayoutCrashTest, KilledAtEveryStepTheFileIsLaidOutAgainOrSound) {
  ASSERT_TRUE(dbFailpointsCompiledIn()) << "a crash test links engine_failpoints";
  for (const char* step : layoutSteps) {
    orvtest::TempDir dir;
    std::string path = dir.file("crash.orv");
    dbNewFilePlan plan = dbPlanNewFile(0, 0);
    orvtest::ChildStatus status = orvtest::runInChild([&] {
      dbArmFailpoint(step);
      dbFile file;
      if (file.open(path.c_str(), "c.1", false, plan.requestedSize) != 0) {
        return 1;
      }
      dbLayOutNewFile(file, plan);
      return 2;  // the failpoint did not fire
    });
    ASSERT_TRUE(status.killedBy(9)) << step << ": " << status.describe();

    dbFile file;
    ASSERT_EQ(file.open(path.c_str(), "c.1", false, plan.requestedSize), 0) << step;
    const auto* header = reinterpret_cast<const dbFileHeader*>(file.getAddress());
    if (header->initialized != 1) {
      ASSERT_EQ(dbLayOutNewFile(file, plan), 0) << step;
    }
    EXPECT_EQ(header->initialized, 1u) << step;
    EXPECT_EQ(dbValidateHeader(*header, file.getSize(), true), "") << step;
    EXPECT_EQ(header->root[0].usedIdCount, dbFirstUserId) << step;
  }
}

}  // namespace
