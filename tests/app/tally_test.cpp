// The tally: groups by name and value in byte order, whole-percent ratios whose remainder goes
// to a name's first value, names beginning with a capital Z left out.
#include <gtest/gtest.h>

#include "app/mainform.h"
#include "gui/grid.h"
#include "gui/label.h"
#include "support/programtest.h"

namespace {

using Surveys = std::vector<std::vector<std::pair<std::string, std::string>>>;

// In surveys the outer list holds the surveys, and each survey holds its stored rows as name and
// value pairs. An expected row with nothing before the first bar belongs to the name above it.
struct TallyCase {
  const char* name;
  Surveys surveys;
  std::vector<std::string> rows;  // below the header: name|value|count|ratio
};

// Seven values with one row each show the ratio rule: 100 / 7 is cut to 14, seven times 14 is 98,
// and the missing 2 go to the first value, which gets 16.
const TallyCase kCases[] = {
    {"no survey", {}, {}},
    {"three values once each: the remainder goes to the first",
     {{{"q", "A"}}, {{"q", "B"}}, {{"q", "C"}}},
     {"q|A|1|34", "|B|1|33", "|C|1|33"}},
    {"No twice and Yes once",
     {{{"q", "Yes"}}, {{"q", "No"}}, {{"q", "No"}}},
     {"q|No|2|67", "|Yes|1|33"}},
    {"two names keep their own remainders",
     {{{"q1", "a"}, {"q2", "x"}}, {{"q1", "b"}, {"q2", "y"}}, {{"q1", "c"}, {"q2", "z"}}},
     {"q1|a|1|34", "|b|1|33", "|c|1|33", "q2|x|1|34", "|y|1|33", "|z|1|33"}},
    {"a capital Z leaves a name out, a small z does not",
     {{{"Zip", "1234"}, {"zip", "5678"}, {"Year", "2001"}}},
     {"Year|2001|1|100", "zip|5678|1|100"}},
    {"names beginning with Z before the first other name",
     {{{"ZA", "1"}, {"ZB", "2"}, {"age", "30"}}},
     {"age|30|1|100"}},
    {"only names beginning with Z", {{{"Zone", "1"}}, {{"Zulu", "2"}}}, {}},
    {"values that differ only in case, capitals first",
     {{{"q", "yes"}}, {{"q", "Yes"}}},
     {"q|Yes|1|50", "|yes|1|50"}},
    {"a survey that stored no rows", {{}, {{"q", "x"}}}, {"q|x|1|100"}},
    {"an empty value and an empty name",
     {{{"q", ""}, {"", "v"}}, {{"q", "x"}}},
     {"|v|1|100", "q||1|50", "|x|1|50"}},
    {"a name repeated within one survey counts every row",
     {{{"pets", "cat"}, {"pets", "dog"}}, {{"pets", "cat"}}},
     {"pets|cat|2|67", "|dog|1|33"}},
    {"seven values: cut shares and the remainder",
     {{{"q", "1"}},
      {{"q", "2"}},
      {{"q", "3"}},
      {{"q", "4"}},
      {{"q", "5"}},
      {{"q", "6"}},
      {{"q", "7"}}},
     {"q|1|1|16", "|2|1|14", "|3|1|14", "|4|1|14", "|5|1|14", "|6|1|14", "|7|1|14"}},
};

class TallyTest : public apptest::ProgramTest, public ::testing::WithParamInterface<TallyCase> {};

TEST_P(TallyTest, GridAfterUpdate) {
  const TallyCase& c = GetParam();
  TMainForm& form = build();
  storeSurveys(c.surveys);
  form.refreshButtonClick();
  // The header is expected in each case, so a case without rows expects a grid of the header
  // alone.
  std::vector<std::string> expected{"Name|Value|Count|Ratio"};
  expected.insert(expected.end(), c.rows.begin(), c.rows.end());
  EXPECT_EQ(rowsOf(*form.grid), expected);
  EXPECT_EQ(form.grid->fixedRows(), c.rows.empty() ? 0 : 1)
      << "the header is fixed only above rows";
  // Surveys whose names are left out still count: the case with only Zone and Zulu expects no rows
  // but a total of 2.
  EXPECT_EQ(form.totalAmount->caption(), QString::number(c.surveys.size()))
      << "the count of surveys, not of rows";
}

// Test names may hold only letters, digits and underscores, so the index is used instead of the
// case's name, which has spaces.
INSTANTIATE_TEST_SUITE_P(Cases, TallyTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
