#pragma once

// The self-updater without the shell: the check of the release feed (feed.h) and the
// download, verification and installation of an update over the program file.
//
// Installing: the archive streams into a temporary file beside the target (progress events
// as it comes), both minisign signatures are checked against the configured key (minisign.h),
// and only then is it unpacked (its one member must be the regular file `parlowen`), given
// mode 0755, flushed and renamed over the target. Every temporary file goes on every outcome
// (what a killed install left, at the next install); a failure at any step leaves the target
// as it was. Feed and archive come over HTTPS only,
// redirects included.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "http/client.h"
#include "http/limits.h"
#include "runtime.h"
#include "semver.h"
#include "updater/feed.h"

namespace parlowen::updater {

// The bounds of the feed and the archive (http/limits.h); tests lower them.
struct Limits {
  std::chrono::milliseconds feed_time = http::limits::kFeedTime;
  std::uint64_t feed_max_bytes = http::limits::kFeedMaxBytes;
  std::chrono::seconds stall = http::limits::kStall;
  http::Config::LowSpeed low_speed{http::limits::kLowSpeedBytesPerSecond, http::limits::kLowSpeedWindow};
  std::uint64_t archive_max_bytes = http::limits::kProgramArchiveMaxBytes;
  std::uint64_t unpacked_max_bytes = http::limits::kUnpackedMaxBytes;
};

// The program file's name inside an update archive.
inline constexpr const char* kMemberName = "parlowen";

// The trusted comment that the release step signs and an install requires:
// "parlowen <version> <platform>".
std::string trusted_comment(std::string_view version, std::string_view platform = current_platform());

// Removes what an install that was killed left beside `program_file` (its .parlowen-update-*
// files and folders).
void remove_leftovers(const std::filesystem::path& program_file);

// The running program's file, resolved now (call it at start-up): after an update is renamed
// over it, /proc/self/exe names the old, deleted file, and executing that starts the old
// version again. Empty when it cannot be resolved.
std::filesystem::path resolve_program_file();

// The updater's settings object of the configuration: "endpoints" and "pubkey".
struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};
Expected<Settings> settings_from(const nlohmann::json& updater);

// One progress report of an update's download.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: the announced length, if any
  std::uint64_t chunk_length = 0;               // Progress: the bytes of this piece

  bool operator==(const DownloadEvent&) const = default;
};
// {"event": "Started", "data": {"contentLength": 123 or null}}, {"event": "Progress",
// "data": {"chunkLength": 4096}}, {"event": "Finished"}.
nlohmann::ordered_json to_json(const DownloadEvent& event);

using EventCallback = std::function<void(const DownloadEvent&)>;

// Asks the endpoints in turn (a failure moves on to the next; the last failure is the
// answer): 200 with a feed is judged against `installed`; 204 means no update.
Expected<std::optional<Update>> check_now(const Settings& settings, const semver::Version& installed,
                                          std::stop_token stop = {}, Limits limits = {});
runtime::Task<Expected<std::optional<Update>>> check(Settings settings, semver::Version installed, Limits limits = {});

// Downloads `update`, verifies it against `pubkey` (the base64 setting) and that its trusted
// comment names this update's version and this platform, and installs its program file over
// `target`. Events come from the transfer's thread, in order, and
// Finished before the installation ends. A failure is logged (WARN) with its reason.
Expected<void> download_and_install_now(const Update& update, const std::string& pubkey,
                                        const std::filesystem::path& target, const EventCallback& on_event,
                                        std::stop_token stop = {}, Limits limits = {});
runtime::Task<Expected<void>> download_and_install(Update update, std::string pubkey, std::filesystem::path target,
                                                   EventCallback on_event, Limits limits = {});

}  // namespace parlowen::updater
