#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "support/gui_fixture.h"

namespace parlowen::test {

// What the driver starts and how long it waits.
struct WebDriverOptions {
  std::vector<std::string> args;           // after --automation
  std::map<std::string, std::string> env;  // on top of the desktop's environment
  // The driver's own limits: a navigation, and a command that waits for one, waits at most
  // `page_load`; a script `script`. Generous, for a loaded machine.
  std::chrono::milliseconds page_load = std::chrono::seconds(60);
  std::chrono::milliseconds script = std::chrono::seconds(60);
  // Creating the session (the program's start) may take this long.
  std::chrono::milliseconds start_limit = std::chrono::seconds(120);
};

// The real program driven through WebKitWebDriver on a desktop of the GUI fixture: the
// driver runs on a free loopback port and starts the program with --automation when the
// session is created. Plain W3C requests, each with a time-out, so a command that never
// completes fails the test instead of hanging it. A failed request answers "<W3C error>:
// <message>" or the transport's text. Everything the driver started is stopped by its PID
// when this goes.
class WebDriver {
 public:
  using Json = nlohmann::json;
  using Options = WebDriverOptions;

  // The driver starts `program --automation args...` on `desktop`.
  WebDriver(GuiSession& desktop, std::string program, Options options = {});
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Whether the session exists and its page has loaded; the reason otherwise.
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The program's process, once the session exists.
  std::optional<pid_t> program_pid() const;
  // Standard error of the driver and of the program it started.
  std::filesystem::path log_file() const { return log_file_; }

  // Runs `script` as a function body in the current page (`arguments` holds `args`) and
  // answers what it returns.
  Expected<Json> execute(std::string_view script, Json args = Json::array());
  // The same; the script ends by calling `arguments[arguments.length - 1]` with its value.
  Expected<Json> execute_async(std::string_view script, Json args = Json::array());

  // One command through the page's bridge: the handler's answer, {"ok": value} or
  // {"error": text}; a bridge that rejects gives {"rejected": String(error)}.
  Expected<Json> invoke(std::string_view command, Json args = Json::object());

  Expected<void> navigate(const std::string& url);
  Expected<std::string> current_url();
  // The element id of the first match of a CSS selector.
  Expected<std::string> find(const std::string& css);
  Expected<void> click(const std::string& element);
  Expected<std::string> text(const std::string& element);

  Expected<std::string> window_handle();
  Expected<std::vector<std::string>> window_handles();
  Expected<void> switch_to_window(const std::string& handle);
  // Switches to the window whose page is `page` (e.g. "/setup.html").
  Expected<void> switch_to_page(const std::string& page);

  // The current window as PNG bytes, or written to `png`.
  Expected<std::string> screenshot();
  Expected<void> screenshot(const std::filesystem::path& png);

  // Any other command of the session: `path` is relative to /session/<id> ("" for the
  // session itself); answers the response's "value".
  Expected<Json> command(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt);

  // Ends the session; the driver then stops the program. Also done when this goes.
  Expected<void> quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  std::filesystem::path log_file_;
};

}  // namespace parlowen::test
