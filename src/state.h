#pragma once

#include <atomic>
#include <cstdint>

#include "db/sqlite.h"
#include "guarded.h"

namespace parlowen::state {

// The one shared application state, built once at start-up and alive until the process
// ends. Each field has a lock of its own; none covers the whole record.
// The recorder, the API server handle, the engine supervisor and the microphone test
// join it (in that order, after `db`) as their modules arrive.
struct AppState {
  explicit AppState(db::Connection conn) : db(std::move(conn)) {}

  Guarded<db::Connection> db;
  // Advanced at every start and stop of the microphone test.
  std::atomic<std::uint64_t> mic_test_generation{0};
};

}  // namespace parlowen::state
