// The browser test host: serves the program's UI asset set over HTTP on 127.0.0.1 and
// carries the command bridge for pages in a test browser. Tests only.
//
// Every request must carry the run's token in `X-Parlowen-Token`, name the host's own
// address in `Host` and, when it has an `Origin`, the host's own origin. Routes:
//   GET  /<asset>            a file of the asset set (pages with the program's page policy)
//   POST /invoke             {label, cmd, args}: a command through the real dispatcher, or a
//                            shell operation answered by a recording fake of the shell
//   GET  /events?label=L     newline-delimited JSON {event, payload} for the page of L
//   GET  /control/calls      the shell operations and the core's window calls so far
//   POST /control/emit       {event, payload, label?}: an event to every page or to one
//   POST /control/sessions   {sessions: [{title, created_at, status?}]}: completed sessions
//   POST /control/tray       the tray's start/stop recording item
//   POST /control/tone       {seconds}: a tone into the private microphone (--pulse only)
//   POST /control/twin_mics  two more microphones on the same feed, both named "Twin Mic" (--pulse only)
//   POST /control/segments   {session_id, segments: [{start_ms, end_ms, text}]}: a transcript
//   POST /control/recorded   {seconds}: a finished recording and a generated speech model
//   POST /control/engine     the real llama-server with a tiny model, selected (engine tests)
//   POST /control/downloads  {models: {id: {bytes, status?, piece?, pause_ms?, hold?, sha256?}},
//                            engine?}: the catalogue and the engine archive on a loopback
//                            HTTPS host of the host's own; `sha256` "right" or "wrong" (none:
//                            unchecked), `hold` keeps the body after its first piece until
//                            /control/release {id}; `engine` "served", "missing" (404) or
//                            "wrong_digest", served to `download_llama_server`
// (recorded, engine, downloads and release in the tests' build, which has the fixtures, only)
//
// Started with --pulse it records from a private PulseAudio daemon of its own. Its first
// line on standard output is {"url": ..., "token": ...}; it ends on SIGTERM or SIGINT, or
// when standard input is a pipe that closes.

#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.h"
#include "build_config.h"
#include "commands/common.h"
#include "commands/dispatch.h"
#include "commands/summary.h"
#include "config/security.h"
#include "db/models.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "error.h"
#include "http/client.h"
#include "logging.h"
#include "parlowen_ui_assets.h"
#include "process.h"
#include "shell/handlers.h"
#include "startup.h"
#include "state.h"
#include "summarization/binary.h"
#include "summarization/server.h"
#include "support/fake_app.h"
#include "support/pulse_fixture.h"
#include "support/temp_dir.h"
#include "transcription/whisper_log.h"
#ifdef PARLOWEN_UI_HOST_FIXTURES
#include "support/https_server.h"
#include "support/recorded_session.h"
#include "support/test_engine.h"
#endif

namespace parlowen::test::ui_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Invalid UTF-8 is replaced with U+FFFD instead of making dump throw. The indent of -1 keeps the
// value on one line, and line breaks inside strings come out escaped, which the newline-delimited
// event stream depends on.
std::string text_of(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

const char* media_type(std::string_view path) {
  // The first matching suffix wins, but the order does not matter here: a name ending in ".json"
  // does not end in ".js".
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},          {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

// Values are returned as sent, without percent-decoding. For the query "a=1&label=main" and the
// key "label", the part "a=1" does not match, four characters are dropped, and "label=main" gives
// "main". A missing key, or a key without "=", gives an empty string, the same as an empty value.
std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    // The size test comes before the index, so a part that is exactly the key is not read past its
    // end.
    if (part.starts_with(key) && part.size() > key.size() && part[key.size()] == '=') {
      return std::string(part.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// One page's event stream.
struct Stream {
  std::string label;
  // Whole lines, each with its newline, waiting for the page's thread to write them. Guarded by
  // the host's streams_mutex_.
  std::deque<std::string> lines;
};

// Each connection runs on its own detached thread, so requests meet in the members. mutex_ guards
// the recorded calls, the tones and the download fixtures; streams_mutex_ guards the event
// streams. The context, token and addresses are set in the constructor and only read afterwards.
class Host {
 public:
  // `pulse` is borrowed and may be null, so it has to outlive the host. Port 0 lets the system
  // choose a free port. Building the acceptor from an endpoint also binds and listens, so clients
  // can connect and queue before accept_forever runs.
  Host(std::shared_ptr<FakeApp> app, PulseDaemon* pulse)
      : app_(std::move(app)),
        pulse_(pulse),
        context_(startup::build_context(config::AssetSet(ui_assets::program()))),
        token_(api::auth::generate_token()),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The chosen port is known only after the bind, so the host name and origin that requests are
    // checked against are built here.
    const auto port = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port);
    origin_ = "http://" + host_;
    for (const auto& w : context_.config.app.windows) app_->set_window_visible(w.label, w.visible);
    // The empty braces mean "no label": an event of the app itself goes to every open page. The
    // callback holds `this`, so stop() removes it again.
    app_->on_emit([this](const FakeApp::Event& e) { deliver({}, e.name, e.payload); });
  }

  const std::string& origin() const { return origin_; }
  const std::string& token() const { return token_; }

  // Blocks its thread and returns at the first accept error.
  void accept_forever() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      // A thread per connection lets one request block, on a command or on an endless event
      // stream, while others are served. The lambda is mutable because the socket is moved out of
      // it.
      std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    }
  }

  // Called by run before the app is released and the sound server goes: the app's callback is
  // removed, a running engine is stopped and the tones are dropped while both still exist.
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    app_->on_emit(nullptr);
    if (auto engine = app_->state().llama_server.lock()) (*engine)->stop();
    std::lock_guard<std::mutex> lk(mutex_);
    tones_.clear();
  }

  std::shared_ptr<FakeApp>& app() { return app_; }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  // The run's token, the host's own address and, when sent, its own origin.
  bool admitted(const Request& req) const {
    // The comparison is exact and includes the port, so a request addressed to "localhost" is
    // refused even though it reaches the same socket.
    if (req[http::field::host] != host_) return false;
    // A missing Origin is accepted because browsers leave it out of ordinary same-origin GET
    // requests.
    if (auto it = req.find(http::field::origin); it != req.end() && it->value() != origin_) return false;
    const auto given = req["X-Parlowen-Token"];
    // The sizes are compared first because CRYPTO_memcmp reads token_.size() bytes from both
    // sides; a missing header reads as empty and fails there. The time the comparison takes does
    // not depend on where the bytes differ.
    return given.size() == token_.size() && CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
  }

  void serve(tcp::socket socket) {
    // Kept outside the loop because a read may already take in the start of the next request on
    // the same connection.
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      // A parser handles one message only, so each turn of the loop makes a new one.
      http::request_parser<http::string_body> parser;
      // 64 MiB, in place of Beast's smaller default for requests. A larger body is a read error,
      // which ends the connection without an answer.
      parser.body_limit(64 * 1024 * 1024);
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      Request req = parser.release();
      if (!admitted(req)) {
        Response res{http::status::forbidden, req.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = "Forbidden";
        // A refused request also ends the connection, so a client with a wrong token has to
        // connect again.
        res.keep_alive(false);
        res.prepare_payload();
        http::write(socket, res, ec);
        return;
      }
      const std::string target(req.target());
      // "/events?label=main" splits into the path "/events" and the query "label=main". Without
      // "?", substr gets npos and the path is the whole target.
      const auto mark = target.find('?');
      const std::string path = target.substr(0, mark);
      const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
      if (req.method() == http::verb::get && path == "/events") {
        // The stream writes its own answer and keeps the socket until a write fails, so this
        // connection never comes back for another request.
        stream(socket, query_value(query, "label"));
        return;
      }
      Response res = route(req, path);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  static Response json_response(const Request& req, const ojson& body, http::status status = http::status::ok) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = text_of(body);
    return res;
  }

  static Response plain(const Request& req, http::status status, std::string text) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(text);
    return res;
  }

  // The order decides: POSTs to the bridge and the controls first, then the recorded calls, then a
  // 405 for other methods, and whatever is left is looked up as an asset. An unknown POST path
  // therefore gets 405 and an unknown GET path 404.
  Response route(const Request& req, const std::string& path) {
    const bool post = req.method() == http::verb::post;
    // A failed command is still a 200 answer; the page tells success from failure by the "ok" or
    // "error" key in the body.
    if (post && path.starts_with("/invoke")) return json_response(req, invoke(req.body()));
    if (post && path.starts_with("/control/")) {
      // With exceptions off, malformed text parses to a discarded value, which is not an object,
      // so it gets the same 400 as an array or a number. An empty body counts as {}, so controls
      // without arguments need none.
      json body = json::parse(req.body().empty() ? "{}" : req.body(), nullptr, false);
      if (!body.is_object()) return plain(req, http::status::bad_request, "a JSON object is expected");
      // "/control/" is nine characters long, so "/control/emit" passes on "emit".
      auto answer = control(path.substr(9), body);
      if (!answer) return plain(req, http::status::bad_request, answer.error());
      return json_response(req, *answer);
    }
    if (req.method() == http::verb::get && path == "/control/calls") return json_response(req, calls());
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return plain(req, http::status::method_not_allowed, "Method Not Allowed");
    const std::string file = path == "/" ? "/index.html" : path;
    auto bytes = context_.assets.get(file);
    if (!bytes) return plain(req, http::status::not_found, "Not Found");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, media_type(file));
    res.set(http::field::cache_control, "no-store");
    if (context_.assets.is_page(file))
      res.set("Content-Security-Policy", config::page_policy(context_.config.app.security, context_.assets, file));
    if (req.method() == http::verb::head) {
      res.content_length(bytes->size());
    } else {
      res.body() = std::move(*bytes);
    }
    return res;
  }

  // Answers {"ok": value} or {"error": reason}. There are three ways through: the engine download
  // from a prepared source, the "plugin:" operations of the shell, and everything else through the
  // real dispatcher.
  ojson invoke(const std::string& text) {
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() || !message.contains("label") ||
        !message["label"].is_string())
      return {{"error", "invalid invocation"}};
    const std::string name = message["cmd"].get<std::string>();
    const std::string label = message["label"].get<std::string>();
    const json args = message.contains("args") ? message["args"] : json::object();
    if (name == "download_llama_server") {
      std::optional<summarization::binary::ReleaseSource> source;
      {
        // The source is copied under the lock and the download runs without it. Holding mutex_ for
        // the whole download would stall each shell operation and /control/release, which take it
        // too.
        std::lock_guard<std::mutex> lk(mutex_);
        source = engine_;
      }
      // Until /control/downloads has named an engine, this is empty and the command goes on to the
      // dispatcher like the others.
      if (source) {
        // A `force` that is absent or not a boolean is passed on as "not given", which is kept
        // apart from false.
        const std::optional<bool> force = args.is_object() && args.contains("force") && args["force"].is_boolean()
                                              ? std::optional(args["force"].get<bool>())
                                              : std::nullopt;
        auto result = app_->runtime().block_on(commands::summary::download_llama_server_from(app_, force, *source));
        if (!result) return {{"error", std::move(result.error())}};
        return {{"ok", nullptr}};
      }
    }
    if (name.starts_with("plugin:")) {
      // The permission check comes before the recording, so a refused operation does not show up
      // in /control/calls.
      if (auto allowed = context_.authority.check(name, label, config::PageOrigin::Local); !allowed)
        return {{"error", allowed.error()}};
      auto result = shell_operation(label, name, args);
      // The shell's own text, as the program's bridge answers it.
      if (!result) return {{"error", commands::shell_text(result.error())}};
      return {{"ok", std::move(*result)}};
    }
    // An exception that left this detached thread would end the whole process, so it is turned
    // into an error answer for the page.
    try {
      auto result = app_->runtime().block_on(commands::dispatch_command(app_, name, args));
      if (!result) return {{"error", std::move(result.error())}};
      return {{"ok", std::move(*result)}};
    } catch (...) {
      return {{"error", error::describe_current("command failed")}};
    }
  }

  // The recording fake of the shell: every operation is kept, windows are visibility flags,
  // window-to-window events go to the pages' streams.
  Result<ojson> shell_operation(const std::string& label, const std::string& name, const json& args) {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      // Recorded before the operation is judged, so one that goes on to fail or is unsupported is
      // listed too.
      calls_.push_back({{"label", label}, {"name", name}, {"args", args}});
    }
    const auto bar = name.find('|');
    // "plugin:" is seven characters. In "plugin:window|is_visible" the bar is at 13, so the family
    // is the 6 characters "window" and the operation "is_visible". Without a bar the operation is
    // empty.
    const std::string family = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    const std::string op = bar == std::string::npos ? std::string() : name.substr(bar + 1);
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
      if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
      return std::nullopt;
    };
    auto shell_error = [](std::string text) -> Result<ojson> {
      return error::fail(error::ShellError{std::move(text)});
    };
    // An operation that names no window applies to the one that called it.
    const std::string target = text_arg("label").value_or(label);

    if (family == "window") {
      if (!app_->has_window(target)) return shell_error("window not found");
      // Focus is not modelled apart from visibility: set_focus counts as showing the window, and
      // close only hides it. Other window operations reach the null answer below, provided the
      // window exists.
      if (op == "show" || op == "set_focus") app_->set_window_visible(target, true);
      if (op == "hide" || op == "close") app_->set_window_visible(target, false);
      if (op == "is_visible") {
        auto visible = app_->is_window_visible(target);
        if (!visible) return std::unexpected(visible.error());
        return ojson(*visible);
      }
      return ojson(nullptr);
    }
    if (family == "event" && (op == "emit" || op == "emit_to")) {
      const auto event = text_arg("event");
      if (!event) return shell_error("an event needs a name");
      // text_arg found a string in `args`, so it is an object by now and can be asked for the
      // payload. A missing payload is delivered as null.
      const ojson payload = args.contains("payload") ? ojson(args["payload"]) : ojson();
      // emit reaches every page; emit_to reaches the target, which is the caller's own window when
      // no label was given.
      deliver(op == "emit_to" ? std::optional<std::string>(target) : std::nullopt, *event, payload);
      return ojson(nullptr);
    }
    if (family == "app" && op == "version") return ojson(build_config::kVersion);
    if (family == "opener" && op == "open_url") {
      const auto url = text_arg("url");
      // The program's own rules decide about the URL, but nothing is opened: the test sees the
      // attempt in the recorded calls.
      if (!url || !context_.authority.allows_open_url(*url, text_arg("with")))
        return shell_error("Not allowed to open this URL");
      return ojson(nullptr);
    }
    // Answered without doing anything, so a page that asks to exit or restart leaves the host
    // running.
    if (family == "process") return ojson(nullptr);
    if (family == "updater") return shell_error("Updates are not available in this build");
    return shell_error("unsupported operation: " + name);
  }

  // The shell's list is copied under the lock; the window data comes from the app after it is
  // released.
  ojson calls() {
    ojson out;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      out["shell"] = calls_;
    }
    out["windows"] = app_->window_calls();
    ojson visible = ojson::object();
    for (const auto& w : context_.config.app.windows) {
      auto v = app_->is_window_visible(w.label);
      // A window whose state cannot be read is reported as not visible.
      visible[w.label] = v && *v;
    }
    out["visible"] = std::move(visible);
    return out;
  }

  // An error returned here becomes a 400 answer with its text, unlike a failed command, which is
  // answered with 200.
  Expected<ojson> control(const std::string& what, const json& body) {
    if (what == "emit") {
      if (!body.contains("event") || !body["event"].is_string()) return std::unexpected("an event needs a name");
      std::optional<std::string> label;
      // A label that is not a string is ignored, and the event goes to every page.
      if (body.contains("label") && body["label"].is_string()) label = body["label"].get<std::string>();
      deliver(label, body["event"].get<std::string>(), body.contains("payload") ? ojson(body["payload"]) : ojson());
      return ojson(nullptr);
    }
    if (what == "sessions") return add_sessions(body);
    if (what == "tray") {
      // Waits for the toggle to finish, so a test can look at its effects as soon as it has the
      // answer.
      app_->runtime().block_on(shell::toggle_recording_from_tray(app_));
      return ojson(nullptr);
    }
    if (what == "tone") {
      if (!pulse_) return std::unexpected("the host runs without --pulse");
      const double seconds = body.value("seconds", 30.0);
      std::string why;
      auto tone = pulse_->playing_tone(PulseDaemon::kMicFeed, 440, seconds, 0.5, &why);
      if (tone.pid() <= 0) return std::unexpected(why);
      std::lock_guard<std::mutex> lk(mutex_);
      // Moved into the member so that the player's handle outlives this request; stop() drops it.
      tones_.push_back(std::move(tone));
      return ojson(nullptr);
    }
    if (what == "segments") return add_segments(body);
    if (what == "twin_mics") {
      if (!pulse_) return std::unexpected("the host runs without --pulse");
      for (const char* name : {"twin_mic_a", "twin_mic_b"}) {
        // The two sources need different names, while the shared description is what makes them
        // look alike. Both remap the monitor of the same feed, so a tone played there reaches
        // both. The single quotes hold the property list together as one module argument, and the
        // double quotes keep the space in the description.
        if (pulse_->pactl({"load-module", "module-remap-source", std::string("source_name=") + name,
                           std::string("master=") + PulseDaemon::kMicFeed + ".monitor", "channels=1",
                           "channel_map=mono", "master_channel_map=mono",
                           "source_properties='device.description=\"Twin Mic\"'"}) != 0)
          return std::unexpected(std::string("the microphone ") + name + " could not be made");
      }
      return ojson(nullptr);
    }
#ifdef PARLOWEN_UI_HOST_FIXTURES
    if (what == "recorded") {
      select_test_whisper_model(*app_);
      return ojson(
          add_recorded_session(*app_, "recorded_" + std::to_string(++recorded_) + ".wav", body.value("seconds", 3.0)));
    }
    if (what == "engine") return install_engine();
    if (what == "downloads") return serve_downloads(body);
    if (what == "release") {
      std::lock_guard<std::mutex> lk(mutex_);
      // Only a model given `hold` in /control/downloads has a gate here; for another id the
      // control fails instead of passing silently.
      auto gate = gates_.find(body.value("id", ""));
      if (gate == gates_.end()) return std::unexpected("no held download " + body.value("id", ""));
      gate->second->open();
      return ojson(nullptr);
    }
#endif
    return std::unexpected("unknown control " + what);
  }

#ifdef PARLOWEN_UI_HOST_FIXTURES
  // 790 tokens available for a prompt: a transcript of a few hundred lines goes in parts.
  Expected<ojson> install_engine() {
    try {
      const auto installed = install_test_engine(app_);
      // Only the file's name goes into the database, not its path.
      if (!app_->db().execute("UPDATE models SET status = 'ready', is_selected = 1, file_path = ?1, "
                              "metadata = '{\"context_size\":1024,\"max_tokens\":64}' WHERE id = 'qwen3-4b-q4'",
                              installed.model.filename().string()))
        return std::unexpected("the summary model could not be selected");
      return ojson(nullptr);
    } catch (const std::exception& e) {
      return std::unexpected(e.what());
    }
  }

  // The catalogue's files and the engine archive, from a loopback host that the core trusts.
  Expected<ojson> serve_downloads(const json& body) {
    // Held for the whole call, so two requests at once cannot both create the server or the
    // archive.
    std::lock_guard<std::mutex> lk(mutex_);
    // The server is made on first use and kept, because the catalogue is seeded with its port. The
    // CA bundle is set before that, so the core accepts the server's certificate by the time a
    // download can start.
    if (!files_) {
      files_ = std::make_unique<HttpsServer>();
      parlowen::http::set_default_ca_bundle(files_->ca_file());
      if (auto seeded = db::models::seed_registry(app_->db(), "127.0.0.1:" + std::to_string(files_->port())); !seeded)
        return std::unexpected(seeded.error().display());
    }
    if (body.contains("models") && body["models"].is_object()) {
      for (const auto& [id, spec] : body["models"].items()) {
        auto record = db::models::get_by_id(app_->db(), id);
        if (!record || !*record) return std::unexpected("no model " + id);
        const std::string url = (**record).download_url;
        // Keeps the last slash and what follows, so an address ending in "/models/a.bin" is routed
        // as "/a.bin".
        const std::string path = url.substr(url.rfind('/'));
        const std::uint64_t bytes = spec.value("bytes", std::uint64_t{1000});
        HttpsServer::Reply reply;
        reply.status = spec.value("status", 200u);
        const std::string check = spec.value("sha256", "");
        // Three kinds of body. Without a digest it is a model header followed by the pattern: 1000
        // bytes are 4 + 996 for a transcription model and 8 + 992 for another. With a digest it is
        // the generated pattern alone, and any status but 200 gets a short text.
        if (reply.status == 200 && check.empty()) {
          // Without a digest a model must begin as its kind does.
          const std::string head =
              (**record).model_type == "transcription" ? std::string("lmgg") : std::string("GGUF\x03\0\0\0", 8);
          // The size is unsigned, so the test keeps the subtraction from wrapping. A request for
          // fewer bytes than the header gets the header alone.
          reply.body = head + HttpsServer::pattern(0, bytes > head.size() ? bytes - head.size() : 0);
        } else if (reply.status == 200) {
          reply.generated = bytes;
        } else {
          reply.body = "Not Found";
        }
        reply.piece = spec.value("piece", std::size_t{64 * 1024});
        reply.pause = std::chrono::milliseconds(spec.value("pause_ms", 0));
        if (spec.value("hold", false)) {
          // The reply and gates_ share the gate; /control/release opens it through the map.
          // Another `hold` for the same id puts a new gate in its place.
          reply.gate = std::make_shared<Gate>();
          gates_[id] = reply.gate;
        }
        files_->route(path, reply);
        // Stored even when empty, so a digest from the seeding or an earlier request does not stay
        // on the model. "right" is computed from the same pattern and length that the generated
        // body has; "wrong" has the length of a SHA-256 in hex but does not match.
        std::optional<std::string> digest;
        if (check == "right") digest = HttpsServer::pattern_sha256(bytes);
        if (check == "wrong") digest = std::string(64, '0');
        if (!app_->db().execute("UPDATE models SET sha256_hash = ?1 WHERE id = ?2", digest, id))
          return std::unexpected("the digest of " + id + " could not be stored");
      }
    }
    if (body.contains("engine") && body["engine"].is_string()) {
      // Packed once and reused by later requests; only the route and the source below change.
      if (!engine_archive_) {
        auto made = make_engine_archive();
        if (!made) return std::unexpected(made.error());
        engine_archive_ = std::move(*made);
      }
      const std::string kind = body["engine"].get<std::string>();
      const std::string path = "/" + summarization::binary::asset_name();
      // Even for "missing" a source is set below, so the download command runs into the 404
      // instead of going to the dispatcher. A kind other than "missing" and "wrong_digest" is
      // served with its true digest.
      files_->route(path, kind == "missing" ? HttpsServer::Reply::with(404, "Not Found")
                                            : HttpsServer::Reply::with(200, engine_archive_->first));
      engine_ = summarization::binary::ReleaseSource{
          files_->url(path), kind == "wrong_digest" ? std::string(64, 'a') : engine_archive_->second};
    }
    return ojson(nullptr);
  }

  // A release archive whose engine is a script: the wizard installs it and never runs it.
  // Answers its bytes and their SHA-256.
  static Expected<std::pair<std::string, std::string>> make_engine_archive() {
    // The folder goes when the function returns, so the archive is read into memory before that.
    TempDir dir;
    const auto bin = dir / "tree" / "build" / "bin";
    std::filesystem::create_directories(bin);
    // Each stream is a temporary that closes at the end of its statement, so the files are fully
    // written when tar starts.
    std::ofstream(bin / "llama-server") << "#!/bin/sh\necho engine\n";
    std::ofstream(bin / "libllama.so") << "llama";
    // "-C" with "." stores the paths relative to the tree, as "./build/bin/llama-server", without
    // the temporary folder's name.
    auto packed = process::run(
        process::Command("tar", {"-czf", (dir / "engine.tgz").string(), "-C", (dir / "tree").string(), "."}));
    if (!packed || !packed->status.success()) return std::unexpected("the engine archive could not be made");
    std::ifstream in(dir / "engine.tgz", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto sum = process::run([&] {
      process::Command c("sha256sum");
      c.input = bytes;
      return c;
    }());
    if (!sum || !sum->status.success()) return std::unexpected("the engine archive's digest could not be made");
    // sha256sum prints 64 hex digits followed by a file name; only the digits are kept.
    return std::pair{std::move(bytes), sum->stdout_text.substr(0, 64)};
  }
#endif

  Expected<ojson> add_segments(const json& body) {
    if (!body.contains("segments") || !body["segments"].is_array())
      return std::unexpected("segments: an array is expected");
    std::vector<db::segments::NewSegment> rows;
    for (const auto& s : body["segments"]) {
      db::segments::NewSegment row;
      // One session id from the request's top level applies to every row. Missing fields fall back
      // to 0 or empty text.
      row.session_id = body.value("session_id", std::int64_t{0});
      row.start_time_ms = s.value("start_ms", std::int64_t{0});
      row.end_time_ms = s.value("end_ms", std::int64_t{0});
      row.text = s.value("text", "");
      rows.push_back(std::move(row));
    }
    // Taken after the rows are built, and held until the batch is stored.
    auto guard = app_->state().db.lock();
    if (!guard) return std::unexpected(guard.error().display());
    if (auto done = db::segments::insert_batch(**guard, rows); !done) return std::unexpected(done.error().display());
    return ojson(rows.size());
  }

  Expected<ojson> add_sessions(const json& body) {
    if (!body.contains("sessions") || !body["sessions"].is_array())
      return std::unexpected("sessions: an array is expected");
    auto recordings = app_->recordings_dir();
    if (!recordings) return std::unexpected(recordings.error().display());
    // Held through the whole loop, so the request's sessions go in without other users of this
    // lock in between.
    auto guard = app_->state().db.lock();
    if (!guard) return std::unexpected(guard.error().display());
    db::Connection& conn = **guard;
    ojson ids = ojson::array();
    for (const auto& s : body["sessions"]) {
      const std::string title = s.value("title", "");
      const std::string created = s.value("created_at", "2026-01-05 14:03:00");
      // The path is only recorded; no file is written here. The count of ids so far numbers it:
      // the first session of a request gets "seeded_0.wav", the second "seeded_1.wav".
      const std::string file = (*recordings / ("seeded_" + std::to_string(ids.size()) + ".wav")).string();
      auto id = db::sessions::insert_recording(conn, title, file, created);
      if (!id) return std::unexpected(id.error().display());
      if (auto done = db::sessions::complete_recording(conn, *id, s.value("duration", 60.0)); !done)
        return std::unexpected(done.error().display());
      // Set after completing, so the requested status has the last word over the one that
      // completing leaves.
      if (s.contains("status")) {
        if (auto set = db::sessions::set_status(conn, *id, s["status"].get<std::string>()); !set)
          return std::unexpected(set.error().display());
      }
      ids.push_back(*id);
    }
    return ids;
  }

  // An event for every page (no label) or for the page of one window.
  void deliver(const std::optional<std::string>& label, const std::string& event, const ojson& payload) {
    // Built once, before the lock, and copied to each matching stream. Nothing is kept for later:
    // a page whose stream is not registered yet misses the event.
    const std::string line = text_of(ojson{{"event", event}, {"payload", payload}}) + "\n";
    {
      std::lock_guard<std::mutex> lk(streams_mutex_);
      for (auto& s : streams_)
        if (!label || s->label == *label) s->lines.push_back(line);
    }
    // The streams share one condition variable, so all must wake: notify_one could pick a page
    // that this event does not concern.
    streams_changed_.notify_all();
  }

  // Registered before the answer's head is sent: a page that has the head gets every
  // later event.
  void stream(tcp::socket& socket, std::string label) {
    // Shared between the list, where deliver finds it, and this thread, which empties it.
    auto own = std::make_shared<Stream>();
    own->label = std::move(label);
    {
      std::lock_guard<std::mutex> lk(streams_mutex_);
      streams_.push_back(own);
    }
    // Written by hand because the answer has no known end. Chunked encoding lets each batch of
    // events go out by itself over the open connection.
    static constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(kHead), ec);
    while (!ec) {
      std::string chunk;
      {
        std::unique_lock<std::mutex> lk(streams_mutex_);
        // The predicate covers events that came before the wait as well as spurious wakeups. There
        // is no timeout, so a page that has gone away is noticed only when the next event for it
        // fails to be written.
        streams_changed_.wait(lk, [&] { return !own->lines.empty(); });
        while (!own->lines.empty()) {
          chunk += own->lines.front();
          own->lines.pop_front();
        }
      }
      // A chunk is its length in hex, the data, and a line end: 26 bytes go out after "1a\r\n".
      // The length is taken before the prefix is inserted, so it counts the events alone. 32
      // characters hold the 16 digits of a 64-bit size with room to spare.
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      chunk.insert(0, size);
      chunk += "\r\n";
      // Written without the lock, so a slow page does not hold up deliver or the other streams.
      asio::write(socket, asio::buffer(chunk), ec);
    }
    std::lock_guard<std::mutex> lk(streams_mutex_);
    // Compares pointers, so another stream with the same label stays registered.
    std::erase(streams_, own);
  }

  std::shared_ptr<FakeApp> app_;
  // Null without --pulse; owned by run.
  PulseDaemon* pulse_;
  config::Context context_;
  std::string token_;
  std::string host_;
  std::string origin_;
  // Declared before the acceptor, which is built from it. It is never run: the socket operations
  // here are all blocking calls.
  asio::io_context io_;
  tcp::acceptor acceptor_;

  std::mutex mutex_;
  std::vector<ojson> calls_;
  std::vector<Child> tones_;
#ifdef PARLOWEN_UI_HOST_FIXTURES
  std::unique_ptr<HttpsServer> files_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  // The archive's bytes and their SHA-256 in hex.
  std::optional<std::pair<std::string, std::string>> engine_archive_;
#endif
  int recorded_ = 0;
  // Outside the fixtures' condition because invoke reads it in each build; without the fixtures it
  // stays empty.
  std::optional<summarization::binary::ReleaseSource> engine_;

  // Separate from mutex_, so an event the app emits can be delivered while a control holds the
  // other lock.
  std::mutex streams_mutex_;
  std::condition_variable streams_changed_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace

// Returns 2 for an unknown argument and 1 when the sound server or the app cannot start. After a
// normal run it does not return: the process ends at the bottom.
int run(int argc, char** argv) {
  bool with_pulse = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--pulse") {
      with_pulse = true;
    } else {
      std::cerr << "usage: parlowen_ui_host [--pulse]\n";
      return 2;
    }
  }
  // Signals are taken by the main thread alone; every thread started later inherits the mask.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // A write to a pipe or socket whose reader has gone then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<PulseDaemon> pulse;
  if (with_pulse) {
    pulse = std::make_unique<PulseDaemon>();
    if (!pulse->start_error().empty()) {
      std::cerr << "parlowen_ui_host: the sound server did not start: " << pulse->start_error() << "\n";
      return 1;
    }
  }
  auto app = FakeApp::create();
  if (!app) return 1;
  // Logging is optional here: a failure is printed and the host goes on.
  if (auto logs = app->app_data_dir(); logs) {
    log::Options options;
    options.color = false;
    if (auto logging = log::init(*logs / "logs", std::move(options)); !logging) std::cerr << logging.error() << "\n";
    transcription::send_log_to(log::write);
  }

  // The app moves into the host, so from here on it is reached through host->app().
  auto host = std::make_unique<Host>(std::move(app), pulse.get());
  // std::endl flushes, which matters because a test runner waits for this line on a pipe. The
  // address already accepts connections, so a client may use it before the thread below has
  // started.
  std::cout << text_of(ojson{{"url", host->origin()}, {"token", host->token()}}) << std::endl;
  std::thread([h = host.get()] { h->accept_forever(); }).detach();

  struct stat in {};
  // Only a pipe is watched. A terminal is left alone, and /dev/null, which reports its end at
  // once, would otherwise stop the host right after the start.
  if (fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode)) {
    std::thread([] {
      char byte;
      // What arrives is thrown away; only the end of the input, or a read error, leaves the loop.
      while (read(STDIN_FILENO, &byte, 1) > 0) {
      }
      // The signal is blocked in every thread, so it stays pending until sigwait below takes it. A
      // closed pipe thus ends the host by the same path as a real SIGTERM.
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&ending, &sig);

  // The core's folder and the sound server go; threads still serving a request end with
  // the process.
  host->stop();
  FakeApp::release(host->app());
  pulse.reset();
  // _Exit does not flush the streams, so it is done by hand.
  std::cout.flush();
  // Skips the destructors of the host and of static objects, which detached threads may still be
  // using.
  std::_Exit(0);
}

}  // namespace parlowen::test::ui_host

int main(int argc, char** argv) { return parlowen::test::ui_host::run(argc, argv); }
