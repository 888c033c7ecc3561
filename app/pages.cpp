#include "app/pages.h"

#include <QFile>

#include <cstring>

#include "app/database.h"
#include "app/mainform.h"
#include "app/tables.h"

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
