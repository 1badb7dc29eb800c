#include "archive.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "error.h"
#include "http/client.h"
#include "process.h"
#include "text.h"

namespace parlowen::archive {

namespace fs = std::filesystem;

namespace {

// tar's standard error on one line: its "tar: " prefixes and closing summary dropped, the
// lines joined with "; ".
std::string refusal_text(std::string_view err) {
  std::string out;
  while (!err.empty()) {
    const auto nl = err.find('\n');
    auto line = err.substr(0, nl);
    err.remove_prefix(nl == std::string_view::npos ? err.size() : nl + 1);
    if (line.starts_with("tar: ")) line.remove_prefix(5);
    if (line.empty() || line.starts_with("Exiting with failure status")) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out.empty() ? std::string("tar refused it") : "tar refused it: " + out;
}

std::expected<std::string, Failure> run_tar(std::vector<std::string> args) {
  process::Command command("tar", std::move(args));
  // tar ends with the program; its gzip then meets a closed pipe and ends too.
  command.kill_with_parent = true;
  auto ran = process::run(std::move(command));
  if (!ran) {
    const auto& e = ran.error();
    return std::unexpected(Failure{false, e.io() ? e.io()->display() : e.display()});
  }
  if (!ran->status.success()) return std::unexpected(Failure{true, refusal_text(text::utf8_lossy(ran->stderr_text))});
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

std::expected<std::vector<std::string>, Failure> list(const fs::path& archive, std::uint64_t max_bytes) {
  // "-rw-r--r-- 0/0 123 2026-12-18 01:20 name": the size is the third field (a device's
  // "major,minor" holds no data), the name follows the time, before " -> " or " link to ".
  auto listed = run_tar({"--no-same-owner", "--numeric-owner", "-tvzf", archive.string()});
  if (!listed) return std::unexpected(std::move(listed).error());
  const Failure too_large{true, "it unpacks to more than " + http::size_text(max_bytes), true};
  std::vector<std::string> names;
  std::uint64_t total = 0;
  std::string_view rest = *listed;
  auto field = [](std::string_view& line) {
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
    const auto end = std::min(line.size(), line.find(' '));
    const auto f = line.substr(0, end);
    line.remove_prefix(std::min(line.size(), end + 1));
    return f;
  };
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const auto mode = field(line);
    field(line);
    const auto size_field = field(line);
    field(line);
    field(line);
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(size_field.data(), size_field.data() + size_field.size(), size);
    if (ec == std::errc::result_out_of_range) return std::unexpected(too_large);
    if (ec == std::errc() && end == size_field.data() + size_field.size()) {
      if (size > max_bytes - total) return std::unexpected(too_large);
      total += size;
    }
    const std::string_view arrow = mode.starts_with('l') ? " -> " : mode.starts_with('h') ? " link to " : "";
    if (!arrow.empty()) line = line.substr(0, line.find(arrow));
    names.emplace_back(line);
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
