// The survey program measured as its operator meets it, in one run:
//  - durable submissions per second through the real server (the program's main window with
//    its server, in this process; wrk posts a form of 10 variables on a new connection for
//    every request) at 8 and at 64 connections, with p50 and p99 latency, beside the commit
//    rate that the same machine's flushes allow: two flushes per commit of a mapped file of the
//    database's size, after changing the pages that one submission's commit changes;
//  - the tally of 100,000 stored submissions of 10 variables (the main window's "&Update")
//    beside SQLite's GROUP BY over the same rows.
//
// Usage: bench_app [seconds per wrk run] [submissions in the tally] [rounds]
//        (defaults 10, 100000 and 3; server runs and limits alternate, medians with spread)
// Files go under $TMPDIR. Informative only: nothing here fails on a time.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/database.h"
#include "app/mainform.h"
#include "app/pages.h"
#include "app/server.h"
#include "app/tables.h"
#include "bench/common/measure.h"
#include "engine/storage/file.h"
#include "gui/grid.h"
#include "gui/services.h"

namespace {

using Clock = std::chrono::steady_clock;

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "bench_app: %s: %s\n", what, detail.c_str());
  std::exit(1);
}

double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// No browser is opened for the server's address.
class NoShell final : public gui::Shell {
 public:
  bool open(const QString&, const QString&, const QString&, gui::ShowMode, QWidget*) override {
    return true;
  }
};

int freePort() {
  const std::string port =
      run("/usr/bin/python3 -I -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
          "print(s.getsockname()[1])'");
  return std::atoi(port.c_str());
}

int32_t storedSurveys() {
  int32_t count = 0;
  {
    dbCursor<Config> config;
    if (config.selectAll() > 0) count = config->id;
  }
  surveyDatabase.commit();
  return count;
}

// ---- submissions through the server ----

struct WrkResult {
  int connections = 0;
  double requestsPerSecond = 0;
  std::string p50, p99;
  long long non200 = -1;
  double storedPerSecond = 0;  // surveys stored during the run / its seconds
};

double milliseconds(const std::string& latency) {
  const double v = std::atof(latency.c_str());
  if (latency.ends_with("us")) return v / 1000;
  if (latency.ends_with("ms")) return v;
  if (latency.ends_with("s")) return v * 1000;
  return v;
}

WrkResult runWrk(int port, int connections, int seconds) {
  WrkResult r;
  r.connections = connections;
  const std::string script = ORV_SOURCE_DIR "/bench/app/post.lua";
  const int threads = std::min(connections, 4);
  const int32_t before = storedSurveys();
  const auto start = Clock::now();
  const std::string out =
      run("wrk -t " + std::to_string(threads) + " -c " + std::to_string(connections) + " -d " +
          std::to_string(seconds) + "s --latency -s " + script +
          " http://127.0.0.1:" + std::to_string(port) + "/ 2>&1");
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  r.storedPerSecond = (storedSurveys() - before) / elapsed;
  auto field = [&out](const std::string& key) {
    const size_t at = out.find(key);
    if (at == std::string::npos) return std::string();
    size_t from = out.find_first_not_of(" \t", at + key.size());
    return out.substr(from, out.find_first_of(" \t\n", from) - from);
  };
  r.requestsPerSecond = std::atof(field("Requests/sec:").c_str());
  r.p50 = field(" 50%");
  r.p99 = field(" 99%");
  const std::string non200 = field("non-200");
  r.non200 = non200.empty() ? -1 : std::atoll(non200.c_str());
  if (r.requestsPerSecond == 0) fail("wrk", out);
  return r;
}

// ---- the flush limit ----

// The pages one submission's commit changes: compared before and after it, page by page (the
// header page apart).
struct CommitPages {
  std::vector<size_t> first;
  bool header = false;
};

CommitPages pagesOfOneSubmission(const std::string& path, int port) {
  // A view of the file of our own: it shares the page cache with the database's mapping.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const size_t size = std::filesystem::file_size(path);
  const char* view = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  if (view == MAP_FAILED) fail("limit", "mmap of the database");
  std::vector<char> copy(view, view + size);
  run("curl -q -s -o /dev/null --data-raw 'page=insert&q1=Yes&q2=No&q3=Maybe&q4=1&q5=2&q6=3&q7=4"
      "&q8=5&q9=often&q10=never&Submit=Send' http://127.0.0.1:" +
      std::to_string(port) + "/");
  CommitPages pages;
  const size_t page = 4096;
  for (size_t p = 0; p * page < size; ++p) {
    const size_t n = std::min(page, size - p * page);
    if (std::memcmp(view + p * page, copy.data() + p * page, n) == 0) continue;
    if (p == 0) {
      pages.header = true;
    } else {
      pages.first.push_back(p);
    }
  }
  ::munmap(const_cast<char*>(view), size);
  ::close(fd);
  return pages;
}

// Commits per second that two flushes of the database's file allow, changing the same pages: a
// copy of the file mapped as the engine maps it (dbFile), its cached pages dropped first.
double flushLimit(const std::string& databasePath, const CommitPages& pages, int commits) {
  const std::string path = databasePath + ".limit";
  std::filesystem::copy_file(databasePath, path, std::filesystem::copy_options::overwrite_existing);
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  dbFile file;
  if (file.open(path.c_str(), "limit", false, 0) != 0) fail("limit", "open of the copy");
  char* base = file.getAddress();
  auto pair = [&](int i) {
    // The first flush writes the changed pages and the header (a commit's first flush point
    // writes the header too, its working root), the second the header alone.
    for (size_t p : pages.first) std::memcpy(base + p * 4096, &i, sizeof i);
    std::memcpy(base + 128, &i, sizeof i);
    if (file.flush() != 0) fail("limit", "flush");
    std::memcpy(base + 64, &i, sizeof i);  // the header: the root switch
    if (file.flush() != 0) fail("limit", "flush");
  };
  for (int i = 0; i < commits / 10 + 1; ++i) pair(i);  // warm up
  const double seconds = secondsOf([&] {
    for (int i = 0; i < commits; ++i) pair(i);
  });
  file.close();
  std::filesystem::remove(path);
  return commits / seconds;
}

// ---- the tally ----

const char* const kAnswers[] = {"Yes", "No", "Maybe", "1", "2", "3", "4", "5", "often", "never"};

std::string answerOf(int survey, int question) {
  return kAnswers[(survey * 7 + question * 13 + survey / 3) % 10];
}

// What "&Clear" does, without its question.
void clearSurveys() {
  surveyDatabase.beginWriteTransaction();
  {
    dbCursor<Survey> rows(dbCursorForUpdate);
    if (rows.selectAll() > 0) rows.deleteSelected();
    dbCursor<Config> config(dbCursorForUpdate);
    config.selectAll();
    config->id = 0;
    config.update();
  }
  surveyDatabase.commit();
}

void storeTallySurveys(int surveys) {
  for (int first = 0; first < surveys; first += 10000) {
    surveyDatabase.beginWriteTransaction();
    {
      dbCursor<Config> config(dbCursorForUpdate);
      config.selectAll();
      for (int s = first; s < std::min(surveys, first + 10000); ++s) {
        config->id += 1;
        for (int q = 1; q <= 10; ++q) {
          const std::string name = "q" + std::to_string(q), value = answerOf(s, q);
          Survey row{config->id, name.c_str(), value.c_str()};
          dbInsert(row);
        }
      }
      config.update();
    }
    surveyDatabase.commit();
  }
}

void sqliteCheck(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(what, sqlite3_errmsg(db));
}

// SQLite with the same rows; returns the seconds of GROUP BY name, value (ordered, as the tally
// shows them), every result row read.
std::vector<double> sqliteGroupBy(const std::string& path, int surveys, int rounds,
                                  long long& groups) {
  sqlite3* db = nullptr;
  sqliteCheck(sqlite3_open(path.c_str(), &db), db, "sqlite open");
  sqliteCheck(sqlite3_exec(db, "CREATE TABLE survey(id INTEGER, name TEXT, value TEXT)", nullptr,
                           nullptr, nullptr),
              db, "sqlite create");
  sqlite3_stmt* insert = nullptr;
  sqliteCheck(sqlite3_prepare_v2(db, "INSERT INTO survey VALUES(?,?,?)", -1, &insert, nullptr), db,
              "sqlite prepare");
  sqliteCheck(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "sqlite begin");
  for (int s = 0; s < surveys; ++s) {
    for (int q = 1; q <= 10; ++q) {
      const std::string name = "q" + std::to_string(q), value = answerOf(s, q);
      sqlite3_bind_int(insert, 1, s + 1);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, value.c_str(), -1, SQLITE_TRANSIENT);
      sqliteCheck(sqlite3_step(insert), db, "sqlite insert");
      sqlite3_reset(insert);
    }
  }
  sqliteCheck(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "sqlite commit");
  sqlite3_finalize(insert);
  sqlite3_stmt* query = nullptr;
  sqliteCheck(
      sqlite3_prepare_v2(db,
                         "SELECT name, value, count(*) FROM survey WHERE name NOT GLOB 'Z*' "
                         "GROUP BY name, value ORDER BY name, value",
                         -1, &query, nullptr),
      db, "sqlite prepare");
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    groups = 0;
    times.push_back(secondsOf([&] {
      while (sqlite3_step(query) == SQLITE_ROW) {
        ++groups;
        (void)sqlite3_column_text(query, 0);
        (void)sqlite3_column_text(query, 1);
        (void)sqlite3_column_int(query, 2);
      }
      sqlite3_reset(query);
    }));
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int tallySurveys = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string folder = bench::makeScratchFolder("bench-app");
  if (::chdir(folder.c_str()) != 0) fail("chdir", folder);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("XDG_RUNTIME_DIR", folder.c_str());
  QApplication application(argc, argv);
  NoShell noShell;
  gui::ScopedService<gui::Shell> shell(noShell);
  {
    FILE* end = std::fopen("end.htm", "w");
    std::fputs("Content-type: text/html\n\n<p>Thank you: <#q1> <#q2> <#q10></p>\n", end);
    std::fclose(end);
  }

  TMainForm window(nullptr);
  const int port = freePort();
  window.endHTMLFile->setText(QString::fromStdString(folder + "/end.htm"));
  window.refreshFileButtonClick();
  window.port->setText(QString::number(port));
  window.startServerButtonClick();
  for (int i = 0; i < 1000 && !surveyServer::listening(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!surveyServer::listening()) fail("server", "does not listen");

  std::printf("bench_app: files on %s (%s)\n", folder.c_str(), bench::fileSystemOf(folder).c_str());
  std::printf("\nsubmissions through the server (wrk, a new connection per request, %d s each)\n",
              seconds);
  runWrk(port, 8, 1);  // warm up
  const CommitPages pages = pagesOfOneSubmission(folder + "/Sondrel.orv", port);
  // The server and the limit take turns, so that both see the same load of the machine.
  struct Series {
    int connections;
    std::vector<double> rates, limits, ratios, p50, p99;
    long long non200 = 0;
  };
  std::vector<Series> series(2);
  series[0].connections = 8;
  series[1].connections = 64;
  for (int round = 0; round < rounds; ++round) {
    for (Series& s : series) {
      const double limit = flushLimit(folder + "/Sondrel.orv", pages, 300);
      const WrkResult r = runWrk(port, s.connections, seconds);
      s.rates.push_back(r.requestsPerSecond);
      s.limits.push_back(limit);
      s.ratios.push_back(r.requestsPerSecond / limit);
      s.p50.push_back(milliseconds(r.p50));
      s.p99.push_back(milliseconds(r.p99));
      s.non200 += r.non200;
    }
  }
  std::printf(
      "flush limit: two flushes of a copy of the file, changing the %zu + %d pages that one "
      "submission's commit changes\n",
      pages.first.size(), pages.header ? 1 : 0);
  for (const Series& s : series) {
    const bench::Summary rate = bench::summarize(s.rates), limit = bench::summarize(s.limits),
                         ratio = bench::summarize(s.ratios), p50 = bench::summarize(s.p50),
                         p99 = bench::summarize(s.p99);
    std::printf(
        "  %2d connections: %s submissions/s  limit %s commits/s  ratio %.2f  p50 %.1f ms  "
        "p99 %.1f ms  non-200 %lld\n",
        s.connections, bench::show(rate).c_str(), bench::show(limit).c_str(), ratio.median,
        p50.median, p99.median, s.non200);
  }
  const double ratio8 = bench::summarize(series[0].ratios).median;
  const double p99at8 = bench::summarize(series[0].p99).median;
  std::printf("  aim at 8 connections: 0.80 of the limit (%s) and p99 under 20 ms (%s)\n",
              ratio8 >= 0.8 ? "met" : "not met", p99at8 < 20 ? "met" : "not met");

  surveyServer::stop(std::chrono::seconds(10));

  // The tally.
  std::printf("\ntally of %d submissions of 10 variables (%d rows)\n", tallySurveys,
              tallySurveys * 10);
  clearSurveys();
  storeTallySurveys(tallySurveys);
  std::vector<double> tally;
  for (int r = 0; r < 3; ++r) tally.push_back(secondsOf([&] { window.refreshButtonClick(); }));
  long long groups = 0;
  const std::vector<double> sqlite =
      sqliteGroupBy(folder + "/survey.sqlite", tallySurveys, 3, groups);
  const bench::Summary ours = bench::summarize(tally), theirs = bench::summarize(sqlite);
  std::printf("  tally (select order by name, value; group; ratios; grid of %d rows): %s ms\n",
              window.grid->rowCount() - 1, bench::show({ours.median * 1000, ours.spread}).c_str());
  std::printf("  SQLite GROUP BY name, value (%lld groups):                     %s ms\n", groups,
              bench::show({theirs.median * 1000, theirs.spread}).c_str());
  std::printf("  ratio (SQLite / tally): %.2f  aim: faster than SQLite: %s\n",
              theirs.median / ours.median, ours.median < theirs.median ? "met" : "not met");

  // Unlike the program, the benchmark closes its database, so that no named object of it
  // stays in /dev/shm.
  surveyDatabase.close();
  dbDatabase::removeUnusedNamedObjects((folder + "/Sondrel.orv").c_str());
  std::filesystem::remove_all(folder);
  std::fflush(stdout);
  std::_Exit(0);
}
