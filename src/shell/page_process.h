#pragma once

// The pages' web process: a window whose page's process ended loads its page again, and the
// caches of that process stay off a disk that may fill.

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "process.h"

namespace parlowen::shell {

// How many times in a row a page is loaded again. A page that had loaded and then ran for
// `kSettled` starts a new row.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLimit = 3;
  static constexpr std::chrono::seconds kSettled{30};

  // The page finished loading at `at`.
  void loaded(Clock::time_point at) { loaded_at_ = at; }
  // The page's process ended at `at`: answers whether to load it again.
  bool ended(Clock::time_point at);
  // The ends counted in the current row.
  int in_a_row() const { return in_a_row_; }

 private:
  int in_a_row_ = 0;
  std::optional<Clock::time_point> loaded_at_;
};

// The log's words for why a web process ended.
std::string_view termination_reason(WebKitWebProcessTerminationReason reason);

// What a window shows in place of a page given up, and while a recording goes on.
inline constexpr const char* kPageStoppedText = "This window stopped working.\nRestart Parlowen to open it again.";
inline constexpr const char* kPageStoppedWhileRecordingText =
    "This window stopped working.\nThe recording goes on: stop it with \"Stop Recording\" in the tray menu, then "
    "restart Parlowen to open the window again.";

// Watches `view`, the view of the window `label` that shows `uri`: when its web process ends,
// one ERROR line names the window and the reason, then the page is loaded again, within the
// budget; past it the window shows kPageStoppedText, or kPageStoppedWhileRecordingText when
// `recording` answers true then (loop thread; lives as long as the view).
void recover_page(WebKitWebView* view, std::string label, std::string uri, std::function<bool()> recording);

// The GL driver's shader cache (written through a mapped file, so a full disk kills the process
// that writes it) stays off the disk. Before any thread starts: it sets the environment that
// the page processes inherit.
void keep_shader_cache_off_disk();
// A program started for the user (a browser through the opener) keeps its shader cache:
// removes what keep_shader_cache_off_disk set.
void restore_shader_cache(process::Command& command);

// WebKit keeps no disk cache for the pages: they come from the program itself, and a recording
// from the loopback server needs none either.
void keep_page_cache_off_disk(WebKitWebContext* context);

// The pages' web context. WebKit's own store (storage, salts, HSTS, caches) lives in `webkit`
// below the program's data and cache folders, not in folders named after the program beside
// them, so that removing the program's folders removes it too; a folder that cannot be had
// keeps that part in memory. The caller owns the answer.
WebKitWebContext* make_web_context(const Result<std::filesystem::path>& data_dir,
                                   const Result<std::filesystem::path>& cache_dir);

}  // namespace parlowen::shell
