#include "commands/logs.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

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
  auto opener = std::make_shared<process::Child>(std::move(*child));
  auto* rt = &app->runtime();
  // An opener that cannot open the folder ends soon with a failure; one still running after
  // that while is the file browser itself, reaped in the background.
  auto waited = rt->spawn_blocking([opener]() -> Result<std::optional<process::ExitStatus>> {
    const auto deadline = std::chrono::steady_clock::now() + kOpenerVerdict;
    for (;;) {
      auto ended = opener->try_wait();
      if (!ended || *ended || std::chrono::steady_clock::now() >= deadline) return ended;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto ended = co_await std::move(waited);
  if (ended && *ended && !(*ended)->success()) {
    log::warn(kTarget, "Failed to open the log folder {}: xdg-open ended with {}", shown, (*ended)->describe());
    co_return reject("No application could open the log folder " + shown);
  }
  if (ended && !*ended) {
    rt->run_detached([opener, rt]() -> runtime::Task<void> {
      auto reaped = rt->spawn_blocking([opener] { return opener->wait(); });
      (void)co_await std::move(reaped);
    });
  }
  co_return Null{};
}

}  // namespace parlowen::commands::logging
