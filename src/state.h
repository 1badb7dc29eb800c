#pragma once

// The shared application state: the database, the recorder, the API server, the llama-server
// supervisor and the microphone test, each behind its own lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/recorder.h"
#include "db/segments.h"
#include "db/sqlite.h"
#include "guarded.h"

namespace parlowen {
namespace api::server {
class ApiServer;
}
namespace api::auth {
class RateLimiter;
}
namespace models::downloader {
class Flights;
}
namespace summarization::server {
class LlamaServer;
}
namespace summarization::binary {
class Installs;
}
}  // namespace parlowen

namespace parlowen::state {

// The transcriptions that run now (a session may have several at once). Taken after the
// database lock, never before it.
struct Transcriptions {
  std::multiset<std::int64_t> running;
};

// A recording that has ended while its session row does not show it yet.
struct RecordingEnd {
  enum class How { Stopped, Cancelled, FailedWithFile, FailedWithoutFile };
  std::int64_t session_id = 0;
  How how = How::Stopped;
  double duration_seconds = 0;        // of what the file holds
  std::filesystem::path cancel_note;  // a cancel's note on the disk, removed with the row
};

// A transcription that has ended while its session row does not show it yet: the transcript
// it made, or (none) the `error` its failure leaves.
struct TranscriptionEnd {
  struct Transcript {
    std::vector<db::segments::NewSegment> segments;
    std::int64_t elapsed_ms = 0;
    std::optional<std::string> language;
    std::filesystem::path wav_path;  // deleted once stored, unless audio files are kept
  };
  std::int64_t session_id = 0;
  std::optional<Transcript> transcript;
  // Told once the end is written (true) or can never be (false); may be empty.
  std::move_only_function<void(bool)> done;
};

// A summary the engine has finished while its row is not stored yet.
struct SummaryEnd {
  // What storing it gave: the new row, and whether the session wants a title from it
  // (decided under the same hold as the insert).
  struct Stored {
    std::int64_t id = 0;
    bool title_wanted = false;
  };
  std::int64_t session_id = 0;
  std::int64_t template_id = 0;
  std::string template_name;
  std::string content;
  std::string model_name;
  std::int64_t duration_ms = 0;
  // Told once the row is stored, or with the text of the failure that it never can be.
  std::move_only_function<void(Expected<Stored>)> done;
};

// A title the engine has given a session while the row does not show it yet.
struct TitleEnd {
  std::int64_t session_id = 0;
  std::string title;
  // Told once it is stored, or with the text of the failure that it never can be.
  std::move_only_function<void(Expected<void>)> done;
};

// A model download that has ended while its row does not show it yet: the file in place
// (its `file_path`, then `ready`), or none for the `error` its failure leaves.
struct DownloadEnd {
  std::string model_id;
  std::optional<std::string> file_path;
  // Told once it is written, or with the text of the failure that it never can be; may be empty.
  std::move_only_function<void(Expected<void>)> done;
};

// Finished work whose last write the database did not take (another program's lock, a full
// disk): kept here with its result and written by one retry, once a second, as soon as the
// database allows. Taken alone or after the database lock; nothing else is locked under it.
struct Owed {
  std::vector<RecordingEnd> recordings;  // oldest first, as every list
  std::vector<TranscriptionEnd> transcriptions;
  std::vector<SummaryEnd> summaries;
  std::vector<TitleEnd> titles;
  std::vector<DownloadEnd> downloads;
  bool retrying = false;  // the retry runs
  // Finished work on its way to its first write (not listed above until that fails), and
  // whether the program exits: the exit waits for the first before its last attempt.
  int first_writes = 0;
  bool exiting = false;

  bool empty() const {
    return recordings.empty() && transcriptions.empty() && summaries.empty() && titles.empty() && downloads.empty();
  }
  // Whether the session's row waits for the delete of a cancel.
  bool cancelled(std::int64_t session_id) const;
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
  // The model downloads that run, which a second call joins; never null.
  std::unique_ptr<models::downloader::Flights> model_downloads;
  // The API's per-token request counts, kept across the server's restarts; never null.
  std::unique_ptr<api::auth::RateLimiter> api_rate_limits;
  Guarded<Transcriptions> transcriptions;
  Guarded<Owed> owed;
  // Starts, and the part of a stop or a cancel that picks its recording and row, one at a
  // time: two starts cannot both pass the idle check, no start slips in between a stop and
  // the row it acts on, and of a stop and a cancel the first decides. Held for short spans.
  std::mutex recording_control;
  // The capture of the running microphone test, if any.
  Guarded<std::optional<audio::capture::MicCapture>> mic_test;
  // Advanced at every start and stop of the microphone test.
  std::atomic<std::uint64_t> mic_test_generation{0};
};

}  // namespace parlowen::state
