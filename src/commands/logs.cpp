#include "commands/logs.h"

#include <chrono>
#include <memory>
#include <system_error>

#include "logging.h"
#include "process.h"
#include "runtime.h"
#include "text.h"

namespace parlowen::commands::logging {

namespace {

constexpr const char* kTarget = "parlowen_lib::commands::logging";
// How long xdg-open has to report that nothing could open the folder.
constexpr auto kOpenerVerdict = std::chrono::seconds(3);

CommandResult<std::filesystem::path> log_dir(AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return reject_shell(data.error());
  return *data / "logs";
}

}  // namespace

CommandResult<Null> log_from_frontend(const std::string& level, const std::string& message) {
  auto chosen = log::Level::Info;
  if (level == "error") chosen = log::Level::Error;
  if (level == "warn") chosen = log::Level::Warn;
  if (level == "debug") chosen = log::Level::Debug;
  log::write(chosen, kFrontendTarget, message);
  return Null{};
}

CommandResult<std::string> get_log_directory(AppHandle& app) {
  auto dir = log_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return text::utf8_lossy(dir->native());
}

runtime::Task<CommandResult<Null>> open_log_directory(AppHandlePtr app) {
  auto dir = log_dir(*app);
  if (!dir) co_return std::unexpected(dir.error());
  std::error_code ec;
  if (!std::filesystem::exists(*dir, ec)) {
    std::filesystem::create_directories(*dir, ec);
    if (ec) co_return reject(error::IoError{ec, {}}.display());
  }
  const std::string shown = text::utf8_lossy(dir->native());
  auto child = process::spawn(process::Command("xdg-open", {dir->native()}));
  if (!child) {
    const std::string reason = child.error().io() ? child.error().io()->display() : child.error().display();
    log::warn(kTarget, "Failed to open the log folder {}: {}", shown, reason);
    co_return reject(reason);
  }
  // Watched on a thread of its own, never on the blocking pool: a file browser that the
  // opener became may run for as long as its window is open. An opener that cannot open the
  // folder ends soon with a failure; one still running after that while is the file browser
  // itself, reaped when it ends, or let go at the program's end.
  auto opener = std::make_shared<process::Child>(std::move(*child));
  using Verdict = Result<std::optional<process::ExitStatus>>;
  auto waited = runtime::await_done<Verdict>([&](runtime::Done<Verdict> done) {
    auto told = std::make_shared<runtime::Done<Verdict>>(std::move(done));
    auto watch = [opener, told](std::stop_token stop) {
      auto verdict = opener->wait_until(std::chrono::steady_clock::now() + kOpenerVerdict, stop);
      const bool running = verdict && !*verdict;
      (*told)(std::move(verdict));
      if (!running) return;
      auto ended = opener->wait_until(std::chrono::steady_clock::time_point::max(), stop);
      if (ended && !*ended) opener->release();
    };
    try {
      app->runtime().start_thread(std::move(watch));
    } catch (const std::exception& e) {
      log::warn(kTarget, "Failed to watch the opener of the log folder {}: {}", shown, e.what());
      (*told)(opener->try_wait());
    }
  });
  auto ended = co_await std::move(waited);
  if (ended && *ended && !(*ended)->success()) {
    log::warn(kTarget, "Failed to open the log folder {}: xdg-open ended with {}", shown, (*ended)->describe());
    co_return reject("No application could open the log folder " + shown);
  }
  co_return Null{};
}

}  // namespace parlowen::commands::logging
