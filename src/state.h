#pragma once

// The shared application state: the database, the recorder, the API server, the llama-server
// supervisor and the microphone test, each behind its own lock.

#include <atomic>
#include <cstdint>
#include <optional>

#include "api/server.h"
#include "audio/capture.h"
#include "audio/recorder.h"
#include "db/sqlite.h"
#include "guarded.h"
#include "summarization/server.h"

namespace parlowen::state {

// The one shared application state, built once at start-up and alive until the process
// ends. Each field has a lock of its own; none covers the whole record.
struct AppState {
  explicit AppState(db::Connection conn) : db(std::move(conn)) {}

  Guarded<db::Connection> db;
  Guarded<audio::recorder::Recorder> recorder;
  // The running local HTTP API server, if any.
  Guarded<std::optional<api::server::ApiServer>> api_server;
  // The supervisor of the llama-server child, idle until the first summary; dropping the
  // state stops the child.
  Guarded<summarization::server::LlamaServer> llama_server;
  // The capture of the running microphone test, if any.
  Guarded<std::optional<audio::capture::MicCapture>> mic_test;
  // Advanced at every start and stop of the microphone test.
  std::atomic<std::uint64_t> mic_test_generation{0};
};

}  // namespace parlowen::state
