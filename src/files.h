#pragma once

// Files that are reported done only once they are on the disk: whole writes that report the
// system's reason (ENOSPC as such), copies that are flushed before they are renamed, flushed
// folders, and the free space a download needs.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace parlowen::files {

// Writes all of `data` to `fd`; the system's error when a write fails (a write that takes no
// byte is EIO).
std::error_code write_all(int fd, std::string_view data);

// Flushes the folder's entries (a rename or a new file in it) to the disk.
std::error_code sync_dir(const std::filesystem::path& dir);

// Copies the regular file `from` (links followed) to the new file `to` with `mode`, in a
// read/write loop, and flushes it; a failure removes `to` and answers the system's error.
std::error_code copy_flushed(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

// "<needed> bytes needed, <free> bytes free" when the file system of `dir` cannot take
// `needed` more bytes; none when it can or cannot be asked.
std::optional<std::string> lacks_space(const std::filesystem::path& dir, std::uint64_t needed);

}  // namespace parlowen::files
