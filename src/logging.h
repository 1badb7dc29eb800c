#pragma once

// The program's log: lines with a level and a target, and the PARLOWEN_LOG filter that
// chooses which are written.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace parlowen::log {

enum class Level { Error, Warn, Info, Debug };

// Writes one line with its level and target (the module path, such as
// "parlowen_lib::audio::devices") to the program's logger. Once `init` has run, the
// filter decides whether the line is written at all. The message is written through
// escape() when it holds a control character.
void write(Level level, std::string_view target, std::string_view message);

// The text with its control characters written out: "\n", "\r", "\t", "\x1b" for the
// other C0 ones and DEL, "\u{9b}" for the C1 ones; everything else as it is.
std::string escape(std::string_view text);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "PARLOWEN_LOG";

// Which lines are written: comma-separated items, each a level name (error, warn, info,
// debug, trace) or target=level; a target item applies to every target that begins with
// its text, the longest such item winning. Other targets take the plain level item, else
// INFO.
class Filter {
 public:
  Filter() = default;  // INFO and up for every target
  // None when the text is not a directive list.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter of the environment variable: unset or unparsable gives the default.
  static Filter from_environment();

  bool enabled(Level level, std::string_view target) const;

 private:
  Level level_ = Level::Info;
  std::vector<std::pair<std::string, Level>> targets_;  // longest first
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The daily file for the UTC day of `t`: "parlowen.YYYY-MM-DD.log".
std::string daily_file_name(std::chrono::system_clock::time_point t);

// When `dir` holds `max_files` or more daily files (names beginning "parlowen" and ending
// "log"), deletes the oldest until `max_files - 1` remain, leaving room for the day's file:
// oldest by birth time where the file system reports one, else by the date in the name.
void prune_daily_files(const std::filesystem::path& dir, std::size_t max_files);

struct Options {
  Filter filter;
  bool color = true;                                              // escape sequences on the console
  Clock clock = [] { return std::chrono::system_clock::now(); };  // picks the day's file
};

// Installs the program's logger once: the filter, a console writer on standard error and
// the daily file in `logs_dir` (created with its parents; at most 14 files). A failure
// answers the line that stops start-up ("failed to create log file appender: {}", or
// "failed to set global default subscriber: {}" when a logger is already installed).
Expected<void> init(const std::filesystem::path& logs_dir, Options options);
// The same with the filter from the environment and colour unless NO_COLOR is non-empty.
Expected<void> init(const std::filesystem::path& logs_dir);

}  // namespace parlowen::log
