// The shared application state's construction and teardown, where the parts it holds by
// pointer are complete.
#include "state.h"

#include <algorithm>

#include "api/server.h"
#include "summarization/binary.h"
#include "summarization/server.h"

namespace parlowen::state {

AppState::AppState(db::Connection conn)
    : db(std::move(conn)),
      llama_server(std::make_unique<summarization::server::LlamaServer>()),
      engine_installs(std::make_unique<summarization::binary::Installs>()) {}

AppState::~AppState() = default;

bool Owed::cancelled(std::int64_t session_id) const {
  return std::ranges::any_of(recordings, [&](const RecordingEnd& e) {
    return e.session_id == session_id && e.how == RecordingEnd::How::Cancelled;
  });
}

}  // namespace parlowen::state
