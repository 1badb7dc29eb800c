// The shared application state's construction and teardown, where the parts it holds by
// pointer are complete.
#include "state.h"

#include <algorithm>

#include "api/auth.h"
#include "api/server.h"
#include "models/downloader.h"
#include "summarization/binary.h"
#include "summarization/server.h"

namespace parlowen::state {

AppState::AppState(db::Connection conn)
    : db(std::move(conn)),
      llama_server(std::make_unique<summarization::server::LlamaServer>()),
      engine_installs(std::make_unique<summarization::binary::Installs>()),
      model_downloads(std::make_unique<models::downloader::Flights>()),
      api_rate_limits(std::make_unique<api::auth::RateLimiter>()) {}

AppState::~AppState() = default;

bool Owed::cancelled(std::int64_t session_id) const {
  return std::ranges::any_of(recordings, [&](const RecordingEnd& e) {
    return e.session_id == session_id && e.how == RecordingEnd::How::Cancelled;
  });
}

}  // namespace parlowen::state
