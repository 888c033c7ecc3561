// The page producer's tag grammar, line splitting, loading and concurrent rendering.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "gui/errors.h"
#include "gui/pageproducer.h"

namespace {

using gui::PageProducer;

// Renders every tag as [name|params].
std::string show(std::string_view text) {
  return PageProducer::render(
      text, [](std::string_view name, std::string_view params, std::string& replace) {
        replace = "[" + std::string(name) + "|" + std::string(params) + "]";
      });
}

TEST(PageProducerGrammar, TableOfCases) {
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

TEST(PageProducerGrammar, TagsGiveEmptyTextWithoutAHandler) {
  EXPECT_EQ(PageProducer::render("a<#q>b", {}), "ab");
  PageProducer producer;
  producer.setLines({"x<#q>y"});
  EXPECT_EQ(producer.content(), "xy\r\n");
}

TEST(PageProducerLines, SplitAtCrLfLfAndCr) {
  using Lines = std::vector<std::string>;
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
  std::string seenParams = "unset";
  std::string page =
      producer.content([&](std::string_view name, std::string_view params, std::string& replace) {
        seenParams = params;
        replace = name == "q1" ? "No<BR>Yes" : "";
      });
  EXPECT_EQ(page, "Content-type: text/html\r\n\r\n<p>No<BR>Yes</p>\r\n");
  EXPECT_EQ(seenParams, "");
  producer.setLines({});
  EXPECT_EQ(producer.content(), "");
}

TEST(PageProducerLines, ATagMaySpanLines) {
  PageProducer producer;
  producer.setLines({"<#q1 a='x", "y'>z"});
  EXPECT_EQ(producer.content([](std::string_view, std::string_view p, std::string& r) {
    r = "(" + std::string(p) + ")";
  }),
            "(a='x\r\ny')z\r\n");
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/pageproducerXXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PageProducerFile, LoadsLinesAndKeepsThemWhenAFileCannotBeRead) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.path() + "/end.htm";
  {
    std::ofstream out(path, std::ios::binary);
    out << "Content-type: text/html\r\n\r\n<#a>\rb\n" << std::string("\0tail", 5);
  }
  PageProducer producer;
  producer.loadFromFile(path);
  EXPECT_EQ(producer.lines(),
            (std::vector<std::string>{"Content-type: text/html", "", "<#a>", "b"}));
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
    workers.emplace_back([&, t] {
      std::string mine = std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        std::string page =
            producer.content([&](std::string_view, std::string_view, std::string& r) { r = mine; });
        if (page != mine + "\r\n" && page != "A" + mine + "\r\n") ++bad;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !stop && i < 2000; ++i) producer.setLines({i % 2 ? "A<#n>" : "<#n>"});
  });
  for (std::thread& w : workers) w.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
