// A field named like a keyword, interned before the compiler's keywords, makes that word a
// plain name for the whole process: here "start" (as in the program's settings table).
#include "engine/query/compiler.h"

#include <gtest/gtest.h>

#include "engine/query/exprdump.h"
#include "engine/query/query.h"
#include "engine/schema/class.h"

class KConfig {
 public:
  int32_t id;
  const char* start;
  DB_TABLE_CLASS();
};
DB_DESCRIBE(KConfig, DB_FIELD(id), DB_FIELD(start));
DB_TABLE(KConfig);

TEST(CompilerKeywords, AFieldNamedStartMakesStartFromUnwritable) {
  dbQueryCompiler compiler;
  dbQuery named("start = 'x'");
  ASSERT_TRUE(compiler.compile(&KConfig::dbDescriptor, named));
  EXPECT_EQ(dbDumpQuery(named), "(eq.string (self.string start) (string 'x'))");

  dbQuery traversal("start from first");
  EXPECT_FALSE(compiler.compile(&KConfig::dbDescriptor, traversal));
  EXPECT_EQ(compiler.lastError().message, "Conditional expression should have boolean type\n");

  dbQuery afterCondition("id = 1 start from first");
  EXPECT_FALSE(compiler.compile(&KConfig::dbDescriptor, afterCondition));
  EXPECT_EQ(compiler.lastError().message, "End of query expected");
  EXPECT_EQ(compiler.lastError().position, 7);
}
