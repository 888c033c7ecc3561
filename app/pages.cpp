#include "app/pages.h"

#include <QFile>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/database.h"
#include "app/mainform.h"
#include "app/tables.h"
#include "engine/base/sync.h"
#include "www/queue.h"

WWWpageEntry surveyPageTable[3] = {
    {"", startPage, 0, nullptr},
    {"start", startPage, 0, nullptr},
    {"insert", insertPage, 0, nullptr},
};

HTTPapi webServer(&surveyDatabase, 3, surveyPageTable, false, kSurveyReadTimeout);

WWWconnection* currentConnection = nullptr;

StartPageSlot startPageBuffer;

StartPageSlot::Text StartPageSlot::take() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

void StartPageSlot::replace(Text text) {
  Text previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(text_);
    text_ = std::move(text);
  }
  // previous is freed here unless a handler still holds it, outside the lock.
}

bool loadStartPageText(const std::string& path) {
  if (path.empty()) return false;
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return false;
  startPageBuffer.replace(std::make_shared<const std::string>(bytes.toStdString()));
  return true;
}

bool replyHtmlMessage(WWWconnection& con, const char* text) {
  con << WWWconnection::outAsIs << "Content-type: text/html\r\n\r\n" << text;
  return true;
}

bool startPage(WWWconnection& con) {
  const StartPageSlot::Text text = startPageBuffer.take();
  if (text) {
    // The text ends at its first zero byte; its own first lines are the reply's header lines.
    con << WWWconnection::outAsIs;
    con.append(text->c_str());
  } else {
    replyHtmlMessage(con, "Fail to open start HTML file.");
  }
  return true;
}

bool insertPage(WWWconnection& con) {
  // From here to the commit no other thread reads or writes the database: the numbering, the
  // end-page template and currentConnection are this worker's.
  surveyDatabase.beginWriteTransaction();
  std::string page;
  {
    dbCursor<Config> config(dbCursorForUpdate);
    config.selectAll();
    const int32_t n = config->id + 1;
    if (con.firstVariable()) {
      do {
        const char* name = con.variableName();
        if (std::strcmp(name, "page") == 0 || std::strcmp(name, "Submit") == 0) continue;
        Survey row;
        row.id = n;
        row.name = name;
        row.value = con.variableValue();
        dbInsert(row);
      } while (con.nextVariable());
    }
    config->id = n;
    config.update();
    currentConnection = &con;
    page = MainForm->endPageProducer.content();
  }
  con << WWWconnection::outAsIs;
  con.append(page.c_str());
  surveyDatabase.commit();
  return true;
}

// ---------------------------------------------------------------------------------------
// The server thread.

namespace surveyServer {
namespace {

struct ServerStart {
  std::string address;
  std::function<void(const QString&)> onFailure;
};

// guards queue, stopping and ended; the threads themselves are joined outside it.
std::mutex stateMutex;
std::condition_variable endedSignal;
std::unique_ptr<QueueManager> queue;
bool stopping = false;
bool threadEnded = true;  // the server thread has ended (or was never started)
dbThread serverThread;

}  // namespace

void start(const std::string& address, std::function<void(const QString& reason)> onFailure) {
  serverThread.join();  // a thread that failed to listen has ended already
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    stopping = false;
    threadEnded = false;
  }
  serverThread.create(serverThreadProc, new ServerStart{address, std::move(onFailure)});
}

bool listening() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return queue != nullptr && !stopping;
}

bool stop(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(stateMutex);
  stopping = true;
  if (queue) queue->stop();
  if (!endedSignal.wait_for(lock, bound, [] { return threadEnded; })) return false;
  lock.unlock();
  serverThread.join();
  // The server thread joined the workers before it ended.
  return true;
}

// The server thread's end: its queue's workers are joined, then the window thread may go on.
void threadDone() {
  std::lock_guard<std::mutex> lock(stateMutex);
  threadEnded = true;
  endedSignal.notify_all();
}

bool startQueue() {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (stopping) return false;
  queue = std::make_unique<QueueManager>(webServer, &surveyDatabase, 8, 1000);
  return true;
}

QueueManager* runningQueue() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return queue.get();
}

void dropQueue() {
  std::unique_ptr<QueueManager> done;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    done = std::move(queue);
  }
  if (done) {
    done->stop();
    done->join();
  }
}

}  // namespace surveyServer

void serverThreadProc(void* argument) {
  std::unique_ptr<surveyServer::ServerStart> start(
      static_cast<surveyServer::ServerStart*>(argument));
  if (!webServer.open(start->address.c_str(), socket_t::sockKindTcp, 5)) {
    std::fputs("Failed to open WWW session\n", stderr);
    char reason[128] = "";
    if (socket_t* listener = webServer.listener()) listener->describeError(reason, sizeof reason);
    webServer.close();
    if (start->onFailure) start->onFailure(QString::fromLocal8Bit(reason));
    surveyServer::threadDone();
    return;
  }
  if (surveyServer::startQueue()) surveyServer::runningQueue()->runAcceptLoop();
  surveyServer::dropQueue();
  webServer.close();
  surveyServer::threadDone();
}
