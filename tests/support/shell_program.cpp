/*
 * Prepares and drives the desktop program from outside: through its data folder, its web page, the
 * X server and the session bus. Failures come back as values (a text, false, an empty result or a
 * JSON key), so the caller has to check them. The Ctrl+Shift+R functions share one pair of grab
 * and release helpers, each of which waits for the server before it returns. TrayMenu keeps no
 * copy of the menu: each call looks up the object path again, reads the items from it and sends a
 * click by the item's id.
 */
#include "support/shell_program.h"

#include <regex>

#include "db/settings.h"
#include "startup.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace parlowen::test {

std::string prepare_data(const GuiSession& session, const std::string& app_id,
                         const std::map<std::string, std::string>& settings) {
  auto conn = startup::prepare_database(session.data_dir(app_id));
  if (!conn) return conn.error();
  for (const auto& [key, value] : settings)
    if (auto r = db::settings::set(*conn, key, value); !r) return r.error().display();
  return {};
}

std::string log_text(const GuiSession& session, const std::string& app_id) {
  std::string text;
  // With an error code passed in, a missing log folder gives an empty loop instead of an
  // exception. The files come in no particular order, so the text of several logs need not be in
  // time order.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(session.data_dir(app_id) / "logs", ec))
    text += read_text(e.path());
  return text;
}

WebDriver::Json bridge_call(WebDriver& driver, const std::string& name, WebDriver::Json args) {
  // WebDriver appends its own callback after the given arguments, so `name` is arguments[0],
  // `args` is arguments[1] and the callback is arguments[2]. The page's answer travels inside
  // "answer" and is unwrapped below: {"answer": {"ok": 5}} becomes {"ok": 5}, while {"rejected":
  // "..."} is returned as it is.
  auto answer = driver.execute_async(R"(
    const done = arguments[2];
    window.webkit.messageHandlers.parlowen.postMessage({ cmd: arguments[0], args: arguments[1] })
      .then((a) => done({ answer: a }), (e) => done({ rejected: String(e) }));)",
                                     WebDriver::Json::array({name, std::move(args)}));
  if (!answer) return WebDriver::Json{{"transport", answer.error()}};
  return answer->contains("answer") ? (*answer)["answer"] : *answer;
}

std::string painted_screenshot(WebDriver& driver, const std::filesystem::path& png) {
  // A requestAnimationFrame callback runs before its own frame is painted. The second, nested one
  // therefore runs after the first frame had its turn to paint the current state.
  auto painted = driver.execute_async(
      "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))");
  if (!painted) return painted.error();
  auto written = driver.screenshot(png);
  return written ? std::string() : written.error();
}

std::string query_text(db::Connection& conn, const std::string& sql) {
  auto q = conn.query(sql);
  if (!q) return {};
  // A failed query, a missing row and an empty text all answer "", so a caller cannot tell them
  // apart.
  return q->one([](db::Row& r) { return r.text(0); }).value_or("");
}

WebDriver::Json events_received(WebDriver& driver) { return driver.execute("return window.__got").value_or(nullptr); }

bool send_close_request(const std::string& display_name, const std::string& window_id) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  // The id must be decimal: std::stoul reads base 10 here, and "0x1a" would stop at the x and give
  // 0.
  event.xclient.window = std::stoul(window_id);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. A true result
  // says only that the request could be encoded, not that the window has closed.
  const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

namespace {

// X compares a key grab's modifiers exactly, so a grab without Caps Lock (LockMask) or Num Lock
// (usually Mod2Mask) misses the key while that lock is on. Two locks make four combinations.
constexpr unsigned kLockVariants[] = {0u, LockMask, Mod2Mask, LockMask | Mod2Mask};

void grab_control_shift_r(Display* display) {
  const auto code = XKeysymToKeycode(display, XK_R);
  for (unsigned locks : kLockVariants)
    XGrabKey(display, code, ControlMask | ShiftMask | locks, DefaultRootWindow(display), True, GrabModeAsync,
             GrabModeAsync);
  // Waits until the server has handled the grabs, so that a refusal reaches the error handler
  // before this returns.
  XSync(display, False);
}

// Released before the caller goes on: a closed connection's grabs go only once the server has
// read its end, which may be after another client's next grab.
void release_control_shift_r(Display* display) {
  const auto code = XKeysymToKeycode(display, XK_R);
  for (unsigned locks : kLockVariants)
    XUngrabKey(display, code, ControlMask | ShiftMask | locks, DefaultRootWindow(display));
  XSync(display, False);
}

}  // namespace

bool press_until(const GuiSession& session, const std::string& keys, const std::function<bool()>& done) {
  for (int press = 0; press < 6; ++press) {
    // A press that cannot be sent ends the attempts at once; only a missing effect leads to
    // another press.
    if (!session.tool("xdotool", {"key", keys})) return false;
    if (wait_until(done, std::chrono::seconds(10))) return true;
  }
  return false;
}

bool control_shift_r_is_held(const std::string& display_name) {
  // Static because Xlib takes a plain function pointer, so the lambda below cannot capture a
  // local. It is cleared on every call.
  static bool refused = false;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  refused = false;
  // A grab that another client holds is reported as BadAccess. Xlib's default handler would end
  // the test program on it. The handler is shared by the whole process, so the previous one is put
  // back as soon as the grabs are answered.
  auto* previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) -> int {
    if (e->error_code == BadAccess) refused = true;
    return 0;
  });
  grab_control_shift_r(display);
  XSetErrorHandler(previous);
  // The variants that were granted must be given back, or this check would itself hold the keys.
  // Ungrabbing a refused one does nothing.
  release_control_shift_r(display);
  XCloseDisplay(display);
  return refused;
}

// The keys should be free at this point: a refused grab goes to the Xlib error handler in force.
// ok() tells only whether the display was opened.
ControlShiftRGrab::ControlShiftRGrab(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_) grab_control_shift_r(static_cast<Display*>(display_));
}

ControlShiftRGrab::~ControlShiftRGrab() {
  if (!display_) return;
  release_control_shift_r(static_cast<Display*>(display_));
  XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<std::string> TrayMenu::path() const {
  auto out = session_.tool("gdbus", {"introspect", "--session", "--dest", app_id_, "--object-path",
                                     "/org/ayatana/NotificationItem", "--recurse"});
  if (!out || !out->status.success()) return std::nullopt;
  std::smatch m;
  // From "node /org/ayatana/NotificationItem/x/Menu {" this captures the path without the space
  // that ends it.
  static const std::regex node(R"(node (/org/ayatana/NotificationItem/[^ ]+/Menu) )");
  if (!std::regex_search(out->stdout_text, m, node)) return std::nullopt;
  return m[1].str();
}

std::vector<std::pair<int, std::string>> TrayMenu::items() const {
  std::vector<std::pair<int, std::string>> found;
  const auto menu = path();
  if (!menu) return found;
  // Asks for the root item 0, at full depth (-1), with all properties (an empty list). The "--"
  // keeps gdbus from reading -1 as an option.
  auto out = session_.tool("gdbus", {"call", "--session", "--dest", app_id_, "--object-path", *menu, "--method",
                                     "com.canonical.dbusmenu.GetLayout", "0", "--", "-1", "@as []"});
  if (!out || !out->status.success()) return found;
  // Matches gdbus's printed form: <(3, {'label': <'Quit'> gives 3 and Quit. [^}]* stays within one
  // item's properties, so an item without a label, such as a separator, is skipped and does not
  // take the next one's.
  static const std::regex item(R"(<\((\d+), \{[^}]*'label': <'([^']*)'>)");
  for (std::sregex_iterator it(out->stdout_text.begin(), out->stdout_text.end(), item), end; it != end; ++it)
    found.emplace_back(std::stoi((*it)[1].str()), (*it)[2].str());
  return found;
}

std::vector<std::string> TrayMenu::labels() const {
  std::vector<std::string> labels;
  for (const auto& [id, text] : items()) labels.push_back(text);
  return labels;
}

bool TrayMenu::choose(const std::string& label) const {
  const auto menu = path();
  if (!menu) return false;
  for (const auto& [id, text] : items()) {
    if (text != label) continue;
    // The quotes make 'clicked' a GVariant string; <0> is the event's unused data and the last 0
    // its timestamp. The first item with the label is taken.
    auto out = session_.tool("gdbus", {"call", "--session", "--dest", app_id_, "--object-path", *menu, "--method",
                                       "com.canonical.dbusmenu.Event", std::to_string(id), "'clicked'", "<0>", "0"});
    return out && out->status.success();
  }
  return false;
}

}  // namespace parlowen::test
