// The page process of the real program killed as a crash would kill it: every window logs why
// its page ended and loads it again, the pages come back as they were, and pages that keep
// ending are given up with a text in their windows. And a full cache disk leaves them running.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <utility>

#include "db/connection.h"
#include "db/sessions.h"
#include "support/checks.h"
#include "support/shell_program.h"
#include "support/small_disk.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;

struct Page {
  const char* label;
  const char* path;
};
constexpr Page kPages[] = {
    {"main", "/index.html"}, {"setup", "/setup.html"}, {"overlay", "/overlay.html"}, {"update", "/update.html"}};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string ended_line(const Page& page, const std::string& outcome) {
  return " ERROR parlowen_lib::shell: Page of " + std::string(page.label) + " ended: its web process crashed; " +
         outcome;
}
// Two pictures of one window that show the same: a new page process may blend a colour a
// little differently, while a missing text or a blank window differs by far more.
bool alike(const std::string& a, const std::string& b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])) > 64) return false;
  return true;
}

constexpr const char* kAgain = "loading it again\n";
constexpr const char* kGivenUp = "4 times in a row, so it is not loaded again\n";

class PageProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop.ready()) << desktop.error(); }

  // `settings` stored and one finished session, which the main window lists once set-up is done.
  void prepare(const std::map<std::string, std::string>& settings) {
    ASSERT_EQ(prepare_data(desktop, kAppId, settings), "");
    auto conn = db::connection::open(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn) << conn.error().display();
    auto id = db::sessions::insert_recording(*conn, "Team sync", "team.wav", "2026-01-05 14:03:00");
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(db::sessions::complete_recording(*conn, *id, 60.0));
  }

  // The program driven from its pages until the process is killed: WebKit then ends the
  // driver's session, and the windows are watched as a person sees them.
  void start(const std::map<std::string, std::string>& settings) {
    prepare(settings);
    // The pointer away from the windows: a reloaded page has no hover until the pointer moves.
    ASSERT_TRUE(desktop.tool("xdotool", {"mousemove", "1279", "1023"}));
    WebDriverOptions options;
    options.env = kEnv;
    driver.emplace(desktop, kProgram, options);
    ASSERT_TRUE(driver->ready()) << driver->error();
    pid = driver->program_pid().value_or(0);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(loaded_times(1)) << diagnostics();
  }

  // Waits until the page `path` has its fonts and `script` answers true, then for two frames.
  ::testing::AssertionResult page_ready(const std::string& path, const std::string& script) {
    const bool ready = wait_until([&] {
      return driver->switch_to_page(path) &&
             driver->execute("return document.fonts.status === 'loaded' && (() => {" + script + "})()")
                     .value_or(false) == true;
    });
    if (!ready) return ::testing::AssertionFailure() << path << " never got ready\n" << diagnostics();
    auto painted = driver->execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))");
    if (!painted) return ::testing::AssertionFailure() << painted.error();
    return ::testing::AssertionSuccess();
  }

  // Whether every window's page has loaded `n` times (waits for it).
  bool loaded_times(std::size_t n) {
    return wait_until([&] {
      const auto text = log();
      for (const auto& page : kPages)
        if (occurrences(text, "Page of " + std::string(page.label) + " loaded: parlowen://app" + page.path + "\n") < n)
          return false;
      return true;
    });
  }

  // Kills the program's page processes (one serves all four windows) with SIGKILL.
  void kill_pages() {
    std::vector<pid_t> pages;
    for (pid_t p : descendants(pid))
      if (command_name(p) == "WebKitWebProces") pages.push_back(p);
    ASSERT_FALSE(pages.empty()) << "no web process";
    for (pid_t p : pages) ASSERT_EQ(::kill(p, SIGKILL), 0);
  }

  // Waits until each window has logged `lines` ends of its page with `outcome`.
  bool each_logged(const std::string& outcome, std::size_t lines) {
    return wait_until([&] {
      const auto text = log();
      for (const auto& page : kPages)
        if (occurrences(text, ended_line(page, outcome)) < lines) return false;
      return true;
    });
  }

  // The pixels of the visible window titled `title` (empty while there is none).
  std::string picture(const std::string& title) {
    const auto windows = desktop.visible_windows(title, pid);
    if (windows.size() != 1) return {};
    const auto file = desktop.dir() / "picture.rgb";
    std::filesystem::remove(file);
    auto taken = desktop.tool("import", {"-window", windows[0], "-depth", "8", "rgb:" + file.string()});
    return taken && taken->status.success() ? read_text(file) : std::string{};
  }
  // The picture of the window once it shows what its page drew last: the page draws before the
  // window shows it, so the same picture three times running.
  std::string settled_picture(const std::string& title) {
    std::string now;
    int same = 0;
    EXPECT_TRUE(wait_until([&] {
      auto next = picture(title);
      same = !next.empty() && next == now ? same + 1 : 0;
      now = std::move(next);
      return same == 2;
    })) << diagnostics();
    return now;
  }

  // An X screenshot of the visible window titled `title` into the build's picture folder.
  void shot(const std::string& title, const std::string& name) {
    const auto windows = desktop.visible_windows(title, pid);
    ASSERT_EQ(windows.size(), 1u);
    std::filesystem::create_directories(PARLOWEN_SHOTS);
    const auto file = std::filesystem::path(PARLOWEN_SHOTS) / ("page-process-" + name + ".png");
    auto taken = desktop.tool("import", {"-window", windows[0], file.string()});
    ASSERT_TRUE(taken && taken->status.success()) << (taken ? taken->stderr_text : taken.error().display());
  }

  std::string log() { return log_text(desktop, kAppId); }
  std::string diagnostics() { return log() + "\ndriver and program:\n" + read_text(driver->log_file()); }

  const std::map<std::string, std::string> kEnv = {{"PARLOWEN_LOG", "debug"}, {"NO_COLOR", "1"}};
  GuiSession desktop;
  std::optional<WebDriver> driver;
  pid_t pid = 0;
};

// Drawn the same as before the kill: the pages asked the core again through the bridge (the
// wizard its models, the main window its sessions).
TEST_F(PageProcess, EveryWindowLogsTheKillAndComesBackAsItWas) {
  start({});  // set-up not done: the wizard shows
  ASSERT_TRUE(page_ready("/setup.html", "return document.body.innerText.includes('Small (English)')"));
  const auto wizard = settled_picture("Parlowen Setup");
  kill_pages();
  ASSERT_TRUE(each_logged(kAgain, 1)) << diagnostics();
  ASSERT_TRUE(loaded_times(2)) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return alike(picture("Parlowen Setup"), wizard); })) << diagnostics();
  shot("Parlowen Setup", "setup-after-kill");
  const auto text = log();
  for (const auto& page : kPages) EXPECT_EQ(occurrences(text, ended_line(page, kAgain)), 1u) << page.label;
}

TEST_F(PageProcess, PagesThatKeepEndingAreGivenUpAndTheWindowSaysSo) {
  start({{"setup_completed", "true"}});
  ASSERT_TRUE(
      page_ready("/index.html", "return !!document.querySelector('.session-row')?.innerText.includes('Team sync')"));
  const auto sessions = settled_picture("Parlowen");
  shot("Parlowen", "main-before-kill");
  // Each new page process killed once its pages have loaded, long before they settled.
  for (std::size_t kill = 1; kill <= 3; ++kill) {
    kill_pages();
    ASSERT_TRUE(each_logged(kAgain, kill)) << diagnostics();
    ASSERT_TRUE(loaded_times(kill + 1)) << diagnostics();
    const bool same = wait_until([&] { return alike(picture("Parlowen"), sessions); });
    if (!same) shot("Parlowen", "main-mismatch");
    ASSERT_TRUE(same) << "kill " << kill << "\n" << diagnostics();
    if (kill == 1) shot("Parlowen", "main-after-kill");
  }
  kill_pages();
  ASSERT_TRUE(each_logged(kGivenUp, 1)) << diagnostics();
  // The main window stays, with its text in place of the page.
  EXPECT_TRUE(wait_until([&] {
    const auto now = picture("Parlowen");
    return !now.empty() && !alike(now, sessions);
  })) << diagnostics();
  shot("Parlowen", "main-given-up");
  const auto text = log();
  for (const auto& page : kPages) {
    EXPECT_EQ(occurrences(text, ended_line(page, kAgain)), 3u) << page.label;
    EXPECT_EQ(occurrences(text, ended_line(page, kGivenUp)), 1u) << page.label;
  }
}

// The cache folder (where the models go too) on a disk with no room left: the pages draw, and
// their process lives on.
TEST_F(PageProcess, AFullCacheDiskLeavesThePagesRunning) {
  SmallDisk disk(desktop.dir() / "cache", "16m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.error() << "); the test needs root";
  disk.fill_leaving(0);
  start({});
  ASSERT_TRUE(page_ready("/setup.html", "return document.body.innerText.includes('Download & Get Started')"));
  // Drawn by the page process, which compiles what it draws with.
  std::filesystem::create_directories(PARLOWEN_SHOTS);
  auto painted = driver->screenshot(std::filesystem::path(PARLOWEN_SHOTS) / "page-process-setup-full-disk.png");
  ASSERT_TRUE(painted) << painted.error() << "\n" << diagnostics();
  EXPECT_EQ(log().find(" ended: its web process"), std::string::npos) << diagnostics();
}

}  // namespace
}  // namespace parlowen::test
