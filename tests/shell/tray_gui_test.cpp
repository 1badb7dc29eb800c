/*
 * Drives the real program through its tray and checks what its windows do. One fixture works
 * through the tray's menu, the other clicks an icon docked in an XEmbed tray. Both store
 * setup_completed before starting the program, then wait until window and tray are there. The
 * tests act and then poll, as the windows change some time after the request.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/gui_fixture.h"
#include "support/shell_program.h"

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;

// The program with setup completed: `main` shows at start.
class ShellTray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << session.error();
    ASSERT_EQ(prepare_data(session, kAppId, {{"setup_completed", "true"}}), "");
    program = session.start(kProgram);
    ASSERT_TRUE(program);
    // Both conditions are needed: the tests use the window at once and choose from the menu
    // without waiting for it.
    ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen").size() == 1 && !menu.items().empty(); }))
        << diagnostics();
  }

  std::string diagnostics() { return "program stderr:\n" + read_text(session.stderr_file()); }
  bool choose(const std::string& label) { return menu.choose(label); }

  GuiSession session;
  // Built on session, so it has to be declared after it.
  TrayMenu menu{session, kAppId};
  std::optional<process::Child> program;
};

TEST_F(ShellTray, MenuHasTheFourItemsInOrder) {
  EXPECT_EQ(menu.labels(),
            (std::vector<std::string>{"Show Recorder", "Show Window", "Start Recording", "Quit Parlowen"}));
}

TEST_F(ShellTray, ClosingMainHidesItAndShowWindowBringsItBack) {
  const auto main = session.visible_windows("Parlowen");
  ASSERT_EQ(main.size(), 1u);
  ASSERT_TRUE(send_close_request(session.env().at("DISPLAY"), main[0]));
  ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen").empty(); })) << diagnostics();
  // Two layers: the outer result tells whether the query worked, the inner one holds a status only
  // once the program has ended.
  auto running = program->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "the program ended on a close request of main";

  ASSERT_TRUE(choose("Show Window"));
  // Comparing the window ids shows that the same window came back, not a new one with the same
  // title.
  ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen") == main; })) << diagnostics();
  // Polled separately, as focus may arrive after the window is visible. xdotool ends the id with a
  // line break.
  EXPECT_TRUE(wait_until([&] {
    auto focus = session.tool("xdotool", {"getwindowfocus"});
    return focus && focus->stdout_text == main[0] + "\n";
  }));
}

TEST_F(ShellTray, ClosingTheOverlayHidesItAndShowRecorderBringsItBack) {
  // The overlay: the program's one window with an empty title.
  auto overlay = [&] { return session.visible_windows("", program->pid()); };
  ASSERT_TRUE(choose("Show Recorder"));
  ASSERT_TRUE(wait_until([&] { return overlay().size() == 1; })) << diagnostics();
  const auto shown = overlay();
  ASSERT_TRUE(send_close_request(session.env().at("DISPLAY"), shown[0]));
  ASSERT_TRUE(wait_until([&] { return overlay().empty(); })) << diagnostics();

  ASSERT_TRUE(choose("Show Recorder"));
  // Equal ids again: the hidden overlay is reused.
  EXPECT_TRUE(wait_until([&] { return overlay() == shown; })) << diagnostics();
}

TEST_F(ShellTray, QuitEndsWithStatusZero) {
  ASSERT_TRUE(choose("Quit Parlowen"));
  auto status = program->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << diagnostics();
}

// A desktop with an XEmbed tray and no StatusNotifier host: the icon falls back to that tray,
// where the program tells its buttons apart.
class ShellTrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << session.error();
    ASSERT_EQ(prepare_data(session, kAppId, {{"setup_completed", "true"}}), "");
    // The tray has to be started before the program, so that there is one for the icon to fall
    // back to. It is given the path of the file that icon() reads.
    tray = session.start(PARLOWEN_XEMBED_TRAY, {docked.string()});
    ASSERT_TRUE(tray);
    program = session.start(kProgram);
    ASSERT_TRUE(program);
    // main, beside the icon, which takes the program's name for a title.
    ASSERT_TRUE(wait_until([&] {
      // While the icon's id is unknown it could not be taken out of the list below, and the icon
      // itself might be counted as main.
      if (icon().empty()) return false;
      // Two windows titled "Parlowen", main and the icon, become one once the icon's id is erased;
      // what stays is kept for the tests.
      std::erase(main = session.visible_windows("Parlowen"), icon());
      return main.size() == 1;
    })) << diagnostics();
  }

  std::string diagnostics() { return "program stderr:\n" + read_text(session.stderr_file()); }
  // The docked icon's window.
  std::string icon() {
    // Read anew on each call. An empty file gives an empty id, since find then answers npos and
    // substr takes the whole text.
    const auto ids = read_text(docked);
    return ids.substr(0, ids.find('\n'));
  }
  bool click(const std::string& button) {
    // The position is relative to the icon's window, so the click lands on it wherever the tray
    // has put it. Buttons 1, 2 and 3 are left, middle and right.
    auto out = session.tool("xdotool", {"mousemove", "--window", icon(), "12", "12", "click", button});
    return out && out->status.success();
  }
  // The program's shown windows: main when shown, the icon, the menu once open.
  std::size_t shown() {
    auto out = session.tool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(program->pid())});
    // xdotool prints one id per line, so the line breaks are the count; if the tool could not be
    // run the count is 0.
    return out ? static_cast<std::size_t>(std::ranges::count(out->stdout_text, '\n')) : 0;
  }
  bool main_shown() {
    auto out = session.tool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(program->pid())});
    // The line breaks on both sides make it match whole ids: 123 is not found within 41234.
    return out && ("\n" + out->stdout_text).find("\n" + main[0] + "\n") != std::string::npos;
  }

  GuiSession session;
  std::filesystem::path docked = session.dir() / "docked";
  std::optional<process::Child> tray;
  std::optional<process::Child> program;
  std::vector<std::string> main;
};

TEST_F(ShellTrayIcon, ALeftClickShowsMainTheRightClickOpensTheMenuTheMiddleNothing) {
  // Main is hidden first, so that the left click has something to bring back and a wrong reaction
  // to the other buttons would show.
  ASSERT_TRUE(send_close_request(session.env().at("DISPLAY"), main[0]));
  ASSERT_TRUE(wait_until([&] { return !main_shown(); })) << diagnostics();

  // The middle click comes before the right one: once the menu shows, it has been handled.
  const auto before = shown();
  ASSERT_TRUE(click("2"));
  ASSERT_TRUE(click("3"));
  ASSERT_TRUE(wait_until([&] { return shown() > before; })) << diagnostics();
  EXPECT_FALSE(main_shown());
  ASSERT_TRUE(session.tool("xdotool", {"key", "Escape"}));
  ASSERT_TRUE(wait_until([&] { return shown() == before; })) << diagnostics();

  ASSERT_TRUE(click("1"));
  EXPECT_TRUE(wait_until([&] { return main_shown(); })) << diagnostics();
  // Only main may have been added: with the icon alone before, the count goes from 1 to 2, and an
  // open menu would make it 3.
  EXPECT_EQ(shown(), before + 1) << "the left click opened the menu";
}

}  // namespace
}  // namespace parlowen::test
