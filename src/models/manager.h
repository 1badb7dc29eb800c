#pragma once

// Where model files live under the cache folder, and their removal.

#include <filesystem>
#include <string_view>

#include "error.h"

namespace parlowen::models::manager {

// `models` under `base` (the application cache directory): model subfolders and the
// engine live here.
std::filesystem::path models_dir(const std::filesystem::path& base);

// `models/<subdir>` under `base`.
std::filesystem::path models_cache_dir(const std::filesystem::path& base, std::string_view subdir);

// The file a record's stored `file_path` names: `base`/models/`file_path`. A stored path
// that is absolute, empty or climbs out with ".." is refused.
Result<std::filesystem::path> model_file_path(const std::filesystem::path& base, std::string_view file_path);

// Removes the file at `path`; nothing there (or no way to tell) is success.
Result<void> delete_model_file(const std::filesystem::path& path);

}  // namespace parlowen::models::manager
