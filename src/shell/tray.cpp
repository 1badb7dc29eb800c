#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <system_error>

namespace parlowen::shell {

namespace {

struct Item {
  const char* id;
  const char* text;
};
constexpr Item kItems[] = {
    {"show_recorder", "Show Recorder"},
    {"show_main", "Show Window"},
    {"toggle_recording", "Start Recording"},
    {"quit", "Quit Parlowen"},
};

// Without a StatusNotifier host the indicator falls back to a GtkStatusIcon in an XEmbed tray.
// The library's own fallback names the icon after making it, and gtk_status_icon_set_name()
// hides, unrealizes and shows a tray icon already shown, after which GDK thaws a window it
// never froze ("gdk_window_thaw_toplevel_updates: assertion ... failed" at every start). This
// one makes the icon from our file, shown once; the right click opens the menu (the library's
// opens it on the left click too), the other buttons go to the tray's on_click.
constexpr const char* kTrayKey = "parlowen-tray";

void open_menu(gpointer indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(static_cast<AppIndicator*>(indicator)))
    gtk_menu_popup_at_pointer(menu, nullptr);
}

gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer indicator) {
  if (event->button == GDK_BUTTON_SECONDARY) return FALSE;  // the menu, through "popup-menu"
  // A double click's second press comes once more as GDK_2BUTTON_PRESS: no click of its own.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  if (tray && (event->button == GDK_BUTTON_PRIMARY || event->button == GDK_BUTTON_MIDDLE))
    tray->clicked({event->button == GDK_BUTTON_PRIMARY ? TrayClick::Button::Left : TrayClick::Button::Middle,
                   event->type == GDK_BUTTON_RELEASE});
  return TRUE;
}

GtkStatusIcon* fallback_icon(AppIndicator* indicator) {
  const std::string file = (std::filesystem::path(app_indicator_get_icon_theme_path(indicator)) /
                            (std::string(app_indicator_get_icon(indicator)) + ".png"))
                               .string();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(file.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  // Handled here, so GTK's own "activate" (on the left press) never comes.
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), indicator);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), indicator);
  g_signal_connect(icon, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) { open_menu(self); }), indicator);
  return icon;
}

void unfallback_icon(AppIndicator*, GtkStatusIcon* icon) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

// The indicator with that fallback.
GType indicator_type() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    return g_type_register_static_simple(
        APP_INDICATOR_TYPE, "ParlowenTrayIndicator", parent.class_size,
        [](gpointer klass, gpointer) {
          auto* indicator = static_cast<AppIndicatorClass*>(klass);
          indicator->fallback = fallback_icon;
          indicator->unfallback = unfallback_icon;
        },
        parent.instance_size, nullptr, GTypeFlags{});
  }();
  return type;
}

std::filesystem::path runtime_dir() {
  const char* dir = g_get_user_runtime_dir();
  return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(std::string_view id, std::span<const unsigned char> png,
                                           std::function<void(std::string_view)> on_item,
                                           std::function<void(TrayClick)> on_click) {
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &err);
  g_object_unref(stream);
  if (!pixbuf) {
    std::string cause = err ? err->message : "not an image";
    g_clear_error(&err);
    return error::fail(error::AppError::general("Failed to load tray icon: " + cause));
  }

  std::unique_ptr<Tray> tray(new Tray());
  tray->on_item_ = std::move(on_item);
  tray->on_click_ = std::move(on_click);
  // The indicator takes an icon name and a folder: a private one, only ours.
  std::string tmpl = (runtime_dir() / "parlowen-tray-XXXXXX").string();
  if (!g_mkdtemp_full(tmpl.data(), 0700)) {
    g_object_unref(pixbuf);
    return error::fail(std::error_code(errno, std::generic_category()));
  }
  tray->icon_dir_ = tmpl;
  const auto icon_file = tray->icon_dir_ / "parlowen-tray.png";
  const bool saved = gdk_pixbuf_save(pixbuf, icon_file.c_str(), "png", &err, nullptr) != 0;
  g_object_unref(pixbuf);
  if (!saved) {
    std::string cause = err ? err->message : "cannot write";
    g_clear_error(&err);
    return error::fail(error::ShellError{"cannot write the tray icon: " + cause});
  }

  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& item : kItems) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text);
    g_object_set_data(G_OBJECT(widget), "parlowen-item", const_cast<char*>(item.id));
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                       auto* t = static_cast<Tray*>(self);
                       if (t->on_item_)
                         t->on_item_(static_cast<const char*>(g_object_get_data(G_OBJECT(w), "parlowen-item")));
                     }),
                     tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    if (std::string_view(item.id) == "toggle_recording") tray->recording_item_ = widget;
  }
  gtk_widget_show_all(tray->menu_);

  const std::string indicator_id(id);
  // As app_indicator_new_with_path() makes it, of our type.
  tray->indicator_ = static_cast<AppIndicator*>(g_object_new(indicator_type(), "id", indicator_id.c_str(), "category",
                                                             "ApplicationStatus", "icon-name", "parlowen-tray",
                                                             "icon-theme-path", tray->icon_dir_.c_str(), nullptr));
  if (!tray->indicator_) return error::fail(error::ShellError{"cannot create the tray icon"});
  g_object_set_data(G_OBJECT(tray->indicator_), kTrayKey, tray.get());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
}

void Tray::clicked(TrayClick click) {
  if (on_click_) on_click_(click);
}

void Tray::set_recording_text(const std::string& text) {
  if (recording_item_) gtk_menu_item_set_label(GTK_MENU_ITEM(recording_item_), text.c_str());
}

}  // namespace parlowen::shell
