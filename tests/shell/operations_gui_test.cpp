// The shell's operations as the pages call them through the bridge of the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/checks.h"
#include "support/shell_program.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;
using Json = WebDriver::Json;

class PageOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    ASSERT_EQ(prepare_data(desktop, kAppId, {{"setup_completed", "true"}}), "");
    // A stand-in xdg-open, first on PATH, writes down what it is given.
    const auto bin = stand_in_xdg_open(desktop.dir().path(), opened_file());
    WebDriverOptions options;
    options.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}};
    driver.emplace(desktop, kProgram, options);
    ASSERT_TRUE(driver->ready()) << driver->error();
    // A missing pid becomes 0 and fails the next check, because windows() relies on the pid to
    // find this program's windows.
    pid = driver->program_pid().value_or(0);
    ASSERT_GT(pid, 0);
  }

  // Gives the bridge's answer as an object with either "ok" or "error", which the tests compare
  // whole.
  WebDriver::Json call(const std::string& name, Json args = Json::object()) {
    return bridge_call(*driver, name, std::move(args));
  }
  std::filesystem::path opened_file() const { return desktop.dir() / "opened"; }
  // The pid matters most for the overlay: its title is empty, which alone would not tell it from
  // other programs' windows.
  std::vector<std::string> windows(const std::string& title) { return desktop.visible_windows(title, pid); }
  // The id comes back with the newline xdotool prints, so callers add "\n" to the id they compare.
  // A failed tool gives an empty string, which then equals no window.
  std::string focused() {
    auto out = desktop.tool("xdotool", {"getwindowfocus"});
    return out ? out->stdout_text : "";
  }
  std::string diagnostics() { return "driver and program:\n" + read_text(driver->log_file()); }

  // Declared before the driver, so it is destroyed after it: the desktop outlives the driver that
  // was built on it.
  GuiSession desktop;
  std::optional<WebDriver> driver;
  pid_t pid = 0;
};

// The answer of a command that succeeds and has no value to return.
const Json kDone = Json{{"ok", nullptr}};

TEST_F(PageOperations, WindowsAreShownFocusedAndHiddenByLabel) {
  // The overlay: the program's one window with an empty title.
  ASSERT_EQ(call("plugin:window|show", {{"label", "overlay"}}), kDone);
  // The desktop may show the window a little after the bridge has answered, so its state is polled
  // here and after hiding.
  ASSERT_TRUE(wait_until([&] { return windows("").size() == 1; })) << diagnostics();
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "overlay"}}), (Json{{"ok", true}}));
  ASSERT_EQ(call("plugin:window|set_focus", {{"label", "overlay"}}), kDone);
  EXPECT_TRUE(wait_until([&] { return focused() == windows("").front() + "\n"; })) << focused();
  ASSERT_EQ(call("plugin:window|hide", {{"label", "overlay"}}), kDone);
  EXPECT_TRUE(wait_until([&] { return windows("").empty(); })) << diagnostics();
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "overlay"}}), (Json{{"ok", false}}));
  EXPECT_EQ(call("plugin:window|show", {{"label", "nowhere"}}), (Json{{"error", "window not found"}}));
}

TEST_F(PageOperations, SetSizeResizesTheWindow) {
  const auto main = windows("Parlowen");
  ASSERT_EQ(main.size(), 1u);
  // The size asked for is that of the page's area, so it is compared with innerWidth and
  // innerHeight, not with the window's outer frame.
  ASSERT_EQ(call("plugin:window|set_size", {{"label", "main"}, {"value", {{"width", 900}, {"height", 640}}}}), kDone);
  EXPECT_TRUE(wait_until([&] {
    auto size = driver->execute("return [window.innerWidth, window.innerHeight]");
    return size && *size == Json{900, 640};
  })) << driver->execute("return [window.innerWidth, window.innerHeight]").value_or(Json{}).dump();
}

// A window the user cannot resize shrinks and grows to what its page asks. The overlay's
// page never sizes its window itself, so nothing but these calls moves it.
TEST_F(PageOperations, SetSizeFitsAWindowTheUserCannotResize) {
  ASSERT_EQ(call("plugin:window|show", {{"label", "overlay"}}), kDone);
  // From here on scripts run in the overlay's page, so the sizes read below are the overlay's and
  // not the main window's.
  ASSERT_TRUE(wait_until([&] { return driver->switch_to_page("/overlay.html").has_value(); })) << diagnostics();
  // The second step changes only the height, 140 to 80, and the third only the width, 520 to 300,
  // so each direction is seen to shrink on its own.
  for (const auto& [width, height] : {std::pair{520, 140}, std::pair{520, 80}, std::pair{300, 80}}) {
    ASSERT_EQ(call("plugin:window|set_size", {{"label", "overlay"}, {"value", {{"width", width}, {"height", height}}}}),
              kDone);
    EXPECT_TRUE(wait_until([&] {
      auto size = driver->execute("return [window.innerWidth, window.innerHeight]");
      return size && *size == Json{width, height};
    })) << width
        << "x" << height << ": "
        << driver->execute("return [window.innerWidth, window.innerHeight]").value_or(Json{}).dump();
  }
}

TEST_F(PageOperations, OpenUrlOpensOnlyWhatTheGrantsScopeAllows) {
  const std::pair<const char*, bool> cases[] = {
      {"file:///etc/hostname", false},      {"javascript:alert(1)", false},
      {"parlowen://app/index.html", false}, {"ftp://example.org/a", false},
      {"https://example.org/a?b=c", true},  {"http://example.org/", true},
      {"mailto:someone@example.org", true}, {"tel:+441234567", true},
  };
  std::string expected;
  for (const auto& [url, allowed] : cases) {
    const auto answer = call("plugin:opener|open_url", {{"url", url}});
    EXPECT_EQ(answer, (allowed ? kDone : Json{{"error", "Not allowed to open this URL"}})) << url;
    if (allowed) expected += std::string(url) + "\n";
  }
  // Each opener runs on its own, so the order of the lines is theirs.
  auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::ranges::sort(lines);
    return lines;
  };
  EXPECT_TRUE(wait_until([&] { return sorted_lines(read_text(opened_file())) == sorted_lines(expected); }))
      << read_text(opened_file());
}

TEST_F(PageOperations, EventsGoToEveryWindowOrToTheOneLabelled) {
  // Each page writes down what reaches it.
  ASSERT_TRUE(driver->switch_to_page("/overlay.html"));
  ASSERT_TRUE(driver->execute(kRecordEventsScript));
  ASSERT_TRUE(driver->switch_to_page("/index.html"));
  ASSERT_TRUE(driver->execute(kRecordEventsScript));

  ASSERT_EQ(call("plugin:event|emit", {{"event", "to-all"}, {"payload", {{"n", 1}}}}), kDone);
  ASSERT_EQ(call("plugin:event|emit_to", {{"label", "overlay"}, {"event", "to-overlay"}, {"payload", "two"}}), kDone);
  // Events reach a page in the order they were sent: once the last is there, so is the rest.
  ASSERT_EQ(call("plugin:event|emit", {{"event", "last"}, {"payload", nullptr}}), kDone);

  // Polls the current page until its newest entry is "last", then returns all entries as [name,
  // payload] pairs. If that never comes, the result stays null and the caller's comparison fails.
  auto got = [&] {
    Json events;
    wait_until([&] {
      auto g = events_received(*driver);
      if (g.is_array() && !g.empty() && g.back()[0] == "last") events = g;
      return !events.is_null();
    });
    return events;
  };
  const Json to_all = Json::array({"to-all", {{"n", 1}}});
  const Json last = Json::array({"last", nullptr});
  // The main page has "last" but no "to-overlay", which was sent earlier, so that event did not go
  // to it.
  EXPECT_EQ(got(), Json::array({to_all, last}));
  ASSERT_TRUE(driver->switch_to_page("/overlay.html"));
  EXPECT_EQ(got(), Json::array({to_all, Json::array({"to-overlay", "two"}), last}));
}

TEST_F(PageOperations, RestartExecutesTheProgramAgain) {
  // Counts the program's starts by their line in the log, which holds those from before and after
  // the restart.
  auto starts = [&] {
    const auto text = log_text(desktop, kAppId);
    std::size_t n = 0;
    for (auto at = text.find("Parlowen starting"); at != std::string::npos; at = text.find("Parlowen starting", at + 1))
      ++n;
    return n;
  };
  ASSERT_EQ(starts(), 1u);
  // Neither the bridge's answer nor, often, the driver's comes back: the program is replaced.
  (void)driver->execute(
      "window.webkit.messageHandlers.parlowen.postMessage({cmd: 'plugin:process|restart', args: {}})");
  ASSERT_TRUE(wait_until([&] { return starts() == 2; })) << diagnostics();
  // The pid is unchanged because the new program replaces the old one within the same process; a
  // newly spawned process would have another.
  EXPECT_TRUE(process_alive(pid));
  // The arguments in cmdline are separated by NUL bytes, so only the leading part, as long as the
  // program's path, is compared.
  EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/cmdline").substr(0, kProgram.size()), kProgram);
  // The new program shows its main window again.
  EXPECT_TRUE(wait_until([&] { return windows("Parlowen").size() == 1; })) << diagnostics();
}

}  // namespace
}  // namespace parlowen::test
