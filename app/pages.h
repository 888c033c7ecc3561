// What respondents meet: the web server with its three pages, the start page handler, the
// handler that stores one submission and answers it with the end page, and the start page text
// with its lifetime rule (the server thread is in server.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "www/http.h"

// "" and "start": the start page; "insert": a submission.
extern WWWpageEntry surveyPageTable[3];

// The program's one server: the three pages, keep-alive off, and a read time-out so that idle
// browser connections cannot hold every worker.
constexpr int kSurveyReadTimeout = 20;  // seconds
extern HTTPapi webServer;

// The connection whose end page is being rendered. Set and read only by the worker that holds
// the database's write lock inside insertPage.
extern WWWconnection* currentConnection;

// Sends the start page text, or "Fail to open start HTML file." when there is none. Takes no
// database lock.
bool startPage(WWWconnection& con);

// Stores one submission under the next survey number (Config.id + 1): one Survey row per
// variable other than "page" and "Submit", the new count, then the rendered end page as the
// reply, all in one write transaction. An exception leaves the transaction for the server to
// roll back (nothing of the submission is stored, and the respondent gets an error reply).
bool insertPage(WWWconnection& con);

// A whole reply: "Content-type: text/html", an empty line, then text HTML-escaped.
bool replyHtmlMessage(WWWconnection& con, const char* text);

// The start page text: immutable once loaded, reached through one slot under its own lock. A
// handler holds the text it took until it has appended it, so replacing or releasing the slot
// never frees a text in use.
class StartPageSlot {
 public:
  using Text = std::shared_ptr<const std::string>;

  Text take() const;
  void replace(Text text);
  void release() { replace(nullptr); }

 private:
  mutable std::mutex mutex_;  // guards text_ (the pointer, not the text)
  Text text_;
};
extern StartPageSlot startPageBuffer;

// Reads the start file whole (binary) into a new text of the slot. When the file cannot be
// opened nothing changes and the result is false. The text is sent up to its first zero byte.
bool loadStartPageText(const std::string& path);
