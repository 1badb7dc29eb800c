/*
 * These tests build the context from the fixture pages and question its permission authority in
 * two ways: by reading the grant table directly, and by asking for decisions on an operation, a
 * window label and a page origin. The first test pins the whole table, so adding or removing a
 * granted operation means changing the total and its family's count together. The others check
 * that decisions follow from the table: granted names pass from our four windows on local pages,
 * other plugin names are refused, and names without the plugin prefix pass unchecked.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/context.h"
#include "parlowen_fixture_ui.h"

namespace parlowen::config {
namespace {

// The labels used for decisions. The grant's own window patterns come in a different order, with
// setup before update, so the table test spells out its own list.
const char* const kLabels[] = {"main", "overlay", "update", "setup"};

PermissionAuthority authority() {
  auto c = build_context(AssetSet(ui_assets::fixture()));
  EXPECT_TRUE(c.has_value());
  // The authority is returned by value, so it outlives the context built here.
  return c->authority;
}

TEST(Grant, TableShape) {
  const Grant g = authority().grant();
  // The total equals the sum of the family counts below: 7+4+5+22+8+1+11+4+32+3+2+2+4 = 105.
  ASSERT_EQ(g.allowed.size(), 105u);
  std::map<std::string, int> families;
  std::string previous;
  for (const auto& [name, entries] : g.allowed) {
    // The comparison is strict, so it rules out duplicates as well as disorder. The first name is
    // compared with the empty string and passes if it isn't empty.
    EXPECT_LT(previous, name) << "byte order";
    previous = name;
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    const auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos) << name;
    // "plugin:" is 7 characters long. In "plugin:window|hide" the bar is at 13, so substr(7, 6)
    // gives "window".
    ++families[name.substr(7, bar - 7)];
    ASSERT_EQ(entries.size(), 1u) << name;
    const GrantEntry& e = entries[0];
    std::vector<std::string> windows;
    for (const auto& p : e.windows) windows.push_back(p.text());
    EXPECT_EQ(windows, (std::vector<std::string>{"main", "overlay", "setup", "update"})) << name;
    EXPECT_TRUE(e.webviews.empty()) << name;
    EXPECT_EQ(e.origin, PageOrigin::Local) << name;
    EXPECT_FALSE(e.scope.has_value()) << name;
  }
  EXPECT_EQ(families, (std::map<std::string, int>{{"app", 7},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"path", 8},
                                                  {"resources", 1},
                                                  {"tray", 11},
                                                  {"webview", 4},
                                                  {"window", 32},
                                                  {"global-shortcut", 3},
                                                  {"opener", 2},
                                                  {"process", 2},
                                                  {"updater", 4}}));
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.command_scopes.empty());
  // The opener family alone carries a scope. It limits which URLs may be opened, and OpenUrlScope
  // below tests its effect.
  ASSERT_EQ(g.family_scopes.size(), 1u);
  const Scope& opener = g.family_scopes.at("opener");
  EXPECT_EQ(opener.allow,
            (std::vector<ScopeValue>{
                {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
  EXPECT_FALSE(g.check_own_commands);
}

TEST(Grant, EveryGrantedOperationFromEachOfOurWindowsOnly) {
  const PermissionAuthority a = authority();
  for (const auto& [name, entries] : a.grant().allowed) {
    for (const char* label : kLabels)
      EXPECT_TRUE(a.check(name, label, PageOrigin::Local).has_value()) << name << " " << label;
    // Labels must match in full and in case: a capital letter, an unknown window, an empty label,
    // a trailing space and a mere prefix of "main" are each refused.
    for (const char* label : {"Main", "settings", "", "main ", "mai"})
      EXPECT_FALSE(a.check(name, label, PageOrigin::Local).has_value()) << name << " '" << label << "'";
    // The same operation and window are refused once the page is remote, because every entry's
    // origin is Local.
    EXPECT_FALSE(a.check(name, "main", PageOrigin::Remote).has_value()) << name << " from a remote page";
  }
}

TEST(Grant, UngrantedOperationsAreRefusedEverywhere) {
  const PermissionAuthority a = authority();
  // The last two names have no bar and so no operation. They still start with "plugin:" and must
  // be refused, not passed as commands of our own.
  for (const char* name :
       {"plugin:window|set_title", "plugin:window|create", "plugin:webview|create_webview_window",
        "plugin:opener|open_path", "plugin:window|set_effects", "plugin:window|set_position", "plugin:window|minimize",
        "plugin:window|destroy", "plugin:webview|create_webview", "plugin:app|default_window_icon",
        "plugin:app|set_app_theme", "plugin:global-shortcut|register_all", "plugin:global-shortcut|unregister_all",
        "plugin:shell|execute", "plugin:fs|read_file", "plugin:window", "plugin:"}) {
    for (const char* label : kLabels) {
      const auto r = a.check(name, label, PageOrigin::Local);
      ASSERT_FALSE(r.has_value()) << name << " " << label;
      // The refusal has to name both the operation and the window, the label in double quotes, so
      // that a log line is enough to find the missing grant.
      EXPECT_NE(r.error().find(name), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(std::string("\"") + label + "\""), std::string::npos) << r.error();
    }
  }
}

TEST(Grant, OwnCommandsAreNotChecked) {
  const PermissionAuthority a = authority();
  for (const char* label : {"main", "overlay", "update", "setup", "Main", "settings", ""}) {
    // The last two names look like plugin operations but lack the exact "plugin:" prefix, so they
    // count as our own commands. With check_own_commands false they pass from any label here, even
    // an unknown or empty one.
    for (const char* name : {"get_settings", "start_recording", "window|hide", "plugin_window|hide"})
      EXPECT_TRUE(a.check(name, label, PageOrigin::Local).has_value()) << name << " " << label;
  }
}

TEST(Grant, OpenUrlScope) {
  const PermissionAuthority a = authority();
  struct Case {
    const char* url;
    std::optional<std::string> with;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", std::nullopt, true}, {"http://127.0.0.1:9876", std::nullopt, true},
      {"mailto:a@example.com", std::nullopt, true},        {"tel:+4912345", std::nullopt, true},
      {"file:///etc/hosts", std::nullopt, false},          {"ftp://example.com", std::nullopt, false},
      {"HTTPS://example.com", std::nullopt, false},        {"javascript:alert(1)", std::nullopt, false},
      {" https://example.com", std::nullopt, false},       {"https://example.com", std::string("firefox"), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(a.allows_open_url(tc.url, tc.with), tc.allowed) << tc.url;
  for (const char* label : kLabels)
    EXPECT_TRUE(a.check("plugin:opener|reveal_item_in_dir", label, PageOrigin::Local).has_value()) << label;
}

}  // namespace
}  // namespace parlowen::config
