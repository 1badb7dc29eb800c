/*
 * Lists the shell operations pages may call, turns them into a grant, and decides page invocations
 * against that grant. The granted table is the shared source: build_grant makes one allowed entry
 * from each of its operations, and permission_catalogue merges the same table with the operations
 * left out. A PermissionAuthority then holds a catalogue and a grant; check looks up the full
 * command name, denied entries before allowed ones, while allows_open_url reads the "opener" scope
 * that build_grant stores.
 */
#include "config/grant.h"

#include <algorithm>

namespace parlowen::config {

namespace {

using Families = std::vector<std::pair<std::string, std::vector<std::string>>>;

constexpr glob::Options kExact{
    .case_sensitive = true, .require_literal_separator = false, .require_literal_leading_dot = false};

// build_grant writes this prefix into the grant's keys and check tests names for it, so both have
// to use the same text.
constexpr std::string_view kPluginPrefix = "plugin:";

bool matches_any(const std::vector<glob::Pattern>& patterns, std::string_view text) {
  return std::ranges::any_of(patterns, [&](const glob::Pattern& p) { return p.matches(text, kExact); });
}

// A single entry must satisfy both tests: a window match in one entry and an origin match in
// another do not add up. An empty entry list, or an entry without window patterns, admits nothing.
bool admits(const std::vector<GrantEntry>& entries, std::string_view window, PageOrigin origin) {
  return std::ranges::any_of(entries,
                             [&](const GrantEntry& e) { return e.origin == origin && matches_any(e.windows, window); });
}

}  // namespace

// A name added here is both granted by build_grant and listed in the catalogue. The order of the
// rows does not affect either, since the grant is keyed by name and the catalogue sorts its lists.
const Families& granted_operations() {
  static const Families kGranted = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "set_focus",
        "set_size",
        "show",
        "start_dragging",
        "theme",
        "title"}},
      {"global-shortcut", {"is_registered", "register", "unregister"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return kGranted;
}

// Keep a name in only one of the two tables: the merge does not drop duplicates, so a name in both
// would appear twice in its family.
const PermissionCatalogue& permission_catalogue() {
  // Operations the shell defines for these families but the grant leaves out.
  static const Families kNotGranted = {
      {"app",
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"webview",
       {"create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide", "reparent", "print",
        "clear_all_browsing_data", "set_webview_position", "set_webview_size", "set_webview_focus", "set_webview_zoom",
        "set_webview_background_color", "set_webview_auto_resize"}},
      {"window",
       {"create",
        "destroy",
        "center",
        "minimize",
        "unminimize",
        "maximize",
        "unmaximize",
        "toggle_maximize",
        "request_user_attention",
        "start_resize_dragging",
        "set_title",
        "set_position",
        "set_always_on_top",
        "set_always_on_bottom",
        "set_decorations",
        "set_effects",
        "set_theme",
        "set_visible_on_all_workspaces",
        "set_min_size",
        "set_max_size",
        "set_resizable",
        "set_fullscreen",
        "set_icon",
        "set_shadow",
        "set_skip_taskbar",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_cursor_grab",
        "set_ignore_cursor_events",
        "set_progress_bar",
        "set_badge_count",
        "set_title_bar_style",
        "set_content_protected",
        "set_closable",
        "set_maximizable",
        "set_minimizable",
        "set_enabled",
        "set_focusable",
        "set_background_color",
        "set_size_constraints",
        "set_overlay_icon",
        "set_badge_label"}},
      {"global-shortcut", {"register_all", "unregister_all"}},
      {"opener", {"open_path"}},
  };
  static const PermissionCatalogue kCatalogue = [] {
    PermissionCatalogue c;
    // Copies the lists, so the appending and sorting below leave the granted table untouched.
    for (const auto& [family, commands] : granted_operations()) c[family] = commands;
    for (const auto& [family, commands] : kNotGranted) {
      auto& all = c[family];
      all.insert(all.end(), commands.begin(), commands.end());
    }
    // Sorting has to follow the merge. In "window", "center" from the second table then lands
    // before "close" from the first.
    for (auto& [family, commands] : c) std::ranges::sort(commands);
    return c;
  }();
  return kCatalogue;
}

// Compiles the label patterns afresh for each operation, so every entry owns its patterns. With no
// labels the entries are still made, but they match no window and check refuses each shell
// operation.
Expected<Grant> build_grant(const std::vector<std::string>& window_labels) {
  Grant g;
  for (const auto& [family, commands] : granted_operations()) {
    for (const auto& command : commands) {
      // The entry's origin keeps its default, Local, which is why remote pages get none of these
      // operations.
      GrantEntry entry;
      for (const auto& label : window_labels) {
        auto p = glob::Pattern::compile(label);
        // The first pattern that does not compile ends the build, and the partly filled grant is
        // dropped.
        if (!p) return std::unexpected(p.error());
        entry.windows.push_back(std::move(*p));
      }
      // The key has the form check looks up, for example "plugin:window|close".
      g.allowed[std::string(kPluginPrefix) + family + "|" + command].push_back(std::move(entry));
    }
  }
  Scope opener;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back({{"url", url}});
  // allows_open_url finds the scope under this same key; without it, it refuses each URL.
  g.family_scopes["opener"] = std::move(opener);
  return g;
}

PermissionAuthority::PermissionAuthority(PermissionCatalogue catalogue, Grant grant)
    : catalogue_(std::move(catalogue)), grant_(std::move(grant)) {}

Expected<void> PermissionAuthority::check(std::string_view command, std::string_view window, PageOrigin origin) const {
  // Names without the prefix are checked only when the grant asks for it. build_grant leaves that
  // flag false, so with its grant they pass here whatever the window or origin.
  if (!command.starts_with(kPluginPrefix) && !grant_.check_own_commands) return {};
  const auto refused = [&] {
    return std::unexpected(std::string(command) + " not allowed on window \"" + std::string(window) + "\"");
  };
  // A denial wins over a grant because it is tested first. It applies only when one of its entries
  // fits this window and origin; otherwise the allowed list decides.
  if (auto d = grant_.denied.find(command); d != grant_.denied.end() && admits(d->second, window, origin))
    return refused();
  // An unknown operation and one granted to other windows get the same refusal.
  auto a = grant_.allowed.find(command);
  if (a == grant_.allowed.end() || !admits(a->second, window, origin)) return refused();
  return {};
}

bool PermissionAuthority::allows_open_url(std::string_view url, const std::optional<std::string>& with) const {
  auto scope = grant_.family_scopes.find("opener");
  if (scope == grant_.family_scopes.end()) return false;
  // An entry matches only a request whose application it names (here: none).
  auto hit = [&](const ScopeValue& entry) {
    auto u = entry.find("url");
    if (u == entry.end()) return false;
    auto app = entry.find("app");
    // Both sides must agree: an entry without "app" fits only a request without an application,
    // and an entry with "app" only a request naming exactly that one.
    const bool app_matches = app == entry.end() ? !with.has_value() : (with && *with == app->second);
    if (!app_matches) return false;
    // Patterns are kept as text and compiled on each call. One that does not compile counts as no
    // match.
    auto p = glob::Pattern::compile(u->second);
    return p && p->matches(url, kExact);
  };
  // The URL needs at least one allow hit and no deny hit, so deny wins when both match.
  return std::ranges::any_of(scope->second.allow, hit) && std::ranges::none_of(scope->second.deny, hit);
}

}  // namespace parlowen::config
