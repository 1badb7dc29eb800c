#include "logging.h"

#include <spdlog/spdlog.h>

namespace parlowen::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  return spdlog::level::info;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  spdlog::default_logger_raw()->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace parlowen::log
