// The program with a few commands of its own for the page tests and the bridge benchmark;
// every other name goes to the program's dispatcher. Never part of the product.
#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "commands/dispatch.h"
#include "page_probe.h"
#include "shell/app.h"
#include "shell/run.h"

namespace {

using namespace parlowen;
using Json = nlohmann::ordered_json;

Result<void> on_loop(const AppHandlePtr& app, std::function<Result<void>(shell::GtkApp&)> fn) {
  auto gtk = std::dynamic_pointer_cast<shell::GtkApp>(app);
  return gtk->loop().call<void>([gtk, fn = std::move(fn)] { return fn(*gtk); });
}

// A page of another origin in the window `label`, as if the navigation rule had let it in.
Result<void> show_foreign_page(shell::GtkApp& app, const std::string& label) {
  WebKitWebView* view = app.view(label);
  if (!view) return error::fail(error::ShellError{"window not found"});
  g_signal_handlers_block_matched(view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                  g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr, &app);
  webkit_web_view_load_html(view, "<!doctype html><title>Foreign</title><p>foreign page</p>",
                            "http://foreign.invalid/");
  return {};
}

// A bare handler in the main view that answers each message with itself: the reference of
// the bridge benchmark.
Result<void> add_echo_handler(shell::GtkApp& app) {
  WebKitWebView* view = app.view("main");
  if (!view) return error::fail(error::ShellError{"window not found"});
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     webkit_script_message_reply_return_value(reply, value);
                     return TRUE;
                   }),
                   nullptr);
  return {};
}

using Probe = commands::CommandResult<Json> (*)(const AppHandlePtr&, const nlohmann::json&);

commands::CommandResult<Json> answered(const Result<void>& r) {
  if (!r) return std::unexpected(r.error().display());
  return Json(nullptr);
}

std::string text(const nlohmann::json& args, const char* key) {
  return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
}

// The probe's own commands.
const std::map<std::string, Probe, std::less<>> kProbes = {
    {"probe_emit_many",
     [](const AppHandlePtr& app, const nlohmann::json& args) -> commands::CommandResult<Json> {
       const int count = args.value("count", 0);
       const std::string event = text(args, "event");
       for (int i = 0; i < count; ++i) (void)app->emit(event, Json{{"i", i}});
       return Json(count);
     }},
    {"probe_emit_texts",
     [](const AppHandlePtr& app, const nlohmann::json&) -> commands::CommandResult<Json> {
       const auto& texts = test::event_texts();
       for (std::size_t i = 0; i < texts.size(); ++i)
         (void)app->emit("probe-text", Json{{"i", i}, {"text", texts[i].sent}});
       return Json(texts.size());
     }},
    {"probe_foreign_page",
     [](const AppHandlePtr& app, const nlohmann::json& args) -> commands::CommandResult<Json> {
       const std::string label = text(args, "label");
       return answered(on_loop(app, [label](shell::GtkApp& gtk) { return show_foreign_page(gtk, label); }));
     }},
    {"probe_echo_handler",
     [](const AppHandlePtr& app, const nlohmann::json&) -> commands::CommandResult<Json> {
       return answered(on_loop(app, add_echo_handler));
     }},
};

// The probe's commands run on the blocking pool, as the program's synchronous ones do.
void probe_dispatch(AppHandlePtr app, std::string name, nlohmann::json args, const runtime::Runtime::Serial& order,
                    runtime::Done<commands::CommandResult<Json>> done) {
  auto it = kProbes.find(name);
  if (it == kProbes.end())
    return commands::dispatch_command(std::move(app), std::move(name), std::move(args), order, std::move(done));
  auto& runtime = app->runtime();
  runtime.post_blocking(
      order, [probe = it->second, app = std::move(app), args = std::move(args), done = std::move(done)]() mutable {
        commands::CommandResult<Json> answer;
        try {
          answer = probe(app, args);
        } catch (...) {
          answer = std::unexpected(error::describe_current("command failed"));
        }
        done(std::move(answer));
      });
}

}  // namespace

int main(int argc, char** argv) { return shell::run(argc, argv, probe_dispatch); }
