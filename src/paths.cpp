#include "paths.h"

#include <sys/stat.h>

#include <cerrno>

namespace parlowen::paths {

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir && !std::filesystem::is_directory(dir.parent_path(), ec)) {
    if (auto e = create_private_dirs(dir.parent_path())) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // A folder made before (by an older version, or under another umask) is made private too;
  // best effort, as the folder is still usable when that fails.
  if ((st.st_mode & 07777) != 0700) (void)::chmod(dir.c_str(), 0700);
  return {};
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (;;) {
    const auto slash = path.find('/');
    if (!is_plain_file_name(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);  // a trailing "/" leaves an empty part, refused above
  }
}

}  // namespace parlowen::paths
