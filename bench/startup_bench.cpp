// Start-up to first paint: from the process's start to the main page's load-finished. The
// program (set-up completed, fresh folders every run) against a bare one-window WebKitGTK
// program showing a page of the same size and window size, in alternating pairs on one
// private Xvfb desktop.
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "build_config.h"
#include "config/assets.h"
#include "config/window.h"
#include "db/settings.h"
#include "pairs.h"
#include "parlowen_ui_assets.h"
#include "startup.h"
#include "support/gui_fixture.h"

namespace parlowen {
namespace {

// The bytes the main page loads: index.html and the files of the set it names.
std::size_t main_page_bytes() {
  const config::AssetSet set(ui_assets::program());
  const std::string index = set.get("/index.html").value_or("");
  std::size_t total = index.size();
  for (const auto& f : set.files())
    if (f.path != "/index.html" && index.find(f.path) != std::string::npos) total += f.length;
  return total;
}

// Starts `command` and answers the seconds until it printed a line containing `marker` on
// standard error; a negative number when it ended or stayed silent for a minute.
double time_to_line(process::Command command, const std::string& marker) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  auto seen = std::make_shared<Seen>();
  command.stderr_sink = process::Sink::Lines;
  command.on_stderr_line = [seen, marker](std::string_view line) {
    if (line.find(marker) == std::string_view::npos) return;
    std::lock_guard lk(seen->mutex);
    if (!seen->at) seen->at = std::chrono::steady_clock::now();
    seen->changed.notify_all();
  };
  const auto start = std::chrono::steady_clock::now();
  auto child = process::spawn(std::move(command));
  if (!child) return -1;
  std::unique_lock lk(seen->mutex);
  seen->changed.wait_for(lk, std::chrono::minutes(1), [&] { return seen->at.has_value(); });
  const auto at = seen->at;
  lk.unlock();
  child->kill();
  (void)child->wait();
  return at ? std::chrono::duration<double>(*at - start).count() : -1;
}

void BM_StartupToFirstPaint(benchmark::State& state) {
  test::GuiSession desktop;
  if (!desktop.ready()) {
    state.SkipWithError(desktop.error().c_str());
    return;
  }
  const auto& main = config::window_table()[0];
  const std::size_t page_bytes = main_page_bytes();
  int run = 0;

  // A fresh set of per-user folders with a database whose set-up is completed.
  auto fresh_env = [&](process::Command& command) {
    const auto root = desktop.dir() / ("run" + std::to_string(run++));
    for (const char* sub : {"home", "data", "cache", "config", "runtime"})
      std::filesystem::create_directories(root / sub);
    ::chmod((root / "runtime").c_str(), 0700);
    for (const auto& [k, v] : desktop.env()) command.set_env(k, v);
    command.set_env("HOME", (root / "home").string());
    command.set_env("XDG_DATA_HOME", (root / "data").string());
    command.set_env("XDG_CACHE_HOME", (root / "cache").string());
    command.set_env("XDG_CONFIG_HOME", (root / "config").string());
    command.set_env("XDG_RUNTIME_DIR", (root / "runtime").string());
    return root;
  };

  // A killed program's bus name must be gone, or the next start hands over to it.
  auto name_released = [&] {
    return test::wait_until([&] {
      auto out = desktop.tool(
          "gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                    "--method", "org.freedesktop.DBus.NameHasOwner", build_config::kAppId});
      return out && out->stdout_text.find("false") != std::string::npos;
    });
  };
  bench::Pairs pairs;
  bool failed = false;
  auto ours = [&] {
    process::Command command(PARLOWEN_PROGRAM);
    const auto root = fresh_env(command);
    auto conn = startup::prepare_database(root / "data" / build_config::kAppId);
    if (!conn || !db::settings::set(*conn, "setup_completed", "true")) failed = true;
    command.set_env("NO_COLOR", "1");
    command.set_env("PARLOWEN_LOG", "parlowen_lib::shell=debug");
    const double seconds = time_to_line(std::move(command), "Page of main loaded");
    if (!name_released()) failed = true;
    return seconds;
  };
  auto reference = [&] {
    process::Command command(PARLOWEN_BARE_WINDOW,
                             {std::to_string(main.width), std::to_string(main.height), std::to_string(page_bytes)});
    fresh_env(command);
    return time_to_line(std::move(command), "loaded");
  };
  for (auto _ : state) {
    double a = 0, b = 0;
    if (pairs.ours_first_next()) {
      a = ours();
      b = reference();
    } else {
      b = reference();
      a = ours();
    }
    if (failed || a < 0 || b < 0) {
      state.SkipWithError("a run did not reach its page's load-finished");
      return;
    }
    pairs.add(a, b);
    state.SetIterationTime(a);
  }
  pairs.report(state, "bare_window");
  state.counters["page_bytes"] = static_cast<double>(page_bytes);
}
BENCHMARK(BM_StartupToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace parlowen
