#include "commands/dispatch.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "commands/api.h"
#include "commands/audio.h"
#include "commands/dev.h"
#include "commands/logs.h"
#include "commands/model.h"
#include "commands/recording.h"
#include "commands/session.h"
#include "commands/settings.h"
#include "commands/setup.h"
#include "commands/summary.h"
#include "commands/template.h"
#include "commands/transcription.h"
#include "error.h"
#include "json_util.h"

namespace parlowen::commands {

namespace {

using Json = nlohmann::ordered_json;
using Answer = CommandResult<Json>;

// One invocation's name and argument object, for decoding its keyed arguments.
struct Call {
  const std::string& command;
  const nlohmann::json& args;

  std::unexpected<std::string> invalid(std::string_view key, std::string_view reason) const {
    return reject(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
  }

  // The value under `key`; none when absent. A bytes payload has no keys to look in.
  CommandResult<const nlohmann::json*> find(std::string_view key) const {
    if (args.is_binary())
      return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      command, key));
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  }

  CommandResult<const nlohmann::json*> require(std::string_view key) const {
    auto v = find(key);
    if (v && !*v) return invalid(key, fmt::format("command {} missing required key {}", command, key));
    return v;
  }
};

std::string type_complaint(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", v.type_name(), expected);
}

// Decoders of one JSON value into an argument type.
template <class T>
struct Decode;

template <>
struct Decode<std::string> {
  static CommandResult<std::string> from(const nlohmann::json& v) {
    if (!v.is_string()) return reject(type_complaint(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Decode<bool> {
  static CommandResult<bool> from(const nlohmann::json& v) {
    if (!v.is_boolean()) return reject(type_complaint(v, "a boolean"));
    return v.get<bool>();
  }
};

// Integers of any width: a JSON integer within the type's range; no fraction, no string.
template <class T>
  requires std::is_integral_v<T>
struct Decode<T> {
  static CommandResult<T> from(const nlohmann::json& v) {
    const auto expected = fmt::format("an integer from {} to {}", std::numeric_limits<T>::min(),
                                      std::numeric_limits<T>::max());
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return reject(fmt::format("invalid value: {}, expected {}", n, expected));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (!std::in_range<T>(n)) return reject(fmt::format("invalid value: {}, expected {}", n, expected));
      return static_cast<T>(n);
    }
    return reject(type_complaint(v, expected));
  }
};

template <class T>
CommandResult<T> arg(const Call& call, std::string_view key) {
  auto v = call.require(key);
  if (!v) return std::unexpected(v.error());
  auto decoded = Decode<T>::from(**v);
  if (!decoded) return call.invalid(key, decoded.error());
  return decoded;
}

// An optional argument: absent and null are none.
template <class T>
CommandResult<std::optional<T>> optional_arg(const Call& call, std::string_view key) {
  auto v = call.find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<T>();
  auto decoded = Decode<T>::from(**v);
  if (!decoded) return call.invalid(key, decoded.error());
  return std::optional<T>(std::move(*decoded));
}

// Answer encoding. Sessions and templates are types of the database layer whose JSON
// form belongs to their commands.
using api::to_json;
using session::to_json;
using setup::to_json;
using template_::to_json;

Json encode(const Null&) { return nullptr; }
Json encode(const std::string& v) { return v; }
template <class T>
  requires std::is_same_v<T, bool>
Json encode(T v) {
  return v;
}
template <class T>
  requires requires(const T& t) { to_json(t); }
Json encode(const T& v) {
  return to_json(v);
}
template <class T>
Json encode(const std::optional<T>& v) {
  return v ? encode(*v) : Json(nullptr);
}
Json encode(const std::map<std::string, std::string>& v) { return Json(v); }
template <class T>
Json encode(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(encode(item));
  return arr;
}

template <class T>
Answer answer(const CommandResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return encode(*r);
}

// A command of the table: one that runs synchronously, on the blocking pool, or a task.
struct Handler {
  std::function<Answer(const AppHandlePtr&, const Call&)> now;
  std::function<runtime::Task<Answer>(AppHandlePtr, const Call&)> task;
};

template <class F>
Handler now(F f) {
  return {.now = std::move(f), .task = {}};
}

template <class F>
Handler task(F f) {
  return {.now = {}, .task = std::move(f)};
}

// Unwraps decoded arguments: the first failure answers for the whole call.
#define PARLOWEN_ARG(var, expr)        \
  auto var = (expr);                   \
  if (!var) return std::unexpected(var.error())
#define PARLOWEN_CO_ARG(var, expr) \
  auto var = (expr);               \
  if (!var) co_return std::unexpected(var.error())

const std::unordered_map<std::string_view, Handler>& table() {
  static const std::unordered_map<std::string_view, Handler> handlers = {
      // Sessions.
      {"get_sessions", now([](const AppHandlePtr& app, const Call&) { return answer(session::get_sessions(*app)); })},
      {"get_session", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "id"));
         return answer(session::get_session(*app, *id));
       })},
      {"rename_session", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "id"));
         PARLOWEN_ARG(title, arg<std::string>(c, "title"));
         return answer(session::rename_session(*app, *id, *title));
       })},
      {"delete_session", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "id"));
         return answer(session::delete_session(*app, *id));
       })},
      {"get_session_audio_path", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "sessionId"));
         return answer(session::get_session_audio_path(*app, *id));
       })},
      {"delete_session_audio", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "sessionId"));
         return answer(session::delete_session_audio(*app, *id));
       })},
      // Recording.
      {"start_recording",
       now([](const AppHandlePtr& app, const Call&) { return answer(recording::start_recording(app)); })},
      {"stop_recording",
       task([](AppHandlePtr app, const Call&) -> runtime::Task<Answer> {
         auto pending = recording::stop_recording(app);
         co_return answer(co_await std::move(pending));
       })},
      {"cancel_recording",
       task([](AppHandlePtr app, const Call&) -> runtime::Task<Answer> {
         auto pending = recording::cancel_recording(app);
         co_return answer(co_await std::move(pending));
       })},
      {"pause_recording",
       now([](const AppHandlePtr& app, const Call&) { return answer(recording::pause_recording(*app)); })},
      {"resume_recording",
       now([](const AppHandlePtr& app, const Call&) { return answer(recording::resume_recording(*app)); })},
      {"get_recording_status",
       now([](const AppHandlePtr& app, const Call&) { return answer(recording::get_recording_status(*app)); })},
      // Audio devices and the microphone test.
      {"get_audio_devices", now([](const AppHandlePtr&, const Call&) { return answer(audio::get_audio_devices()); })},
      {"start_mic_test", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(device, arg<std::string>(c, "deviceId"));
         return answer(audio::start_mic_test(app, *device));
       })},
      {"stop_mic_test", now([](const AppHandlePtr& app, const Call&) { return answer(audio::stop_mic_test(*app)); })},
      // Transcription and models.
      {"get_transcript", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "sessionId"));
         return answer(transcription::get_transcript(*app, *id));
       })},
      {"transcribe_session",
       task([](AppHandlePtr app, const Call& c) -> runtime::Task<Answer> {
         PARLOWEN_CO_ARG(id, arg<std::int64_t>(c, "sessionId"));
         auto pending = transcription::transcribe_session(app, *id);
         co_return answer(co_await std::move(pending));
       })},
      {"get_models", now([](const AppHandlePtr& app, const Call&) { return answer(model::get_models(*app)); })},
      {"get_models_by_type", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(type, arg<std::string>(c, "modelType"));
         return answer(model::get_models_by_type(*app, *type));
       })},
      {"select_model", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::string>(c, "modelId"));
         PARLOWEN_ARG(type, arg<std::string>(c, "modelType"));
         return answer(model::select_model(*app, *id, *type));
       })},
      {"delete_model", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::string>(c, "modelId"));
         return answer(model::delete_model(*app, *id));
       })},
      {"download_model",
       task([](AppHandlePtr app, const Call& c) -> runtime::Task<Answer> {
         PARLOWEN_CO_ARG(id, arg<std::string>(c, "modelId"));
         auto pending = model::download_model(app, *id);
         co_return answer(co_await std::move(pending));
       })},
      // Summaries and the engine.
      {"generate_summary",
       task([](AppHandlePtr app, const Call& c) -> runtime::Task<Answer> {
         PARLOWEN_CO_ARG(session, arg<std::int64_t>(c, "sessionId"));
         PARLOWEN_CO_ARG(template_id, arg<std::int64_t>(c, "templateId"));
         auto pending = summary::generate_summary(app, *session, *template_id);
         co_return answer(co_await std::move(pending));
       })},
      {"get_summaries", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(session, arg<std::int64_t>(c, "sessionId"));
         return answer(summary::get_summaries(*app, *session));
       })},
      {"delete_summary", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "id"));
         return answer(summary::delete_summary(*app, *id));
       })},
      {"download_llama_server",
       task([](AppHandlePtr app, const Call& c) -> runtime::Task<Answer> {
         PARLOWEN_CO_ARG(force, optional_arg<bool>(c, "force"));
         auto pending = summary::download_llama_server(app, *force);
         co_return answer(co_await std::move(pending));
       })},
      // Templates.
      {"get_templates", now([](const AppHandlePtr& app, const Call&) { return answer(template_::get_templates(*app)); })},
      {"create_template", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(name, arg<std::string>(c, "name"));
         PARLOWEN_ARG(description, optional_arg<std::string>(c, "description"));
         PARLOWEN_ARG(prompt, arg<std::string>(c, "systemPrompt"));
         return answer(template_::create_template(*app, *name, *description, *prompt));
       })},
      {"update_template", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "id"));
         PARLOWEN_ARG(name, arg<std::string>(c, "name"));
         PARLOWEN_ARG(description, optional_arg<std::string>(c, "description"));
         PARLOWEN_ARG(prompt, arg<std::string>(c, "systemPrompt"));
         return answer(template_::update_template(*app, *id, *name, *description, *prompt));
       })},
      {"delete_template", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "id"));
         return answer(template_::delete_template(*app, *id));
       })},
      {"reset_default_templates",
       now([](const AppHandlePtr& app, const Call&) { return answer(template_::reset_default_templates(*app)); })},
      // Settings and the global shortcut.
      {"get_settings", now([](const AppHandlePtr& app, const Call&) { return answer(settings::get_settings(*app)); })},
      {"get_setting", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(key, arg<std::string>(c, "key"));
         return answer(settings::get_setting(*app, *key));
       })},
      {"update_setting", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(key, arg<std::string>(c, "key"));
         PARLOWEN_ARG(value, arg<std::string>(c, "value"));
         return answer(settings::update_setting(*app, *key, *value));
       })},
      {"reload_global_shortcut",
       now([](const AppHandlePtr& app, const Call&) { return answer(settings::reload_global_shortcut(*app)); })},
      // Setup and permissions.
      {"get_setup_status",
       now([](const AppHandlePtr& app, const Call&) { return answer(setup::get_setup_status(*app)); })},
      {"complete_setup", now([](const AppHandlePtr& app, const Call&) { return answer(setup::complete_setup(*app)); })},
      {"check_permissions", now([](const AppHandlePtr&, const Call&) { return answer(setup::check_permissions()); })},
      {"request_permission", now([](const AppHandlePtr&, const Call& c) -> Answer {
         PARLOWEN_ARG(type, arg<std::string>(c, "permissionType"));
         return answer(setup::request_permission(*type));
       })},
      // Logging and the developer switch.
      {"log_from_frontend", now([](const AppHandlePtr&, const Call& c) -> Answer {
         PARLOWEN_ARG(level, arg<std::string>(c, "level"));
         PARLOWEN_ARG(message, arg<std::string>(c, "message"));
         return answer(logging::log_from_frontend(*level, *message));
       })},
      {"get_log_directory",
       now([](const AppHandlePtr& app, const Call&) { return answer(logging::get_log_directory(*app)); })},
      {"open_log_directory",
       now([](const AppHandlePtr& app, const Call&) { return answer(logging::open_log_directory(app)); })},
      {"is_dev_mode", now([](const AppHandlePtr&, const Call&) { return answer(dev::is_dev_mode()); })},
      // The local HTTP API.
      {"get_api_status", now([](const AppHandlePtr& app, const Call&) { return answer(api::get_api_status(*app)); })},
      {"start_api_server",
       task([](AppHandlePtr app, const Call& c) -> runtime::Task<Answer> {
         PARLOWEN_CO_ARG(port, arg<std::uint16_t>(c, "port"));
         auto pending = api::start_api_server(app, *port);
         co_return answer(co_await std::move(pending));
       })},
      {"stop_api_server", now([](const AppHandlePtr& app, const Call&) { return answer(api::stop_api_server(*app)); })},
      {"get_api_tokens", now([](const AppHandlePtr& app, const Call&) { return answer(api::get_api_tokens(*app)); })},
      {"regenerate_api_token",
       now([](const AppHandlePtr& app, const Call&) { return answer(api::regenerate_api_token(*app)); })},
      {"revoke_api_token", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "id"));
         return answer(api::revoke_api_token(*app, *id));
       })},
      {"delete_api_token", now([](const AppHandlePtr& app, const Call& c) -> Answer {
         PARLOWEN_ARG(id, arg<std::int64_t>(c, "id"));
         return answer(api::delete_api_token(*app, *id));
       })},
  };
  return handlers;
}

#undef PARLOWEN_ARG
#undef PARLOWEN_CO_ARG

Answer run_now(const Handler& handler, AppHandlePtr app, const std::string& name, const nlohmann::json& args) {
  try {
    return handler.now(app, Call{name, args});
  } catch (...) {
    return reject(error::describe_current("the command failed"));
  }
}

runtime::Task<void> run_task(const Handler& handler, AppHandlePtr app, std::string name, nlohmann::json args,
                             runtime::Done<Answer> done) {
  Answer answer;
  try {
    const Call call{name, args};
    auto pending = handler.task(std::move(app), call);
    answer = co_await std::move(pending);
  } catch (...) {
    answer = reject(error::describe_current("the command failed"));
  }
  done(std::move(answer));
}

}  // namespace

CommandResult<Invocation> read_invocation(std::string_view text) {
  auto message = json_util::parse_bounded(text);
  if (!message) return reject("invalid invocation: " + message.error());
  if (!message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string())
    return reject("invalid invocation");
  Invocation call{(*message)["cmd"].get<std::string>(), nlohmann::json::object()};
  if (auto args = message->find("args"); args != message->end()) call.args = std::move(*args);
  return call;
}

namespace {

void dispatch(AppHandlePtr app, std::string name, nlohmann::json args, const runtime::Runtime::Serial* order,
              runtime::Done<Answer> done) {
  const auto& handlers = table();
  auto it = handlers.find(name);
  if (it == handlers.end()) return done(reject(fmt::format("Command {} not found", name)));
  const Handler& handler = it->second;
  auto& runtime = app->runtime();
  if (handler.task)
    return runtime.spawn(run_task(handler, std::move(app), std::move(name), std::move(args), std::move(done)));
  // Straight to the pool and the answer from there: no thread of the runtime in between.
  auto job = [&handler, app = std::move(app), name = std::move(name), args = std::move(args),
              done = std::move(done)]() mutable {
    // The app is let go before the answer, while the caller still holds it.
    auto answer = run_now(handler, std::move(app), name, args);
    done(std::move(answer));
  };
  if (order)
    runtime.post_blocking(*order, std::move(job));
  else
    runtime.post_blocking(std::move(job));
}

}  // namespace

void dispatch_command(AppHandlePtr app, std::string name, nlohmann::json args, runtime::Done<Answer> done) {
  dispatch(std::move(app), std::move(name), std::move(args), nullptr, std::move(done));
}

void dispatch_command(AppHandlePtr app, std::string name, nlohmann::json args, const runtime::Runtime::Serial& order,
                      runtime::Done<Answer> done) {
  dispatch(std::move(app), std::move(name), std::move(args), &order, std::move(done));
}

runtime::Task<Answer> dispatch_command(AppHandlePtr app, std::string name, nlohmann::json args) {
  // `app` stays in this frame until the answer is back, so the runtime never ends on its pool.
  auto answered = runtime::await_done<Answer>([&](runtime::Done<Answer> done) {
    dispatch_command(app, std::move(name), std::move(args), std::move(done));
  });
  co_return co_await std::move(answered);
}

}  // namespace parlowen::commands
