/*
 * Presses the global shortcut in a real desktop session and checks the overlay window, the
 * registration and the log. Each test stores its settings in the database first and then starts
 * the program, which comes up with them. Start returns when both the main window and the tray menu
 * are there, so later checks can rely on a finished set-up. Results are read from outside, through
 * visible windows, key grabs and log text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/gui_fixture.h"
#include "support/shell_program.h"

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;

class ShellShortcut : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.ready()) << session.error(); }

  // Starts the program with setup completed and `settings`; returns once set-up has run.
  void start(std::map<std::string, std::string> settings) {
    // emplace keeps a value that the caller has already given for this key.
    settings.emplace("setup_completed", "true");
    ASSERT_EQ(prepare_data(session, kAppId, settings), "");
    program = session.start(kProgram);
    ASSERT_TRUE(program);
    ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen").size() == 1 && !menu.items().empty(); }))
        << diagnostics();
  }

  std::string log_text() { return test::log_text(session, kAppId); }
  std::string diagnostics() { return "program stderr:\n" + read_text(session.stderr_file()); }

  // The overlay: the program's one visible window with an empty title.
  std::vector<std::string> visible_overlay() { return session.visible_windows("", program->pid()); }

  // The menu holds a reference to the session, so the session has to be declared first.
  GuiSession session;
  TrayMenu menu{session, kAppId};
  std::optional<process::Child> program;
};

// The second press is held past the server's auto-repeat delay: its repeats change nothing.
TEST_F(ShellShortcut, PressShowsAndFocusesTheOverlayAndTheNextHidesIt) {
  start({});
  ASSERT_TRUE(press_until(session, "ctrl+shift+r", [&] { return visible_overlay().size() == 1; })) << diagnostics();
  const auto overlay = visible_overlay();
  // xdotool prints the window id with a line end, hence the added "\n".
  EXPECT_TRUE(wait_until([&] {
    auto focus = session.tool("xdotool", {"getwindowfocus"});
    return focus && focus->stdout_text == overlay[0] + "\n";
  }));
  // Only the key press is sent, so the X server goes on repeating the key until the keyup below.
  ASSERT_TRUE(session.tool("xdotool", {"keydown", "ctrl+shift+r"}));
  ASSERT_TRUE(wait_until([&] { return visible_overlay().empty(); })) << diagnostics();
  // Looks 15 times, 100 ms apart, for about 1.5 seconds in all. A repeat taken as a new press
  // would bring the overlay back.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(visible_overlay().empty()) << "a repeat of the held keys toggled the overlay";
  }
  ASSERT_TRUE(session.tool("xdotool", {"keyup", "ctrl+shift+r"}));
  EXPECT_TRUE(visible_overlay().empty());
}

// Registered only when the switch is exactly "true" (a missing row is seeded so before the
// shortcut step); when off, nothing is logged.
struct SwitchCase {
  // Becomes the end of the test's name, where GoogleTest accepts only letters, digits and
  // underscores and wants each name once.
  const char* name;
  const char* stored;
  bool registered;
};

// Without this, GoogleTest would print the struct as raw bytes.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class ShortcutSwitch : public ShellShortcut, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ShortcutSwitch, RegistersOnlyWhenExactlyTrue) {
  start({{"global_shortcut_enabled", GetParam().stored}});
  // Needs no waiting, because start returns only after set-up, when the shortcut is either
  // registered or not.
  EXPECT_EQ(control_shift_r_is_held(session.env().at("DISPLAY")), GetParam().registered);
  EXPECT_EQ(log_text().find("shortcut"), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Stored, ShortcutSwitch,
                         ::testing::Values(SwitchCase{"true", "true", true}, SwitchCase{"false", "false", false},
                                           SwitchCase{"zero", "0", false}, SwitchCase{"yes", "yes", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ShellShortcut, UnknownKeyNameIsLoggedAndTheProgramRuns) {
  // Start itself asserts the window and the tray menu, so getting past this line already shows
  // that the bad key name did not stop the program.
  start({{"global_shortcut_key", "CmdOrCtrl+Shift+Foo"}});
  EXPECT_TRUE(wait_until([&] {
    return log_text().find(" WARN parlowen_lib: Invalid global shortcut key: CmdOrCtrl+Shift+Foo\n") !=
           std::string::npos;
  })) << log_text();
}

TEST_F(ShellShortcut, CombinationHeldByAnotherClientIsLoggedAndTheProgramRuns) {
  // Taken before the program starts and held to the end of the test. X grants a key combination to
  // one client at a time, so the program's own attempt has to fail.
  ControlShiftRGrab held(session.env().at("DISPLAY"));
  ASSERT_TRUE(held.ok());
  start({});
  EXPECT_TRUE(wait_until([&] {
    return log_text().find(" WARN parlowen_lib: Failed to register global shortcut: ") != std::string::npos;
  })) << log_text();
  // The outer value says that the query worked; the inner one stays empty while the process has
  // not exited.
  auto running = program->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
}

}  // namespace
}  // namespace parlowen::test
