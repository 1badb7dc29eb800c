#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/settings.h"
#include "startup.h"
#include "support/gui_fixture.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;

class ShellShortcut : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.ready()) << session.error(); }

  void start(const std::map<std::string, std::string>& settings) {
    {
      auto conn = startup::prepare_database(session.data_dir(kAppId));
      ASSERT_TRUE(conn) << conn.error();
      ASSERT_TRUE(db::settings::set(*conn, "setup_completed", "true"));
      for (const auto& [k, v] : settings) ASSERT_TRUE(db::settings::set(*conn, k, v));
    }
    program = session.start(kProgram);
    ASSERT_TRUE(program);
    ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen").size() == 1 && !log_text().empty(); }))
        << diagnostics();
  }

  std::string log_text() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(session.data_dir(kAppId) / "logs", ec)) return read_text(e.path());
    return {};
  }
  std::string diagnostics() { return "program stderr:\n" + read_text(session.stderr_file()); }

  // The overlay: the program's one visible window with an empty title.
  std::vector<std::string> visible_overlay() { return session.visible_windows("", program->pid()); }

  GuiSession session;
  std::optional<process::Child> program;
};

TEST_F(ShellShortcut, PressShowsAndFocusesTheOverlayAndTheNextHidesIt) {
  start({});
  ASSERT_TRUE(session.tool("xdotool", {"key", "ctrl+shift+r"}));
  ASSERT_TRUE(wait_until([&] { return visible_overlay().size() == 1; })) << diagnostics();
  const auto overlay = visible_overlay();
  EXPECT_TRUE(wait_until([&] {
    auto focus = session.tool("xdotool", {"getwindowfocus"});
    return focus && focus->stdout_text == overlay[0] + "\n";
  }));
  ASSERT_TRUE(session.tool("xdotool", {"key", "ctrl+shift+r"}));
  EXPECT_TRUE(wait_until([&] { return visible_overlay().empty(); })) << diagnostics();
}

TEST_F(ShellShortcut, UnknownKeyNameIsLoggedAndTheProgramRuns) {
  start({{"global_shortcut_key", "CmdOrCtrl+Shift+Foo"}});
  EXPECT_TRUE(wait_until([&] {
    return log_text().find(" WARN parlowen_lib: Invalid global shortcut key: CmdOrCtrl+Shift+Foo\n") != std::string::npos;
  })) << log_text();
}

TEST_F(ShellShortcut, CombinationHeldByAnotherClientIsLoggedAndTheProgramRuns) {
  Display* display = XOpenDisplay(session.env().at("DISPLAY").c_str());
  ASSERT_TRUE(display);
  const Window root = DefaultRootWindow(display);
  const auto code = XKeysymToKeycode(display, XK_R);
  // Every lock-key variant keybinder grabs, so that its grab meets ours.
  for (unsigned locks : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}})
    XGrabKey(display, code, ControlMask | ShiftMask | locks, root, True, GrabModeAsync, GrabModeAsync);
  XSync(display, False);

  start({});
  EXPECT_TRUE(wait_until([&] { return log_text().find(" WARN parlowen_lib: Failed to register global shortcut: ") != std::string::npos; }))
      << log_text();
  auto running = program->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  XCloseDisplay(display);
}

}  // namespace
}  // namespace parlowen::test
