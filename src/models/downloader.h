#pragma once

// Model downloads: one file streamed into its folder with progress, a stall limit, and size
// and SHA-256 checks before it takes its final name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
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

using ProgressCallback = std::function<void(const DownloadProgress&)>;

// A download that receives no byte for this long fails: a slow server is waited for,
// a dead one is not.
inline constexpr std::chrono::seconds kStallLimit = std::chrono::minutes(5);

// The file name a download URL names: the last segment of its path, without query or
// fragment. Refused when that is empty, "." or "..", or holds a separator.
Result<std::string> file_name_from_url(std::string_view url);

// Streams `url` into `target_dir`/`file_name`, through `file_name`.part, reporting
// progress at most every 100 ms plus once at the end. The announced size and the
// expected SHA-256 (lower-case hex) are checked on the partial file before it replaces
// the final one. A second call for the same target while one runs joins it (same URL
// and digest) or waits for it to end and then starts its own. The transfer runs on a
// thread of its own, stopped when the runtime ends.
runtime::Task<Result<void>> download_model(std::string url, std::filesystem::path target_dir, std::string file_name,
                                           std::optional<std::string> expected_sha256, std::string model_id,
                                           ProgressCallback on_progress,
                                           std::chrono::seconds stall_limit = kStallLimit);

}  // namespace parlowen::models::downloader
