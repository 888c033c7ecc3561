// The survey pages over real HTTP (curl and Python's http.client against the running server):
// the start page, submissions stored under dense numbers and answered with their own end page.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "app/database.h"
#include "app/pages.h"
#include "app/server.h"
#include "app/tables.h"
#include "gui/label.h"
#include "support/programtest.h"

namespace {

using apptest::inFolder;

// An end page of our own: its header line, the empty line, then one tag per line.
constexpr char kEndPage[] =
    "Content-type: text/html\n"
    "\n"
    "<p><#q1></p>\n"
    "<p><#q2></p>\n"
    "<p><#token></p>\n";

// Runs the survey server inside the test process and talks to it over HTTP, then compares the
// replies and the rows left in the database. A test first writes its page files; serve() then
// stores the settings, builds the window on them and waits until the server listens. The URLs
// carry the port chosen there, so requests make sense only after that call. The stored state is
// read through storedSurveys(), which yields the number of surveys and the rows as
// "number:name=value".
class PagesTest : public apptest::ProgramTest {
 protected:
  // Builds the window on the given page files and starts the server on a free port.
  void serve(const std::string& start, const std::string& end) {
    port = apptest::freePort();
    storeSettings(port, true, start, end);
    build();
    // Events have to be processed while waiting, since this same thread also runs the window. The
    // loop ends as soon as the server listens and gives up after 1000 rounds.
    for (int i = 0; i < 1000 && !surveyServer::listening(); ++i) apptest::processEvents(10);
    ASSERT_TRUE(surveyServer::listening());
  }

  void serveOwnPages() {
    apptest::writeFile(QString::fromStdString(inFolder("end.htm")), kEndPage);
    apptest::copyExamplePage("start.htm");
    serve(inFolder("start.htm"), inFolder("end.htm"));
  }

  // curl's whole reply (status line, header lines and body) to a POST of body.
  std::string post(const std::string& body) {
    // --data-raw makes curl send a POST and takes the body literally, so a value that begins with
    // @ is not read as a file name.
    return apptest::curl({"--data-raw", body, url("/")});
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  int port = 0;
};

TEST_F(PagesTest, RepeatedNameGivesItsValuesNewestFirst) {
  serveOwnPages();
  const apptest::HttpReply reply =
      apptest::parseReply(post("page=insert&q1=Yes&q1=No&Submit=Send"));
  EXPECT_EQ(reply.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.header("Content-type"), "text/html");
  EXPECT_EQ(reply.header("Connection"), "close");
  // Each tag yields its values joined by <BR>, the last posted first, and a tag without a value
  // yields &nbsp;. The template's plain line feeds arrive as CR LF.
  EXPECT_EQ(reply.body, "<p>No<BR>Yes</p>\r\n<p>&nbsp;</p>\r\n<p>&nbsp;</p>\r\n");
  // The fields page and Submit leave no rows. The two q1 rows are listed in text order, No before
  // Yes, not in the order they were posted.
  EXPECT_EQ(storedSurveys(),
            (std::pair<int, std::vector<std::string>>{1, {"1:q1=No", "1:q1=Yes"}}));
}

TEST_F(PagesTest, SubmissionsAndTheirEndPages) {
  serveOwnPages();
  const struct {
    const char* name;
    std::vector<std::string> curlArgs;  // before the URL; empty: a POST of body
    const char* body;
    const char* endPage;
    std::vector<std::string> rows;  // stored under the next number n, as "name=value"
  } cases[] = {
      {"only page and Submit",
       {},
       "page=insert&Submit=Send",
       "<p>&nbsp;</p>\r\n<p>&nbsp;</p>\r\n<p>&nbsp;</p>\r\n",
       {}},
      {"mark-up is escaped in the page and kept in the row",
       {},
       "page=insert&q1=%3Cb%3Ebold%3C%2Fb%3E+%26+%22q%22&q2=it%27s",
       "<p>&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot;</p>\r\n<p>it&#39;s</p>\r\n<p>&nbsp;</p>\r\n",
       {"q1=<b>bold</b> & \"q\"", "q2=it's"}},
      {"Page and SUBMIT are stored like any other",
       {},
       "page=insert&Page=p&SUBMIT=s&submit=t",
       "<p>&nbsp;</p>\r\n<p>&nbsp;</p>\r\n<p>&nbsp;</p>\r\n",
       {"Page=p", "SUBMIT=s", "submit=t"}},
      {"empty values leave no trace before a value, a trailing <BR> after one",
       {},
       "page=insert&q1=&q1=a&q2=b&q2=",
       "<p>a<BR></p>\r\n<p>b</p>\r\n<p>&nbsp;</p>\r\n",
       {"q1=", "q1=a", "q2=", "q2=b"}},
      {"an empty name is stored",
       {},
       "page=insert&=v",
       "<p>&nbsp;</p>\r\n<p>&nbsp;</p>\r\n<p>&nbsp;</p>\r\n",
       {"=v"}},
      {"a GET with a query string stores the same way",
       {"-G", "--data-raw", "page=insert&q1=1"},
       nullptr,
       "<p>1</p>\r\n<p>&nbsp;</p>\r\n<p>&nbsp;</p>\r\n",
       {"q1=1"}},
  };
  // All cases share one server and one database, so both the number and the expected rows grow
  // from case to case. The first case stores no rows but still uses up number 1; the rows of the
  // second therefore start with "2:".
  int n = 0;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    std::vector<std::string> args = c.curlArgs;
    // The GET case has a null body, which must not reach a std::string; it is read only when the
    // case brings no arguments of its own.
    if (args.empty()) args = {"--data-raw", c.body};
    args.push_back(url("/"));
    const apptest::HttpReply reply = apptest::parseReply(apptest::curl(args));
    EXPECT_EQ(reply.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, c.endPage);
    for (const std::string& row : c.rows) expected.push_back(std::to_string(n) + ":" + row);
    // stoi stops at the colon, so "2:q1=x" sorts by 2. Comparing numbers first keeps 10 after 2,
    // where a plain text comparison would reverse them; rows of one survey then follow in byte
    // order, upper case before lower case.
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
      return std::stoi(a) != std::stoi(b) ? std::stoi(a) < std::stoi(b) : a < b;
    });
    EXPECT_EQ(storedSurveys(), (std::pair<int, std::vector<std::string>>{n, expected}));
  }
}

TEST_F(PagesTest, StartPage) {
  apptest::writeFile(QString::fromStdString(inFolder("end.htm")), kEndPage);
  // A start file with a zero byte is sent up to that byte.
  apptest::writeFile(QString::fromStdString(inFolder("start.htm")),
                     std::string("Content-type: text/html\r\n\r\n<p>before</p>\0<p>after</p>", 52));
  // The explicit length given above keeps the zero byte and what follows it in the file; a string
  // made from the bare literal would end at that byte.
  serve(inFolder("start.htm"), inFolder("end.htm"));
  // No page variable, page=start, an empty page and an unknown path all lead to the start page.
  for (const char* path : {"/", "/?page=start", "/?page=", "/missing.png"}) {
    SCOPED_TRACE(path);
    const apptest::HttpReply reply = apptest::parseReply(apptest::curl({url(path)}));
    EXPECT_EQ(reply.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, "<p>before</p>");
  }
  // Page names compare byte for byte.
  EXPECT_EQ(apptest::parseReply(apptest::curl({url("/?page=START")})).status.substr(9, 3), "404");
  // A form without a variable page is not acceptable.
  EXPECT_NE(apptest::parseReply(post("q1=x")).status.find("Not acceptable"), std::string::npos);
  // Neither the page requests nor the refused form used up a survey number.
  EXPECT_EQ(storedSurveys().first, 0);
}

TEST_F(PagesTest, AStartPageReplacedWhileItIsSentArrivesWhole) {
  // Two start pages of 300 KB, each made of one letter; the operator switches between them
  // while eight clients fetch the start page. Every reply is one of the two texts, whole.
  const std::string header = "Content-type: text/plain\r\n\r\n";
  // The texts differ in length as well as in letter, so a reply that pairs the length of one with
  // the content of the other matches neither and counts as torn.
  const std::string a(300000, 'a'), b(310000, 'b');
  apptest::writeFile(QString::fromStdString(inFolder("a.htm")), header + a);
  apptest::writeFile(QString::fromStdString(inFolder("b.htm")), header + b);
  apptest::writeFile(QString::fromStdString(inFolder("end.htm")), kEndPage);
  serve(inFolder("a.htm"), inFolder("end.htm"));
  const std::string script = R"(
import collections, http.client, sys, threading
port = int(sys.argv[1])
seen = collections.Counter()
lock = threading.Lock()
def client():
    for i in range(40):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/")
        reply = conn.getresponse()
        body = reply.read()
        conn.close()
        kind = "a" if body == b"a" * 300000 else "b" if body == b"b" * 310000 else "torn"
        with lock:
            seen[kind] += 1
threads = [threading.Thread(target=client) for c in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print("torn=%d a=%d b=%d" % (seen["torn"], seen["a"], seen["b"]))
)";
  // Written by the client thread and polled by this one, hence atomic. The result in run needs no
  // lock, because it is read only after join().
  std::atomic<bool> done{false};
  apptest::ProgramResult run;
  // Python runs on a thread of its own because this one must keep switching pages and processing
  // events. Its eight clients make 40 requests each, 320 in all.
  std::thread clients([&] {
    run = apptest::python(script, {std::to_string(port)});
    done = true;
  });
  int switches = 0;
  while (!done) {
    // The server starts on a.htm, so the even rounds choose b.htm and the first click is already a
    // real change. The choice is laid ready before the click that asks for it.
    files.willChoose(QString::fromStdString(inFolder(switches % 2 == 0 ? "b.htm" : "a.htm")));
    window->startHTMLButtonClick();
    ++switches;
    apptest::processEvents(1);
  }
  // Joined before any assertion: an ASSERT that returned earlier would destroy a running
  // std::thread, which terminates the whole process.
  clients.join();
  ASSERT_EQ(run.exitCode, 0) << run.describe();
  EXPECT_TRUE(run.output.starts_with("torn=0 ")) << run.output;
  // With fewer than two switches the clients would hardly have met a change, and torn=0 would
  // prove little.
  EXPECT_GT(switches, 1);
}

TEST_F(PagesTest, WithoutAStartPageTheFixedMessageAnswers) {
  apptest::writeFile(QString::fromStdString(inFolder("end.htm")), kEndPage);
  serve(inFolder("missing.htm"), inFolder("end.htm"));
  const apptest::HttpReply reply = apptest::parseReply(apptest::curl({url("/")}));
  EXPECT_EQ(reply.header("Content-type"), "text/html");
  EXPECT_EQ(reply.body, "Fail to open start HTML file.");
}

// The end file has no empty line to close its header part, so the reply is 404. The answers are
// stored all the same, unlike in the next test, where an exception undoes them.
TEST_F(PagesTest, EndPageWithoutAnEmptyLineGivesNotFoundButStores) {
  apptest::writeFile(QString::fromStdString(inFolder("end.htm")), "<p><#q1></p>\n");
  serve("", inFolder("end.htm"));
  const apptest::HttpReply reply = apptest::parseReply(post("page=insert&q1=kept"));
  EXPECT_EQ(reply.status, "HTTP/1.1 404 Not found");
  EXPECT_EQ(storedSurveys(), (std::pair<int, std::vector<std::string>>{1, {"1:q1=kept"}}));
}

TEST_F(PagesTest, AFailedSubmissionStoresNothingAndKeepsTheNumbering) {
  serveOwnPages();
  post("page=insert&q1=first");
  // Rendering the end page fails once: the handler leaves by an exception after it stored.
  std::atomic<int> failures{1};
  // fetch_sub returns the value before the subtraction: the first tag sees 1 and throws, later
  // ones see 0 or less and go on to the window's usual handler.
  window->endPageProducer.setTagHandler(
      [&](std::string_view name, std::string_view params, std::string& text) {
        if (failures.fetch_sub(1) > 0) throw std::runtime_error("rendering failed");
        window->endPageProducerHTMLTag(name, params, text);
      });
  const apptest::HttpReply failed = apptest::parseReply(post("page=insert&q1=lost&q2=lost"));
  // "HTTP/1.1 " is nine characters long, so the three from position 9 are the status code.
  EXPECT_EQ(failed.status.substr(9, 3), "500") << failed.status;
  EXPECT_EQ(storedSurveys(), (std::pair<int, std::vector<std::string>>{1, {"1:q1=first"}}));
  // This survey gets number 2, not 3: the failed one gave its number back along with its rows.
  const apptest::HttpReply next = apptest::parseReply(post("page=insert&q1=second"));
  EXPECT_EQ(next.body, "<p>second</p>\r\n<p>&nbsp;</p>\r\n<p>&nbsp;</p>\r\n");
  EXPECT_EQ(storedSurveys(),
            (std::pair<int, std::vector<std::string>>{2, {"1:q1=first", "2:q1=second"}}));
}

TEST_F(PagesTest, TwoHundredSubmissionsFromEightClients) {
  serveOwnPages();
  // Each client posts 25 forms with a token of its own and checks that the end page shows
  // exactly that token and its answers.
  const std::string script = R"(
import http.client, sys, threading, urllib.parse
port = int(sys.argv[1])
errors = []
def client(c):
    for i in range(25):
        token = "c%d-%d" % (c, i)
        body = urllib.parse.urlencode([("page", "insert"), ("token", token), ("q1", "v%d" % c),
                                       ("q2", "<%d>" % i), ("Submit", "Send")])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("POST", "/", body, {"Content-Type": "application/x-www-form-urlencoded"})
        reply = conn.getresponse()
        page = reply.read().decode()
        conn.close()
        want = "<p>v%d</p>\r\n<p>&lt;%d&gt;</p>\r\n<p>%s</p>\r\n" % (c, i, token)
        if reply.status != 200 or page != want:
            errors.append("%s: %d %r" % (token, reply.status, page))
threads = [threading.Thread(target=client, args=(c,)) for c in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print("\n".join(errors[:5]) if errors else "ok")
)";
  const apptest::ProgramResult run = apptest::python(script, {std::to_string(port)});
  EXPECT_EQ(run.output, "ok\n");
  const auto [count, rows] = storedSurveys();
  EXPECT_EQ(count, 200);
  // Dense numbers, every survey whole, every token once.
  std::map<int, std::map<std::string, std::string>> surveys;
  for (const std::string& row : rows) {
    // In "12:token=c3-17" the number is 12, the name lies between the colon and the equals sign,
    // and the value is the rest.
    const size_t colon = row.find(':'), equals = row.find('=');
    surveys[std::stoi(row)][row.substr(colon + 1, equals - colon - 1)] = row.substr(equals + 1);
  }
  ASSERT_EQ(surveys.size(), 200u);
  std::set<std::string> tokens;
  for (int n = 1; n <= 200; ++n) {
    // Checked before surveys[n] is used, because operator[] would add an empty survey for a
    // missing number.
    ASSERT_EQ(surveys.count(n), 1u) << n;
    // Three rows remain of the five posted fields: token, q1 and q2.
    EXPECT_EQ(surveys[n].size(), 3u) << n;
    tokens.insert(surveys[n]["token"]);
    const std::string& token = surveys[n]["token"];
    // For token "c3-17" the part between the c and the dash is "3", so q1 must be "v3". A mismatch
    // would mean that answers of two clients were mixed in one survey.
    EXPECT_EQ(surveys[n]["q1"], "v" + token.substr(1, token.find('-') - 1));
  }
  EXPECT_EQ(tokens.size(), 200u);
}

}  // namespace
