// The program killed with SIGKILL while 8 clients submit, again and again at random moments:
// after each restart every submission whose end page arrived is stored exactly once, the
// survey numbers run densely from 1 to Config.id, no survey is half stored, and the database
// file's committed state is sound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/database.h"
#include "app/tables.h"
#include "support/apptest.h"
#include "support/programtest.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 50;
constexpr int kClients = 8;
constexpr char kVariables[] = "&a=1&b=two&c=%3C3%3E";  // with the token: 4 rows a survey

// One POST of a survey with the token; true when the whole end page with the token came back.
bool submit(int port, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool acknowledged = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string body = "page=insert&token=" + token + kVariables;
    const std::string request =
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string reply;
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
      acknowledged = reply.starts_with("HTTP/1.1 200 OK\r\n") &&
                     reply.ends_with("\r\n\r\n<" + token + ">\r\n");
    }
  }
  ::close(fd);
  return acknowledged;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Starts the program in folder, its output appended to log (the child execs it).
std::unique_ptr<orvtest::ChildProcess> startProgram(const std::string& folder,
                                                    const std::string& log) {
  return std::make_unique<orvtest::ChildProcess>([folder, log]() -> int {
    if (::chdir(folder.c_str()) != 0) return 126;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    ::setenv("HOME", folder.c_str(), 1);
    const char* program = ORV_BINARY_DIR "/app/sondrel";
    ::execl(program, program, static_cast<char*>(nullptr));
    return 127;
  });
}

// What the database holds, read by this process while the program runs and no client submits.
struct StoredState {
  int32_t count = -1;                                             // Config.id
  std::map<int32_t, std::map<std::string, std::string>> surveys;  // number -> name -> value
  std::map<std::string, std::vector<int32_t>> tokens;             // token -> its numbers
  int rows = 0;
};

StoredState readState() {
  StoredState state;
  EXPECT_TRUE(surveyDatabase.open("Sondrel", nullptr, 0xFFFFFFFF, 0));
  {
    dbCursor<Config> config;
    if (config.selectAll() > 0) state.count = config->id;
    dbCursor<Survey> rows;
    if (rows.selectAll() > 0) {
      do {
        ++state.rows;
        state.surveys[rows->id][rows->name] = rows->value;
        if (std::string(rows->name) == "token") state.tokens[rows->value].push_back(rows->id);
      } while (rows.next() != nullptr);
    }
  }
  surveyDatabase.commit();
  surveyDatabase.close();
  return state;
}

TEST(Crash, KilledWhileEightClientsSubmit) {
  orvtest::DatabaseDir folder;  // removes what the last killed program left in /dev/shm
  ASSERT_EQ(::chdir(folder.path().c_str()), 0);
  const int port = apptest::freePort();
  apptest::writeFile(QString::fromStdString(folder.file("end.htm")),
                     "Content-type: text/plain\n\n<<#token>>\n");
  {
    ASSERT_TRUE(surveyDatabase.open("Sondrel", nullptr, 0xFFFFFFFF, 0));
    const std::string end = folder.file("end.htm");
    Config config{0, port, true, "", end.c_str()};
    dbInsert(config);
    surveyDatabase.commit();
    surveyDatabase.close();
  }
  const std::string log = folder.file("program.log");

  std::mt19937 random(std::random_device{}());
  std::set<std::string> acknowledged;  // every token whose end page arrived, all rounds
  int killsDuringSubmissions = 0;
  double startSeconds = 0;  // from starting the program to its listening
  const auto started = Clock::now();
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto starting = Clock::now();
    std::unique_ptr<orvtest::ChildProcess> program = startProgram(folder.path(), log);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!accepts(port) && !program->finished() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(program->finished()) << "the program ended (" << program->wait().describe()
                                      << "): " << apptest::readFile(QString::fromStdString(log));
    ASSERT_TRUE(accepts(port)) << "the restarted program does not listen";
    startSeconds += std::chrono::duration<double>(Clock::now() - starting).count();

    // The state the restart recovered, before any client of this round submits.
    const StoredState state = readState();
    ASSERT_GE(state.count, 0);
    EXPECT_EQ(static_cast<int32_t>(state.surveys.size()), state.count)
        << "every number from 1 to Config.id has its survey";
    if (!state.surveys.empty()) {
      EXPECT_EQ(state.surveys.begin()->first, 1);
      EXPECT_EQ(state.surveys.rbegin()->first, state.count);
    }
    for (const auto& [number, variables] : state.surveys) {
      EXPECT_EQ(variables.size(), 4u) << "survey " << number << " is half stored";
    }
    EXPECT_EQ(state.rows, 4 * state.count);
    for (const auto& [token, numbers] : state.tokens) {
      EXPECT_EQ(numbers.size(), 1u) << token << " is stored more than once";
    }
    for (const std::string& token : acknowledged) {
      EXPECT_EQ(state.tokens.count(token), 1u) << token << " was answered but is not stored";
    }
    if (::testing::Test::HasFailure() || round == kRounds) break;

    // Eight clients submit until the program is gone; it is killed once a random number of
    // end pages of this round have arrived.
    std::atomic<int> answered{0};
    std::atomic<bool> gone{false};
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; !gone; ++i) {
          const std::string token =
              "r" + std::to_string(round) + "c" + std::to_string(c) + "n" + std::to_string(i);
          if (submit(port, token)) {
            std::lock_guard<std::mutex> lock(mutex);
            acknowledged.insert(token);
            ++answered;
          }
        }
      });
    }
    const int killAfter = std::uniform_int_distribution<int>(0, 40)(random);
    const auto killDeadline = Clock::now() + std::chrono::seconds(20);
    while (answered < killAfter && Clock::now() < killDeadline) std::this_thread::yield();
    EXPECT_TRUE(program->kill(SIGKILL).killedBy(SIGKILL));
    gone = true;
    for (std::thread& t : clients) t.join();
    killsDuringSubmissions += answered > 0;

    // The killed program's file is sound: its last commit, which the next open restores
    // (exit code 4: not closed cleanly), or the file as it is when the run changed nothing.
    const apptest::ProgramResult check =
        apptest::runProgram({ORV_BINARY_DIR "/tools/dbcheck", folder.file("Sondrel.orv")}, {},
                            std::chrono::seconds(30));
    EXPECT_TRUE(check.exitCode == 4 || check.exitCode == 0) << check.output;
    EXPECT_NE(check.output.find(" OK"), std::string::npos) << check.output;
  }
  EXPECT_GE(killsDuringSubmissions, kRounds / 2) << "most kills came while surveys were stored";
  EXPECT_FALSE(acknowledged.empty());
  std::printf("%d kills in %.1f s (%.1f s of it starting the program), %zu surveys answered\n",
              kRounds, std::chrono::duration<double>(Clock::now() - started).count(), startSeconds,
              acknowledged.size());
}

}  // namespace
