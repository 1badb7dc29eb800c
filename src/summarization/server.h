#pragma once

// The supervisor of the one llama-server child of the program. `ensure_running`,
// `is_running` and `stop` are called with the lock of `AppState.llama_server` held;
// `wait_for_health` takes that lock itself, briefly, once per attempt.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "guarded.h"
#include "process.h"
#include "runtime.h"

namespace parlowen::summarization::server {

inline constexpr const char* kExecutableName = "llama-server";
inline constexpr std::chrono::milliseconds kHealthDeadline{60'000};
inline constexpr std::chrono::milliseconds kHealthInterval{500};
// A probe that gets no answer within this (or what is left of the deadline) is a failed one.
inline constexpr std::chrono::milliseconds kProbeLimit{2'000};

struct Running {
  std::uint16_t port = 0;
  std::string api_key;
  bool started = false;  // this call started the process
  bool ready = false;    // the process has passed a health check: no wait is needed
};

class LlamaServer {
 public:
  LlamaServer() = default;
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;
  // Stops the child, as `stop` does.
  ~LlamaServer();

  // An engine for this model file and context size, from the executable in `engine_dir`:
  // the running one when both match, else a new one (after stopping the old one).
  Result<Running> ensure_running(const std::filesystem::path& model_path, const std::filesystem::path& engine_dir,
                                 std::uint32_t ctx_size);
  // Starts a child without looking at the current one.
  Result<Running> start(const std::filesystem::path& model_path, const std::filesystem::path& engine_dir,
                        std::uint32_t ctx_size);
  // Whether a child is present and has not exited; an exit found here drops the child.
  bool is_running();
  // Kills and reaps the child, if any.
  void stop();

  // The process id of the child, if one is present.
  std::optional<pid_t> pid() const;

  // Variables the child gets after its environment has been cleaned (tests: LLAMA_ARG_THREADS).
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Tests: the port draw in place of the secure random one.
  std::function<std::uint16_t()> draw_port;

  std::optional<process::Child> child;
  std::string api_key;
  std::optional<std::filesystem::path> model_path;
  std::uint32_t ctx_size = 0;
  std::uint16_t port = 0;
  // The current child has answered a health check.
  bool ready = false;
};

// The supervisor as the application state holds it: by pointer, behind its lock.
using GuardedServer = Guarded<std::unique_ptr<LlamaServer>>;

// Polls GET /health of the engine on `port` every 500 ms until it answers 2xx while the child
// that was started on that port still runs, and records that in the handle. Fails when the
// child exits or at `deadline` (the message names 60 seconds, the deadline for real use).
runtime::Task<Result<void>> wait_for_health(std::uint16_t port, GuardedServer& server,
                                            std::chrono::milliseconds deadline = kHealthDeadline);

// The kernel's range for the ports of outgoing connections (ip_local_port_range), or
// 32768–60999 when it cannot be read.
std::pair<std::uint16_t, std::uint16_t> outgoing_port_range();

// A port from `draw`, drawn again (20 draws at most) while it lies within `outgoing`: a
// connection made elsewhere can take such a port between the draw and the engine's bind.
std::uint16_t draw_outside(const std::function<std::uint16_t()>& draw,
                           std::pair<std::uint16_t, std::uint16_t> outgoing);

}  // namespace parlowen::summarization::server
