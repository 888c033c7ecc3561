/*
 * Gives the application's tests their sample grid, file access, child processes, HTTP replies,
 * sockets and a scripted spreadsheet application. Each object of the fake passes its calls to
 * FakeSpreadsheet::call, which logs them and then throws a configured error or answers, often with
 * a further object, so a single log keeps the order of calls across objects. python and curl both
 * run through runProgram, and httpGet feeds curl's reply to parseReply.
 */
#include "support/apptest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "gui/grid.h"
#include "sheet/utf.h"

namespace apptest {

void fillTally(gui::StringGrid& grid, int dataRows) {
  grid.setColCount(4);
  grid.setFixedCols(0);
  grid.setRowCount(1 + dataRows);
  const char* header[] = {"Name", "Value", "Count", "Ratio"};
  const int widths[] = {100, 350, 100, 100};
  for (int c = 0; c < 4; ++c) {
    grid.setCell(c, 0, header[c]);
    grid.setColWidth(c, widths[c]);
  }
  for (int r = 1; r <= dataRows; ++r) {
    // Pads to three digits: 7 gives "r007". Numbers from 1000 on simply grow longer.
    const QString id = QStringLiteral("r%1").arg(r, 3, 10, QChar('0'));
    grid.setCell(0, r, id);
    grid.setCell(1, r, "answer " + id);
    grid.setCell(2, r, QString::number(r));
    // Equal to the count up to row 99; row 100 gives 0 and row 150 gives 50.
    grid.setCell(3, r, QString::number(r % 100));
  }
  // With no data rows the header is the only row, and it is left unfixed.
  grid.setFixedRows(dataRows > 0 ? 1 : 0);
}

std::string readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

void writeFile(const QString& path, const std::string& bytes) {
  QFile file(path);
  // Truncating matters when the new content is shorter: no tail of the old file remains.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error("cannot write");
  file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// Strings keep quotes in the log, so the number 1 and the text "1" can be told apart.
std::string describe(const sheet::Variant& value) {
  using Type = sheet::Variant::Type;
  switch (value.type()) {
    case Type::empty: return "empty";
    case Type::boolean: return value.toBool() ? "true" : "false";
    case Type::integer: return std::to_string(value.toInt());
    case Type::real: {
      char buffer[32];
      // %g keeps six significant digits: 0.5 logs as 0.5, but 1234567.0 as 1.23457e+06.
      std::snprintf(buffer, sizeof buffer, "%g", value.toDouble());
      return buffer;
    }
    case Type::string: return "\"" + value.toUtf8() + "\"";
    case Type::object: return "object";
  }
  return "?";
}

namespace {

// One object of the fake; its members are whatever is asked for, numbered as first named.
class FakeObject final : public sheet::Dispatch {
 public:
  FakeObject(FakeSpreadsheet& owner, std::string name) : owner_(owner), name_(std::move(name)) {}

  // An id is the name's index in names_, which only grows, so ids stay valid. No name is ever
  // reported as unknown, and names that differ in case get different ids.
  sheet::DispId idOfName(std::string_view name, sheet::Lcid) override {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<sheet::DispId>(i);
    }
    names_.emplace_back(name);
    return static_cast<sheet::DispId>(names_.size() - 1);
  }

  sheet::Variant invoke(sheet::DispId id, sheet::Lcid locale, sheet::CallKind kind,
                        std::span<const sheet::Variant> args) override {
    // at() throws std::out_of_range for an id that idOfName did not hand out.
    return owner_.call(name_, names_.at(static_cast<size_t>(id)), locale, kind, args);
  }

 private:
  // A plain reference: the FakeSpreadsheet must outlive each object still held by the code under
  // test.
  FakeSpreadsheet& owner_;
  std::string name_;
  std::vector<std::string> names_;
};

}  // namespace

FakeSpreadsheet::FakeSpreadsheet()
    : installed_("excel.application", [this]() -> sheet::DispatchPtr {
        // Logged before the check for failure, so a refused creation shows in the log too.
        log.push_back("create excel.application");
        if (auto it = failing.find("create"); it != failing.end())
          throw sheet::AutomationError(it->second, "refused");
        return std::make_shared<FakeObject>(*this, "app");
      }) {}

// The entry is logged before failures are looked up, so a call that throws is still recorded.
sheet::Variant FakeSpreadsheet::call(const std::string& object, std::string_view member,
                                     sheet::Lcid locale, sheet::CallKind kind,
                                     std::span<const sheet::Variant> args) {
  std::string entry =
      object + "." + std::string(member) + " " + std::string(sheet::callKindName(kind)) + "(";
  for (size_t i = 0; i < args.size(); ++i) entry += (i ? ", " : "") + describe(args[i]);
  entry += ")";
  // The number is written in decimal.
  if (locale != sheet::kSystemDefaultLocale) entry += " locale=" + std::to_string(locale);
  log.push_back(entry);

  // The key leaves out the kind of call, so an entry in failing strikes reading, setting and
  // calling a member alike.
  const std::string key = object + "." + std::string(member);
  if (auto it = failing.find(key); it != failing.end())
    throw sheet::AutomationError(it->second, key + " failed");
  // Each answer is a new object with its own ids; only the name tells what it stands for.
  auto make = [this](std::string name) {
    return sheet::Variant(std::make_shared<FakeObject>(*this, std::move(name)));
  };
  if (key == "app.WorkBooks") return make("books");
  if (key == "books.Open" || key == "books.Add") return make("book");
  if (key == "books.Count") return sheet::Variant(workbookCount);
  // Without an argument this is the collection; with 1 it is "sheet1". A text argument keeps its
  // quotes in the name.
  if (key == "book.Sheets")
    return args.empty() ? make("sheets") : make("sheet" + describe(args[0]));
  if (key == "sheets.Count") return sheet::Variant(sheetCount);
  if (key == "book.ActiveSheet") return make("active");
  if (key == "active.Cells") return make("cells");
  if (key == "cells.Item") {
    // The row is the first argument. With the default 65537, row 65536 is the last one accepted.
    if (args.size() == 2 && args[0].toInt() >= firstRefusedRow) {
      throw sheet::AutomationError(sheet::AutomationErrc::limitExceeded,
                                   "Row " + describe(args[0]) + " is beyond the last row");
    }
    return make("cell");
  }
  // Members not handled above succeed with an empty value.
  return sheet::Variant();
}

ProgramResult python(const std::string& script, const std::vector<std::string>& arguments,
                     std::chrono::seconds timeout) {
  TempDir work;
  const std::string path = work.file("script.py");
  writeFile(QString::fromStdString(path), script);
  // The script finds the caller's arguments from sys.argv[1] on.
  std::vector<std::string> argv{"/usr/bin/python3", "-I", path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv, {"HOME=" + work.path(), "PYTHONDONTWRITEBYTECODE=1"}, timeout);
}

std::string curl(const std::vector<std::string>& arguments) {
  // -q has to be the first argument to keep the configuration file out. -i adds the header lines
  // that parseReply expects. curl's own limit of 30 s ends before the 40 s given to runProgram.
  std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "-i", "--max-time", "30"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ProgramResult run = runProgram(argv, {}, std::chrono::seconds(40));
  return run.output;
}

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (QString::fromStdString(key).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
      return value;
  }
  return "<none>";
}

// For example, "HTTP/1.1 200 OK", "A: b", an empty line and "hi" give that status, the header
// {"A", "b"} and the body "hi".
HttpReply parseReply(const std::string& reply) {
  HttpReply parsed;
  size_t at = reply.find("\r\n");
  parsed.status = reply.substr(0, at);
  if (at == std::string::npos) return parsed;
  at += 2;
  for (;;) {
    const size_t end = reply.find("\r\n", at);
    // A reply cut off within its headers keeps the complete lines read so far and has an empty
    // body.
    if (end == std::string::npos) return parsed;
    if (end == at) break;
    const std::string line = reply.substr(at, end - at);
    const size_t colon = line.find(':');
    // A line without a colon becomes a name with an empty value.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(' ') + 1);
    parsed.headers.emplace_back(line.substr(0, colon), value);
    at = end + 2;
  }
  // Here at stands on the CR LF of the empty line, so the body starts two bytes on.
  parsed.body = reply.substr(at + 2);
  return parsed;
}

std::string httpGet(int port, const std::string& path) {
  return parseReply(curl({"http://127.0.0.1:" + std::to_string(port) + path})).body;
}

void processEvents(int ms) {
  QElapsedTimer timer;
  timer.start();
  // The time is checked only between passes, so a slow event handler can overrun ms.
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
    ::usleep(1000);
  }
}

StalledClient::StalledClient(int port, const std::string& bytes) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // True only when all bytes were taken by the socket; a short send counts as a failure. The
  // constructor does not throw, so callers have to ask connected(). MSG_NOSIGNAL turns SIGPIPE
  // into an error result.
  connected_ =
      fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void StalledClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor call close() again after an explicit one without closing a reused
  // descriptor.
  fd_ = -1;
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the initialisation, so the kernel picks a free one and getsockname tells
  // which.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace apptest
