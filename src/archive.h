#pragma once

// Unpacking downloaded .tar.gz archives with the system's `tar`, always with --no-same-owner,
// for the engine install and the updater.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlowen::archive {

// How unpacking failed: `tar` could not be started (`started` false, the system's text), it
// ended with a failure ("tar refused it: " and its standard error on one line, decoded
// lossily), or the members together pass the bound (`too_large`), before anything is written.
struct Failure {
  bool started = true;
  std::string message;
  bool too_large = false;
};

// The member names of `archive` as `tar -tvzf` lists them, refused when its members together
// (or one of them) unpack to more than `max_bytes`. Run before `extract`: nothing is written.
std::expected<std::vector<std::string>, Failure> list(const std::filesystem::path& archive, std::uint64_t max_bytes);

// Unpacks `archive` into the existing folder `into`.
std::expected<void, Failure> extract(const std::filesystem::path& archive, const std::filesystem::path& into);

// The first entry below `root` (links not followed) that is neither a folder, a regular file,
// nor a link to a regular file inside `root`, relative to `root` ("." when `root` cannot be
// read); none when every entry is one of those.
std::optional<std::filesystem::path> foreign_entry(const std::filesystem::path& root);

}  // namespace parlowen::archive
