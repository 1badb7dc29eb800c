#pragma once

// The bounds of everything the program downloads, in one place: what a server sends is
// bounded in bytes before it is written and in time before it is waited for.

#include <chrono>
#include <cstdint>

namespace parlowen::http::limits {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Any transfer that receives no byte for this long fails.
inline constexpr std::chrono::seconds kStall = std::chrono::minutes(5);
// Large transfers (the program archive, the engine archive, models) that average less than
// this rate over this window fail.
inline constexpr std::uint64_t kLowSpeedBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kLowSpeedWindow = std::chrono::minutes(1);

// The release feed: a small JSON text, which arrives whole within this time.
inline constexpr std::uint64_t kFeedMaxBytes = 1 * kMiB;
inline constexpr std::chrono::seconds kFeedTime = std::chrono::seconds(30);

// The program archive of an update, and the engine archive.
inline constexpr std::uint64_t kProgramArchiveMaxBytes = 512 * kMiB;
inline constexpr std::uint64_t kEngineArchiveMaxBytes = 512 * kMiB;
// What an archive may unpack to (both archives).
inline constexpr std::uint64_t kUnpackedMaxBytes = 2048 * kMiB;

// A model file: this multiple of its catalogue size (models without a size: kModelMaxBytes).
inline constexpr std::uint64_t kModelSizeFactor = 2;
inline constexpr std::uint64_t kModelMaxBytes = 64 * 1024 * kMiB;

}  // namespace parlowen::http::limits
