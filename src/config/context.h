#pragma once

// The application context the shell starts from: configuration, UI assets, icons, package
// identity and the permission authority, built once at start-up.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/assets.h"
#include "config/grant.h"
#include "config/identity.h"
#include "error.h"

namespace parlowen::config {

// RGBA pixels, row by row from the top, referring to constant data.
struct Image {
  const unsigned char* rgba = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::span<const unsigned char> bytes() const { return {rgba, std::size_t{width} * height * 4}; }
  bool operator==(const Image&) const = default;  // the same constant pixels
};

// The default window icon, decoded from icons/32x32.png when the program was built.
Image default_window_icon();

// The fixed texts the context is built from. A test passes others to see a bad one fail.
struct Constants {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string dev_url;
  std::string frontend_dist;
  std::string updater_endpoint;
  std::string updater_pubkey;
  std::vector<std::string> grant_windows;  // label patterns of every grant entry

  // The program's own values.
  static Constants compiled();
};

// The generated application context: the shell's one fixed configuration.
struct Context {
  Config config;
  AssetSet assets;
  Image default_window_icon;
  std::optional<std::vector<unsigned char>> app_icon;
  std::optional<Image> tray_icon;
  PackageInfo package_info;
  PermissionAuthority authority;
  // No data of their own: pages talk to the core directly; facilities add no page scripts.
  PagePattern pattern = PagePattern::Direct;
  std::optional<std::vector<std::string>> plugin_scripts;

  bool operator==(const Context&) const = default;
};

// Builds the context around `assets`. A malformed constant (development address, version,
// a window label pattern) fails with "called `Result::unwrap()` on an `Err` value: " and
// the cause.
Expected<Context> build_context(AssetSet assets, const Constants& constants = Constants::compiled());

}  // namespace parlowen::config
