#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "support/gui_fixture.h"
#include "support/webdriver.h"

namespace parlowen::test {

// The data folder of the program's identifier on `session`, prepared as a finished start
// leaves it, with `settings` stored on top. Answers the failure's text, empty on success.
std::string prepare_data(const GuiSession& session, const std::string& app_id,
                         const std::map<std::string, std::string>& settings);

// The text of the program's log files (empty while there are none).
std::string log_text(const GuiSession& session, const std::string& app_id);

// One command or shell operation through the bridge of the driven page: {"ok": value} or
// {"error": text}, {"rejected": text} when the page's call failed, {"transport": text} when
// the driver did. (Wrapped on the way: the driver takes a value holding "error" for a
// failure of its own.)
WebDriver::Json bridge_call(WebDriver& driver, const std::string& name,
                            WebDriver::Json args = WebDriver::Json::object());

// Writes the driven page to `png` as it shows after two more frames (its current state);
// answers the failure's text, empty on success.
std::string painted_screenshot(WebDriver& driver, const std::filesystem::path& png);

// The first column of the first row of `sql` as text; empty when there is none.
std::string query_text(db::Connection& conn, const std::string& sql);

// Makes the driven page write down every event that reaches it, as [name, payload] pairs.
inline constexpr const char* kRecordEventsScript = R"(
  window.__got = [];
  const deliver = window.__parlowenEvent;
  window.__parlowenEvent = (event, payload) => { window.__got.push([event, payload]); deliver(event, payload); };
  return true;)";
// What reached the driven page since kRecordEventsScript ran (null when it cannot be read).
WebDriver::Json events_received(WebDriver& driver);

// Presses `keys` (xdotool's form, "ctrl+shift+r") until `done` holds, again after each 10 s
// without it, six times at most. On a loaded machine the X server now and then delivers no
// event for the first press after a program's start (seen without a window manager; the cause
// is not known), and a user would press again.
bool press_until(const GuiSession& session, const std::string& keys, const std::function<bool()>& done);

// Asks the window `window_id` to close as a window manager would: WM_DELETE_WINDOW.
bool send_close_request(const std::string& display, const std::string& window_id);

// Whether another X client is refused Ctrl+Shift+R (with every lock-key variant), that is,
// whether someone holds it.
bool control_shift_r_is_held(const std::string& display);

// Holds Ctrl+Shift+R (with every lock-key variant keybinder grabs) while it lives.
class ControlShiftRGrab {
 public:
  explicit ControlShiftRGrab(const std::string& display);
  ~ControlShiftRGrab();
  ControlShiftRGrab(const ControlShiftRGrab&) = delete;
  ControlShiftRGrab& operator=(const ControlShiftRGrab&) = delete;
  bool ok() const { return display_ != nullptr; }

 private:
  void* display_;
};

// The tray's menu as the program exports it over dbusmenu on the session bus.
class TrayMenu {
 public:
  TrayMenu(const GuiSession& session, std::string app_id) : session_(session), app_id_(std::move(app_id)) {}

  // The menu's object path, once the program has exported it.
  std::optional<std::string> path() const;
  // The items as (id, label), in order; empty while the menu cannot be read. The menu is
  // answered on the event-loop thread, so an answer also means that set-up has returned.
  std::vector<std::pair<int, std::string>> items() const;
  std::vector<std::string> labels() const;
  // Chooses the item labelled `label`, as a click does.
  bool choose(const std::string& label) const;

 private:
  const GuiSession& session_;
  std::string app_id_;
};

}  // namespace parlowen::test
