#pragma once

// The pages' security settings: the content security policy a served page gets, and the asset
// scope that decides which files the pages' media URLs may serve.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/assets.h"
#include "glob.h"

namespace parlowen::config {

// Allow and deny lists of path patterns; "$APPDATA" stands for the application data directory.
struct FsScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const FsScope&) const = default;
};

struct AssetProtocolConfig {
  bool enable = false;
  FsScope scope;
  bool operator==(const AssetProtocolConfig&) const = default;
};

// How pages reach the core: directly, or through an isolation page.
enum class PagePattern { Direct, Isolation };

struct SecurityConfig {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  // When true, the shell may not add hashes to served pages' policies.
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocolConfig asset_protocol;
  PagePattern pattern = PagePattern::Direct;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
  bool operator==(const SecurityConfig&) const = default;
};

// The security settings of the program.
SecurityConfig security_config();

// The policy a served page is sent with: the configured text plus a script-src of 'self' and
// the page's script hashes (and a style-src addition for any style hashes), and
// `media_source` (when given) as the last source of media-src.
std::string page_policy(const SecurityConfig& security, const AssetSet& assets, std::string_view page,
                        std::string_view media_source = {});

// The asset scope's patterns with "$APPDATA" replaced by the canonical application data
// directory (escaped, so its name is matched literally). Without a data directory nothing
// is allowed.
class AssetScope {
 public:
  static AssetScope make(const FsScope& scope, const std::optional<std::filesystem::path>& data_dir);

  // Whether a canonical absolute path lies in the scope: letter case counts, "*" stays in
  // one folder, "**" spans folders, no wildcard matches a leading dot.
  bool allows(std::string_view canonical_path) const;

 private:
  std::vector<glob::Pattern> allow_;
  std::vector<glob::Pattern> deny_;
};

// An open file descriptor, closed with its owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct AssetRequest {
  // The URL's path: "/" + the file path percent-encoded, or the plainly written file path.
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in any letter case
};

// What to answer: status and headers, and for 200/206 the open file with the byte range
// to send. The resolver never reads the file's bytes.
struct AssetResponse {
  int status = 403;
  std::vector<std::pair<std::string, std::string>> headers;
  FileHandle file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  // The value of a header (exact name), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Answers an asset request from the file system under `scope`.
AssetResponse resolve_asset_request(const AssetScope& scope, const AssetRequest& request);

}  // namespace parlowen::config
