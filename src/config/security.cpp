/*
 * Builds the pages' security settings and policy text, and answers asset requests for files in the
 * configured scope. AssetScope::make turns the configured patterns into compiled ones under the
 * canonical data directory. resolve_asset_request decodes the URL path, makes it canonical, asks
 * the scope, opens the file, and only then works out the range and headers. The order matters,
 * because the scope's patterns are written for canonical paths. The response owns the open
 * descriptor, and the caller sends the bytes.
 */
#include "config/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace parlowen::config {

namespace {

constexpr const char* kAssetOrigin = "asset.localhost";

constexpr glob::Options kScopeMatch{
    .case_sensitive = true, .require_literal_separator = true, .require_literal_leading_dot = true};

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

// Returns the first match as a view into the request, which must outlive it.
std::optional<std::string_view> find_header(const AssetRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file path the URL path names; nothing for a malformed escape or a NUL byte.
std::optional<std::string> decode_path(std::string_view url_path) {
  // The cut comes before decoding, so an encoded "%3F" or "%23" stays part of the file name.
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  std::string out;
  out.reserve(url_path.size());
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    if (c == '%') {
      // Two digits must follow the percent sign. In "%4" the index is 0 and the size 2, so the
      // escape is refused.
      if (i + 2 >= url_path.size()) return std::nullopt;
      const int hi = hex_value(url_path[i + 1]);
      const int lo = hex_value(url_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Later calls take the path as a C string, which would end at the NUL and name a different
    // file from the one checked.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  // "/" + the encoded absolute path decodes to two leading slashes.
  if (out.starts_with("//")) out.erase(0, 1);
  return out;
}

// Compares whole components, so "/a/../b" is caught but "/a/..b" is not.
bool has_parent_component(std::string_view path) {
  for (;;) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string media_type(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::ranges::transform(ext, ext.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".wav", "audio/wav"}, {".mp3", "audio/mpeg"},  {".ogg", "audio/ogg"},         {".flac", "audio/flac"},
      {".m4a", "audio/mp4"}, {".webm", "audio/webm"}, {".json", "application/json"}, {".txt", "text/plain"},
      {".png", "image/png"}, {".jpg", "image/jpeg"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return std::string(t);
  return "application/octet-stream";
}

// The whole text must be digits: signs, spaces, trailing characters and values beyond 64 bits give
// nothing.
std::optional<std::uint64_t> to_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  bool unsatisfiable = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One "bytes=" range against a file of `size` bytes; nothing when the header cannot be used
// (malformed, another unit, several ranges), which answers the whole file.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  const std::string_view ranges = header.substr(kUnit.size());
  if (ranges.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = ranges.substr(0, dash);
  const std::string_view b = ranges.substr(dash + 1);
  // A suffix range asks for the last n bytes. With size 1000, "-200" gives 800 to 999. The min
  // keeps "-5000" from wrapping below zero and gives 0 to 999.
  if (a.empty()) {
    const auto n = to_number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{true};
    return ByteRange{false, size - std::min(*n, size), size - 1};
  }
  const auto first = to_number(a);
  if (!first) return std::nullopt;
  // An open end means the last byte. The zero case avoids wrapping to a huge number; an empty file
  // then fails the test on first below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = to_number(b);
    // A reversed range such as "200-100" counts as malformed and gets the whole file, not a 416.
    if (!l || *l < *first) return std::nullopt;
    // An end past the file is cut back: with size 1000, "500-9999" becomes 500 to 999.
    last = std::min(*l, last);
  }
  if (*first >= size) return ByteRange{true};
  return ByteRange{false, *first, last};
}

// The path with every symbolic link followed and no "." or ".." left; for a path that does
// not exist, its existing part made canonical and the rest appended.
std::optional<std::filesystem::path> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be released with free.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::filesystem::path out(real);
    std::free(real);
    return out;
  }
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

SecurityConfig security_config() {
  SecurityConfig s;
  // The text ends inside media-src with no semicolon; page_policy supplies the separator before
  // what it appends.
  s.csp = std::string("default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: https://") +
          kAssetOrigin + " http://" + kAssetOrigin;
  s.asset_protocol.enable = true;
  s.asset_protocol.scope.allow = {"$APPDATA/recordings/**"};
  return s;
}

std::string page_policy(const SecurityConfig& security, const AssetSet& assets, std::string_view page,
                        std::string_view media_source) {
  std::string policy = security.csp;
  // This setting also keeps the media source out, not just the hashes.
  if (security.dangerous_disable_asset_csp_modification) return policy;
  if (!media_source.empty()) {
    constexpr std::string_view kMedia = "media-src";
    // Walks the directives between semicolons. Both min calls turn npos into a usable bound for
    // the last directive and for a blank one.
    for (std::size_t at = 0; at < policy.size();) {
      const std::size_t end = std::min(policy.find(';', at), policy.size());
      const std::size_t start = std::min(policy.find_first_not_of(' ', at), end);
      const std::string_view directive = std::string_view(policy).substr(start, end - start);
      // The character after the name must be a space or the end, so a longer directive name with
      // the same beginning does not match.
      if (directive.starts_with(kMedia) && (directive.size() == kMedia.size() || directive[kMedia.size()] == ' ')) {
        // The source goes in first and the space second, both at the same position, so the space
        // ends up in front. The insert makes the directive view stale, so the loop must stop here.
        policy.insert(end, media_source);
        policy.insert(end, 1, ' ');
        break;
      }
      at = end + 1;
    }
  }
  std::string scripts = "script-src 'self'";
  std::string styles;
  for (const CspHash& h : assets.csp_hashes(page)) {
    (h.kind == CspHash::Kind::Script ? scripts : styles).append(" ").append(h.text);
  }
  policy += "; " + scripts;
  if (!styles.empty()) policy += "; style-src 'self'" + styles;
  return policy;
}

AssetScope AssetScope::make(const FsScope& scope, const std::optional<std::filesystem::path>& data_dir) {
  AssetScope out;
  if (!data_dir || data_dir->empty()) return out;
  std::error_code ec;
  // Requests are compared by canonical path, so a data directory reached through a symbolic link
  // has to be resolved too or its files would not match.
  auto canonical = std::filesystem::weakly_canonical(*data_dir, ec);
  if (ec) return out;
  const std::string prefix = glob::escape(canonical.string());
  auto expand = [&](const std::vector<std::string>& patterns, std::vector<glob::Pattern>& into) {
    for (const auto& p : patterns) {
      constexpr std::string_view kVar = "$APPDATA";
      const std::string text = p.starts_with(kVar) ? prefix + p.substr(kVar.size()) : p;
      if (auto compiled = glob::Pattern::compile(text)) into.push_back(std::move(*compiled));
    }
  };
  expand(scope.allow, out.allow_);
  expand(scope.deny, out.deny_);
  return out;
}

// Expects a path already made canonical, since it only compares text and does not touch the file
// system.
bool AssetScope::allows(std::string_view path) const {
  auto hit = [&](const glob::Pattern& p) { return p.matches(path, kScopeMatch); };
  return std::ranges::any_of(allow_, hit) && std::ranges::none_of(deny_, hit);
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and keep its number. Taking over
  // leaves -1 in the source, so the descriptor is closed once.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

AssetResponse resolve_asset_request(const AssetScope& scope, const AssetRequest& request) {
  AssetResponse r;
  // Set before any check, so that refusals carry the header as well.
  if (auto origin = find_header(request, "Origin"))
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
  // Moves the response out together with the headers gathered so far, so each call has to be the
  // final use of r.
  auto status = [&](int code) {
    r.status = code;
    return std::move(r);
  };

  const auto path = decode_path(request.path);
  if (!path || path->empty() || path->front() != '/' || has_parent_component(*path)) return status(403);

  const auto canonical = canonical_path(*path);
  // The scope is asked before the file is opened, so a missing file outside it gets 403 and 404
  // appears only for paths inside.
  if (!canonical || !scope.allows(canonical->string())) return status(403);

  // Without blocking, so that a FIFO cannot hold the request; checked once open.
  FileHandle file(::open(canonical->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // errno still comes from open here; put no other call in between.
  if (!file) return status(errno == ENOENT || errno == ENOTDIR ? 404 : 403);
  struct stat st {};
  // Looks at the opened descriptor, not the path, so the type and size belong to the file that
  // will be sent. Directories, FIFOs and devices are refused.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return status(403);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  r.headers.emplace_back("Content-Type", media_type(*canonical));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  const auto range_header = find_header(request, "Range");
  const auto range = range_header ? parse_range(*range_header, size) : std::nullopt;
  if (range && range->unsatisfiable) {
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    r.headers.emplace_back("Content-Length", "0");
    // The response carries no file; the local handle closes the descriptor on return.
    return status(416);
  }
  if (range) {
    r.offset = range->first;
    // Both ends are inclusive, hence the added one: 500 to 999 is 500 bytes.
    r.length = range->last - range->first + 1;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->last) + "/" + std::to_string(size));
    r.status = 206;
  } else {
    r.offset = 0;
    r.length = size;
    r.status = 200;
  }
  r.headers.emplace_back("Content-Length", std::to_string(r.length));
  // Ownership passes to the response last, once no refusal can follow.
  r.file = std::move(file);
  return r;
}

}  // namespace parlowen::config
