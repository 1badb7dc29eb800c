#pragma once

// The shared application state: the database, the recorder, the API server, the llama-server
// supervisor and the microphone test, each behind its own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "audio/capture.h"
#include "audio/recorder.h"
#include "db/sqlite.h"
#include "guarded.h"

namespace parlowen {
namespace api::server {
class ApiServer;
}
namespace summarization::server {
class LlamaServer;
}
namespace summarization::binary {
class Installs;
}
}  // namespace parlowen

namespace parlowen::state {

// The transcriptions that run now (a session may have several at once), and the sessions
// whose run has ended while its row could not be written: each owes `error`, retried once a
// second. Taken after the database lock, never before it.
struct Transcriptions {
  std::multiset<std::int64_t> running;
  std::set<std::int64_t> owed;
  bool retrying = false;  // someone retries the owed writes
};

// The one shared application state, built once at start-up and alive until the process
// ends. Each field has a lock of its own; none covers the whole record. The API server and
// the engine supervisor are held by pointer, so what includes the state compiles neither.
struct AppState {
  explicit AppState(db::Connection conn);
  ~AppState();

  Guarded<db::Connection> db;
  Guarded<audio::recorder::Recorder> recorder;
  // The running local HTTP API server, or none.
  Guarded<std::unique_ptr<api::server::ApiServer>> api_server;
  // The supervisor of the llama-server child, never null; idle until the first summary.
  // Dropping the state stops the child.
  Guarded<std::unique_ptr<summarization::server::LlamaServer>> llama_server;
  // The engine installs that run, which a second call joins; never null.
  std::unique_ptr<summarization::binary::Installs> engine_installs;
  Guarded<Transcriptions> transcriptions;
  // The capture of the running microphone test, if any.
  Guarded<std::optional<audio::capture::MicCapture>> mic_test;
  // Advanced at every start and stop of the microphone test.
  std::atomic<std::uint64_t> mic_test_generation{0};
};

}  // namespace parlowen::state
