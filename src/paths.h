#pragma once

// Folders and names on disk: the recordings folder, private (0700) folders, and the checks of
// file names and relative paths that come from outside.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace parlowen::paths {

// `recordings` under the application data directory, where every recording's file lives.
inline std::filesystem::path recordings_dir(const std::filesystem::path& data_dir) { return data_dir / "recordings"; }

// Creates `dir` and every missing folder above it with mode 0700, and gives an existing `dir`
// mode 0700: what the program keeps in the data folder is the user's alone, whatever the
// umask and whoever comes first. Answers the system's error (ENOTDIR for a file there).
std::error_code create_private_dirs(const std::filesystem::path& dir);

// True for a plain file name that stays inside the folder it is joined to: not empty,
// not "." or "..", no separator and no NUL.
bool is_plain_file_name(std::string_view name);

// True for a relative path below a folder: not absolute, no ".." or empty component.
bool is_safe_relative_path(std::string_view path);

}  // namespace parlowen::paths
