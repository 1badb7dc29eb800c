#include "archive.h"

#include <system_error>
#include <utility>

#include "error.h"
#include "process.h"
#include "text.h"

namespace parlowen::archive {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, Failure> run_tar(std::vector<std::string> args) {
  process::Command command("tar", std::move(args));
  // tar ends with the program; its gzip then meets a closed pipe and ends too.
  command.kill_with_parent = true;
  auto ran = process::run(std::move(command));
  if (!ran) {
    const auto& e = ran.error();
    return std::unexpected(Failure{false, e.io() ? e.io()->display() : e.display()});
  }
  if (!ran->status.success()) return std::unexpected(Failure{true, text::utf8_lossy(ran->stderr_text)});
  return std::move(ran->stdout_text);
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, Failure> list(const fs::path& archive) {
  auto out = run_tar({"--no-same-owner", "-tzf", archive.string()});
  if (!out) return std::unexpected(std::move(out).error());
  std::vector<std::string> names;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    names.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

std::expected<void, Failure> extract(const fs::path& archive, const fs::path& into) {
  auto out = run_tar({"--no-same-owner", "-xzf", archive.string(), "-C", into.string()});
  if (!out) return std::unexpected(std::move(out).error());
  return {};
}

std::optional<fs::path> foreign_entry(const fs::path& root) {
  std::error_code ec;
  const auto real_root = fs::canonical(root, ec);
  if (ec) return fs::path(".");
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fs::path(".");
  for (; it != end; it.increment(ec)) {
    if (ec) return fs::path(".");
    const auto st = it->symlink_status(ec);
    if (ec) return it->path().lexically_relative(root);
    if (fs::is_directory(st) || fs::is_regular_file(st)) continue;
    if (fs::is_symlink(st)) {
      const auto target = fs::canonical(it->path(), ec);
      if (!ec && inside(target, real_root) && fs::is_regular_file(fs::symlink_status(target, ec)) && !ec) continue;
    }
    return it->path().lexically_relative(root);
  }
  if (ec) return fs::path(".");
  return std::nullopt;
}

}  // namespace parlowen::archive
