// The logging and developer commands; `open_log_directory` against a stand-in xdg-open put
// first on PATH that records its arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "commands/dev.h"
#include "commands/logs.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace parlowen::test {
namespace {

using namespace commands::logging;

class LoggingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
    if (const char* p = std::getenv("PATH")) old_path = p;
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    FakeApp::release(app);
  }

  // A folder holding only a stand-in xdg-open that writes its arguments, one a line, to
  // `called`, and PATH set to it.
  void stand_in_xdg_open() {
    std::filesystem::create_directories(bin.path());
    std::ofstream f(bin / "xdg-open");
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (bin / "called.tmp").string() << "'\nmv '"
      << (bin / "called.tmp").string() << "' '" << called().string() << "'\n";
    f.close();
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  std::filesystem::path called() const { return bin / "called"; }
  // A stand-in xdg-open that ends at once with `status`, as one does that finds nothing to
  // open a folder with.
  void failing_xdg_open(int status) {
    std::filesystem::create_directories(bin.path());
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit " << status << "\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  commands::CommandResult<commands::Null> open_logs() { return app->runtime().block_on(open_log_directory(app)); }

  // The stand-in's arguments once it ran (it is not waited for by the command).
  std::optional<std::string> wait_called() {
    for (int i = 0; i < 1000; ++i) {
      if (std::filesystem::exists(called())) {
        std::ifstream in(called());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::filesystem::path logs() const { return app->dir() / "data" / "logs"; }

  std::shared_ptr<FakeApp> app;
  TempDir bin;
  std::string old_path = "/usr/bin:/bin";
};

TEST_F(LoggingCommands, FrontendLinesTakeTheirLevelOnlyFromTheExactWords) {
  LogCapture capture;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"error", "ERROR"}, {"warn", "WARN"}, {"debug", "DEBUG"}, {"WARN", "INFO"},
      {"info", "INFO"},   {"log", "INFO"},  {"", "INFO"},
  };
  for (const auto& [level, _] : cases) ASSERT_TRUE(log_from_frontend(level, "from " + level));
  ASSERT_TRUE(log_from_frontend("info", ""));
  ASSERT_TRUE(log_from_frontend("error", "Error: boom\n    at f (main.js:1:2)"));
  std::vector<std::string> expected;
  for (const auto& [level, logged] : cases) expected.push_back(logged + " frontend: from " + level);
  expected.push_back("INFO frontend: ");
  // A page's line breaks stay inside its one line.
  expected.push_back("ERROR frontend: Error: boom\\n    at f (main.js:1:2)");
  EXPECT_EQ(capture.lines(), expected);
}

TEST_F(LoggingCommands, LogDirectoryIsLogsUnderTheDataFolderWithoutCreatingIt) {
  EXPECT_EQ(get_log_directory(*app), logs().string());
  EXPECT_FALSE(std::filesystem::exists(logs()));
  app->fail_data_dir(true);
  EXPECT_EQ(get_log_directory(*app).error(), "unknown path");
  EXPECT_EQ(open_logs().error(), "unknown path");
}

TEST_F(LoggingCommands, OpenRecreatesADeletedFolderAndShowsIt) {
  stand_in_xdg_open();
  std::filesystem::create_directories(logs());
  std::filesystem::remove_all(logs());
  auto r = open_logs();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(logs()));
  EXPECT_EQ(wait_called(), logs().string() + "\n");
}

TEST_F(LoggingCommands, OpenWithoutXdgOpenAnswersTheSystemsTextAndWarns) {
  LogCapture capture;
  std::filesystem::create_directories(bin.path());
  ::setenv("PATH", bin.path().c_str(), 1);
  EXPECT_EQ(open_logs().error(), "No such file or directory (os error 2)");
  EXPECT_EQ(capture.count("WARN parlowen_lib::commands::logging: Failed to open the log folder " + logs().string() +
                          ": No such file or directory (os error 2)"),
            1u);
}

TEST_F(LoggingCommands, AnOpenerThatFindsNothingToOpenTheFolderWithIsAFailureAndAWarning) {
  LogCapture capture;
  failing_xdg_open(3);
  EXPECT_EQ(open_logs().error(), "No application could open the log folder " + logs().string());
  EXPECT_EQ(capture.count("WARN parlowen_lib::commands::logging: Failed to open the log folder " + logs().string() +
                          ": xdg-open ended with exit status: 3"),
            1u);
}

// A file browser that the opener became stays open as long as its window: it holds no thread
// of the blocking pool (four of them would stop every window command and every stop), and
// the program's end neither waits for it nor kills it.
TEST_F(LoggingCommands, FileBrowsersThatStayOpenHoldNoPoolThreadNorTheEnd) {
  std::filesystem::create_directories(bin.path());
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho $$ >> '" << (bin / "pids").string() << "'\nexec sleep 600\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  auto ends = [](auto& f) { return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready; };
  std::vector<std::future<commands::CommandResult<commands::Null>>> opens;
  for (int i = 0; i < 4; ++i) opens.push_back(std::async(std::launch::async, [&] { return open_logs(); }));
  for (auto& o : opens) EXPECT_TRUE(ends(o) && o.get()) << "an open that waits for a thread of the pool";
  std::vector<pid_t> browsers;
  for (int i = 0; i < 1000 && browsers.size() < 4; ++i) {
    browsers.clear();
    std::ifstream in(bin / "pids");
    for (pid_t pid; in >> pid;) browsers.push_back(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(browsers.size(), 4u);
  auto alive = [](pid_t pid) { return ::kill(pid, 0) == 0; };

  auto pooled = std::async(std::launch::async,
                           [&] { return app->runtime().block_on(app->runtime().spawn_blocking([] { return 1; })); });
  const bool pool_free = ends(pooled);
  auto ending = std::async(std::launch::async, [&] { FakeApp::release(app); });
  const bool ended = ends(ending);
  EXPECT_TRUE(pool_free) << "the openers hold the blocking pool";
  EXPECT_TRUE(ended) << "the runtime's end waits for the openers";
  for (pid_t pid : browsers) {
    EXPECT_TRUE(alive(pid)) << pid;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Nothing is left waiting on them.
  for (auto& o : opens)
    if (o.valid()) o.wait();
  pooled.wait();
  ending.wait();
}

TEST_F(LoggingCommands, DevModeIsOff) { EXPECT_EQ(commands::dev::is_dev_mode(), false); }

}  // namespace
}  // namespace parlowen::test
