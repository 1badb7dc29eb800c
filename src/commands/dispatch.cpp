#include "commands/dispatch.h"

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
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
    const auto expected =
        fmt::format("an integer from {} to {}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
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
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One keyed argument. A required one fails when absent; an optional one is none when absent
// or null.
template <class T>
CommandResult<T> arg(const Call& call, std::string_view key) {
  if constexpr (IsOptional<T>::value) {
    auto v = call.find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return T();
    auto decoded = Decode<typename T::value_type>::from(**v);
    if (!decoded) return call.invalid(key, decoded.error());
    return T(std::move(*decoded));
  } else {
    auto v = call.require(key);
    if (!v) return std::unexpected(v.error());
    auto decoded = Decode<T>::from(**v);
    if (!decoded) return call.invalid(key, decoded.error());
    return decoded;
  }
}

// Every keyed argument in key order; the first that fails answers for the whole call.
template <class Args, std::size_t... I>
CommandResult<Args> read_args(const Call& call, const std::array<std::string_view, sizeof...(I)>& keys,
                              std::index_sequence<I...>) {
  Args values;
  std::string failure;
  const bool read = ([&] {
    auto v = arg<std::tuple_element_t<I, Args>>(call, keys[I]);
    if (!v) {
      failure = std::move(v).error();
      return false;
    }
    std::get<I>(values) = std::move(*v);
    return true;
  }() && ...);
  if (!read) return reject(std::move(failure));
  return values;
}

template <class Args, std::size_t N>
CommandResult<Args> read_args(const Call& call, const std::array<std::string_view, N>& keys) {
  return read_args<Args>(call, keys, std::make_index_sequence<N>());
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
requires std::is_same_v<T, bool> Json encode(T v) { return v; }
template <class T>
requires requires(const T& t) { to_json(t); }
Json encode(const T& v) { return to_json(v); }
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
CommandResult<Json> answer(const CommandResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return encode(*r);
}

// Where a synchronous command runs: on the blocking pool (in its window's order); on a thread
// of its own, for a stop or a cancel, which must not wait for a free thread; or at once on the
// caller's thread, for a pause or a resume (a few instructions under the recorder's locks,
// in the order the page sent them).
enum class Runs { OnPool, OnOwnThread, AtOnce };

// A command of the table: one that runs synchronously, or a task.
struct Handler {
  std::function<CommandResult<Json>(const AppHandlePtr&, const Call&)> now;
  std::function<runtime::Task<CommandResult<Json>>(AppHandlePtr, const Call&)> task;
  Runs runs = Runs::OnPool;
};

// A command's signature: what it takes of the application (`App`: nothing, the handle, or the
// shared pointer to it, by reference or by value), then its keyed arguments (`Args`), then
// what it answers (`Result`: a result now, or a task).
template <class F>
struct Signature;
template <class R, class... Keyed>
struct Signature<R (*)(Keyed...)> {
  using App = void;
  using Args = std::tuple<std::remove_cvref_t<Keyed>...>;
  using Result = R;
};
template <class R, class... Keyed>
struct Signature<R (*)(AppHandle&, Keyed...)> : Signature<R (*)(Keyed...)> {
  using App = AppHandle&;
};
template <class R, class... Keyed>
struct Signature<R (*)(const AppHandlePtr&, Keyed...)> : Signature<R (*)(Keyed...)> {
  using App = const AppHandlePtr&;
};
template <class R, class... Keyed>
struct Signature<R (*)(AppHandlePtr, Keyed...)> : Signature<R (*)(Keyed...)> {
  using App = AppHandlePtr;
};

template <class R>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<runtime::Task<T>> : std::true_type {};

// Calls `f` with the application as it takes it and the decoded arguments.
template <class F>
auto call_with(F f, const AppHandlePtr& app, typename Signature<F>::Args&& args) {
  using App = typename Signature<F>::App;
  return std::apply(
      [&](auto&&... keyed) {
        if constexpr (std::is_void_v<App>)
          return f(std::forward<decltype(keyed)>(keyed)...);
        else if constexpr (std::is_same_v<App, AppHandle&>)
          return f(*app, std::forward<decltype(keyed)>(keyed)...);
        else
          return f(app, std::forward<decltype(keyed)>(keyed)...);
      },
      std::move(args));
}

template <class F, std::size_t N>
CommandResult<Json> run_command_now(F f, const std::array<std::string_view, N>& keys, const AppHandlePtr& app,
                                    const Call& call) {
  auto args = read_args<typename Signature<F>::Args>(call, keys);
  if (!args) return std::unexpected(std::move(args).error());
  return answer(call_with(f, app, std::move(*args)));
}

// The decoded arguments stay in this frame until the command's task has answered.
template <class F, std::size_t N>
runtime::Task<CommandResult<Json>> run_command_task(F f, std::array<std::string_view, N> keys, AppHandlePtr app,
                                                    const Call& call) {
  auto args = read_args<typename Signature<F>::Args>(call, keys);
  if (!args) co_return std::unexpected(std::move(args).error());
  auto pending = call_with(f, app, std::move(*args));
  co_return answer(co_await std::move(pending));
}

// A row of the table: the command's typed function and its argument keys in the order of its
// parameters. The row gives the function the application as it takes it, decodes the keys in
// order (the first that fails is the answer, and the function does not run), and runs it now
// or as the task it answers.
template <class F, std::convertible_to<std::string_view>... Keys>
Handler command(F f, Keys... keys) {
  using S = Signature<F>;
  static_assert(sizeof...(Keys) == std::tuple_size_v<typename S::Args>, "one key for each keyed argument");
  const std::array<std::string_view, sizeof...(Keys)> names{keys...};
  Handler handler;
  if constexpr (IsTask<typename S::Result>::value)
    handler.task = [f, names](AppHandlePtr app, const Call& call) {
      return run_command_task(f, names, std::move(app), call);
    };
  else
    handler.now = [f, names](const AppHandlePtr& app, const Call& call) {
      return run_command_now(f, names, app, call);
    };
  return handler;
}

Handler running(Runs where, Handler handler) {
  handler.runs = where;
  return handler;
}

const std::unordered_map<std::string_view, Handler>& table() {
  static const std::unordered_map<std::string_view, Handler> handlers = {
      // Sessions.
      {"get_sessions", command(session::get_sessions)},
      {"get_session", command(session::get_session, "id")},
      {"rename_session", command(session::rename_session, "id", "title")},
      {"delete_session", command(session::delete_session, "id")},
      {"get_session_audio_path", command(session::get_session_audio_path, "sessionId")},
      {"delete_session_audio", command(session::delete_session_audio, "sessionId")},
      // Recording.
      {"start_recording", command(recording::start_recording)},
      {"stop_recording", running(Runs::OnOwnThread, command(recording::stop_recording_now))},
      {"cancel_recording", running(Runs::OnOwnThread, command(recording::cancel_recording_now))},
      {"pause_recording", running(Runs::AtOnce, command(recording::pause_recording))},
      {"resume_recording", running(Runs::AtOnce, command(recording::resume_recording))},
      {"get_recording_status", command(recording::get_recording_status)},
      // Audio devices and the microphone test.
      {"get_audio_devices", command(audio::get_audio_devices)},
      {"start_mic_test", command(audio::start_mic_test, "deviceId")},
      {"stop_mic_test", command(audio::stop_mic_test)},
      // Transcription and models.
      {"get_transcript", command(transcription::get_transcript, "sessionId")},
      {"transcribe_session", command(transcription::transcribe_session, "sessionId")},
      {"get_models", command(model::get_models)},
      {"get_models_by_type", command(model::get_models_by_type, "modelType")},
      {"select_model", command(model::select_model, "modelId", "modelType")},
      {"delete_model", command(model::delete_model, "modelId")},
      {"download_model", command(model::download_model, "modelId")},
      // Summaries and the engine.
      {"generate_summary", command(summary::generate_summary, "sessionId", "templateId")},
      {"get_summaries", command(summary::get_summaries, "sessionId")},
      {"delete_summary", command(summary::delete_summary, "id")},
      {"download_llama_server", command(summary::download_llama_server, "force")},
      // Templates.
      {"get_templates", command(template_::get_templates)},
      {"create_template", command(template_::create_template, "name", "description", "systemPrompt")},
      {"update_template", command(template_::update_template, "id", "name", "description", "systemPrompt")},
      {"delete_template", command(template_::delete_template, "id")},
      {"reset_default_templates", command(template_::reset_default_templates)},
      // Settings and the global shortcut.
      {"get_settings", command(settings::get_settings)},
      {"get_setting", command(settings::get_setting, "key")},
      {"update_setting", command(settings::update_setting, "key", "value")},
      {"reload_global_shortcut", command(settings::reload_global_shortcut)},
      // Setup and permissions.
      {"get_setup_status", command(setup::get_setup_status)},
      {"complete_setup", command(setup::complete_setup)},
      {"check_permissions", command(setup::check_permissions)},
      {"request_permission", command(setup::request_permission, "permissionType")},
      // Logging and the developer switch.
      {"log_from_frontend", command(logging::log_from_frontend, "level", "message")},
      {"get_log_directory", command(logging::get_log_directory)},
      {"open_log_directory", command(logging::open_log_directory)},
      {"is_dev_mode", command(dev::is_dev_mode)},
      // The local HTTP API.
      {"get_api_status", command(api::get_api_status)},
      {"start_api_server", command(api::start_api_server, "port")},
      {"stop_api_server", command(api::stop_api_server)},
      {"get_api_tokens", command(api::get_api_tokens)},
      {"regenerate_api_token", command(api::regenerate_api_token)},
      {"revoke_api_token", command(api::revoke_api_token, "id")},
      {"delete_api_token", command(api::delete_api_token, "id")},
  };
  return handlers;
}

CommandResult<Json> run_now(const Handler& handler, AppHandlePtr app, const std::string& name,
                            const nlohmann::json& args) {
  try {
    return handler.now(app, Call{name, args});
  } catch (...) {
    return reject(error::describe_current("the command failed"));
  }
}

runtime::Task<void> run_task(const Handler& handler, AppHandlePtr app, std::string name, nlohmann::json args,
                             runtime::Done<CommandResult<Json>> done) {
  CommandResult<Json> answer;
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
              runtime::Done<CommandResult<Json>> done) {
  // A start that stopped before the state was given leaves its windows' pages no core.
  if (!app->has_state()) return done(reject("Parlowen is not running"));
  const auto& handlers = table();
  auto it = handlers.find(name);
  if (it == handlers.end()) return done(reject(fmt::format("Command {} not found", name)));
  const Handler& handler = it->second;
  auto& runtime = app->runtime();
  if (handler.task)
    return runtime.run_detached(run_task(handler, std::move(app), std::move(name), std::move(args), std::move(done)));
  if (handler.runs == Runs::AtOnce) return done(run_now(handler, std::move(app), name, args));
  // Straight to the pool and the answer from there: no thread of the runtime in between.
  auto job = [&handler, app = std::move(app), name = std::move(name), args = std::move(args),
              done = std::move(done)]() mutable {
    // The app is let go before the answer, while the caller still holds it.
    auto answer = run_now(handler, std::move(app), name, args);
    done(std::move(answer));
  };
  if (handler.runs == Runs::OnOwnThread) {
    auto shared = std::make_shared<decltype(job)>(std::move(job));
    try {
      return runtime.start_thread([shared](std::stop_token) { (*shared)(); });
    } catch (const std::exception&) {
      // No thread to be had: the pool's next free one then.
      return runtime.post_blocking([shared] { (*shared)(); });
    }
  }
  if (order)
    runtime.post_blocking(*order, std::move(job));
  else
    runtime.post_blocking(std::move(job));
}

}  // namespace

void dispatch_command(AppHandlePtr app, std::string name, nlohmann::json args,
                      runtime::Done<CommandResult<Json>> done) {
  dispatch(std::move(app), std::move(name), std::move(args), nullptr, std::move(done));
}

void dispatch_command(AppHandlePtr app, std::string name, nlohmann::json args, const runtime::Runtime::Serial& order,
                      runtime::Done<CommandResult<Json>> done) {
  dispatch(std::move(app), std::move(name), std::move(args), &order, std::move(done));
}

runtime::Task<CommandResult<Json>> dispatch_command(AppHandlePtr app, std::string name, nlohmann::json args) {
  // `app` stays in this frame until the answer is back, so the runtime never ends on its pool.
  auto answered = runtime::await_done<CommandResult<Json>>([&](runtime::Done<CommandResult<Json>> done) {
    dispatch_command(app, std::move(name), std::move(args), std::move(done));
  });
  co_return co_await std::move(answered);
}

}  // namespace parlowen::commands
