/*
 * Checks that interning gives one canonical pointer per distinct text and keeps the tag offered
 * first, even when threads race. The tests share one table, so each uses texts of its own; a text
 * interned earlier elsewhere would already have its pointer and tag.
 */
#include "engine/base/symbol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Interning replaces the pointer passed in, so name no longer points into buffer on return. Had
// the table kept the buffer instead of copying it, the stored text would turn into x characters.
const char* internCopy(const std::string& text, int32_t tag = 0, int32_t* stored = nullptr) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  const char* name = buffer.data();
  int32_t t = dbSymbolTable::intern(name, tag, true);
  if (stored != nullptr) *stored = t;
  std::memset(buffer.data(), 'x', buffer.size() - 1);  // the caller's buffer is reused at once
  return name;
}

TEST(SymbolTable, EqualTextsGiveOnePointerAndNoSecondCopy) {
  const char* a = internCopy("symtest-alpha");
  EXPECT_STREQ(a, "symtest-alpha");
  const char* b = internCopy("symtest-alpha");
  EXPECT_EQ(a, b);
  static const char literal[] = "symtest-alpha";
  const char* c = literal;
  // No copy is asked for here, yet the text is already known, so c moves from literal to the
  // earlier pointer.
  dbSymbolTable::intern(c);
  EXPECT_EQ(a, c);
}

TEST(SymbolTable, StaticTextWithoutCopyIsItsOwnCanonicalPointer) {
  static const char text[] = "symtest-static";
  const char* p = text;
  dbSymbolTable::intern(p);
  EXPECT_EQ(p, text);
  EXPECT_EQ(internCopy("symtest-static"), text);
}

TEST(SymbolTable, FirstTagIsKept) {
  int32_t tag = -1;
  internCopy("symtest-tagged", 0, &tag);
  EXPECT_EQ(tag, 0);
  internCopy("symtest-tagged", 48, &tag);
  EXPECT_EQ(tag, 0);
  internCopy("symtest-keyword", 48, &tag);
  EXPECT_EQ(tag, 48);
  internCopy("symtest-keyword", 0, &tag);
  EXPECT_EQ(tag, 48);
}

TEST(SymbolTable, CaseMattersAndEmptyTextIsAName) {
  EXPECT_NE(internCopy("SymTest-Case"), internCopy("symtest-case"));
  const char* e1 = internCopy("");
  const char* e2 = internCopy("");
  EXPECT_EQ(e1, e2);
  EXPECT_STREQ(e1, "");
  EXPECT_EQ(dbSymbolTable::hashOf(""), 0u);
  // h = h * 31 + byte over unsigned bytes.
  EXPECT_EQ(dbSymbolTable::hashOf("ab"), uint32_t('a') * 31 + 'b');
  // A signed byte would give -1 here, which is 4294967295 as uint32_t.
  EXPECT_EQ(dbSymbolTable::hashOf("\xff"), 255u);
}

TEST(SymbolTable, EightThreadsGetOnePointerPerTextAndOneTag) {
  constexpr int threads = 8, texts = 2000;
  std::vector<std::vector<const char*>> names(threads, std::vector<const char*>(texts));
  std::vector<std::vector<int32_t>> tags(threads, std::vector<int32_t>(texts));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      for (int k = 0; k < texts; k++) {
        // Every thread walks the texts in its own order and offers its own tag.
        int i = (k * 7 + t * 131) % texts;
        // 7 shares no factor with 2000, so each thread reaches each index once: thread 0 takes 0,
        // 7, 14 and thread 1 takes 131, 138, 145. Each writes only its own rows.
        names[t][i] = internCopy("symtest-mt-" + std::to_string(i), t + 1, &tags[t][i]);
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int i = 0; i < texts; i++) {
    ASSERT_STREQ(names[0][i], ("symtest-mt-" + std::to_string(i)).c_str());
    int32_t again = -1;
    // No thread offered 99, so reading it back would mean the first tag was lost.
    const char* p = internCopy("symtest-mt-" + std::to_string(i), 99, &again);
    EXPECT_EQ(p, names[0][i]);
    EXPECT_GE(again, 1);
    EXPECT_LE(again, threads);
    for (int t = 0; t < threads; t++) {
      ASSERT_EQ(names[t][i], names[0][i]) << i;
      // Whoever interned first fixed the tag; every caller got that one.
      ASSERT_EQ(tags[t][i], again) << i;
    }
  }
}

}  // namespace
