// The program started without anywhere to show its windows: one line that says so and how to
// give it a display, and a non-zero exit code instead of the platform's abort.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/mainform.h"
#include "app/program.h"
#include "gui/form.h"
#include "gui/label.h"
#include "gui/services.h"
#include "support/apptest.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"
#include "tests/common/program.h"

namespace {

// Sets (or, with null, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old, had_ = true;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { had_ ? ::setenv(name_, previous_.c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

TEST(Display, WhatTheEnvironmentGives) {
  const struct {
    const char* platform;
    const char* display;
    const char* wayland;
    bool shown;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},    {nullptr, ":0", nullptr, true},
      {nullptr, nullptr, "wayland-0", true}, {nullptr, "", "", false},
      {"offscreen", nullptr, nullptr, true}, {"minimal", nullptr, nullptr, true},
      {"xcb", nullptr, "wayland-0", false},  {"xcb", ":1", nullptr, true},
      {"wayland", ":1", nullptr, false},     {"wayland", nullptr, "wayland-1", true},
  };
  for (const auto& c : cases) {
    ScopedEnv platform("QT_QPA_PLATFORM", c.platform), display("DISPLAY", c.display),
        wayland("WAYLAND_DISPLAY", c.wayland);
    const std::string message = missingDisplayMessage();
    EXPECT_EQ(message.empty(), c.shown)
        << (c.platform ? c.platform : "-") << " " << (c.display ? c.display : "-") << " "
        << (c.wayland ? c.wayland : "-");
    if (!message.empty()) {
      EXPECT_EQ(message.find('\n'), std::string::npos) << "one line";
      EXPECT_NE(message.find("DISPLAY"), std::string::npos) << "it says how to give one";
    }
  }
}

TEST(Display, TheProgramSaysItInOneLineAndEndsWithACode) {
  apptest::TempDir folder;
  const std::string program = ORV_BINARY_DIR "/app/sondrel";
  const struct {
    const char* name;
    std::vector<std::string> environment;
  } cases[] = {
      {"no display at all", {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}},
      // A display named that no server answers: the platform cannot be opened.
      {"a display nobody serves", {"QT_QPA_PLATFORM=xcb", "DISPLAY=:97", "WAYLAND_DISPLAY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment = c.environment;
    environment.push_back("HOME=" + folder.path());
    environment.push_back("XDG_RUNTIME_DIR=" + folder.path());
    const orvtest::ProgramResult run = orvtest::runProgram(
        {"/usr/bin/env", "-C", folder.path(), program}, environment, std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 1) << run.describe();
    EXPECT_TRUE(run.output.starts_with("sondrel: no display")) << run.output;
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: " << run.output;
    EXPECT_FALSE(std::filesystem::exists(folder.file("Sondrel.orv"))) << "nothing was opened";
  }
}

}  // namespace

namespace {

// Answers every modal form at once and reports the text of its "msg" label.
class ReportingDriver final : public gui::ModalDriver {
 public:
  explicit ReportingDriver(orvtest::Pipe& report) : report_(report) {}
  int runModal(gui::Form& form) override {
    if (auto* msg = form.findChild<gui::Label*>("msg")) {
      const std::string text = msg->caption().toStdString() + "\n";
      report_.put(text.data(), text.size());
    }
    form.setModalResult(gui::mrOk);
    return gui::mrOk;
  }
  int runMessageBox(const gui::MessageBoxRequest& request, QWidget*) override {
    const std::string text = "box: " + request.text.toStdString() + "\n";
    report_.put(text.data(), text.size());
    return gui::mrOk;
  }

 private:
  orvtest::Pipe& report_;
};

TEST(DatabaseOpen, AFileThatCannotBeOpenedEndsTheProgramWithCodeOne) {
  orvtest::DatabaseDir folder;
  ASSERT_TRUE(std::filesystem::create_directory(folder.file("Sondrel.orv")));  // in the way
  // In a child, since the program ends: the window is built there, with its answers reported.
  orvtest::ChildProcess child([&](orvtest::Pipe& report) -> int {
    if (::chdir(folder.path().c_str()) != 0) return 100;
    apptest::ensureApp();
    ReportingDriver driver(report);
    gui::ScopedService<gui::ModalDriver> modal(driver);
    TMainForm window(nullptr);
    return 101;  // not reached: the constructor ends the process
  });
  const orvtest::ChildStatus status = child.wait(60000);
  std::string reported;
  for (char c; (c = child.reports().get(1000)) != 0;) reported += c;
  EXPECT_TRUE(status.exitedWith(1)) << status.describe();
  EXPECT_EQ(reported, "File to open database.\n");
}

}  // namespace
