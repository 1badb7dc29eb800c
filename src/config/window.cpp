/*
 * Builds the four window records once and hands out a shared read-only table of them. Three
 * windows start from one common look and then change a few fields, while the overlay starts from a
 * default record. Effects are stored as enum values, and a separate lookup turns a value into its
 * text.
 */
#include "config/window.h"

namespace parlowen::config {

// The enum value is the index into the names, so both lists must keep the same order:
// UnderWindowBackground is 17 and finds "underWindowBackground". A value past 26 makes at() throw
// std::out_of_range.
const char* effect_name(Effect e) {
  static constexpr std::array<const char*, kEffectCount> kNames = {
      "appearanceBased",
      "light",
      "dark",
      "mediumLight",
      "ultraDark",
      "titlebar",
      "selection",
      "menu",
      "popover",
      "sidebar",
      "headerView",
      "sheet",
      "windowBackground",
      "hudWindow",
      "fullScreenUI",
      "tooltip",
      "contentBackground",
      "underWindowBackground",
      "underPageBackground",
      "mica",
      "micaDark",
      "micaLight",
      "tabbed",
      "tabbedDark",
      "tabbedLight",
      "blur",
      "acrylic",
  };
  return kNames.at(static_cast<std::size_t>(e));
}

namespace {

// The look that main, update and setup share.
WindowConfig framed(std::string label, std::string page, std::string title, double width, double height) {
  WindowConfig w;
  w.label = std::move(label);
  w.url = PageLocation::app(std::move(page));
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  w.center = true;
  w.transparent = true;
  w.theme = Theme::Light;
  w.title_bar_style = TitleBarStyle::Overlay;
  w.hidden_title = true;
  w.window_effects = WindowEffects{{Effect::UnderWindowBackground}, EffectState::FollowsWindowActiveState, {}, {}};
  return w;
}

std::array<WindowConfig, 4> make_table() {
  WindowConfig main = framed("main", "index.html", "Parlowen", 1000, 700);
  main.min_width = 800;
  main.min_height = 500;

  // Not built with framed(), so theme, effects, centring and title bar style keep their defaults.
  WindowConfig overlay;
  overlay.label = "overlay";
  overlay.url = PageLocation::app("overlay.html");
  overlay.title = "";
  overlay.width = 440;
  overlay.height = 90;
  overlay.resizable = false;
  overlay.transparent = true;
  overlay.visible = false;
  overlay.decorations = false;
  overlay.always_on_top = true;
  overlay.shadow = false;

  WindowConfig update = framed("update", "update.html", "Parlowen", 500, 420);
  update.resizable = false;
  update.visible = false;

  WindowConfig setup = framed("setup", "setup.html", "Parlowen Setup", 680, 500);
  setup.resizable = false;
  setup.visible = false;

  return {std::move(main), std::move(overlay), std::move(update), std::move(setup)};
}

}  // namespace

const std::array<WindowConfig, 4>& window_table() {
  // Built on the first call, which the language guards against concurrent callers; later calls
  // return the same object.
  static const std::array<WindowConfig, 4> kTable = make_table();
  return kTable;
}

}  // namespace parlowen::config
