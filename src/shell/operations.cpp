/*
 * Runs the shell operations that a page names as `plugin:family|op`. parse_operation splits the
 * name, and run_operation looks it up in a fixed table with two kinds of entry. A Now entry
 * returns its result on the loop thread and is answered there; a Later entry takes a Completion
 * and answers through it when its work is over. Errors of Now entries are turned into text at the
 * end, while updater errors are text already.
 */
#include "shell/operations.h"

#include <gtk/gtk.h>

#include <unordered_map>
#include <variant>

#include "commands/common.h"
#include "events.h"
#include "runtime.h"
#include "shell/app.h"
#include "updater/service.h"

namespace parlowen::shell {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPrefix = "plugin:";

// An operation answered at once on the loop thread.
using Now = std::function<Result<Json>(const OperationCall&)>;
// An operation that answers later, from any thread, through its Completion (once).
using Later = std::function<void(const OperationCall&, Completion)>;
using Entry = std::variant<Now, Later>;

std::unexpected<AppError> shell_error(std::string text) { return error::fail(error::ShellError{std::move(text)}); }

// An operation on the window the call names; "window not found" when there is none.
template <class F>
Now on_window(F f) {
  // The window is looked up at each call, since the table is built once while windows can be
  // destroyed.
  return [f](const OperationCall& c) -> Result<Json> {
    const auto target = c.target();
    GtkWindow* window = c.app.window(target);
    if (!window) return shell_error("window not found");
    return f(c, target, window);
  };
}

// A window operation that answers nothing.
template <class F>
Now window_does(F f) {
  return on_window([f](const OperationCall&, const std::string&, GtkWindow* window) -> Result<Json> {
    f(window);
    return nullptr;
  });
}

// Takes the size from `value` or from the arguments themselves: `{"value": {"width": 420.9,
// "height": 300}}` and `{"width": 420.9, "height": 300}` both give 420 x 300, since the casts drop
// the fraction.
Result<Json> set_size(const OperationCall& c, const std::string&, GtkWindow* window) {
  const auto& size = c.args.is_object() && c.args.contains("value") ? c.args["value"] : c.args;
  if (!size.is_object() || !size.contains("width") || !size.contains("height") || !size["width"].is_number() ||
      !size["height"].is_number())
    return shell_error("a size needs width and height");
  const int width = static_cast<int>(size["width"].get<double>());
  const int height = static_cast<int>(size["height"].get<double>());
  // Equal minimum and maximum hints would hold a fixed window at its old size through a plain
  // resize, so the hints themselves are moved.
  if (has_fixed_size(window)) {
    set_fixed_size(window, width, height);
  } else {
    gtk_window_resize(window, width, height);
  }
  return nullptr;
}

// No GDK event comes with the page's call, so the drag starts from the pointer's present position,
// with button 1 and GDK_CURRENT_TIME in place of an event's values.
void start_dragging(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  gint x = 0, y = 0;
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

Result<Json> emit(const OperationCall& c, bool to_target) {
  const auto event = c.text("event");
  if (!event) return shell_error("an event needs a name");
  const Json payload = c.args.contains("payload") ? Json(c.args["payload"]) : Json();
  // An empty target means every page to `deliver`; `emit_to` without a label goes back to the
  // calling page.
  const std::string target = to_target ? c.target() : std::string();
  c.app.deliver(target, event_script(*event, payload));
  return nullptr;
}

Result<Json> open_url(const OperationCall& c) {
  const auto url = c.text("url");
  // A missing URL and a refused one get the same error. `with` counts only in this check.
  if (!url || !c.app.context().authority.allows_open_url(*url, c.text("with")))
    return shell_error("Not allowed to open this URL");
  c.app.open_external(*url);
  return nullptr;
}

// An updater operation on the application's updater, run on the runtime and answered when it ends.
template <class Run>
Later updater_operation(Run run) {
  // `c` refers to a local of run_operation that is gone once that returns, so the coroutine takes
  // the shared app, which also keeps the updater alive until the answer.
  return [run](const OperationCall& c, Completion done) {
    auto app = c.app.shared_from_this();
    app->runtime().run_detached([app, run, done = std::move(done)]() -> runtime::Task<void> {
      Expected<Json> result;
      try {
        // Starting the task and awaiting it are both inside the try, so an exception from either
        // becomes a text and the page still gets its answer.
        auto running = run(app->updater(), done);
        result = co_await std::move(running);
      } catch (...) {
        result = std::unexpected(error::describe_current("the update failed"));
      }
      done.answer(result ? answer_ok(std::move(*result)) : answer_error(std::move(result.error())));
    });
  };
}

// By "family|op"; an entry under the family alone answers the family's other operations.
const std::unordered_map<std::string_view, Entry>& table() {
  // Built at the first call and not changed afterwards, so the pointers that `find` returns stay
  // valid.
  static const std::unordered_map<std::string_view, Entry> entries = {
      {"window|show", window_does([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); })},
      {"window|hide", window_does([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); })},
      {"window|set_focus", window_does([](GtkWindow* w) { gtk_window_present(w); })},
      {"window|is_visible", on_window([](const OperationCall&, const std::string&, GtkWindow* w) -> Result<Json> {
         return gtk_widget_get_visible(GTK_WIDGET(w)) != 0;
       })},
      {"window|close", on_window([](const OperationCall& c, const std::string& target, GtkWindow* w) -> Result<Json> {
         if (!c.app.on_close_request(target)) gtk_widget_destroy(GTK_WIDGET(w));
         return nullptr;
       })},
      {"window|set_size", on_window(set_size)},
      {"window|start_dragging", window_does(start_dragging)},
      {"window", on_window([](const OperationCall& c, const std::string&, GtkWindow*) -> Result<Json> {
         return shell_error("unsupported window operation: " + c.name.op);
       })},
      {"event|emit", Now([](const OperationCall& c) { return emit(c, false); })},
      {"event|emit_to", Now([](const OperationCall& c) { return emit(c, true); })},
      {"app|version",
       Now([](const OperationCall& c) -> Result<Json> { return c.app.context().package_info.version.text(); })},
      {"opener|open_url", Now(open_url)},
      {"process|exit", Now([](const OperationCall& c) -> Result<Json> {
         c.app.quit();
         return nullptr;
       })},
      {"process|restart", Now([](const OperationCall& c) -> Result<Json> {
         c.app.restart();
         return nullptr;
       })},
      // The download's events reach the calling page before the answer, in order.
      {"updater|check", updater_operation([](updater::Service& s, const Completion&) { return s.check(); })},
      {"updater|download_and_install", updater_operation([](updater::Service& s, const Completion& done) {
         return s.download_and_install([done](const updater::DownloadEvent& e) {
           done.event(events::kUpdateDownloadProgress, updater::to_json(e));
         });
       })},
      {"updater", Now([](const OperationCall& c) -> Result<Json> {
         return shell_error("unsupported updater operation: " + c.name.op);
       })},
  };
  return entries;
}

// The exact key wins over the family: `window|move` is not in the table, so the `window` entry
// answers with an error naming `move`. `event|listen` gives null, as `event` has no entry of its
// own.
const Entry* find(const OperationName& name) {
  const auto& entries = table();
  if (auto it = entries.find(name.family + "|" + name.op); it != entries.end()) return &it->second;
  if (auto it = entries.find(name.family); it != entries.end()) return &it->second;
  return nullptr;
}

}  // namespace

// Splits at the first bar: `plugin:window|set_size` gives family `window` and op `set_size`, and
// without a bar the op is empty. A name without the prefix gives nullopt, and on_message then
// dispatches it as a command.
std::optional<OperationName> parse_operation(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const auto rest = name.substr(kPrefix.size());
  const auto bar = rest.find('|');
  return OperationName{std::string(name), std::string(rest.substr(0, bar)),
                       bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1))};
}

// A value of another type counts as missing. The key is tested first because `[]` on a const JSON
// object must not be given an absent key.
std::optional<std::string> OperationCall::text(const char* key) const {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return std::nullopt;
}

std::string OperationCall::target() const { return text("label").value_or(std::string(label)); }

void run_operation(GtkApp& app, const OperationName& name, std::string_view label, const nlohmann::json& args,
                   const ReplyPtr& reply) {
  const OperationCall call{app, name, label, args};
  const Entry* entry = find(name);
  if (!entry) {
    reply->answer(answer_error("unsupported operation: " + name.whole));
    return;
  }
  if (const auto* later = std::get_if<Later>(entry)) {
    (*later)(call, Completion(app.shared_from_this(), std::string(label), reply));
    return;
  }
  auto result = std::get<Now>(*entry)(call);
  reply->answer(result ? answer_ok(std::move(*result)) : answer_error(commands::shell_text(result.error())));
}

}  // namespace parlowen::shell
