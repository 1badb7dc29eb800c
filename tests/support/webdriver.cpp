/*
 * Drives a GUI program over the W3C WebDriver protocol. The constructor starts the driver on a
 * spare loopback port, polls its status, creates a session and waits for the page; a failure on
 * the way is kept in error_ instead of being thrown. Page commands go through command() to
 * Impl::session(), which adds the session's URL, and on to Impl::request(), which makes one HTTP
 * request and unwraps the answer. On destruction quit() ends the session first, then stop() kills
 * what remains of the driver's process tree.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "http/client.h"
#include "process.h"
#include "support/checks.h"

namespace parlowen::test {

namespace {

using Json = nlohmann::json;

// A loopback port bound (not listening) while it lives, so that no other bind to port 0 gets
// it; address reuse is allowed only after the bind, and the driver, which binds with reuse,
// can then take it.
class SparePort {
 public:
  // A failure at any step leaves port_ empty, which the caller sees as no port.
  SparePort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still zero here, so the kernel picks a free port, and getsockname writes the
    // chosen one back into `addr`.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    const int one = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) port_ = ntohs(addr.sin_port);
  }
  ~SparePort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SparePort(const SparePort&) = delete;
  SparePort& operator=(const SparePort&) = delete;
  std::optional<int> port() const { return port_; }

 private:
  int fd_;
  std::optional<int> port_;
};

// Answers nullopt for a length that is not a multiple of four or for characters outside the
// alphabet.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes. "TQ==" gives n = 3, and the two '='
  // bring the size down to 1, leaving "M".
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

// The driver appends its callback after the caller's arguments, so `done` is the last one, after
// the command name and its args. A missing bridge and a rejected promise also call it, so both
// come back as values at once instead of running into the script time-out.
constexpr const char* kInvokeScript = R"(
const done = arguments[arguments.length - 1];
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.parlowen;
if (!h) { done({ rejected: 'the page has no bridge' }); return; }
h.postMessage({ cmd: arguments[0], args: arguments[1] }).then((a) => done(a), (e) => done({ rejected: String(e) }));
)";

}  // namespace

struct WebDriver::Impl {
  std::string program;
  Options options;
  // Empty while no driver is held; the start loop and stop() both go by this.
  std::optional<process::Child> driver;
  std::string base;        // http://127.0.0.1:<port>
  std::string session_id;  // empty until created, and after quit
  std::chrono::milliseconds request_limit{0};
  // Filled by program_pid() on its first success; mutable because that method is const.
  mutable std::optional<pid_t> program_pid;

  // One W3C request; answers the response's "value".
  Expected<Json> request(const std::string& method, const std::string& url, std::optional<Json> body,
                         std::chrono::milliseconds limit) {
    http::Config config;
    // Proxy settings from the environment are ignored, so that loopback requests go straight to
    // the driver.
    config.proxy_from_environment = false;
    config.max_redirects = 0;
    config.total_limit = limit;
    auto client = http::Client::create(config);
    if (!client) return std::unexpected("http client: " + client.error());
    http::Request req;
    req.method = method;
    req.url = url;
    if (method == "POST") {
      req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
      // A POST without a body still sends {}, because the protocol expects a JSON object; click()
      // relies on this.
      req.body = (body ? *body : Json::object()).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    std::string received;
    // Both callbacks answer true whatever the status, so that the body of an error response is
    // collected too and can be reported below.
    auto head = client->send(
        req, [](const http::Head&) { return true; },
        [&](std::string_view piece) {
          received.append(piece);
          return true;
        });
    if (!head) return std::unexpected(method + " " + url + ": " + head.error().message);
    // With exceptions off, malformed JSON gives a discarded value, which is then handled like an
    // answer without "value": the raw text goes into the error.
    Json answer = Json::parse(received, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("value"))
      return std::unexpected(method + " " + url + ": HTTP " + std::to_string(head->status) + " " + received);
    Json value = std::move(answer["value"]);
    // A script's own value may be an object with "error": only the status marks a W3C error.
    if (head->status >= 400) {
      // A string error is used bare, an error of another type as JSON, and without one the status
      // number stands in. {"error": "no such window", "message": "gone"} becomes "no such window:
      // gone"; quit() matches on the start of this text.
      std::string text =
          value.is_object() && value.contains("error") ? value["error"].dump() : std::to_string(head->status);
      if (value.is_object() && value.contains("error") && value["error"].is_string())
        text = value["error"].get<std::string>();
      if (value.is_object() && value.contains("message") && value["message"].is_string() &&
          !value["message"].get<std::string>().empty())
        text += ": " + value["message"].get<std::string>();
      return std::unexpected(text);
    }
    return value;
  }

  Expected<Json> session(const std::string& method, const std::string& path, std::optional<Json> body) {
    // Before a session is created and after quit() the id is empty, and commands end here without
    // a request.
    if (session_id.empty()) return std::unexpected("no session");
    return request(method, base + "/session/" + session_id + path, std::move(body), request_limit);
  }

  // Stops the driver and everything it started, by PID.
  void stop() {
    if (!driver) return;
    // The descendants are listed while the driver still lives: once it has ended, its children get
    // another parent and can no longer be found from its PID.
    for (pid_t p : descendants(driver->pid())) ::kill(p, SIGKILL);
    driver.reset();  // kills and reaps the driver itself
  }
};

WebDriver::WebDriver(GuiSession& desktop, std::string program, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->program = std::move(program);
  impl_->options = std::move(options);
  const auto& opt = impl_->options;
  // The margin lets the driver report its own time-out before the HTTP request gives up: with the
  // default limits of 60 seconds each, a request may take 90.
  impl_->request_limit = std::max(opt.page_load, opt.script) + std::chrono::seconds(30);
  log_file_ = desktop.dir() / "webdriver.stderr";
  if (!desktop.ready()) {
    error_ = "no desktop: " + desktop.error();
    return;
  }

  // The line callbacks outlive this constructor, so they share ownership of the stream. Both
  // copies of `to_log` use the same mutex, which keeps lines of the two outputs from mixing.
  auto out = std::make_shared<std::ofstream>(log_file_, std::ios::app);
  auto mutex = std::make_shared<std::mutex>();
  auto to_log = [out, mutex](std::string_view line) {
    std::lock_guard lk(*mutex);
    *out << line << '\n';
    // Flushed per line because the error texts below read the log back while the stream is still
    // open.
    out->flush();
  };

  // The port may be taken between the look and the driver's bind: then the driver ends, and
  // another port is tried.
  for (int attempt = 0; attempt < 5 && !impl_->driver; ++attempt) {
    // Stays bound until the end of this attempt, so the port is held while the driver starts. An
    // attempt that gets no port still counts as one of the five.
    const SparePort spare;
    const auto port = spare.port();
    if (!port) continue;
    process::Command command("WebKitWebDriver", {"--port=" + std::to_string(*port), "--host=127.0.0.1"});
    for (const auto& [k, v] : desktop.env()) command.set_env(k, v);
    for (const auto& [k, v] : opt.env) command.set_env(k, v);
    command.stdout_sink = process::Sink::Lines;
    command.stderr_sink = process::Sink::Lines;
    command.on_stdout_line = to_log;
    command.on_stderr_line = to_log;
    auto child = process::spawn(std::move(command));
    // Failing to spawn has nothing to do with the port, so it ends the constructor at once instead
    // of using another attempt.
    if (!child) {
      error_ = "WebKitWebDriver: " + child.error().display();
      return;
    }
    impl_->driver.emplace(std::move(*child));
    impl_->base = "http://127.0.0.1:" + std::to_string(*port);
    const bool up = wait_until(
        [&] {
          // A driver that has ended, or cannot be queried, also stops the wait, so that a lost
          // port does not cost the full minute.
          if (auto ended = impl_->driver->try_wait(); !ended || *ended) return true;
          return impl_->request("GET", impl_->base + "/status", std::nullopt, std::chrono::seconds(5)).has_value();
        },
        std::chrono::seconds(60));
    // `up` is true for an ended driver as well, so its state is asked again. Resetting `driver` is
    // what makes the loop go round once more.
    auto ended = impl_->driver->try_wait();
    if (!up || !ended || *ended) impl_->driver.reset();
  }
  if (!impl_->driver) {
    error_ = "WebKitWebDriver did not come up on a loopback port";
    return;
  }

  Json args = Json::array({"--automation"});
  for (const auto& a : opt.args) args.push_back(a);
  const Json body = {
      {"capabilities",
       {{"alwaysMatch",
         {{"timeouts", {{"pageLoad", opt.page_load.count()}, {"script", opt.script.count()}, {"implicit", 0}}},
          {"webkitgtk:browserOptions", {{"binary", impl_->program}, {"args", args}}}}}}}};
  // The program starts within this request, hence its own, longer limit. It calls request()
  // directly because session() needs the id that this answer brings.
  auto created = impl_->request("POST", impl_->base + "/session", body, opt.start_limit);
  if (!created) {
    error_ = "new session: " + created.error() + "\n" + read_text(log_file_);
    impl_->stop();
    return;
  }
  if (!created->is_object() || !created->contains("sessionId") || !(*created)["sessionId"].is_string()) {
    error_ = "new session: no id in " + created->dump();
    impl_->stop();
    return;
  }
  impl_->session_id = (*created)["sessionId"].get<std::string>();
  // The session can exist before the page's own scripts ran; they would then replace what
  // a test installs in the page.
  const bool loaded = wait_until([&] { return execute("return document.readyState").value_or(nullptr) == "complete"; },
                                 opt.start_limit);
  // The session is kept in this case: ready() answers false, but the driver runs on until quit()
  // or the destructor.
  if (!loaded) error_ = "the page did not finish loading\n" + read_text(log_file_);
}

// The session is ended first so that the driver can close the program itself; stop() then kills
// whatever is left. The result of quit() is dropped, as a destructor has no way to return it.
WebDriver::~WebDriver() {
  (void)quit();
  impl_->stop();
}

// Takes the driver's first child as the program. A hit is kept, so later calls give the same PID
// even after that process has ended; a miss is not, so the next call looks again.
std::optional<pid_t> WebDriver::program_pid() const {
  if (!impl_->program_pid && impl_->driver) {
    const auto children = children_by_parent();
    if (auto it = children.find(impl_->driver->pid()); it != children.end() && !it->second.empty())
      impl_->program_pid = it->second.front();
  }
  return impl_->program_pid;
}

Expected<WebDriver::Json> WebDriver::command(const std::string& method, const std::string& path,
                                             std::optional<Json> body) {
  return impl_->session(method, path, std::move(body));
}

Expected<WebDriver::Json> WebDriver::execute(std::string_view script, Json args) {
  return command("POST", "/execute/sync", Json{{"script", script}, {"args", std::move(args)}});
}

Expected<WebDriver::Json> WebDriver::execute_async(std::string_view script, Json args) {
  return command("POST", "/execute/async", Json{{"script", script}, {"args", std::move(args)}});
}

Expected<WebDriver::Json> WebDriver::invoke(std::string_view name, Json args) {
  return execute_async(kInvokeScript, Json::array({name, std::move(args)}));
}

Expected<void> WebDriver::navigate(const std::string& url) {
  auto r = command("POST", "/url", Json{{"url", url}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<std::string> WebDriver::current_url() {
  auto r = command("GET", "/url");
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return std::unexpected("not a URL: " + r->dump());
  return r->get<std::string>();
}

Expected<std::string> WebDriver::find(const std::string& css) {
  auto r = command("POST", "/element", Json{{"using", "css selector"}, {"value", css}});
  if (!r) return std::unexpected(r.error());
  // The W3C element reference key.
  static const std::string kElement = "element-6066-11e4-a52e-4f735466cecf";
  // An element id is only the string under this key; click() and text() put it into their paths
  // unchanged.
  if (!r->is_object() || !r->contains(kElement)) return std::unexpected("not an element: " + r->dump());
  return (*r)[kElement].get<std::string>();
}

Expected<void> WebDriver::click(const std::string& element) {
  auto r = command("POST", "/element/" + element + "/click");
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<std::string> WebDriver::text(const std::string& element) {
  auto r = command("GET", "/element/" + element + "/text");
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return std::unexpected("not a text: " + r->dump());
  return r->get<std::string>();
}

Expected<std::string> WebDriver::window_handle() {
  auto r = command("GET", "/window");
  if (!r) return std::unexpected(r.error());
  return r->is_string() ? Expected<std::string>(r->get<std::string>()) : std::unexpected("not a handle: " + r->dump());
}

Expected<std::vector<std::string>> WebDriver::window_handles() {
  auto r = command("GET", "/window/handles");
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> handles;
  // An answer that is not an array gives an empty list, and entries that are not strings are left
  // out; neither is an error.
  if (r->is_array())
    for (const auto& h : *r)
      if (h.is_string()) handles.push_back(h.get<std::string>());
  return handles;
}

Expected<void> WebDriver::switch_to_window(const std::string& handle) {
  auto r = command("POST", "/window", Json{{"handle", handle}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Tries the windows in the driver's order and stops at the first match. When none matches, the
// session stays on the last window it could switch to, not the one it began with.
Expected<void> WebDriver::switch_to_page(const std::string& page) {
  auto handles = window_handles();
  if (!handles) return std::unexpected(handles.error());
  for (const auto& h : *handles) {
    // A window may close between the listing and the switch, so a failed switch only moves on to
    // the next handle.
    if (!switch_to_window(h)) continue;
    auto path = execute("return location.pathname");
    // The pathname leaves out query and fragment: "/setup.html?step=2" matches the page
    // "/setup.html".
    if (!path || !path->is_string() || path->get<std::string>() != page) continue;
    // A page still loading would yet replace what a test sets up in it.
    if (!wait_until([&] { return execute("return document.readyState").value_or(nullptr) == "complete"; }))
      return std::unexpected(page + " does not finish loading");
    return {};
  }
  return std::unexpected("no window shows " + page);
}

Expected<std::string> WebDriver::screenshot() {
  auto r = command("GET", "/screenshot");
  if (!r) return std::unexpected(r.error());
  if (!r->is_string() || r->get<std::string>().empty()) return std::unexpected("no screenshot (is the window shown?)");
  auto png = base64_decode(r->get<std::string>());
  if (!png) return std::unexpected("the screenshot is not base64");
  return std::move(*png);
}

Expected<void> WebDriver::screenshot(const std::filesystem::path& png) {
  auto bytes = screenshot();
  if (!bytes) return std::unexpected(bytes.error());
  std::ofstream out(png, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  // A failed open leaves the stream in a failed state through the write, so this one check covers
  // both.
  if (!out) return std::unexpected("cannot write " + png.string());
  return {};
}

Expected<void> WebDriver::quit() {
  // A repeated call, or one without a session, succeeds without a request; the destructor relies
  // on this after an explicit quit().
  if (impl_->session_id.empty()) return {};
  auto r =
      impl_->request("DELETE", impl_->base + "/session/" + impl_->session_id, std::nullopt, std::chrono::seconds(30));
  // Cleared whatever the answer was, so that later commands report "no session" and the destructor
  // does not send a second DELETE.
  impl_->session_id.clear();
  // The driver answers "no such window" when the program's close hid the window instead.
  if (!r && r.error().rfind("no such window", 0) != 0) return std::unexpected(r.error());
  return {};
}

}  // namespace parlowen::test
