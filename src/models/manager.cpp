/*
 * Builds paths under the models folder and deletes model files. A stored path must pass the
 * relative-path check before it is joined to the base.
 */
#include "models/manager.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "paths.h"

namespace parlowen::models::manager {

std::filesystem::path models_dir(const std::filesystem::path& base) { return base / "models"; }

std::filesystem::path models_cache_dir(const std::filesystem::path& base, std::string_view subdir) {
  return models_dir(base) / subdir;
}

Result<std::filesystem::path> model_file_path(const std::filesystem::path& base, std::string_view file_path) {
  // Checked before the join, because joining an absolute path with "/" would drop `base`
  // altogether.
  if (!paths::is_safe_relative_path(file_path)) {
    return error::fail(AppError::general("Invalid model file path: " + std::string(file_path)));
  }
  return models_dir(base) / file_path;
}

Result<void> delete_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Looks at a symbolic link itself, so a dangling link still counts as present and unlink removes
  // the link, not its target.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  // A file only: a directory in its place is an error, never removed.
  if (::unlink(path.c_str()) != 0) {
    return error::fail(error::IoError{std::error_code(errno, std::system_category()), "remove " + path.string()});
  }
  return {};
}

}  // namespace parlowen::models::manager
