/*
 * Runs the exit steps one after another. Whether or not the recording could be finished, the owed
 * writes get their last attempt, and llama-server is stopped last.
 */
#include "lifecycle.h"

#include <chrono>

#include "commands/owed.h"
#include "commands/recording.h"
#include "error.h"
#include "logging.h"
#include "state.h"
#include "summarization/server.h"

namespace parlowen::lifecycle {

namespace {
constexpr const char* kTarget = "parlowen_lib";
}

void on_exit(const AppHandlePtr& app) {
  // Fixed before the recording is finished, so the time that takes counts against this deadline.
  const auto until = std::chrono::steady_clock::now() + commands::owed::kExitWait;
  commands::owed::begin_exit(*app);
  // A throw from here must not skip the two steps below.
  try {
    commands::recording::finish_on_exit(app);
  } catch (...) {
    log::error(kTarget, "Failed to finish the recording at exit: {}", error::describe_current("unknown failure"));
  }
  // The recording's end among them: nothing retries after this.
  commands::owed::settle_at_exit(app, until);
  auto server = app->state().llama_server.lock();
  if (!server) {
    log::error(kTarget, "Failed to stop llama-server at exit: {}", server.error().display());
    return;
  }
  (*server)->stop();
}

}  // namespace parlowen::lifecycle
