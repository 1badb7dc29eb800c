#pragma once

// The transcription commands: a session transcribed with the selected model, its run-time
// estimate, and its stored transcript.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "commands/owed.h"
#include "db/segments.h"
#include "runtime.h"

namespace parlowen::commands::transcription {

// Payload of `transcription-estimate`.
struct TranscriptionEstimate {
  std::int64_t session_id = 0;
  double estimate_ms = 0;
  bool based_on_history = false;

  bool operator==(const TranscriptionEstimate&) const = default;
};

nlohmann::ordered_json to_json(const TranscriptionEstimate& e);

// The answer while no transcription model is selected (setup not done yet).
inline constexpr const char* kNoModelSelected = "No transcription model selected. Please download one in Settings.";
// A session without a recording (deleted, or cleaned up after an earlier run), as the API says it.
inline constexpr const char* kSessionHasNoAudio = "Session has no audio";

// Ratio of transcription time to audio time assumed before any session was transcribed.
inline constexpr double kDefaultRatio = 0.3;

// The expected run time for `duration_seconds` of audio, from the measured ratio when
// there is one.
TranscriptionEstimate estimate(std::int64_t session_id, double duration_seconds, std::optional<double> avg_ratio);

// The language a model is fixed to, from its metadata's "language" string; none (automatic
// detection) for "multi", for no such string and for metadata that is not JSON.
std::optional<std::string> model_language(const std::optional<std::string>& metadata);

// Transcribes the session's recording with the selected model and replaces its segments;
// answers the stored segments by start time. The decoding runs on a thread of its own with
// no lock held, the database work on the blocking pool. A run whose end cannot be written
// owes it (`error`, keeping the earlier transcript), written as soon as the database allows.
runtime::Task<CommandResult<std::vector<db::segments::Segment>>> transcribe_session(AppHandlePtr app,
                                                                                    std::int64_t session_id);

// Whether a transcription of the session runs now (its row may still say `transcribing` after
// its run has ended, until the database takes the run's end).
bool is_running(AppHandle& app, std::int64_t session_id);

// Writes an owed end of a run into its row on `conn` (the retry of what is owed holds its
// lock) and tells the run that waits for it, unless it is kept for the next attempt.
owed::Written write_owed_end(const AppHandlePtr& app, db::Connection& conn, state::TranscriptionEnd& end);

// The session's stored segments by start time (empty for an unknown session).
CommandResult<std::vector<db::segments::Segment>> get_transcript(AppHandle& app, std::int64_t session_id);

}  // namespace parlowen::commands::transcription
