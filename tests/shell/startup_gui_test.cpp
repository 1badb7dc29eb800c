#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>

#include "db/connection.h"
#include "db/settings.h"
#include "startup.h"
#include "support/gui_fixture.h"
#include "support/shell_program.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::optional<std::filesystem::path> only_log_file(const std::filesystem::path& logs) {
  std::error_code ec;
  std::optional<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
    if (found) return std::nullopt;
    found = entry.path();
  }
  return found;
}

class ShellGui : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.ready()) << session.error(); }
  // Waits until exactly the windows titled `shown` are visible and those titled `hidden` not.
  bool wait_windows(const std::vector<std::string>& shown, const std::vector<std::string>& hidden) {
    return wait_until([&] {
      for (const auto& t : shown)
        if (session.visible_windows(t).size() != 1) return false;
      for (const auto& t : hidden)
        if (!session.visible_windows(t).empty()) return false;
      return true;
    });
  }
  std::string diagnostics() { return "program stderr:\n" + read_text(session.stderr_file()); }

  GuiSession session;
};

TEST_F(ShellGui, FirstStartShowsSetupAndWritesDatabaseAndLog) {
  auto program = session.start(kProgram);
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_windows({"Parlowen Setup"}, {"Parlowen"})) << diagnostics();

  const auto data = session.data_dir(kAppId);
  EXPECT_TRUE(std::filesystem::exists(data / "parlowen.db"));
  const auto log = only_log_file(data / "logs");
  ASSERT_TRUE(log) << diagnostics();
  EXPECT_TRUE(std::regex_match(log->filename().string(), std::regex(R"(parlowen\.\d{4}-\d\d-\d\d\.log)")));
  const std::regex starting(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO parlowen_lib: Parlowen starting \xE2\x80\x94 logs at )" +
      (data / "logs").string());
  EXPECT_TRUE(std::regex_match(first_line(*log), starting)) << first_line(*log);

  const auto focused = session.tool("xdotool", {"getwindowfocus"});
  ASSERT_TRUE(focused);
  const auto setup = session.visible_windows("Parlowen Setup");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(focused->stdout_text, setup[0] + "\n");
}

TEST_F(ShellGui, ANormalStartLogsNoError) {
  // Debug lines name each window's loaded page: the start is over when all four have loaded.
  auto program = session.start(kProgram, {}, {{"PARLOWEN_LOG", "debug"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_windows({"Parlowen Setup"}, {"Parlowen"})) << diagnostics();
  std::string text;
  ASSERT_TRUE(wait_until([&] {
    text = log_text(session, kAppId);
    for (const char* page : {"main loaded: parlowen://app/index.html", "overlay loaded: parlowen://app/overlay.html",
                             "update loaded: parlowen://app/update.html", "setup loaded: parlowen://app/setup.html"})
      if (text.find(std::string("Page of ") + page) == std::string::npos) return false;
    return true;
  })) << text
      << diagnostics();
  const std::regex error_line(R"((^|\n)\S+ +ERROR )");
  EXPECT_FALSE(std::regex_search(text, error_line)) << text;
  EXPECT_FALSE(std::regex_search(read_text(session.stderr_file()), error_line)) << diagnostics();
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

bool holds_a_salt(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (it->path().filename() == "salt") return true;
  return false;
}

// What the desktop sees: in both parts of each window's WM_CLASS, the identifier, which names
// the desktop entry and is its StartupWMClass; and no folder of WebKit beside the program's
// own: its store lies in theirs.
TEST_F(ShellGui, TheWindowsBelongToTheDesktopEntryAndWebKitStoresInTheProgramsFolders) {
  ASSERT_EQ(prepare_data(session, kAppId, {{"setup_completed", "true"}}), "");
  WebDriver driver(session, kProgram);
  ASSERT_TRUE(driver.ready()) << driver.error();
  const pid_t pid = driver.program_pid().value_or(0);
  ASSERT_GT(pid, 0);
  for (const char* label : {"update", "setup", "overlay"})
    ASSERT_EQ(bridge_call(driver, "plugin:window|show", WebDriver::Json{{"label", label}}),
              (WebDriver::Json{{"ok", nullptr}}));
  // main and update are both titled "Parlowen".
  for (const auto& [title, count] :
       std::vector<std::pair<std::string, std::size_t>>{{"Parlowen", 2}, {"Parlowen Setup", 1}, {"", 1}}) {
    std::vector<std::string> shown;
    EXPECT_TRUE(wait_until([&] { return (shown = session.visible_windows(title, pid)).size() == count; }))
        << "windows titled \"" << title << "\": " << shown.size();
    for (const auto& window : shown) {
      const auto wm_class = session.tool("xprop", {"-id", window, "WM_CLASS"});
      ASSERT_TRUE(wm_class);
      EXPECT_EQ(wm_class->stdout_text, "WM_CLASS(STRING) = \"" + kAppId + "\", \"" + kAppId + "\"\n") << title;
    }
  }

  // WebKit writes its salts once the pages have loaded, wherever its store is.
  const auto data = session.data_dir(kAppId);
  const std::filesystem::path cache = session.env().at("XDG_CACHE_HOME");
  ASSERT_TRUE(wait_until([&] { return holds_a_salt(data.parent_path()) && holds_a_salt(cache); }));
  EXPECT_EQ(names_in(data.parent_path()), std::set<std::string>{kAppId});
  EXPECT_EQ(names_in(cache), std::set<std::string>{kAppId});
  const std::set<std::string> in_data{"logs",       "parlowen.db", "parlowen.db-shm", "parlowen.db-wal",
                                      "recordings", "webkit"};
  for (const auto& name : names_in(data)) EXPECT_TRUE(in_data.contains(name)) << name;
  for (const auto& name : names_in(cache / kAppId)) EXPECT_TRUE(name == "models" || name == "webkit") << name;
  EXPECT_TRUE(holds_a_salt(data / "webkit"));
}

// Which window the start shows, by the stored setup_completed text.
struct SetupCase {
  const char* name;
  const char* stored;
  bool main_shown;
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class SetupChoice : public ShellGui, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupChoice, OnlyExactlyTrueShowsMain) {
  {
    auto conn = startup::prepare_database(session.data_dir(kAppId));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(db::settings::set(*conn, "setup_completed", GetParam().stored));
  }
  auto program = session.start(kProgram);
  ASSERT_TRUE(program);
  if (GetParam().main_shown) {
    EXPECT_TRUE(wait_windows({"Parlowen"}, {"Parlowen Setup"})) << diagnostics();
  } else {
    EXPECT_TRUE(wait_windows({"Parlowen Setup"}, {"Parlowen"})) << diagnostics();
  }
}

INSTANTIATE_TEST_SUITE_P(Stored, SetupChoice,
                         ::testing::Values(SetupCase{"false", "false", false}, SetupCase{"capitals", "TRUE", false},
                                           SetupCase{"line_break", "true\n", false}, SetupCase{"exact", "true", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// With setup completed the reopen shows nothing; the tray brings the window back. (While
// setup is pending it shows the wizard: wizard_gui_test.)
TEST_F(ShellGui, SecondStartHandsOverAndExits) {
  ASSERT_EQ(prepare_data(session, kAppId, {{"setup_completed", "true"}}), "");
  const std::map<std::string, std::string> env = {{"PARLOWEN_LOG", "debug"}, {"NO_COLOR", "1"}};
  auto first = session.start(kProgram, {}, env);
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_windows({"Parlowen"}, {"Parlowen Setup"})) << diagnostics();
  const auto main = session.visible_windows("Parlowen");
  ASSERT_TRUE(send_close_request(session.env().at("DISPLAY"), main[0]));
  ASSERT_TRUE(wait_windows({}, {"Parlowen", "Parlowen Setup"})) << diagnostics();

  auto second = session.start(kProgram, {}, env);
  ASSERT_TRUE(second);
  auto status = second->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  // Once the running program has taken the reopen, it still shows nothing.
  ASSERT_TRUE(wait_until([&] {
    return log_text(session, kAppId).find("Another start handed over") != std::string::npos;
  })) << diagnostics();
  EXPECT_TRUE(session.visible_windows("Parlowen").empty());
  EXPECT_TRUE(session.visible_windows("Parlowen Setup").empty());
  auto running = first->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
}

// Another program holds the database's write lock over the start (a second real connection
// in BEGIN IMMEDIATE): the start shows that it waits, with a Quit, and a second start is
// handed over at once and brings that window forward. They guard a start that blocked the
// event loop: no window for as long as the lock lasted, and a second start that hung for 25 s
// and ended with "Failed to register: Timeout was reached".
class WaitingStart : public ShellGui {
 protected:
  void SetUp() override {
    ShellGui::SetUp();
    ASSERT_EQ(prepare_data(session, kAppId, {{"setup_completed", "true"}}), "");
    auto conn = db::connection::open(session.data_dir(kAppId));
    ASSERT_TRUE(conn) << conn.error().display();
    other.emplace(std::move(*conn));
    // What a crash left: a session still recording, without its file.
    ASSERT_TRUE(
        other->execute("INSERT INTO sessions (title, status, created_at) VALUES ('cut short', 'recording', 'x')"));
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  }
  void TearDown() override {
    if (other) {
      (void)other->execute_batch("ROLLBACK");
      EXPECT_EQ(query_text(*other, "PRAGMA integrity_check"), "ok");
    }
  }

  // The one window that `pid` shows while it waits: titled "Parlowen", as no other is yet.
  std::string waiting_window(pid_t pid) {
    std::vector<std::string> shown;
    wait_until([&] {
      shown = session.visible_windows("Parlowen", pid);
      return !shown.empty();
    });
    return shown.size() == 1 ? shown[0] : std::string();
  }
  bool visible(const std::string& window) {
    for (const auto& id : session.visible_windows("Parlowen"))
      if (id == window) return true;
    return false;
  }
  std::string status_of_the_cut_session() {
    return query_text(*other, "SELECT status FROM sessions WHERE title = 'cut short'");
  }

  const std::map<std::string, std::string> env = {{"PARLOWEN_LOG", "debug"}, {"NO_COLOR", "1"}};
  std::optional<db::Connection> other;
};

TEST_F(WaitingStart, ShowsThatItWaitsAnswersASecondStartAndQuits) {
  auto first = session.start(kProgram, {}, env);
  ASSERT_TRUE(first);
  const auto waiting = waiting_window(first->pid());
  ASSERT_FALSE(waiting.empty()) << diagnostics();
  EXPECT_NE(log_text(session, kAppId).find("Another program holds a write lock on parlowen.db"), std::string::npos);
  std::filesystem::create_directories(PARLOWEN_SHOTS);
  EXPECT_TRUE(session.tool(
      "import",
      {"-window", waiting, (std::filesystem::path(PARLOWEN_SHOTS) / "start-waiting-for-the-database.png").string()}));

  // Closed, it hides; a second start is handed over and brings it back.
  ASSERT_TRUE(send_close_request(session.env().at("DISPLAY"), waiting));
  ASSERT_TRUE(wait_until([&] { return !visible(waiting); })) << diagnostics();
  const auto asked = std::chrono::steady_clock::now();
  auto second = session.start(kProgram, {}, env);
  ASSERT_TRUE(second);
  auto handed_over = second->wait();
  std::cout << "second start ended after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << " s\n";
  ASSERT_TRUE(handed_over);
  EXPECT_TRUE(handed_over->success()) << handed_over->describe() << "\n" << diagnostics();
  EXPECT_TRUE(wait_until([&] { return visible(waiting); })) << diagnostics();

  // Quit (its default button) ends the program while the lock still holds; nothing was written.
  ASSERT_TRUE(session.tool("xdotool", {"windowfocus", "--sync", waiting}));
  ASSERT_TRUE(press_until(session, "Return", [&] {
    auto ended = first->try_wait();
    return ended && ended->has_value();
  })) << diagnostics();
  auto quit = first->wait();
  ASSERT_TRUE(quit);
  EXPECT_TRUE(quit->success()) << quit->describe() << "\n" << diagnostics();
  EXPECT_EQ(status_of_the_cut_session(), "recording");
  const auto log = log_text(session, kAppId);
  EXPECT_NE(log.find("Quit while waiting for parlowen.db to be released"), std::string::npos) << log;
  EXPECT_FALSE(std::regex_search(log, std::regex(R"((^|\n)\S+ +ERROR )"))) << log;
}

TEST_F(WaitingStart, GoesOnOnceTheLockIsGoneAndRepairsItsRows) {
  auto program = session.start(kProgram, {}, env);
  ASSERT_TRUE(program);
  const auto waiting = waiting_window(program->pid());
  ASSERT_FALSE(waiting.empty()) << diagnostics();
  EXPECT_EQ(status_of_the_cut_session(), "recording");

  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  ASSERT_TRUE(wait_until([&] {
    const auto shown = session.visible_windows("Parlowen", program->pid());
    return shown.size() == 1 && shown[0] != waiting;
  })) << diagnostics();
  EXPECT_FALSE(visible(waiting));
  EXPECT_TRUE(session.visible_windows("Parlowen Setup").empty());
  EXPECT_TRUE(wait_until([&] { return status_of_the_cut_session() == "error"; })) << status_of_the_cut_session();
  // The tray is there: set-up has run to its end.
  EXPECT_TRUE(wait_until([&] { return !TrayMenu(session, kAppId).items().empty(); })) << diagnostics();
  auto running = program->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
}

}  // namespace
}  // namespace parlowen::test
