// The server thread of the survey pages and its queue manager (no Qt here: the server's headers
// are kept apart from the window library's keywords).
#pragma once

#include <chrono>
#include <functional>
#include <string>

// The server thread and its queue manager. Window thread only, except that the server thread
// reports a listener that could not be opened through onFailure (called on that thread).
namespace surveyServer {

// Starts the server thread on address ("localhost:<port>"). Requires: no server running.
void start(const std::string& address, std::function<void(const std::string& reason)> onFailure);

// True while a queue manager serves connections (the listener is open).
bool listening();

// Stops the accept loop and the workers, and waits at most bound for the server thread and the
// workers to end. True when every thread has ended (also when no server was started).
bool stop(std::chrono::milliseconds bound);

}  // namespace surveyServer

// The server thread's body: opens webServer on the address, builds the queue manager with 8
// workers and 1000 connection slots and runs its accept loop until the queue is stopped.
void serverThreadProc(void* argument);
