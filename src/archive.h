#pragma once

// Unpacking downloaded .tar.gz archives with the system's `tar`, always with --no-same-owner,
// for the engine install and the updater.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlowen::archive {

// How unpacking failed: `tar` could not be started (`started` false, the system's text), or it
// ended with a failure (its standard error, decoded lossily).
struct Failure {
  bool started = true;
  std::string message;
};

// The member names of `archive` as `tar -tzf` lists them.
std::expected<std::vector<std::string>, Failure> list(const std::filesystem::path& archive);

// Unpacks `archive` into the existing folder `into`.
std::expected<void, Failure> extract(const std::filesystem::path& archive, const std::filesystem::path& into);

// The first entry below `root` (links not followed) that is neither a folder, a regular file,
// nor a link to a regular file inside `root`, relative to `root` ("." when `root` cannot be
// read); none when every entry is one of those.
std::optional<std::filesystem::path> foreign_entry(const std::filesystem::path& root);

}  // namespace parlowen::archive
