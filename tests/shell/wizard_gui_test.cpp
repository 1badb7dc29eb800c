// The setup wizard in the real program under Xvfb, driven from the keyboard (xdotool) and
// by its window's close button, with WebKitWebDriver only to read the pages: closing the
// wizard during its run ends the run; a second start and the tray's "Show Window" show the
// wizard while setup is pending; each model picker and a session's Rename and Delete work from the keyboard.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "db/connection.h"
#include "startup.h"
#include "support/gui_fixture.h"
#include "support/shell_program.h"

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;
const std::filesystem::path kShots = PARLOWEN_UI_SHOTS;
using Json = WebDriver::Json;

// A port on 127.0.0.1 that takes connections and never answers: as the https proxy it holds
// every download at its start, so a run stays in progress for as long as the test needs.
class SilentProxy {
 public:
  SilentProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentProxy() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;

  bool ok() const { return port_ != 0; }
  std::map<std::string, std::string> env() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    return {{"https_proxy", url}, {"HTTPS_PROXY", url}, {"no_proxy", ""}, {"NO_PROXY", ""}};
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

class ProgramGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << session.error();
    ASSERT_TRUE(proxy.ok());
  }
  // The program, driven, its data prepared with `settings`; `ready` holds once its page does.
  void start(const std::map<std::string, std::string>& settings, const std::string& page) {
    ASSERT_EQ(prepare_data(session, kAppId, settings), "");
    WebDriverOptions options;
    options.env = proxy.env();
    driver.emplace(session, kProgram, std::move(options));
    ASSERT_TRUE(driver->ready()) << driver->error();
    ASSERT_TRUE(wait_until([&] { return driver->switch_to_page(page).has_value(); })) << page << diagnostics();
  }
  std::string diagnostics() {
    return "\nprogram stderr:\n" + read_text(driver ? driver->log_file() : session.stderr_file()) + "\nlog:\n" +
           log_text(session, kAppId);
  }
  // Whether the script's value is true, within a generous limit.
  bool until(const std::string& expression) {
    return wait_until([&] {
      auto value = driver->execute("return Boolean(" + expression + ")");
      return value && *value == true;
    });
  }
  Json value(const std::string& expression) { return driver->execute("return " + expression).value_or(Json{}); }
  // Presses each of the space-separated `keys` in turn ("End Return").
  bool key(const std::string& keys) {
    std::vector<std::string> args = {"key", "--delay", "50"};
    std::istringstream words(keys);
    for (std::string k; words >> k;) args.push_back(k);
    return session.tool("xdotool", std::move(args)).has_value();
  }
  // Presses `keys` and waits until `expression` holds.
  bool key_until(const std::string& keys, const std::string& expression) { return key(keys) && until(expression); }
  void shot(const std::string& name) {
    EXPECT_EQ(painted_screenshot(*driver, kShots / ("webkit-" + name + ".png")), "");
  }
  db::Connection& database() {
    if (!conn) conn.emplace(std::move(*db::connection::open(session.data_dir(kAppId))));
    return *conn;
  }
  std::string text(const std::string& sql) { return query_text(database(), sql); }
  bool focused(const std::string& window) {
    auto focus = session.tool("xdotool", {"getwindowfocus"});
    return focus && focus->stdout_text == window + "\n";
  }

  SilentProxy proxy;
  GuiSession session;
  std::optional<WebDriver> driver;
  std::optional<db::Connection> conn;
};

constexpr const char* kStartButton = "document.querySelector('.setup-actions .btn')?.textContent";

TEST_F(ProgramGui, WizardClosedDuringItsRunCompletesNothingAndTheNextStartShowsIt) {
  start({{"setup_completed", "false"}}, "/setup.html");
  ASSERT_TRUE(until(std::string(kStartButton) + " === 'Download & Get Started'")) << diagnostics();
  ASSERT_TRUE(driver->execute("window.__firstPage = true; document.querySelector('.setup-actions .btn').click()"));
  ASSERT_TRUE(until(std::string(kStartButton) + " === 'Downloading models...' && "
                                                "document.querySelectorAll('.download-item').length === 3"))
      << diagnostics();
  // The core's downloads are under way, held at the proxy.
  ASSERT_TRUE(wait_until([&] {
    return text("SELECT group_concat(id, ',') FROM (SELECT id FROM models WHERE status = 'downloading' ORDER BY id)") ==
           "qwen3-4b-q4,whisper-small-en";
  })) << diagnostics();

  const auto setup = session.visible_windows("Parlowen Setup");
  ASSERT_EQ(setup.size(), 1u);
  ASSERT_TRUE(send_close_request(session.env().at("DISPLAY"), setup[0]));
  ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen Setup").empty(); })) << diagnostics();
  // The page is a new one at its start: nothing of the run, its waiting answers or a countdown is left.
  ASSERT_TRUE(driver->switch_to_page("/setup.html"));
  EXPECT_TRUE(until(std::string("window.__firstPage === undefined && ") + kStartButton +
                    " === 'Download & Get Started' && !document.querySelector('.download-item')"))
      << value("document.body.innerText").dump() << diagnostics();
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'setup_completed'"), "false");
  EXPECT_TRUE(session.visible_windows("Parlowen").empty());

  // A second start of the program hands over to this one, which shows and focuses the wizard.
  auto env = proxy.env();
  auto second = session.start(kProgram, {}, env);
  ASSERT_TRUE(second);
  auto status = second->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen Setup") == setup && focused(setup[0]); }))
      << diagnostics();
  EXPECT_TRUE(session.visible_windows("Parlowen").empty());
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'setup_completed'"), "false");
  EXPECT_TRUE(until(std::string(kStartButton) + " === 'Download & Get Started'"));
  shot("setup-after-close");

  // So does the tray's "Show Window": the main window would hold nothing but its gate.
  ASSERT_TRUE(send_close_request(session.env().at("DISPLAY"), setup[0]));
  ASSERT_TRUE(wait_until([&] { return session.visible_windows("Parlowen Setup").empty(); })) << diagnostics();
  TrayMenu menu{session, kAppId};
  ASSERT_TRUE(wait_until([&] { return !menu.items().empty(); })) << diagnostics();
  ASSERT_TRUE(menu.choose("Show Window"));
  EXPECT_TRUE(wait_until([&] { return session.visible_windows("Parlowen Setup") == setup && focused(setup[0]); }))
      << diagnostics();
  EXPECT_TRUE(session.visible_windows("Parlowen").empty());
}

TEST_F(ProgramGui, EachWizardPickerPicksFromTheKeyboard) {
  start({{"setup_completed", "false"}}, "/setup.html");
  ASSERT_TRUE(
      until("document.querySelectorAll('.picker-button').length === 2 && "
            "document.querySelector('.picker-name').textContent !== 'Select a model'"))
      << diagnostics();
  const auto setup = session.visible_windows("Parlowen Setup");
  ASSERT_EQ(setup.size(), 1u);
  ASSERT_TRUE(wait_until([&] { return focused(setup[0]); }));
  const std::string picker = "document.querySelectorAll('.picker-button')";
  const auto names = [&](int which) {
    return value("[...document.querySelectorAll('.picker')[" + std::to_string(which) +
                 "].querySelectorAll('[role=option] .picker-name')].map((e) => e.textContent)");
  };
  const auto shown = [&](int which) {
    return value("document.querySelectorAll('.picker-button .picker-name')[" + std::to_string(which) + "].textContent");
  };

  // The first press after a start may be lost on a loaded X server: pressed until it lands.
  ASSERT_TRUE(press_until(session, "Tab", [&] {
    auto v = driver->execute("return document.activeElement === " + picker + "[0]");
    return v && *v == true;
  })) << diagnostics();
  // Down opens the list at the pick; Down moves; Enter picks the next model.
  ASSERT_TRUE(key_until("Down", "document.activeElement?.getAttribute('role') === 'listbox'")) << diagnostics();
  const Json transcription = names(0);
  ASSERT_GE(transcription.size(), 2u);
  const Json first_pick = shown(0);
  std::size_t at = 0;
  while (at < transcription.size() && transcription[at] != first_pick) ++at;
  ASSERT_LT(at, transcription.size()) << first_pick.dump();
  // The model after the pick, or before it when the pick is the last.
  const bool down = at + 1 < transcription.size();
  const Json next = transcription[down ? at + 1 : at - 1];
  ASSERT_TRUE(key(down ? "Down" : "Up"));
  shot("setup-picker-keyboard");
  ASSERT_TRUE(
      key_until("Return", "!document.querySelector('[role=listbox]') && document.activeElement === " + picker + "[0]"))
      << diagnostics();
  EXPECT_EQ(shown(0), next);
  shot("setup-picker-closed");

  // Tab to the second picker; Enter opens, End goes to the last model, Escape leaves the pick.
  ASSERT_TRUE(key_until("Tab", "document.activeElement === " + picker + "[1]"));
  const Json second_pick = shown(1);
  ASSERT_TRUE(key_until("Return", "document.activeElement?.getAttribute('role') === 'listbox'"));
  ASSERT_TRUE(key_until("End",
                        "document.activeElement.getAttribute('aria-activedescendant') === "
                        "document.activeElement.lastElementChild.id"));
  ASSERT_TRUE(key_until("Escape", "!document.querySelector('[role=listbox]')"));
  EXPECT_EQ(shown(1), second_pick);
  ASSERT_TRUE(key_until("Down", "document.activeElement?.getAttribute('role') === 'listbox'"));
  const Json options = names(1);
  ASSERT_GE(options.size(), 2u);
  ASSERT_NE(options.back(), second_pick);
  ASSERT_TRUE(key_until("End Return", "!document.querySelector('[role=listbox]')"));
  EXPECT_EQ(shown(1), options.back());

  // The run downloads the two models picked.
  ASSERT_TRUE(key_until("Tab", "document.activeElement === document.querySelector('.setup-actions .btn')"));
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(wait_until([&] {
    return text(
               "SELECT group_concat(display_name, '|') FROM (SELECT display_name FROM models WHERE status IN "
               "('downloading', 'error') ORDER BY model_type DESC)") ==
           next.get<std::string>() + "|" + options.back().get<std::string>();
  })) << diagnostics();
}

// A picker opened with the mouse and closed by Escape: its button, focused again, shows its ring.
TEST_F(ProgramGui, APickerOpenedWithTheMouseAndClosedByEscapeShowsItsRing) {
  start({{"setup_completed", "false"}}, "/setup.html");
  ASSERT_TRUE(until("document.querySelector('.picker-name')?.textContent !== 'Select a model'")) << diagnostics();
  const auto setup = session.visible_windows("Parlowen Setup");
  ASSERT_EQ(setup.size(), 1u);
  const Json at = value(
      "(() => { const r = document.querySelector('.picker-button').getBoundingClientRect();"
      " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()");
  ASSERT_TRUE(session.tool("xdotool", {"mousemove", "--window", setup[0], std::to_string(at[0].get<int>()),
                                       std::to_string(at[1].get<int>()), "click", "1"}));
  ASSERT_TRUE(until("document.activeElement?.getAttribute('role') === 'listbox'")) << diagnostics();
  ASSERT_TRUE(key_until("Escape", "!document.querySelector('[role=listbox]')")) << diagnostics();
  EXPECT_TRUE(
      until("document.activeElement === document.querySelector('.picker-button') && "
            "getComputedStyle(document.activeElement).outlineStyle === 'solid'"))
      << value("getComputedStyle(document.activeElement).outlineStyle").dump();
  shot("setup-picker-escaped");
}

// The update dialog while its check is still under way (the feed held at the proxy): its
// heading offers nothing yet.
TEST_F(ProgramGui, TheUpdateDialogWhileCheckingOffersNoUpdateYet) {
  start({{"setup_completed", "true"}}, "/index.html");
  ASSERT_TRUE(driver->invoke("plugin:window|show", {{"label", "update"}}));
  ASSERT_TRUE(driver->invoke("plugin:event|emit_to",
                             {{"label", "update"}, {"event", "check-update"}, {"payload", Json::object()}}));
  ASSERT_TRUE(wait_until([&] { return driver->switch_to_page("/update.html").has_value(); })) << diagnostics();
  ASSERT_TRUE(until("document.querySelector('.update-body')?.textContent === 'Checking for updates...'"))
      << value("document.body.innerText").dump() << diagnostics();
  EXPECT_EQ(value("document.querySelector('h1').textContent"), Json("Checking for Updates"));
  shot("update-checking");
}

TEST_F(ProgramGui, ASessionIsRenamedAndDeletedFromTheKeyboard) {
  {
    auto c = startup::prepare_database(session.data_dir(kAppId));
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(
        c->execute("INSERT INTO sessions (title, status, duration_seconds, created_at) VALUES "
                   "('Weekly sync', 'completed', 60, '2026-01-05 10:00:00'), "
                   "('Design review', 'completed', 90, '2026-01-06 10:00:00')"));
  }
  start({{"setup_completed", "true"}}, "/index.html");
  ASSERT_TRUE(until("document.querySelectorAll('.session-row').length === 2")) << diagnostics();
  const auto main = session.visible_windows("Parlowen");
  ASSERT_EQ(main.size(), 1u);
  // As a window manager gives a new window the focus (this desktop has none).
  ASSERT_TRUE(session.tool("xdotool", {"windowfocus", main[0]}));
  ASSERT_TRUE(wait_until([&] { return focused(main[0]); }));
  const std::string active_label = "document.activeElement?.getAttribute('aria-label')";
  const std::string first_row = "document.querySelector('.session-row')";

  // Search field, then the newest session's row; its actions show on focus.
  ASSERT_TRUE(press_until(session, "Tab", [&] {
    auto v = driver->execute("return document.activeElement?.id === 'session-search'");
    return v && *v == true;
  })) << diagnostics();
  ASSERT_TRUE(key_until("Tab", "document.activeElement === " + first_row + ".querySelector('.sidebar-item')"));
  EXPECT_EQ(value("getComputedStyle(" + first_row + ".querySelector('.session-actions')).opacity"), Json("1"));
  ASSERT_TRUE(key_until("Tab", active_label + " === 'Rename'"));
  shot("main-row-actions-keyboard");
  ASSERT_TRUE(key_until("Return", "document.activeElement?.classList.contains('rename-input')"));
  ASSERT_TRUE(session.tool("xdotool", {"type", "--delay", "30", "Roadmap"}));
  ASSERT_TRUE(until("document.activeElement?.value === 'Roadmap'"));
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(wait_until([&] { return text("SELECT title FROM sessions ORDER BY id DESC") == "Roadmap"; }))
      << diagnostics();
  ASSERT_TRUE(until(active_label + " === 'Rename' && " + first_row + ".textContent.includes('Roadmap')"))
      << value("document.activeElement?.outerHTML").dump();

  // Delete asks, with the focus on Cancel; Confirm is one step back.
  ASSERT_TRUE(key_until("Tab", active_label + " === 'Delete'"));
  ASSERT_TRUE(key_until("Return", active_label + " === 'Cancel'"));
  shot("main-row-delete-keyboard");
  ASSERT_TRUE(key_until("shift+Tab", active_label + " === 'Confirm'"));
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(wait_until([&] { return text("SELECT group_concat(title, '|') FROM sessions") == "Weekly sync"; }))
      << diagnostics();
  EXPECT_TRUE(until("document.querySelectorAll('.session-row').length === 1"));
}

}  // namespace
}  // namespace parlowen::test
