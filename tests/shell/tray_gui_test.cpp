#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "db/settings.h"
#include "startup.h"
#include "support/gui_fixture.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;

// Asks a window to close as a window manager would: WM_DELETE_WINDOW.
bool send_close_request(const std::string& display_name, const std::string& window_id) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window_id);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

// The program with setup completed: `main` shows at start.
class ShellTray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << session.error();
    {
      auto conn = startup::prepare_database(session.data_dir(kAppId));
      ASSERT_TRUE(conn) << conn.error();
      ASSERT_TRUE(db::settings::set(*conn, "setup_completed", "true"));
    }
    program = session.start(kProgram);
    ASSERT_TRUE(program);
    ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen").size() == 1 && menu_path(); }))
        << diagnostics();
  }

  std::string diagnostics() { return "program stderr:\n" + read_text(session.stderr_file()); }

  // The tray menu's object on the bus, once the program has exported it.
  std::optional<std::string> menu_path() {
    auto out = session.tool("gdbus", {"introspect", "--session", "--dest", kAppId, "--object-path",
                                      "/org/ayatana/NotificationItem", "--recurse"});
    if (!out || !out->status.success()) return std::nullopt;
    std::smatch m;
    static const std::regex node(R"(node (/org/ayatana/NotificationItem/[^ ]+/Menu) )");
    if (!std::regex_search(out->stdout_text, m, node)) return std::nullopt;
    return m[1].str();
  }

  // The menu's items as (id, label), in order.
  std::vector<std::pair<int, std::string>> items() {
    std::vector<std::pair<int, std::string>> found;
    auto out = session.tool("gdbus", {"call", "--session", "--dest", kAppId, "--object-path", *menu_path(), "--method",
                                      "com.canonical.dbusmenu.GetLayout", "0", "--", "-1", "@as []"});
    if (!out || !out->status.success()) return found;
    static const std::regex item(R"(<\((\d+), \{[^}]*'label': <'([^']*)'>)");
    for (std::sregex_iterator it(out->stdout_text.begin(), out->stdout_text.end(), item), end; it != end; ++it)
      found.emplace_back(std::stoi((*it)[1].str()), (*it)[2].str());
    return found;
  }

  bool choose(const std::string& label) {
    for (const auto& [id, text] : items()) {
      if (text != label) continue;
      auto out = session.tool("gdbus", {"call", "--session", "--dest", kAppId, "--object-path", *menu_path(), "--method",
                                        "com.canonical.dbusmenu.Event", std::to_string(id), "'clicked'", "<0>", "0"});
      return out && out->status.success();
    }
    return false;
  }

  GuiSession session;
  std::optional<process::Child> program;
};

TEST_F(ShellTray, MenuHasTheFourItemsInOrder) {
  std::vector<std::string> labels;
  for (const auto& [id, text] : items()) labels.push_back(text);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Recorder", "Show Window", "Start Recording", "Quit Parlowen"}));
}

TEST_F(ShellTray, ClosingMainHidesItAndShowWindowBringsItBack) {
  const auto main = session.visible_windows("Parlowen");
  ASSERT_EQ(main.size(), 1u);
  ASSERT_TRUE(send_close_request(session.env().at("DISPLAY"), main[0]));
  ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen").empty(); })) << diagnostics();
  auto running = program->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "the program ended on a close request of main";

  ASSERT_TRUE(choose("Show Window"));
  ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen") == main; })) << diagnostics();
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
  EXPECT_TRUE(wait_until([&] { return overlay() == shown; })) << diagnostics();
}

TEST_F(ShellTray, QuitEndsWithStatusZero) {
  ASSERT_TRUE(choose("Quit Parlowen"));
  auto status = program->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << diagnostics();
}

}  // namespace
}  // namespace parlowen::test
