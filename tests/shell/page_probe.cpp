// The program with a few commands of its own for the page tests and the bridge benchmark;
// every other name goes to the program's dispatcher. Never part of the product.
#include <webkit2/webkit2.h>

#include "commands/dispatch.h"
#include "shell/app.h"
#include "shell/run.h"
#include "page_probe.h"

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
  webkit_web_view_load_html(view, "<!doctype html><title>Foreign</title><p>foreign page</p>", "http://foreign.invalid/");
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
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer)
                                  -> gboolean {
                     webkit_script_message_reply_return_value(reply, value);
                     return TRUE;
                   }),
                   nullptr);
  return {};
}

runtime::Task<commands::CommandResult<Json>> probe_dispatch(AppHandlePtr app, std::string name, nlohmann::json args) {
  auto text = [&](const char* key) {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };
  auto done = [](const Result<void>& r) -> commands::CommandResult<Json> {
    if (!r) return std::unexpected(r.error().display());
    return Json(nullptr);
  };
  if (name == "probe_emit_many") {
    const int count = args.value("count", 0);
    const std::string event = text("event");
    for (int i = 0; i < count; ++i) (void)app->emit(event, Json{{"i", i}});
    co_return Json(count);
  }
  if (name == "probe_emit_texts") {
    const auto& texts = test::event_texts();
    for (std::size_t i = 0; i < texts.size(); ++i) (void)app->emit("probe-text", Json{{"i", i}, {"text", texts[i].sent}});
    co_return Json(texts.size());
  }
  if (name == "probe_foreign_page") {
    const std::string label = text("label");
    co_return done(on_loop(app, [label](shell::GtkApp& gtk) { return show_foreign_page(gtk, label); }));
  }
  if (name == "probe_echo_handler") co_return done(on_loop(app, add_echo_handler));
  co_return co_await commands::dispatch_command(std::move(app), std::move(name), std::move(args));
}

}  // namespace

int main(int argc, char** argv) { return shell::run(argc, argv, probe_dispatch); }
