#pragma once

// The one checked download of a file from outside (a model, the engine archive, an update):
// bounded in bytes and time, refused before any write when its status is not 2xx or the disk
// cannot hold its announced length, hashed as it comes, and checked against that length once
// it is whole. The callers word its failures and put the file in place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "http/client.h"
#include "http/limits.h"

namespace parlowen::http {

// The bounds of one download's kind, and whether it keeps the file's SHA-256.
struct DownloadBounds {
  std::uint64_t max_bytes = limits::kModelMaxBytes;
  std::chrono::seconds stall = limits::kStall;
  Config::LowSpeed low_speed{limits::kLowSpeedBytesPerSecond, limits::kLowSpeedWindow};
  bool sha256 = true;  // false: the caller checks the file by its own digest (on_piece)
};

struct DownloadListener {
  // Once the head is accepted, before the first byte is written: the announced length.
  std::function<void(std::optional<std::uint64_t> total)> on_start = {};
  // The bytes received so far: the first piece, then at most every 100 ms, and once more at
  // the end of the body (`done`) before any check.
  using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total, bool done)>;
  Progress on_progress = {};
  // Each piece once it is written, for a caller's own digest of the file as it comes.
  std::function<void(std::string_view piece)> on_piece = {};
};

struct Downloaded {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex; empty when the bounds ask for none
};

struct DownloadFailure {
  enum class Kind {
    Client,    // the client cannot be built (`text`)
    Status,    // the answer is not 2xx (`status`); nothing was written
    NoRoom,    // the disk cannot hold the announced length (`text`: "<n> bytes needed, <m> bytes free")
    File,      // the part file cannot be written (`error`, `step`: "create", "write", "close", "size of")
    Transfer,  // the client's failure (`transfer`)
    Short,     // the finished file is not the announced length (`bytes` of `announced`)
  };
  Kind kind = Kind::Transfer;
  std::string text = {};
  long status = 0;
  std::error_code error = {};
  std::string step = {};
  Failure transfer = {};
  std::uint64_t bytes = 0;
  std::uint64_t announced = 0;
};

// Streams `url` into `part` (created or truncated once the head is accepted). A body that
// passes `bounds.max_bytes` leaves no part file; other failures leave what arrived.
std::expected<Downloaded, DownloadFailure> download(const std::string& url, const std::filesystem::path& part,
                                                    const DownloadBounds& bounds, const DownloadListener& listener,
                                                    std::stop_token stop = {});

}  // namespace parlowen::http
