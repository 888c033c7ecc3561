#include "engine/query/query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/query/compiler.h"
#include "engine/query/expr.h"
#include "engine/query/exprdump.h"
#include "query_testtables.h"

QUERY_TEST_TABLES();

namespace {

std::vector<std::pair<int, const void*>> pieces(const dbQuery& q) {
  std::vector<std::pair<int, const void*>> v;
  for (const dbQueryElement* e = q.firstElement(); e != nullptr; e = e->next) {
    v.emplace_back(e->type, e->location);
  }
  return v;
}

TEST(QueryBuilding, StringsAlternateBetweenTextAndParameters) {
  int32_t id = 0;
  const char* first = "id=";
  const char* order = "order by name,value";
  dbQuery q;
  q.setText(first).addIntParameter(&id).addString(order);
  using E = dbQueryElement;
  std::vector<std::pair<int, const void*>> expected = {
      {E::qeText, first}, {E::qeInt4, &id}, {E::qeText, order}};
  EXPECT_EQ(pieces(q), expected);

  // After a text piece the next string is a string parameter, the one after it text again.
  const char* a = "name=";
  const char* b = "abc";
  const char* c = " order by id";
  q.setText(a).addString(b).addString(c);
  expected = {{E::qeText, a}, {E::qeString, b}, {E::qeText, c}};
  EXPECT_EQ(pieces(q), expected);
}

TEST(QueryBuilding, ResetReturnsPiecesToThePoolForReuse) {
  dbQuery q;
  q.setText("a").addString("b").addString("c");
  std::vector<const dbQueryElement*> before;
  for (const dbQueryElement* e = q.firstElement(); e != nullptr; e = e->next) before.push_back(e);
  q.reset();  // never compiled: only the pieces go back
  EXPECT_EQ(q.firstElement(), nullptr);
  EXPECT_FALSE(q.isCompiled());
  // The chain went back whole, in front of the free chain: the same pieces come out again.
  q.setText("x").addString("y").addString("z");
  std::vector<const dbQueryElement*> after;
  for (const dbQueryElement* e = q.firstElement(); e != nullptr; e = e->next) after.push_back(e);
  EXPECT_EQ(after, before);
  // An emptied query can be appended to again.
  q.reset();
  q.appendString("only text");
  EXPECT_EQ(pieces(q).size(), 1u);
  EXPECT_EQ(pieces(q)[0].first, dbQueryElement::qeText);
}

TEST(QueryBuilding, AppendingToACompiledQueryKeepsItsCompiledPart) {
  dbQueryCompiler compiler;
  int32_t id = 0;
  dbQuery q("id=");
  q.addIntParameter(&id);
  ASSERT_TRUE(q.prepare(compiler, &QRec::dbDescriptor, 0));
  dbExprNode* tree = q.tree;
  q.addString(" and id > 1");
  EXPECT_EQ(q.tree, tree);
  // setText discards the tree, the items and all pieces.
  q.setText("order by name");
  EXPECT_FALSE(q.isCompiled());
  ASSERT_TRUE(q.prepare(compiler, &QRec::dbDescriptor, 0));
  EXPECT_EQ(dbDumpQuery(q), "void order by name asc");
}

// The pieces are not copied, so changing a text between selects shows whether the query was
// compiled again.
TEST(QueryRecompilation, OnlyATableOrSchemaChangeOrAFailureCausesACompilation) {
  dbQueryCompiler compiler;
  char text[] = "5 = 1";
  dbQuery q(text);
  dbTableDescriptor* rec = &QRec::dbDescriptor;
  dbTableDescriptor* other = &QOther::dbDescriptor;

  ASSERT_TRUE(q.prepare(compiler, rec, 0));
  EXPECT_EQ(dbDumpQuery(q), "(eq.int (int 5) (int 1))");
  text[4] = '2';
  ASSERT_TRUE(q.prepare(compiler, rec, 0));  // same table and schema: the same tree
  EXPECT_EQ(dbDumpQuery(q), "(eq.int (int 5) (int 1))");

  ASSERT_TRUE(q.prepare(compiler, rec, 1));  // the schema changed
  EXPECT_EQ(dbDumpQuery(q), "(eq.int (int 5) (int 2))");
  EXPECT_EQ(q.schemaVersion, 1u);
  text[4] = '3';
  ASSERT_TRUE(q.prepare(compiler, other, 1));  // another table
  EXPECT_EQ(dbDumpQuery(q), "(eq.int (int 5) (int 3))");
  EXPECT_EQ(q.table, other);

  std::memcpy(text, "zz= 4", 5);
  EXPECT_FALSE(q.prepare(compiler, rec, 1));
  EXPECT_FALSE(q.isCompiled());
  std::memcpy(text, "5 = 4", 5);
  ASSERT_TRUE(q.prepare(compiler, rec, 1));  // a failed compile is tried again
  EXPECT_EQ(dbDumpQuery(q), "(eq.int (int 5) (int 4))");
}

TEST(QueryRecompilation, ChangingABoundVariableNeedsNoCompilation) {
  dbQueryCompiler compiler;
  int32_t id = 1;
  dbQuery q;
  q.setText("id=").addIntParameter(&id);
  ASSERT_TRUE(q.prepare(compiler, &QRec::dbDescriptor, 0));
  dbExprNode* tree = q.tree;
  id = 2;
  ASSERT_TRUE(q.prepare(compiler, &QRec::dbDescriptor, 0));
  EXPECT_EQ(q.tree, tree);
  EXPECT_EQ(q.tree->operand[1]->paramAddress, &id);
}

// Eight threads build, compile and release queries at once, each with its own compiler and
// all sharing the element and node pools; one query object is also shared by all of them.
TEST(QueryPools, EightThreadsCompilingAtOnce) {
  dbQuery shared("id in (1, 2, 3) and name like 'a%' order by value desc");
  std::vector<std::thread> threads;
  std::vector<std::string> wrong(8);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &shared, &wrong] {
      dbQueryCompiler compiler;
      int32_t id = t;
      for (int i = 0; i < 300; i++) {
        dbQuery q;
        q.setText("id=").addIntParameter(&id).addString(" or exists k: (ints[k] = ");
        q.addIntParameter(&id).addString(") order by name, length(value) desc");
        if (!q.prepare(compiler, &QRec::dbDescriptor, 0)) wrong[size_t(t)] = "failed";
        std::string dump = dbDumpQuery(q);
        if (dump.find("(exists#0") == std::string::npos) wrong[size_t(t)] = dump;
        if (!shared.prepare(compiler, &QRec::dbDescriptor, 0)) wrong[size_t(t)] = "shared";
        if (i % 50 == 0) {  // failed compilations unwind through the pools too
          dbQuery bad("id in (1, 2) and id = 'a'");
          if (bad.prepare(compiler, &QRec::dbDescriptor, 0)) wrong[size_t(t)] = "bad";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& w : wrong) EXPECT_EQ(w, "");
  EXPECT_EQ(dbDumpQuery(shared),
            "(and (or (or (eq.int (self.int4 id) (int 1)) (eq.int (self.int4 id) (int 2))) "
            "(eq.int (self.int4 id) (int 3))) (like (self.string name) (string 'a%'))) "
            "order by value desc");
}

}  // namespace
