#include "commands/logs.h"

#include <system_error>

#include "logging.h"
#include "process.h"
#include "runtime.h"
#include "text.h"

namespace parlowen::commands::logging {

namespace {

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

CommandResult<Null> open_log_directory(const AppHandlePtr& app) {
  auto dir = log_dir(*app);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (!std::filesystem::exists(*dir, ec)) {
    std::filesystem::create_directories(*dir, ec);
    if (ec) return reject(error::IoError{ec, {}}.display());
  }
  auto child = process::spawn(process::Command("xdg-open", {dir->native()}));
  if (!child) return reject(child.error().io() ? child.error().io()->display() : child.error().display());
  // Reaped in the background; the window gets its answer at once.
  auto* rt = &app->runtime();
  rt->run_detached([child = std::make_shared<process::Child>(std::move(*child)), rt]() -> runtime::Task<void> {
    auto waited = rt->spawn_blocking([child] { return child->wait(); });
    (void)co_await std::move(waited);
  });
  return Null{};
}

}  // namespace parlowen::commands::logging
