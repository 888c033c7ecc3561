// The server over a real database: every handler's transaction is ended, a handler that throws
// is rolled back, and the database file is never served.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cstring>
#include "engine/storage/database.h"
#include "support/wwwtest.h"
#include "tests/common/testobject.h"
#include "www/queue.h"

using namespace wwwtest;

namespace {

dbDatabase* database = nullptr;
oid_t counterId = 0;

// The counter is a test object (in no table) holding one 32-bit number.
oid_t createCounter(dbDatabase& db) {
  return orvtest::createObject(db, std::string(sizeof(std::int32_t), '\0'));
}

int readCounter(dbDatabase& db) {
  std::int32_t value;
  std::memcpy(&value, orvtest::readObject(db, counterId).data(), sizeof value);
  return value;
}

void writeCounter(dbDatabase& db, std::int32_t value) {
  orvtest::updateObject(db, counterId,
                        std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

// Adds one to the counter under the write lock; the server's commit ends the transaction.
bool increment(WWWconnection& con) {
  database->beginWriteTransaction();
  writeCounter(*database, readCounter(*database) + 1);
  con << WWWconnection::outAsIs << "Content-type: text/plain\r\n\r\nok";
  return true;
}

// Changes the counter, then fails: the change must be rolled back.
bool incrementAndThrow(WWWconnection& con) {
  increment(con);
  throw std::runtime_error("half done");
}

bool start(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/plain\r\n\r\nstart";
  return true;
}

WWWpageEntry pages[] = {{"", start, 0, nullptr},
                        {"inc", increment, 0, nullptr},
                        {"incthrow", incrementAndThrow, 0, nullptr}};

class DbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd = std::make_unique<ChangeDir>(dir.path());
    ASSERT_TRUE(db.open("wwwdb", "survey.db"));
    database = &db;
    db.beginWriteTransaction();
    counterId = createCounter(db);
    db.commit();
    ASSERT_TRUE(api.open("127.0.0.1:0", socket_t::sockKindTcp, 256));
    port = listeningPort(*api.listener());
    queue = std::make_unique<QueueManager>(api, &db, 4, 100);
    loop = std::thread([this] { queue->runAcceptLoop(); });
  }
  void TearDown() override {
    if (queue) queue->stop();
    if (loop.joinable()) loop.join();
    queue.reset();  // joins the workers, which detached from the database
    api.close();
    if (db.isOpen()) db.close();
    database = nullptr;
    cwd.reset();
  }
  int counter() {
    db.beginWriteTransaction();
    int value = readCounter(db);
    db.commit();
    return value;
  }

  TempDir dir;
  std::unique_ptr<ChangeDir> cwd;
  dbDatabase db;
  HTTPapi api{&db, static_cast<int>(std::size(pages)), pages, false, 10};
  std::unique_ptr<QueueManager> queue;
  std::thread loop;
  int port = 0;
};

const std::string okReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 2     \r\nConnection: close\r\n"
    "Content-type: text/plain\r\n\r\nok";

TEST_F(DbServer, EveryHandlerIsCommittedAndAThrowingOneRolledBack) {
  std::vector<std::thread> clients;
  std::vector<std::string> replies(40);
  for (int i = 0; i < 40; ++i)
    clients.emplace_back(
        [&, i] { replies[i] = wwwtest::exchange(port, "GET /?page=inc HTTP/1.1\r\n\r\n"); });
  for (auto& t : clients) t.join();
  for (const std::string& r : replies) EXPECT_EQ(r, okReply);
  EXPECT_EQ(counter(), 40);

  EXPECT_EQ(wwwtest::exchange(port, "GET /?page=incthrow HTTP/1.1\r\n\r\n"),
            errorPage("500 Internal server error"));
  EXPECT_EQ(counter(), 40);
  // The lock was released by the rollback: the next handler runs.
  EXPECT_EQ(wwwtest::exchange(port, "GET /?page=inc HTTP/1.1\r\n\r\n"), okReply);
  EXPECT_EQ(counter(), 41);
}

TEST_F(DbServer, TheDatabaseFileIsNeverServed) {
  const std::string startReply =
      "HTTP/1.1 200 OK\r\nContent-Length: 5     \r\nConnection: close\r\n"
      "Content-type: text/plain\r\n\r\nstart";
  EXPECT_EQ(wwwtest::exchange(port, "GET /survey.db HTTP/1.1\r\n\r\n"), startReply);
  ASSERT_EQ(::symlink("survey.db", (dir.path() + "/link.html").c_str()), 0);
  EXPECT_EQ(wwwtest::exchange(port, "GET /link.html HTTP/1.1\r\n\r\n"), startReply);
  dir.write("plain.html", "plain");
  EXPECT_EQ(wwwtest::exchange(port, "GET /plain.html HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/html\r\n"
            "Connection: close\r\n\r\nplain");
}

}  // namespace
