// The updater's side of the real program: the update window's close request, its operations
// through the bridge, and the restart after an update was renamed over the installed program
// file.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/checks.h"
#include "support/shell_program.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;
using Json = WebDriver::Json;

TEST(UpdateGui, TheUpdateWindowHidesAndRestartRunsTheInstalledFile) {
  GuiSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  ASSERT_EQ(prepare_data(desktop, kAppId, {{"setup_completed", "true"}}), "");
  // The program installed in a folder of its own, as an update finds it.
  const auto installed = desktop.dir() / "app" / "parlowen";
  fs::create_directories(installed.parent_path());
  fs::copy_file(kProgram, installed);
  WebDriver driver(desktop, installed.string());
  ASSERT_TRUE(driver.ready()) << driver.error();
  const pid_t pid = driver.program_pid().value_or(0);
  ASSERT_GT(pid, 0);

  // The update window's close request hides it; it can be shown again.
  const Json done{{"ok", nullptr}};
  const Json update{{"label", "update"}};
  ASSERT_EQ(bridge_call(driver, "plugin:window|show", update), done);
  ASSERT_EQ(bridge_call(driver, "plugin:window|close", update), done);
  EXPECT_EQ(bridge_call(driver, "plugin:window|is_visible", update), (Json{{"ok", false}}));
  EXPECT_EQ(bridge_call(driver, "plugin:window|show", update), done);
  EXPECT_EQ(bridge_call(driver, "plugin:window|is_visible", update), (Json{{"ok", true}}));

  // Installing needs a check that found an update first.
  EXPECT_EQ(bridge_call(driver, "plugin:updater|download_and_install"),
            (Json{{"error", "no update to install: the latest check found none"}}));

  // What an update leaves: a new file renamed over the installed one, which here notes its start.
  const auto started = desktop.dir() / "new-version-started";
  create_file(desktop.dir() / "app" / ".new", "#!/bin/sh\necho \"$0\" > '" + started.string() + "'\n");
  fs::permissions(desktop.dir() / "app" / ".new", fs::perms(0755));
  fs::rename(desktop.dir() / "app" / ".new", installed);

  // Neither the bridge's answer nor, often, the driver's comes back: the program is replaced.
  (void)driver.execute("window.webkit.messageHandlers.parlowen.postMessage({cmd: 'plugin:process|restart', args: {}})");
  // The shell makes the file before it writes the line.
  ASSERT_TRUE(wait_until([&] { return read_text(started) == installed.string() + "\n"; }))
      << read_text(started) << read_text(driver.log_file());
}

}  // namespace
}  // namespace parlowen::test
