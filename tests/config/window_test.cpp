/*
 * These tests pin the window settings at three levels: the defaults of a fresh WindowConfig, the
 * names of the effects, and the four windows in the built context. The last test walks the
 * expected rows and the built windows by the same index, so their order counts as well as their
 * contents. Settings that vary stand in the rows, the look follows from one flag per row, and the
 * rest must be equal in all four.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/context.h"
#include "parlowen_fixture_ui.h"

namespace parlowen::config {
namespace {

// The effects expected on the three framed windows. The two absent values are part of the
// comparison.
const WindowEffects kE{
    {Effect::UnderWindowBackground}, EffectState::FollowsWindowActiveState, std::nullopt, std::nullopt};

TEST(WindowTable, DefaultRecordHoldsTheDefaults) {
  // Nothing is set here, so a changed default shows up in this test and not only in windows that
  // rely on it.
  const WindowConfig w;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, PageLocation::app("index.html"));
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  // Joined with &&, so a failure doesn't tell which flag is wrong.
  EXPECT_TRUE(w.create && w.drag_drop_enabled && w.resizable && w.visible && w.decorations && w.shadow && w.focus);
  EXPECT_TRUE(w.allow_link_preview);
  EXPECT_FALSE(w.center || w.transparent || w.hidden_title || w.always_on_top);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Visible);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::Default);
  EXPECT_FALSE(w.window_effects.has_value());
}

TEST(WindowTable, EffectNames) {
  EXPECT_STREQ(effect_name(Effect::AppearanceBased), "appearanceBased");
  EXPECT_STREQ(effect_name(Effect::UnderWindowBackground), "underWindowBackground");
  EXPECT_STREQ(effect_name(Effect::FullScreenUI), "fullScreenUI");
  EXPECT_STREQ(effect_name(Effect::Acrylic), "acrylic");
  // The count is Acrylic's value plus one, so Acrylic has to stay the last effect. Appending
  // another and raising the count fails here.
  EXPECT_EQ(static_cast<std::size_t>(Effect::Acrylic) + 1, kEffectCount);
}

TEST(WindowTable, TheFourWindows) {
  struct Row {
    const char* label;
    const char* page;
    const char* title;
    double width, height;
    // Empty means the window has no minimum size. Only main has one.
    std::optional<double> min_width, min_height;
    bool resizable, center, visible, framed;  // framed: the look of main, update and setup
  };
  // The position in this list must match the position in the window table. The overlay is the one
  // unframed row, and main the only window visible from the start.
  const Row rows[] = {
      {"main", "index.html", "Parlowen", 1000, 700, 800, 500, true, true, true, true},
      {"overlay", "overlay.html", "", 440, 90, {}, {}, false, false, false, false},
      {"update", "update.html", "Parlowen", 500, 420, {}, {}, false, true, false, true},
      {"setup", "setup.html", "Parlowen Setup", 680, 500, {}, {}, false, true, false, true},
  };
  const auto built = build_context(AssetSet(ui_assets::fixture()));
  ASSERT_TRUE(built.has_value());
  const auto& windows = built->config.app.windows;
  // Stops the test on a wrong count, since the loop below indexes four windows without a further
  // check.
  ASSERT_EQ(windows.size(), 4u);
  std::set<std::string> labels;
  for (std::size_t i = 0; i < 4; ++i) {
    const Row& r = rows[i];
    const WindowConfig& w = windows[i];
    // Adds the window's label to every failure in this pass, as the checks below don't print it
    // themselves.
    SCOPED_TRACE(r.label);
    labels.insert(w.label);
    // The built context must carry the table's record unchanged. The checks after it then pin what
    // that record holds.
    EXPECT_EQ(w, window_table()[i]);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.url, PageLocation::app(r.page));
    // The config names a page without a leading slash while the assets are looked up with one, so
    // "index.html" becomes "/index.html". A window whose page isn't in the assets fails here.
    EXPECT_TRUE(built->assets.is_page(std::string("/") + r.page));
    EXPECT_TRUE(built->assets.get(std::string("/") + r.page).has_value());
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.width, r.width);
    EXPECT_EQ(w.height, r.height);
    EXPECT_EQ(w.min_width, r.min_width);
    EXPECT_EQ(w.min_height, r.min_height);
    EXPECT_EQ(w.resizable, r.resizable);
    EXPECT_EQ(w.center, r.center);
    EXPECT_EQ(w.visible, r.visible);
    // The look.
    EXPECT_EQ(w.decorations, r.framed);
    EXPECT_EQ(w.shadow, r.framed);
    // The reverse of the other look settings: only the unframed overlay stays above other windows.
    EXPECT_EQ(w.always_on_top, !r.framed);
    // The overlay must have no theme at all, which differs from having Light or some default set.
    EXPECT_EQ(w.theme, r.framed ? std::optional<Theme>(Theme::Light) : std::nullopt);
    EXPECT_EQ(w.title_bar_style, r.framed ? TitleBarStyle::Overlay : TitleBarStyle::Visible);
    EXPECT_EQ(w.hidden_title, r.framed);
    EXPECT_EQ(w.window_effects, r.framed ? std::optional<WindowEffects>(kE) : std::nullopt);
    // The same in all four.
    EXPECT_TRUE(w.create && w.transparent && w.focusable && w.closable && w.minimizable && w.maximizable && w.focus);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar);
    EXPECT_FALSE(w.always_on_bottom || w.accept_first_mouse || w.incognito || w.javascript_disabled);
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_TRUE(w.allow_link_preview);
    EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::Default);
    // Every field the table marks none is absent.
    EXPECT_FALSE(w.user_agent || w.x || w.y || w.max_width || w.max_height || w.prevent_overflow ||
                 w.window_classname || w.traffic_light_position || w.tabbing_identifier || w.additional_browser_args ||
                 w.parent || w.proxy_url || w.devtools || w.background_color || w.background_throttling ||
                 w.data_directory || w.data_store_identifier);
  }
  // A repeated label would collapse in the set and leave fewer than four.
  EXPECT_EQ(labels.size(), 4u);
}

}  // namespace
}  // namespace parlowen::config
