// Compilation errors of a table bound to a database go to that database's reportError as
// code 1, once per failed compilation.
#include "engine/query/compiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/query/query.h"
#include "engine/storage/database.h"
#include "query_testtables.h"

QUERY_TEST_TABLES();

namespace {

// Stands in for a real database and keeps what the compiler reports, in order of arrival, so the
// test can read the errors back after the calls.
class CapturingDatabase : public dbDatabase {
 public:
  struct Report {
    int code;
    std::string message;
    int argument;
  };
  void reportError(std::uint8_t code, const char* message, std::int32_t argument) override {
    // A null message is stored as an empty string, because building a std::string from a null
    // pointer is undefined.
    reports.push_back({code, message != nullptr ? message : "", argument});
  }
  std::vector<Report> reports;
};

TEST(CompilerReports, ErrorsGoToTheTablesDatabaseAsCode1) {
  CapturingDatabase db;
  // Same fields as QRec, but bound to db, which is declared first and so outlives the descriptor.
  dbTableDescriptor table("QRecBound", &db, sizeof(QRec), &QRec::describeFields);
  dbQueryCompiler compiler;

  dbQuery leftover("id = 1 AND id = 2");
  EXPECT_FALSE(compiler.compile(&table, leftover));
  dbQuery wrongType("id\n + 1");
  EXPECT_FALSE(compiler.compile(&table, wrongType));
  dbQuery fine("id = 1");
  EXPECT_TRUE(compiler.compile(&table, fine));

  // Three compilations give two reports, as the good query adds none. ASSERT stops the test before
  // the indexing below could run past the end.
  ASSERT_EQ(db.reports.size(), 2u);
  EXPECT_EQ(db.reports[0].code, dbQueryError);
  EXPECT_EQ(db.reports[0].message, "End of query expected");
  EXPECT_EQ(db.reports[0].argument, 7);
  EXPECT_EQ(db.reports[1].code, dbQueryError);
  EXPECT_EQ(db.reports[1].message, "Conditional expression should have boolean type\n");
  EXPECT_EQ(db.reports[1].argument, 0);
}

TEST(CompilerReports, TheThreadContextCarriesACompiler) {
  dbDatabaseThreadContext context;
  dbQuery q("order by name");
  ASSERT_TRUE(dbThreadCompiler(context).compile(&QRec::dbDescriptor, q));
  EXPECT_NE(q.orderBy, nullptr);
}

}  // namespace
