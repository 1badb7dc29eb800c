#pragma once

// Model downloads: one file streamed into its folder with progress, a stall limit, and size
// and SHA-256 checks before it takes its final name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "http/client.h"
#include "http/download.h"
#include "http/limits.h"
#include "models/model_file.h"
#include "runtime.h"

namespace parlowen::models::downloader {

// One progress report of one download.
struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // the announced Content-Length
  double progress = 0.0;                     // 0 to 1

  bool operator==(const DownloadProgress&) const = default;
};

nlohmann::ordered_json to_json(const DownloadProgress& p);

// The report of `id` from a download's counts: `progress` received / total, else 0 while it
// runs and 1 once it is `done`.
DownloadProgress progress_of(std::string id, std::uint64_t received, std::optional<std::uint64_t> total, bool done);

using ProgressCallback = std::function<void(const DownloadProgress&)>;

// A download that receives no byte for this long fails: a slow server is waited for,
// a dead one is not.
inline constexpr std::chrono::seconds kStallLimit = http::limits::kStall;

// The bounds and checks of one download.
struct Options {
  // The most bytes the body may have, announced or not.
  std::uint64_t max_bytes = http::limits::kModelMaxBytes;
  // Checked when no digest is expected.
  model_file::Kind kind = model_file::Kind::Any;
  std::chrono::seconds stall = kStallLimit;
  http::Config::LowSpeed low_speed{http::limits::kLowSpeedBytesPerSecond, http::limits::kLowSpeedWindow};
};
// The bound of a catalogue model: a multiple of its size, or the general one without a size.
std::uint64_t model_bound(std::optional<std::int64_t> catalogue_size);

// The file name a download URL names: the last segment of its path, without query or
// fragment. Refused when that is empty, "." or "..", or holds a separator.
Result<std::string> file_name_from_url(std::string_view url);

// Streams `url` into `target_dir`/`file_name` through `file_name`.part (http::download),
// blocking. A body past `options.max_bytes`, or an announced length the disk has no room
// for, fails (nothing is kept). The announced size, the expected SHA-256 (lower-case hex) or
// else the file's kind are checked on the partial file before it is put in place.
Result<void> fetch(const std::string& url, const std::filesystem::path& target_dir, const std::string& file_name,
                   const std::optional<std::string>& expected_sha256,
                   const http::DownloadListener::Progress& on_progress, const Options& options,
                   std::stop_token stop = {});

// The downloads that run, by partial file, which later calls for the same file join or wait
// for. The application's state holds the one its calls share.
class Flights {
 public:
  struct Table;

  Flights();
  ~Flights();
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  // Shared with each download's thread, which may end after its caller.
  const std::shared_ptr<Table>& table() const { return table_; }

 private:
  std::shared_ptr<Table> table_;
};

// fetch on a thread of its own (stopped when the runtime ends), reporting progress as
// `model_id`. A second call of `flights` for the same target while one runs joins it (same
// URL and digest) or waits for it to end and then starts its own.
runtime::Task<Result<void>> download_model(Flights& flights, std::string url, std::filesystem::path target_dir,
                                           std::string file_name, std::optional<std::string> expected_sha256,
                                           std::string model_id, ProgressCallback on_progress, Options options = {});

}  // namespace parlowen::models::downloader
