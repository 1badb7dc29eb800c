/*
 * Assembles the start-up context from a set of constants and the given assets. The configuration
 * is filled in step by step, and the development address, the version and the window grant are
 * checked in that order; the first that fails ends the build with its cause. The context is put
 * together only after all three have passed.
 */
#include "config/context.h"

#include "build_config.h"

namespace parlowen::config {

// Written at build time from icons/32x32.png.
extern const unsigned char kDefaultWindowIconRgba[4096];

namespace {

std::unexpected<std::string> unwrap_failed(const std::string& cause) {
  return std::unexpected("called `Result::unwrap()` on an `Err` value: " + cause);
}

}  // namespace

// Refers to the constant array without copying it; 32 by 32 pixels at 4 bytes each account for its
// 4096 bytes.
Image default_window_icon() { return Image{kDefaultWindowIconRgba, 32, 32}; }

Constants Constants::compiled() {
  return Constants{
      .product_name = build_config::kProductName,
      .version = build_config::kVersion,
      .identifier = build_config::kAppId,
      .description = build_config::kDescription,
      .package_name = "parlowen",
      .dev_url = "http://localhost:1420",
      .frontend_dist = "../dist",
      .updater_endpoint = std::string("https://") + build_config::kReleaseHost + "/updates/latest.json",
      .updater_pubkey = build_config::kUpdaterPubkey,
      .grant_windows = {"main", "overlay", "setup", "update"},
  };
}

Expected<Context> build_context(AssetSet assets, const Constants& c) {
  Config config;
  config.product_name = c.product_name;
  config.version = c.version;
  config.identifier = c.identifier;

  const auto& table = window_table();
  config.app.windows.assign(table.begin(), table.end());
  config.app.security = security_config();
  config.app.macos_private_api = true;
  config.app.with_global_shell_api = false;
  config.app.enable_gtk_app_id = true;

  auto dev_url = parse_url(c.dev_url);
  if (!dev_url) return unwrap_failed(dev_url.error());
  config.build.dev_url = std::move(*dev_url);
  config.build.frontend_dist = FrontendDist(std::filesystem::path(c.frontend_dist));

  config.bundle.active = true;
  config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({c.updater_endpoint});
  updater["pubkey"] = c.updater_pubkey;
  // The JSON library reads a braced list of string-led pairs as an object, so this yields an
  // object with the key installMode, not a nested array.
  updater["windows"] = {{"installMode", "passive"}};
  config.plugins.entries.emplace("updater", std::move(updater));

  // The configuration keeps the version as plain text, while the package information needs it
  // parsed, so a malformed version is first noticed here.
  auto version = semver::parse(c.version);
  if (!version) return unwrap_failed(version.error());
  PackageInfo package{c.product_name, std::move(*version), "", c.description, c.package_name};

  auto grant = build_grant(c.grant_windows);
  if (!grant) return unwrap_failed(grant.error());

  // The configuration, package and grant are moved from, so nothing after this may read them; the
  // assets are a small view, and copying them leaves the table shared.
  return Context{
      .config = std::move(config),
      .assets = assets,
      .default_window_icon = default_window_icon(),
      .app_icon = std::nullopt,
      .tray_icon = std::nullopt,
      .package_info = std::move(package),
      .authority = PermissionAuthority(permission_catalogue(), std::move(*grant)),
      .pattern = PagePattern::Direct,
      .plugin_scripts = std::nullopt,
  };
}

}  // namespace parlowen::config
