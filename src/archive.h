#pragma once

// Unpacking downloaded .tar.gz archives with the system's `tar`, always with --no-same-owner,
// for the engine install and the updater. The members are read from the archive's own headers
// first, as `tar -x` reads them, so that what the install checks is what `tar` then writes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen::archive {

// How reading or unpacking failed: `tar` could not be started (`started` false, the system's
// text), it ended with a failure ("tar refused it: " and its standard error on one line,
// decoded lossily), a header cannot be read as `tar` reads it, or the members together pass
// the bound (`too_large`), before anything is written.
struct Failure {
  bool started = true;
  std::string message;
  bool too_large = false;
};

// What a member is. A sparse file is one that `tar` unpacks by a map of its own (GNU's type
// 'S' or the PAX formats 0.0, 0.1 and 1.0).
enum class Kind { File, Folder, Symlink, HardLink, Device, Fifo, Sparse, Other };

struct Member {
  std::string name;  // as the archive names it
  Kind kind = Kind::File;
  std::uint64_t size = 0;  // the bytes a file holds
  std::string link;        // a link's target
};

// What a member takes on the disk: a file its bytes, anything else a block (4 KiB).
std::uint64_t disk_bytes(const Member& member);

// The members of `archive`, refused when together (or one of them) they take more than
// `max_bytes`, or when a header cannot be read (tar's own refusal when it refuses the archive
// too). The list ends with the first member that is neither a file, a folder nor a symbolic
// link: past such a member `tar` unpacks other bytes than it lists. Nothing is written.
std::expected<std::vector<Member>, Failure> list(const std::filesystem::path& archive, std::uint64_t max_bytes);

// A member's name as a path below the folder it unpacks into ("./a/b/" is "a/b"); none when
// it is absolute or leaves the folder through "..".
std::optional<std::string> inner_name(std::string_view name);

// Unpacks `archive` into the existing folder `into`.
std::expected<void, Failure> extract(const std::filesystem::path& archive, const std::filesystem::path& into);

// The first entry below `root` (links not followed) that `members` do not describe: one no
// member names (besides the folders of their names), of another kind, or a file of another
// size, relative to `root` ("." when `root` cannot be read); none when all are as listed.
std::optional<std::filesystem::path> unlisted_entry(const std::filesystem::path& root,
                                                    const std::vector<Member>& members);

// The first entry below `root` (links not followed) that is neither a folder, a regular file,
// nor a link to a regular file inside `root`, relative to `root` ("." when `root` cannot be
// read); none when every entry is one of those.
std::optional<std::filesystem::path> foreign_entry(const std::filesystem::path& root);

}  // namespace parlowen::archive
