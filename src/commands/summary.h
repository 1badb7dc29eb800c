#pragma once

// The summary commands: a summary in one pass or by chunks with its progress and token events,
// the session title taken from it, and the install of llama-server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "commands/owed.h"
#include "db/summaries.h"
#include "runtime.h"
#include "summarization/binary.h"

namespace parlowen::commands::summary {

using Summary = db::summaries::Summary;

// The answer while no summarization model is selected (setup not done yet).
inline constexpr const char* kNoModelSelected = "No summarization model selected. Please download one in Settings.";

// Payload of `summary-progress`.
struct SummaryProgress {
  std::int64_t session_id = 0;
  std::string status;  // one of events::summary_status
  std::optional<std::string> detail;

  bool operator==(const SummaryProgress&) const = default;
};

// Payload of `summary-token`: one visible piece of the final pass.
struct SummaryTokenEvent {
  std::int64_t session_id = 0;
  std::string token;

  bool operator==(const SummaryTokenEvent&) const = default;
};

nlohmann::ordered_json to_json(const SummaryProgress& p);
nlohmann::ordered_json to_json(const SummaryTokenEvent& t);

// The transcript budget of one request: what the context leaves after the cut system
// prompt, the answer and 50 tokens of framing, less 5 %; 0 when nothing is left.
std::uint32_t available_tokens(std::string_view system_prompt, std::uint32_t max_tokens, std::uint32_t context_size);
// The answer limit of one map pass.
std::uint32_t chunk_max_tokens(std::uint32_t max_tokens);

// Summarises the session's transcript with the template and the selected model, in one
// pass or per chunk and then combined; streams the final pass as `summary-token`, reports
// its stages as `summary-progress`, stores the summary and, for a session's first one,
// names a session that still has its recording title. Answers the stored summary with
// `created_at` in local time. The database work runs on the blocking pool; a summary (or
// title) the database does not take now is owed, and the call answers once it is stored.
runtime::Task<CommandResult<Summary>> generate_summary_inner(AppHandlePtr app, std::int64_t session_id,
                                                             std::int64_t template_id);

// Asks the engine for a short title for `summary_text` and stores it as the session's title,
// then sends `session-changed`. Answers the reason when it gave up.
runtime::Task<CommandResult<Null>> generate_session_title(AppHandlePtr app, std::int64_t session_id,
                                                          std::string summary_text, std::optional<std::string> language,
                                                          std::uint16_t port, std::string key,
                                                          std::uint32_t max_tokens);

// Store an owed summary (deciding then whether its session wants a title) or title into its
// row on `conn` (the retry of what is owed holds its lock) and tell the call that waits for
// it, unless it is kept for the next attempt.
owed::Written write_owed_end(const AppHandlePtr& app, db::Connection& conn, state::SummaryEnd& end);
owed::Written write_owed_title(const AppHandlePtr& app, db::Connection& conn, state::TitleEnd& end);

// The model's title answer without surrounding quotes, a trailing full stop and white
// space, shortened to 50 characters at a blank (plus "..."); none when nothing is left.
std::optional<std::string> clean_title(std::string_view answer);

// Commands of the windows.
runtime::Task<CommandResult<Summary>> generate_summary(AppHandlePtr app, std::int64_t session_id,
                                                       std::int64_t template_id);
// Newest first; empty for a session without summaries or an unknown id.
CommandResult<std::vector<Summary>> get_summaries(AppHandle& app, std::int64_t session_id);
// An unknown id is no error.
CommandResult<Null> delete_summary(AppHandle& app, std::int64_t id);

// Makes sure llama-server is installed in the models directory, from the release of the build
// settings; `force` true removes an installed one first and installs again.
runtime::Task<CommandResult<Null>> download_llama_server(AppHandlePtr app, std::optional<bool> force);
// The same from `source` (tests point it at a host of their own).
runtime::Task<CommandResult<Null>> download_llama_server_from(AppHandlePtr app, std::optional<bool> force,
                                                              summarization::binary::ReleaseSource source);

}  // namespace parlowen::commands::summary
