#include "summarization/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "http/client.h"
#include "logging.h"
#include "secure_random.h"
#include "text.h"

extern char** environ;

namespace parlowen::summarization::server {

namespace {

constexpr const char* kTarget = "parlowen_lib::summarization::server";
constexpr const char* kEngineTarget = "llama_server";
constexpr int kPortDraws = 20;

std::uint16_t secure_port() {
  std::uint16_t r = 0;
  secure_random::fill(&r, sizeof r);
  return static_cast<std::uint16_t>(10000 + r % 50000);
}

// Whether something already listens on (or holds) 127.0.0.1:`port`.
bool port_taken(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return taken;
}

// A drawn port that something holds already is drawn again: the engine would fail to bind,
// and the holder would answer the health checks.
std::uint16_t free_port(const std::function<std::uint16_t()>& draw) {
  std::uint16_t port = draw();
  for (int i = 1; i < kPortDraws && port_taken(port); ++i) port = draw();
  return port;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> outgoing_port_range() {
  std::pair<std::uint16_t, std::uint16_t> range{32768, 60999};
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    unsigned low = 0;
    unsigned high = 0;
    if (std::fscanf(f, "%u %u", &low, &high) == 2 && low <= high && high <= 65535)
      range = {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
    std::fclose(f);
  }
  return range;
}

std::uint16_t draw_outside(const std::function<std::uint16_t()>& draw,
                           std::pair<std::uint16_t, std::uint16_t> outgoing) {
  const auto inside = [&](std::uint16_t p) { return p >= outgoing.first && p <= outgoing.second; };
  std::uint16_t port = draw();
  for (int i = 1; i < kPortDraws && inside(port); ++i) port = draw();
  return port;
}

LlamaServer::~LlamaServer() { stop(); }

std::optional<pid_t> LlamaServer::pid() const {
  if (!child) return std::nullopt;
  return child->pid();
}

Result<Running> LlamaServer::ensure_running(const std::filesystem::path& model, const std::filesystem::path& engine_dir,
                                            std::uint32_t ctx) {
  const bool running = is_running();
  if (running && model_path && same_path(*model_path, model) && ctx_size == ctx) {
    return Running{port, api_key, false, ready};
  }
  if (running) stop();
  return start(model, engine_dir, ctx);
}

Result<Running> LlamaServer::start(const std::filesystem::path& model, const std::filesystem::path& engine_dir,
                                   std::uint32_t ctx) {
  const auto executable = engine_dir / kExecutableName;
  std::error_code ec;
  if (!std::filesystem::exists(executable, ec)) {
    return error::fail(
        AppError::general("llama-server binary not found at " + executable.string() + ". Please download it first."));
  }
  const std::uint16_t new_port =
      free_port(draw_port ? draw_port : [] { return draw_outside(secure_port, outgoing_port_range()); });
  std::string new_key = secure_random::hex(16);
  log::info(kTarget, "Starting llama-server on port {} with model {} (ctx_size={})", new_port, model.string(), ctx);

  process::Command cmd(executable.string(),
                       {"--model", model.string(), "--port", std::to_string(new_port), "--n-gpu-layers", "99",
                        "--ctx-size", std::to_string(ctx), "--flash-attn", "on", "--host", "127.0.0.1"});
  // The engine takes most of its options from LLAMA_* variables too: none of the session's
  // reaches it. The key goes in the environment, which only the owner can read.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LLAMA_")) cmd.remove_env(std::string(entry.substr(0, entry.find('='))));
  }
  cmd.set_env("LD_LIBRARY_PATH", engine_dir.string());
  cmd.set_env("LLAMA_API_KEY", new_key);
  for (const auto& [name, value] : extra_env) cmd.set_env(name, value);
  cmd.kill_with_parent = true;
  cmd.stdout_sink = process::Sink::Null;
  cmd.stderr_sink = process::Sink::Lines;
  cmd.on_stderr_line = [](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    log::write(log::Level::Info, kEngineTarget, text::utf8_lossy(line));
  };

  auto spawned = process::spawn(std::move(cmd));
  if (!spawned) {
    const auto& e = spawned.error();
    return error::fail(
        AppError::general("Failed to spawn llama-server: " + (e.io() ? e.io()->display() : e.display())));
  }

  child.emplace(std::move(*spawned));
  port = new_port;
  api_key = new_key;
  model_path = model;
  ctx_size = ctx;
  ready = false;
  return Running{port, std::move(new_key), true, false};
}

bool LlamaServer::is_running() {
  if (!child) return false;
  auto status = child->try_wait();
  if (!status) return false;
  if (!*status) return true;
  // Let the reader hand on the engine's last lines (they tell why it ended), then drop it.
  (void)child->wait();
  child.reset();
  model_path.reset();
  ready = false;
  return false;
}

void LlamaServer::stop() {
  if (auto old = std::exchange(child, std::nullopt)) {
    log::info(kTarget, "Stopping llama-server (pid {})", old->pid());
    (void)old->kill(SIGKILL);
    // Dropping the handle reaps the child and ends its reader without waiting for
    // anything that may still hold its pipe.
  }
  model_path.reset();
  ctx_size = 0;
  ready = false;
}

namespace {

enum class Attempt { Exited, NotYet };

// One liveness check under the lock.
Attempt check_alive(GuardedServer& server, std::uint16_t port) {
  auto guard = server.lock();
  if (!guard) return Attempt::NotYet;  // poisoned: the check is skipped
  if (!(*guard)->is_running() || (*guard)->port != port) return Attempt::Exited;
  return Attempt::NotYet;
}

bool probe(std::uint16_t port, std::chrono::milliseconds limit) {
  http::Config config;
  config.max_redirects = 0;
  config.proxy_from_environment = false;
  config.total_limit = limit;
  auto client = http::Client::create(std::move(config));
  if (!client) return false;
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  const auto head = client->send(
      request, [](const http::Head&) { return true; }, [](std::string_view) { return true; });
  return head && head->status >= 200 && head->status <= 299;
}

Result<void> wait_blocking(std::uint16_t port, GuardedServer& server, std::chrono::milliseconds deadline_in,
                           std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + deadline_in;
  std::mutex sleep_mutex;
  std::condition_variable_any sleep_cv;
  for (;;) {
    const auto now = Clock::now();
    if (now > deadline || stop.stop_requested()) {
      return error::fail(AppError::general("llama-server failed to become ready within 60 seconds"));
    }
    if (check_alive(server, port) == Attempt::Exited) {
      return error::fail(AppError::general("llama-server process exited unexpectedly. Check logs for details."));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (probe(port, std::max(std::chrono::milliseconds(1), std::min(kProbeLimit, left)))) {
      // An answer counts only from the child itself: something else may hold the port.
      auto guard = server.lock();
      if (guard) {
        if (!(*guard)->is_running() || (*guard)->port != port) {
          return error::fail(AppError::general("llama-server process exited unexpectedly. Check logs for details."));
        }
        (*guard)->ready = true;
      }
      log::info(kTarget, "llama-server is ready on port {}", port);
      return {};
    }
    std::unique_lock<std::mutex> lock(sleep_mutex);
    sleep_cv.wait_for(lock, stop, kHealthInterval, [] { return false; });
  }
}

}  // namespace

runtime::Task<Result<void>> wait_for_health(std::uint16_t port, GuardedServer& server,
                                            std::chrono::milliseconds deadline) {
  auto* handle = &server;
  auto waited = runtime::run_on_thread(
      [port, handle, deadline](std::stop_token stop) { return wait_blocking(port, *handle, deadline, stop); });
  co_return co_await std::move(waited);
}

}  // namespace parlowen::summarization::server
