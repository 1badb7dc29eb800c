#pragma once

// The program's fixed configuration and identity: URLs, the app, build and bundle settings, the
// package info, and the per-user data and cache folders.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/security.h"
#include "config/window.h"
#include "error.h"
#include "semver.h"

namespace parlowen::config {

// An absolute URL, parsed.
struct Url {
  std::string text;  // the normalised URL as the parser prints it back
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool operator==(const Url&) const = default;
};

// Parses an absolute URL; the parser's reason on failure.
Expected<Url> parse_url(std::string_view text);

struct TrayIconConfig {
  std::string icon_path;
  bool operator==(const TrayIconConfig&) const = default;
};

struct AppSettings {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::optional<TrayIconConfig> tray_icon;
  bool macos_private_api = false;
  bool with_global_shell_api = false;
  // The GtkApplication id is the application identifier: one instance per user session.
  bool enable_gtk_app_id = false;
  bool operator==(const AppSettings&) const = default;
};

// Where the built UI comes from: a URL, a folder, or a list of files.
using FrontendDist = std::variant<Url, std::filesystem::path, std::vector<std::filesystem::path>>;

struct BuildConfig {
  std::vector<std::filesystem::path> additional_watch_folders;
  std::optional<Url> dev_url;
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> runner;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<FrontendDist> frontend_dist;
  bool remove_unused_commands = false;
  bool operator==(const BuildConfig&) const = default;
};

// Everything not listed stays at the bundler's defaults (all targets, no publisher, ...).
struct BundleConfig {
  bool active = false;
  std::vector<std::string> icon;
  bool operator==(const BundleConfig&) const = default;
};

// Facility name -> its settings object.
struct FacilityConfig {
  std::map<std::string, nlohmann::json, std::less<>> entries;
  // The facility's settings, or nothing when it has none.
  const nlohmann::json* get(std::string_view name) const;
  bool operator==(const FacilityConfig&) const = default;
};

struct Config {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSettings app;
  BuildConfig build;
  BundleConfig bundle;
  FacilityConfig plugins;
  bool operator==(const Config&) const = default;
};

// What the shell reports as the program's identity.
struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
  bool operator==(const PackageInfo&) const = default;
};

// Where the per-user folders come from: the environment and the password database.
struct UserEnvironment {
  std::function<std::optional<std::string>(const char*)> env;
  std::function<std::optional<std::string>()> passwd_home;
  // This process's environment and the current user's entry.
  static UserEnvironment current();
};

// `$XDG_DATA_HOME/<identifier>` (default `~/.local/share/<identifier>`); a relative or empty
// XDG variable is ignored, and without HOME the home folder comes from the password database.
Result<std::filesystem::path> app_data_dir(std::string_view identifier,
                                           const UserEnvironment& env = UserEnvironment::current());
// `$XDG_CACHE_HOME/<identifier>` (default `~/.cache/<identifier>`), by the same rules.
Result<std::filesystem::path> app_cache_dir(std::string_view identifier,
                                            const UserEnvironment& env = UserEnvironment::current());

}  // namespace parlowen::config
