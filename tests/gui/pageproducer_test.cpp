// The page producer's tag grammar, line splitting, loading and concurrent rendering.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "gui/errors.h"
#include "gui/pageproducer.h"
#include "tests/common/tempdir.h"

namespace {

using gui::PageProducer;

// Renders every tag as [name|params].
std::string show(std::string_view text) {
  // The brackets and the bar make empty names and parameters visible in the result. The views are
  // copied into strings before they are joined.
  return PageProducer::render(
      text, [](std::string_view name, std::string_view params, std::string& replace) {
        replace = "[" + std::string(name) + "|" + std::string(params) + "]";
      });
}

TEST(PageProducerGrammar, TableOfCases) {
  // Where expected equals text, the input holds no valid tag and must come through byte for byte.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"<#q1>", "[q1|]"},
      {"a<#q1>b", "a[q1|]b"},
      {"< #q1>", "[q1|]"},         // blanks between "<" and "#"
      {"<\t # \t_x9>", "[_x9|]"},  // tabs too, and before the name
      {"<#q1 a=1 b=2>", "[q1|a=1 b=2]"},
      {"<#q1 a=\">\">", "[q1|a=\">\"]"},  // quoted ">" in the parameters
      {"<#q1 a='>' b=\"'\">!", "[q1|a='>' b=\"'\"]!"},
      {"a < b", "a < b"},  // a "<" that opens no tag
      {"<b>bold</b>", "<b>bold</b>"},
      {"<<#q>", "<[q|]"},
      {"<#>", "<#>"},          // no name
      {"<#1abc>", "<#1abc>"},  // a name starts with a letter or "_"
      {"<# >", "<# >"},
      {"x <#q1", "x <#q1"},            // a tag left open at the end
      {"x <#q1 a='>", "x <#q1 a='>"},  // its ">" inside an open quote
      {"<#q1 a='>' <#q2>", "[q1|a='>' <#q2]"},
      {"<#a><#b>", "[a|][b|]"},
      {"<#a-b>", "[a|-b]"},
      {"<#Name_2x>tail", "[Name_2x|]tail"},
      {"# <q>", "# <q>"},
      {"", ""},
      {"<", "<"},
      {"<#", "<#"},
      {"中文<#q>文", "中文[q|]文"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(c.text), c.expected);
  }
}

// The grammar scanned directly, tag by tag: each "<" that may open a tag scans its parameter
// text afresh (quadratic, but plainly the grammar). The oracle of the renderer.
std::string showByScanning(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The cast matters for UTF-8 text: where char is signed, such bytes are negative, and passing
  // them to isalpha is undefined.
  auto nameStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  auto nameChar = [&](char c) {
    return nameStart(c) || std::isdigit(static_cast<unsigned char>(c));
  };
  std::string out;
  std::size_t i = 0, n = text.size();
  while (i < n) {
    if (text[i] != '<') {
      out += text[i++];
      continue;
    }
    // p looks ahead while i stays on the "<", so a failed attempt costs one copied character and
    // loses nothing.
    std::size_t p = i + 1;
    while (p < n && blank(text[p])) ++p;
    bool opens = p < n && text[p] == '#';
    if (opens) {
      ++p;
      while (p < n && blank(text[p])) ++p;
      opens = p < n && nameStart(text[p]);
    }
    std::size_t nameBegin = p;
    if (opens) {
      while (p < n && nameChar(text[p])) ++p;
    }
    std::size_t nameEnd = p;
    char quote = 0;
    // Looks for the closing ">" outside quotes. While quote is set, just the same quote character
    // ends it, so a ">" or the other kind of quote inside counts as plain text.
    for (; opens && p < n; ++p) {
      if (quote != 0) {
        if (text[p] == quote) quote = 0;
      } else if (text[p] == '"' || text[p] == '\'') {
        quote = text[p];
      } else if (text[p] == '>') {
        break;
      }
    }
    // Without an opening or a closing, only the "<" is copied and scanning resumes right after it,
    // so a later tag can still be found: "<#a ' <#b>" gives "<#a ' [b|]", because the quote
    // swallows the first tag's ">" but not the second's.
    if (!opens || p >= n) {
      out += '<';
      ++i;
      continue;
    }
    // The parameters start directly after the name, with no blank required: "<#a-b>" gives name
    // "a" and parameters "-b". Blanks are trimmed at both ends and kept inside.
    std::string_view params = text.substr(nameEnd, p - nameEnd);
    while (!params.empty() && blank(params.front())) params.remove_prefix(1);
    while (!params.empty() && blank(params.back())) params.remove_suffix(1);
    out += "[" + std::string(text.substr(nameBegin, nameEnd - nameBegin)) + "|" +
           std::string(params) + "]";
    // Continues behind the ">", so the text put in for a tag is not scanned again.
    i = p + 1;
  }
  return out;
}

TEST(PageProducerGrammar, RandomTextsRenderAsScanned) {
  // Repeating "<", "#" and ">" makes tags and near misses frequent. Subtracting one from sizeof
  // below keeps the terminating zero out of the texts.
  const char alphabet[] = "<<<##aa1_ '\"\">>x\t";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20240615);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 40, ' ');
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    ASSERT_EQ(show(text), showByScanning(text)) << text;
  }
}

// Rendering takes time linear in the text's length, also when every tag is left open, by a
// missing ">" or by an open quote.
TEST(PageProducerGrammar, OneMegabyteOfOpenTagsRendersWithinASecond) {
  constexpr std::size_t kSize = 1 << 20;
  // Repeats piece while the result, tail included, stays within kSize. The text ends up less than
  // one piece short of the limit, and the longest piece has 11 characters, so the check against
  // kSize - 16 holds.
  auto fill = [](const std::string& piece, const std::string& tail) {
    std::string text;
    while (text.size() + piece.size() + tail.size() <= kSize) text += piece;
    return text + tail;
  };
  struct Case {
    const char* what;
    std::string text;
    bool copied;  // no tag closes: the text comes out unchanged
  };
  const Case cases[] = {
      {"no closing bracket", fill("<#a ", ""), true},
      {"open single quotes", fill("<#a '", ""), true},
      {"open double quotes", fill("<# a \"x", ""), true},
      {"quoted brackets, the quote left open", fill("<#q1 a='>' ", "<#z '"), true},
      {"one bracket at the end closes the first tag", fill("<#a ", ">"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.text.size(), kSize - 16);
    // A steady clock is not moved by changes of the system time. Only the renderer is timed; the
    // comparisons come after.
    auto start = std::chrono::steady_clock::now();
    std::string out = show(c.text);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::seconds(1));
    if (c.copied) {
      // The comparison sits inside EXPECT_TRUE so that a failure does not print two texts of a
      // megabyte each.
      EXPECT_TRUE(out == c.text);
    } else {
      EXPECT_TRUE(out == showByScanning(c.text));  // one scan: the first tag closes
    }
  }
}

TEST(PageProducerGrammar, TagsGiveEmptyTextWithoutAHandler) {
  // The empty braces pass an empty handler: the tag disappears and the text around it stays.
  EXPECT_EQ(PageProducer::render("a<#q>b", {}), "ab");
  PageProducer producer;
  producer.setLines({"x<#q>y"});
  EXPECT_EQ(producer.content(), "xy\r\n");
}

TEST(PageProducerLines, SplitAtCrLfLfAndCr) {
  using Lines = std::vector<std::string>;
  // CR LF counts as one break, while LF CR counts as two. The last case passes its length of 7,
  // since a string built from the bare literal would already end at the zero byte.
  struct Case {
    std::string text;
    Lines expected;
  } cases[] = {
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}},  // a final break adds no empty line
      {"a\n\n", {"a", ""}},
      {"\r\r\n", {"", ""}},
      {"\n\r", {"", ""}},
      {"", {}},
      {"no break", {"no break"}},
      {std::string("a\nb\0c\nd", 7), {"a", "b"}},  // the text ends at a zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PageProducer::splitLines(c.text), c.expected);
  }
}

TEST(PageProducerLines, RenderedWithCrLfAfterEveryLine) {
  PageProducer producer;
  producer.setLines({"Content-type: text/html", "", "<p><#q1></p>"});
  // The starting text tells a handler that was never called from one that received empty
  // parameters.
  std::string seenParams = "unset";
  std::string page =
      producer.content([&](std::string_view name, std::string_view params, std::string& replace) {
        seenParams = params;
        replace = name == "q1" ? "No<BR>Yes" : "";
      });
  // Each line gets its CR LF, the empty one and the last one too, and the replacement goes in
  // unescaped, so "<BR>" stays markup.
  EXPECT_EQ(page, "Content-type: text/html\r\n\r\n<p>No<BR>Yes</p>\r\n");
  EXPECT_EQ(seenParams, "");
  // No lines give no output at all, not a lone line break.
  producer.setLines({});
  EXPECT_EQ(producer.content(), "");
}

TEST(PageProducerLines, ATagMaySpanLines) {
  PageProducer producer;
  producer.setLines({"<#q1 a='x", "y'>z"});
  // The lines are joined with CR LF before tags are looked for, so the break between the two lines
  // turns up inside the quoted parameter.
  EXPECT_EQ(producer.content([](std::string_view, std::string_view p, std::string& r) {
    r = "(" + std::string(p) + ")";
  }),
            "(a='x\r\ny')z\r\n");
}

using orvtest::TempDir;

TEST(PageProducerFile, LoadsLinesAndKeepsThemWhenAFileCannotBeRead) {
  TempDir dir;
  std::string path = dir.path() + "/end.htm";
  {
    // The inner block closes the stream, which flushes the bytes to disk before the producer reads
    // the file.
    std::ofstream out(path, std::ios::binary);
    // Mixes the three kinds of line break. The length of 5 keeps the zero byte and the "tail"
    // behind it, which must not appear among the lines.
    out << "Content-type: text/html\r\n\r\n<#a>\rb\n" << std::string("\0tail", 5);
  }
  PageProducer producer;
  producer.loadFromFile(path);
  EXPECT_EQ(producer.lines(),
            (std::vector<std::string>{"Content-type: text/html", "", "<#a>", "b"}));
  // A missing file, a directory and an empty name must all raise the same error, and the four
  // lines loaded before must survive each attempt.
  for (const std::string& bad : {dir.path() + "/missing.htm", dir.path(), std::string()}) {
    SCOPED_TRACE(bad);
    try {
      producer.loadFromFile(bad);
      ADD_FAILURE() << "no error";
    } catch (const gui::EFOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file " + bad);
    }
    EXPECT_EQ(producer.lines().size(), 4u);
  }
}

TEST(PageProducerThreads, RendersFromWorkersWhileTheTemplateIsReplaced) {
  PageProducer producer;
  producer.setLines({"<#n>"});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while the thread may still be
    // starting.
    workers.emplace_back([&, t] {
      std::string mine = std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        std::string page =
            producer.content([&](std::string_view, std::string_view, std::string& r) { r = mine; });
        // A page must come whole from one of the two templates: worker 2 may see "2" or "A2" with
        // its line end, and anything else is counted as a mixture or as another worker's text.
        if (page != mine + "\r\n" && page != "A" + mine + "\r\n") ++bad;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !stop && i < 2000; ++i) producer.setLines({i % 2 ? "A<#n>" : "<#n>"});
  });
  // The workers are joined before stop is set, so the writer can go on replacing lines while they
  // render, until it has done its 2000 rounds.
  for (std::thread& w : workers) w.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
