/*
 * Takes one message of a page through to its reply. on_message reads it into a command name and
 * arguments, then goes one of three ways: an asset URL answered in place, a granted shell
 * operation through run_operation, or any other command through the dispatch function. Reply holds
 * the WebKit objects and stays on the loop thread. Completion is the copyable handle for other
 * threads, and it hands answers and events to the loop.
 */
#include "shell/bridge.h"

#include "commands/common.h"
#include "commands/dispatch.h"
#include "json_util.h"
#include "runtime.h"
#include "shell/app.h"
#include "shell/navigation.h"
#include "shell/operations.h"
#include "shell/recordings_server.h"

namespace parlowen::shell {

nlohmann::ordered_json answer_ok(nlohmann::ordered_json value) { return {{"ok", std::move(value)}}; }
nlohmann::ordered_json answer_error(std::string text) { return {{"error", std::move(text)}}; }

// The `&&` guard makes the script do nothing in a page that has not set the function. Both
// arguments are written as JSON, so quotes in a name stay inside its string: event `x` with
// payload 3 ends in `("x",3)`.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return "window.__parlowenEvent&&window.__parlowenEvent(" + json_util::dump(std::string(event)) + "," +
         json_util::dump(payload) + ")";
}

Reply::Reply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

Reply::~Reply() {
  if (!reply_) return;
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

// Releases both references with the first answer; a null `reply_` then marks them both as gone, so
// a second answer and the destructor do nothing.
void Reply::answer(const nlohmann::ordered_json& body) {
  if (!reply_) return;
  const auto text = json_util::dump(body);
  JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
  reply_ = nullptr;
}

// The deleter keeps a reference to `loop`, so the loop must outlive the pointer; a Completion sees
// to that by holding the app that owns the loop.
ReplyPtr make_reply(Loop& loop, WebKitScriptMessageReply* reply, JSCContext* context) {
  return ReplyPtr(new Reply(reply, context), [&loop](Reply* r) {
    if (loop.on_loop_thread()) delete r;
  });
}

Completion::Completion(std::shared_ptr<GtkApp> app, std::string label, ReplyPtr reply)
    : app_(std::move(app)), label_(std::move(label)), reply_(std::move(reply)) {}

void Completion::answer(nlohmann::ordered_json body) const {
  (void)app_->loop().post([app = app_, label = label_, reply = reply_, body = std::move(body)] {
    // Only a view that still shows the program's page gets the answer.
    WebKitWebView* view = app->view(label);
    const char* now = view ? webkit_web_view_get_uri(view) : nullptr;
    if (now && is_app_uri(now)) reply->answer(body);
  });
}

void Completion::finish(Result<nlohmann::ordered_json> result) const {
  answer(result ? answer_ok(std::move(*result)) : answer_error(commands::shell_text(result.error())));
}

// The script is built before posting, so `payload` need not outlive the call.
void Completion::event(std::string_view name, const nlohmann::ordered_json& payload) const {
  (void)app_->loop().post(
      [app = app_, label = label_, script = event_script(name, payload)] { app->deliver(label, script); });
}

void GtkApp::on_message(const Window& from, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto reply = make_reply(loop_, raw_reply, jsc_value_get_context(value));
  const char* uri = webkit_web_view_get_uri(from.view);
  // Another origin in a view reaches nothing.
  if (!uri || !is_app_uri(uri)) {
    reply->answer(answer_error("Invocations are only accepted from the application's pages"));
    return;
  }
  commands::CommandResult<commands::Invocation> invocation;
  {
    gchar* text = jsc_value_to_json(value, 0);
    invocation = commands::read_invocation(text ? text : "");
    g_free(text);
  }
  if (!invocation) {
    reply->answer(answer_error(std::move(invocation.error())));
    return;
  }
  std::string name = std::move(invocation->cmd);
  nlohmann::json args = std::move(invocation->args);
  // A copy, because run_operation gets the label as a view, which must stay valid even if a window
  // operation destroys the window.
  const std::string label = from.label;

  if (name == kAssetUrlOperation) {
    auto* files = recordings();
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
      reply->answer(answer_error("an asset URL needs a path"));
    } else if (!files) {
      reply->answer(answer_error("The recordings server is not available"));
    } else {
      reply->answer(answer_ok(files->url_for(args["path"].get<std::string>())));
    }
    return;
  }
  if (auto operation = parse_operation(name)) {
    if (auto allowed = context_.authority.check(name, label, config::PageOrigin::Local); !allowed) {
      reply->answer(answer_error(allowed.error()));
      return;
    }
    run_operation(*this, *operation, label, args, reply);
    return;
  }

  auto self = shared_from_this();
  const Completion done(self, label, reply);
  try {
    options_.dispatch(self, std::move(name), std::move(args), *from.commands,
                      [done](commands::CommandResult<nlohmann::ordered_json> result) {
                        done.answer(result ? answer_ok(std::move(*result)) : answer_error(std::move(result.error())));
                      });
  } catch (...) {
    // Covers a dispatch that throws before it answers; had it answered already, Reply would drop
    // this second answer.
    done.answer(answer_error(error::describe_current("command failed")));
  }
}

}  // namespace parlowen::shell
