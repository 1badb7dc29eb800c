/*
 * Keeps a WebKit view usable when its web process dies, and settles where that process may store
 * data. recover_page ties a Watch to the view; finished loads feed its ReloadBudget, and
 * on_terminated asks the budget whether to queue another load or to swap the view for a text
 * through give_up. The shader cache functions work as a pair: keep_shader_cache_off_disk leaves a
 * flag that restore_shader_cache reads, so the second has no effect unless the first ran and set
 * the variable itself.
 */
#include "shell/page_process.h"

#include <gtk/gtk.h>

#include "logging.h"
#include "paths.h"

namespace parlowen::shell {

namespace {

constexpr const char* kTarget = "parlowen_lib::shell";
constexpr const char* kShaderCacheVariable = "MESA_SHADER_CACHE_DISABLE";
bool shader_cache_set = false;  // by keep_shader_cache_off_disk

// Owned by the view as object data and freed with it; the signal handlers only borrow the raw
// pointer.
struct Watch {
  std::string label;
  std::string uri;
  std::function<bool()> recording;
  ReloadBudget budget;
};

// The window shows the text in place of the view. The view lives on with the window, so
// whoever holds it (events, answers) still finds it.
void give_up(WebKitWebView* view, bool recording) {
  GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view));
  if (!GTK_IS_CONTAINER(parent)) return;
  // Removing the view drops the container's reference, so another is taken first and tied to the
  // parent, which releases the view when it is itself finalized.
  g_object_set_data_full(G_OBJECT(parent), "parlowen-stopped-view", g_object_ref(view), g_object_unref);
  gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view));
  GtkWidget* text = gtk_label_new(recording ? kPageStoppedWhileRecordingText : kPageStoppedText);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_widget_set_margin_start(text, 16);
  gtk_widget_set_margin_end(text, 16);
  // A see-through window (the overlay) paints no background of its own.
  gtk_widget_set_app_paintable(parent, FALSE);
  gtk_container_add(GTK_CONTAINER(parent), text);
  gtk_widget_show(text);
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, Watch* watch) {
  const auto why = termination_reason(reason);
  if (!watch->budget.ended(ReloadBudget::Clock::now())) {
    log::error(kTarget, "Page of {} ended: its web process {}; {} times in a row, so it is not loaded again",
               watch->label, why, watch->budget.in_a_row());
    // The function is asked at this moment, not when the watch was set up; an empty one counts as
    // not recording.
    give_up(view, watch->recording && watch->recording());
    return;
  }
  log::error(kTarget, "Page of {} ended: its web process {}; loading it again", watch->label, why);
  // From the loop, once WebKit is done with the process that ended.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        // The queued call holds a reference to the view but none to the Watch, so it looks the
        // Watch up again and loads nothing if it is gone.
        auto* v = WEBKIT_WEB_VIEW(data);
        if (auto* w = static_cast<Watch*>(g_object_get_data(G_OBJECT(v), "parlowen-page-watch")))
          webkit_web_view_load_uri(v, w->uri.c_str());
        return G_SOURCE_REMOVE;
      },
      g_object_ref(view), g_object_unref);
}

}  // namespace

bool ReloadBudget::ended(Clock::time_point at) {
  // A load finished at 0 s and an end at 30 s clear the row, so this end counts as 1. With ends at
  // 10 s after each load the count goes 1, 2, 3 (load again), then 4, which is over kLimit and
  // answers false.
  if (loaded_at_ && at - *loaded_at_ >= kSettled) in_a_row_ = 0;
  // Forgotten after each end, so a process that dies before its page finishes loading is not
  // measured from an earlier load.
  loaded_at_.reset();
  ++in_a_row_;
  return in_a_row_ <= kLimit;
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated by the API";
  }
  return "ended for an unknown reason";
}

void recover_page(WebKitWebView* view, std::string label, std::string uri, std::function<bool()> recording) {
  auto* watch = new Watch{std::move(label), std::move(uri), std::move(recording), {}};
  // Call this once per view: setting the key again frees the previous Watch, while the handlers
  // connected for it would still point there.
  g_object_set_data_full(G_OBJECT(view), "parlowen-page-watch", watch,
                         [](gpointer w) { delete static_cast<Watch*>(w); });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), watch);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, Watch* w) {
                     if (event == WEBKIT_LOAD_FINISHED) w->budget.loaded(ReloadBudget::Clock::now());
                   }),
                   watch);
}

void keep_shader_cache_off_disk() {
  // Mesa's name; a value the user set stays.
  if (g_getenv(kShaderCacheVariable)) return;
  g_setenv(kShaderCacheVariable, "true", TRUE);
  // Stays false when the user had set the variable, even to an empty value, so
  // restore_shader_cache leaves that value for the started program.
  shader_cache_set = true;
}

void restore_shader_cache(process::Command& command) {
  if (shader_cache_set) command.remove_env(kShaderCacheVariable);
}

void keep_page_cache_off_disk(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

WebKitWebContext* make_web_context(const Result<std::filesystem::path>& data_dir,
                                   const Result<std::filesystem::path>& cache_dir) {
  // Private like everything else in those folders, whoever comes first.
  auto store = [](const Result<std::filesystem::path>& base) -> std::optional<std::string> {
    if (!base) return std::nullopt;
    const auto dir = *base / "webkit";
    if (const auto ec = paths::create_private_dirs(dir)) {
      log::warn(kTarget, "WebKit keeps its data in memory: {}: {}", error::quoted(dir.native()), ec.message());
      return std::nullopt;
    }
    return dir.string();
  };
  const auto data = store(data_dir);
  const auto cache = store(cache_dir);
  // Disk storage needs both folders: if either is missing, the manager is ephemeral for data and
  // cache alike.
  WebKitWebsiteDataManager* manager =
      data && cache ? webkit_website_data_manager_new("base-data-directory", data->c_str(), "base-cache-directory",
                                                      cache->c_str(), nullptr)
                    : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  return context;
}

}  // namespace parlowen::shell
