/*
 * Filters log lines, makes their text fit on one line and hands them to spdlog, which sends each
 * to standard error and to a file per UTC day. A line goes through write(), which asks the
 * installed filter, escapes control characters and calls spdlog's default logger; both sinks then
 * lay it out with their own LineFormatter. init() builds the sinks, makes their logger the default
 * and publishes the filter last, and that filter pointer also marks the logger as installed. The
 * file sink compares the day's file name at each line and prunes old files before it opens a new
 * one.
 */
#include "logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "error.h"
#include "paths.h"

namespace parlowen::log {

namespace {

// Counts the day's own file: pruning leaves at most 13 when it can delete what it picks, and
// opening may then add the fourteenth.
constexpr std::size_t kMaxDailyFiles = 14;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
  }
  // Reached only by a value outside the enumerators, since each named level returns above.
  return spdlog::level::info;
}

// Set once by `init`; before that every line goes to spdlog's default logger unfiltered.
std::atomic<const Filter*> installed_filter{nullptr};

// Strips spaces and tabs only. The result is a view into the caller's text, so it lives no longer
// than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> level_named(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 0x7f.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  // Level has nothing below Debug, so "trace" is accepted as its equal.
  if (lower == "debug" || lower == "trace") return Level::Debug;
  return std::nullopt;
}

// "2025-03-14T09:05:02.123456Z  INFO target: message": UTC, the level right-aligned in
// five characters (the console colours it).
class LineFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // Rounding down rather than toward zero keeps the remainder between 0 and 999999 microseconds,
    // even for a time before 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(msg.time);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(msg.time - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    fmt::format_to(fmt::appender(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    // The two offsets enclose only the level text; the console sink colours that range, and the
    // file sink ignores it.
    msg.color_range_start = dest.size();
    fmt::format_to(fmt::appender(dest), "{:>5}", level_text(msg.level));
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // The formatter holds no state, so a new one serves as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  static std::string_view level_text(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::critical:
      case spdlog::level::err:
        return "ERROR";
      case spdlog::level::warn:
        return "WARN";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::debug:
        return "DEBUG";
      default:
        return "TRACE";
    }
  }
};

// The day's file, opened for appending; every line is written at once, on the thread
// that logs it. A new UTC day (by `clock`) starts a new file; when that one cannot be
// opened the lines go on into the old one.
class DailyFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyFileSink(std::filesystem::path dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}
  ~DailyFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the first day's file; the error of the folder or the file.
  std::error_code start() {
    if (auto ec = paths::create_private_dirs(dir_)) return ec;
    // Remembered so that sink_it_ can tell when the day has changed.
    name_ = daily_file_name(clock_());
    auto fd = open_file(name_);
    if (!fd) return fd.error();
    fd_ = *fd;
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Runs under base_sink's mutex, so name_ and fd_ need no lock of their own. The file name
    // stands for the day: a different name means a new one has begun.
    if (auto name = daily_file_name(clock_()); name != name_) {
      // Set before the open is tried, so a failure is reported once and not repeated for every
      // line of that day.
      name_ = name;
      // The old descriptor is closed only after the new file is open, which leaves fd_ usable when
      // the open fails.
      if (auto fd = open_file(name)) {
        ::close(fd_);
        fd_ = *fd;
      } else {
        std::fprintf(stderr, "Couldn't create writer for logs: %s\n", error::IoError{fd.error(), {}}.display().c_str());
      }
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // write may take only part of the line; the loop goes on from the first byte not yet
      // written.
      const auto n = ::write(fd_, p, left);
      // A signal that interrupts the call before any byte is written is no failure, so the same
      // bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      // On any other failure the rest of this line is dropped; logging does not report it or stop
      // the caller.
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing to do: sink_it_ keeps no buffer between lines.
  void flush_() override {}

 private:
  std::expected<int, std::error_code> open_file(const std::string& name) {
    prune_daily_files(dir_, kMaxDailyFiles);
    // O_APPEND puts each write at the file's current end, so a restart on the same day continues
    // the file. O_CLOEXEC keeps the descriptor out of programs this one executes.
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    struct stat st {};
    // The mode given to open applies only to a file it creates, so an existing one is narrowed
    // here.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);  // a day's file from before
    return fd;
  }

  std::filesystem::path dir_;
  Clock clock_;
  std::string name_;
  int fd_ = -1;
};

}  // namespace

namespace {

// In UTF-8 the C1 controls U+0080 to U+009F are the byte 0xc2 followed by 0x80 to 0x9f. So c2 9b
// counts, while c2 a0 (a no-break space) or a lone c2 at the end does not.
bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// Lets write() pass ordinary messages on without building a copy. It must find the same characters
// that escape() rewrites, or some would slip through unescaped.
bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || is_c1_at(text, i)) return true;
  }
  return false;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (is_c1_at(text, i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  // Acquire pairs with the release store in init(), so a thread that sees the pointer also sees
  // the finished filter.
  if (const auto* filter = installed_filter.load(std::memory_order_acquire); filter && !filter->enabled(level, target))
    return;
  // One call, one line: text from outside (feeds, servers, archives, pages) cannot start a
  // line of its own nor steer a terminal.
  if (needs_escape(message)) {
    // The message is passed as an argument and not as the format, so braces in it are not read as
    // placeholders.
    spdlog::default_logger_raw()->log(to_spdlog(level), "{}: {}", target, escape(message));
  } else {
    spdlog::default_logger_raw()->log(to_spdlog(level), "{}: {}", target, message);
  }
}

// One bad item rejects the whole list, while empty items are skipped; a list with no item at all
// is rejected too. Of several plain levels the last one counts. For example, "warn, a::b=debug"
// lets warnings through in general and debug lines for targets beginning with a::b.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    const auto item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = level_named(item);
        if (!level) return std::nullopt;
        filter.level_ = *level;
      } else {
        const auto target = trim(item.substr(0, eq));
        auto level = level_named(trim(item.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.targets_.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest first lets enabled() stop at its first match. The sort is stable, so when a target is
  // given twice the earlier item wins.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

Filter Filter::from_environment() {
  const char* text = std::getenv(kFilterVariable);
  if (!text) return Filter();
  return parse(text).value_or(Filter());
}

// Levels are declared from Error to Debug, so a smaller value is more severe and "<=" means at
// least that severe. The match is on plain text: "a::b" also covers "a::bc".
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& [prefix, max] : targets_) {
    if (target.starts_with(prefix)) return level <= max;
  }
  return level <= level_;
}

std::string daily_file_name(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Zero-padded fields make the order of names the order of dates, which prune_daily_files relies
  // on.
  return fmt::format("parlowen.{:04}-{:02}-{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void prune_daily_files(const std::filesystem::path& dir, std::size_t max_files) {
  struct File {
    std::filesystem::path path;
    std::optional<std::pair<std::int64_t, std::uint32_t>> birth;
  };
  std::vector<File> files;
  std::error_code ec;
  // A folder that cannot be opened yields no entries, so nothing is deleted.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("parlowen") || !name.ends_with("log") || !entry.is_regular_file(ec)) continue;
    File file{entry.path(), std::nullopt};
    struct statx stx {};
    // A successful call is not enough: the mask tells whether the file system supplied a birth
    // time.
    if (::statx(AT_FDCWD, entry.path().c_str(), 0, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME))
      file.birth = std::pair<std::int64_t, std::uint32_t>(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    files.push_back(std::move(file));
  }
  if (files.size() < max_files) return;
  // Birth times are used only if every file has one; comparing some pairs by birth and others by
  // name could give a contradictory order.
  const bool all_born = std::all_of(files.begin(), files.end(), [](const File& f) { return f.birth.has_value(); });
  // Files born in one tick of the file system's clock keep the order of their dates.
  std::sort(files.begin(), files.end(), [all_born](const File& a, const File& b) {
    if (all_born && *a.birth != *b.birth) return *a.birth < *b.birth;
    return a.path.filename() < b.path.filename();
  });
  // With 15 files and a limit of 14, i takes 0 and 1, so the two oldest go and 13 stay. A file
  // that cannot be removed is passed over.
  for (std::size_t i = 0; i + max_files - 1 < files.size(); ++i) std::filesystem::remove(files[i].path, ec);
}

Expected<void> init(const std::filesystem::path& logs_dir, Options options) {
  static std::mutex once;
  std::lock_guard<std::mutex> lk(once);
  if (installed_filter.load())
    return std::unexpected(std::string("failed to set global default subscriber: a logger is already installed"));

  auto file = std::make_shared<DailyFileSink>(logs_dir, std::move(options.clock));
  // Opened before anything is installed, so after a failure the default logger is untouched and
  // init() can be called again.
  if (auto ec = file->start())
    return std::unexpected("failed to create log file appender: " + error::IoError{ec, {}}.display());
  file->set_formatter(std::make_unique<LineFormatter>());

  auto console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(options.color ? spdlog::color_mode::always
                                                                                         : spdlog::color_mode::never);
  console->set_formatter(std::make_unique<LineFormatter>());

  auto logger = std::make_shared<spdlog::logger>("parlowen", spdlog::sinks_init_list{console, file});
  // spdlog's own threshold would drop debug lines; the choice is left to the filter in write().
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  // Stored after the logger is in place, so a thread that finds the filter also finds the new
  // logger.
  installed_filter.store(new Filter(std::move(options.filter)),
                         std::memory_order_release);  // lives as long as the process
  return {};
}

Expected<void> init(const std::filesystem::path& logs_dir) {
  const char* no_color = std::getenv("NO_COLOR");
  return init(logs_dir, Options{Filter::from_environment(), !(no_color && *no_color), Options().clock});
}

}  // namespace parlowen::log
