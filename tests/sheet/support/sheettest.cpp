#include "support/sheettest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sheet/utf.h"

namespace sheettest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sheet-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, std::chrono::seconds timeout) {
  RunResult result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The given variables replace inherited ones of the same name; no outside Python set-up leaks in.
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string_view name = nameOf(*e);
    bool replaced = name == "PYTHONPATH" || name == "PYTHONHOME";
    for (const std::string& given : environment) replaced = replaced || nameOf(given) == name;
    if (!replaced) envStrings.emplace_back(*e);
  }
  for (const std::string& e : environment) envStrings.push_back(e);
  std::vector<char*> env;
  for (std::string& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);  // a group of its own, so that a time-out also ends the programs it started
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::execve(args[0], args.data(), env.data());
    const char* message = "exec failed\n";
    (void)!::write(2, message, std::strlen(message));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ::setpgid(pid, pid);  // also here, so that the group exists whichever runs first
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto timeLeft = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  auto killGroup = [&] {
    result.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  char buffer[4096];
  for (;;) {
    const long long left = timeLeft();
    if (left <= 0) {
      killGroup();
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, 1000LL)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // The output has ended; the program still gets until the deadline to exit.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0) {
      if (timeLeft() <= 0) {
        killGroup();
      } else {
        ::usleep(10000);
      }
    }
  }
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

namespace {

void appendJsonString(std::string& out, std::u16string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
    }
  }
  out += '"';
}

}  // namespace

std::string expectedJson(const sheet::WorkbookData& workbook) {
  std::string out = "{\"sheets\": [";
  for (size_t s = 0; s < workbook.sheets.size(); ++s) {
    const sheet::SheetData& data = workbook.sheets[s];
    out += s ? ", {\"name\": " : "{\"name\": ";
    appendJsonString(out, data.name);
    out += ", \"cells\": [";
    bool first = true;
    for (const auto& [key, value] : data.cells) {
      out += first ? "[" : ",\n[";
      first = false;
      out += std::to_string(sheet::SheetData::rowOf(key)) + ", " +
             std::to_string(sheet::SheetData::columnOf(key)) + ", ";
      if (const auto* text = std::get_if<std::u16string>(&value)) {
        out += "\"s\", ";
        appendJsonString(out, *text);
      } else if (const auto* number = std::get_if<double>(&value)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g", *number);
        out += "\"n\", ";
        out += buffer;
      } else {
        out += std::get<bool>(value) ? "\"b\", true" : "\"b\", false";
      }
      out += "]";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

std::string readBack(const std::string& reader, const std::string& file,
                     const sheet::WorkbookData& expected) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0)
    return "missing " + python + " (scripts/setup.sh installs it)";
  if (reader == "gnumeric" && ::access("/usr/bin/ssconvert", X_OK) != 0) {
    return "missing /usr/bin/ssconvert: gnumeric is not installed (scripts/setup.sh installs it)";
  }
  if (reader == "libreoffice" && ::access("/usr/bin/soffice", X_OK) != 0) {
    return "missing /usr/bin/soffice: LibreOffice Calc is not installed (scripts/setup.sh installs "
           "it)";
  }
  TempDir work;
  const std::string expectedPath = work.file("expected.json");
  writeFile(expectedPath, expectedJson(expected));
  const std::string script = std::string(ORV_SOURCE_DIR) + "/tests/sheet/readback.py";
  const RunResult run =
      runProgram({python, script, reader, file, expectedPath, work.path()},
                 {"HOME=" + work.path(), "PYTHONIOENCODING=utf-8", "PYTHONDONTWRITEBYTECODE=1"},
                 std::chrono::seconds(30));
  if (run.timedOut) return reader + " timed out:\n" + run.output;
  if (run.exitCode != 0)
    return reader + " failed (exit " + std::to_string(run.exitCode) + "):\n" + run.output;
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace sheettest
