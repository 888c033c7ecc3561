#include "app/server.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/database.h"
#include "app/pages.h"
#include "engine/base/sync.h"
#include "www/queue.h"

namespace surveyServer {
namespace {

struct ServerStart {
  std::string address;
  std::function<void(const std::string&)> onFailure;
};

// stateMutex guards queue, stopping and threadEnded; the threads are joined outside it.
std::mutex stateMutex;
std::condition_variable endedSignal;
std::unique_ptr<QueueManager> queue;
bool stopping = false;
bool threadEnded = true;  // the server thread has ended (or was never started)
dbThread serverThread;

// The server thread's end: its queue's workers are joined, then the window thread may go on.
void threadDone() {
  std::lock_guard<std::mutex> lock(stateMutex);
  threadEnded = true;
  endedSignal.notify_all();
}

// Builds the queue manager (8 workers, 1000 connection slots) unless a stop came first.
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

// Takes the queue out of stop()'s reach, stops it and joins its workers.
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

}  // namespace

void start(const std::string& address, std::function<void(const std::string& reason)> onFailure) {
  serverThread.join();  // a thread that failed to listen has ended already
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    stopping = false;
    threadEnded = false;
  }
  auto* argument = new ServerStart{address, std::move(onFailure)};
  serverThread.create(serverThreadProc, argument);
  if (!serverThread.isCreated()) {  // the thread owns its argument only once it runs
    std::unique_ptr<ServerStart> unused(argument);
    threadDone();
    if (unused->onFailure) unused->onFailure("the server thread could not be started");
  }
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

}  // namespace surveyServer

void serverThreadProc(void* argument) {
  std::unique_ptr<surveyServer::ServerStart> start(
      static_cast<surveyServer::ServerStart*>(argument));
  if (!webServer.open(start->address.c_str(), socket_t::sockKindTcp, 5)) {
    std::fputs("Failed to open WWW session\n", stderr);
    char reason[128] = "";
    if (socket_t* listener = webServer.listener()) listener->describeError(reason, sizeof reason);
    webServer.close();
    if (start->onFailure) start->onFailure(reason);
    surveyServer::threadDone();
    return;
  }
  if (surveyServer::startQueue()) surveyServer::runningQueue()->runAcceptLoop();
  surveyServer::dropQueue();
  webServer.close();
  surveyServer::threadDone();
}
