/*
 * Builds a throwaway X11 desktop for GUI tests and runs programs and tools in it. The constructor
 * makes the folders, starts the display server, then the session bus, and learns the address of
 * each from the first line it prints. A failure on the way stores a reason and stops there, so
 * ready() has to be checked before anything is started. Later calls pass the collected addresses
 * and folders to child processes through env().
 */
#include "support/gui_fixture.h"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace parlowen::test {

namespace {

// The first line a child prints, or nothing when it ends or `limit` passes first.
struct FirstLine {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> line;

  // The reader thread keeps the record alive: it may deliver lines after the waiter is gone.
  static process::LineHandler handler(std::shared_ptr<FirstLine> self) {
    return [self = std::move(self)](std::string_view l) {
      std::lock_guard lk(self->mutex);
      // Later lines are dropped, so the value cannot change once wait() has seen it.
      if (!self->line) self->line.emplace(l);
      self->changed.notify_all();
    };
  }
  std::optional<std::string> wait(std::chrono::seconds limit) {
    std::unique_lock lk(mutex);
    // The predicate is tested before sleeping, so a line that came before the wait is not missed.
    // On a timeout `line` is still empty and is returned so.
    changed.wait_for(lk, limit, [&] { return line.has_value(); });
    return line;
  }
};

}  // namespace

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
// With a limit of 100 ms and a quick condition it runs at about 0, 50 and 100 ms, and perhaps once
// more before giving up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

GuiSession::GuiSession() {
  for (const char* sub : {"home", "data", "cache", "config", "runtime"})
    std::filesystem::create_directories(dir_ / sub);
  ::chmod((dir_ / "runtime").c_str(), 0700);

  // Xvfb picks a free display itself and names it on the descriptor given.
  auto xvfb_line = std::make_shared<FirstLine>();
  // Descriptor 1 is standard output, which the line handler reads. With -noreset the server keeps
  // its state when its last client leaves, so programs can come and go.
  process::Command xvfb("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-noreset"});
  xvfb.stdout_sink = process::Sink::Lines;
  xvfb.on_stdout_line = FirstLine::handler(xvfb_line);
  auto x = process::spawn(std::move(xvfb));
  if (!x) {
    error_ = "Xvfb: " + x.error().display();
    return;
  }
  xvfb_.emplace(std::move(*x));
  auto display = xvfb_line->wait(std::chrono::seconds(60));
  if (!display || display->empty()) {
    error_ = "Xvfb named no display";
    return;
  }
  // Xvfb prints the bare number: "99" becomes ":99".
  display_ = ":" + *display;

  auto bus_line = std::make_shared<FirstLine>();
  // With --nofork the daemon stays the process spawned here, so dropping the child stops the bus
  // itself.
  process::Command bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  bus.stdout_sink = process::Sink::Lines;
  bus.on_stdout_line = FirstLine::handler(bus_line);
  auto b = process::spawn(std::move(bus));
  if (!b) {
    error_ = "dbus-daemon: " + b.error().display();
    return;
  }
  bus_.emplace(std::move(*b));
  auto address = bus_line->wait(std::chrono::seconds(60));
  if (!address || address->empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  bus_address_ = *address;
}

GuiSession::~GuiSession() {
  // process::Child kills and reaps by PID when dropped: the bus first, then the display.
  bus_.reset();
  xvfb_.reset();
}

std::map<std::string, std::string> GuiSession::env() const {
  return {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"HOME", (dir_ / "home").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
  };
}

std::filesystem::path GuiSession::data_dir(const std::string& identifier) const { return dir_ / "data" / identifier; }

std::optional<process::Child> GuiSession::start(const std::string& program, const std::vector<std::string>& args,
                                                const std::map<std::string, std::string>& extra_env) {
  process::Command command(program, args);
  for (const auto& [k, v] : env()) command.set_env(k, v);
  // Set after the desktop's own values, so for a name in both the caller's value comes last.
  for (const auto& [k, v] : extra_env) command.set_env(k, v);
  // Opened for appending, so several programs started in one session add to the same file. The
  // handler shares ownership of the stream and the mutex, since lines arrive after this method has
  // returned.
  auto out = std::make_shared<std::ofstream>(stderr_file(), std::ios::app);
  auto mutex = std::make_shared<std::mutex>();
  command.stderr_sink = process::Sink::Lines;
  command.on_stderr_line = [out, mutex](std::string_view line) {
    std::lock_guard lk(*mutex);
    *out << line << '\n';
    // Flushed line by line, so a test polling the file sees a message while the program still
    // runs.
    out->flush();
  };
  auto child = process::spawn(std::move(command));
  if (!child) return std::nullopt;
  return std::move(*child);
}

Result<process::Output> GuiSession::tool(const std::string& program, std::vector<std::string> args) const {
  process::Command command(program, std::move(args));
  for (const auto& [k, v] : env()) command.set_env(k, v);
  return process::run(std::move(command));
}

std::vector<std::string> GuiSession::visible_windows(const std::string& title) const {
  std::vector<std::string> ids;
  // xdotool matches a regular expression; the anchors keep "Settings" from also finding "Settings
  // - Audio".
  auto out = tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!out) return ids;
  std::istringstream lines(out->stdout_text);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

std::vector<std::string> GuiSession::visible_windows(const std::string& title, pid_t pid) const {
  std::vector<std::string> ids;
  for (const auto& id : visible_windows(title)) {
    auto owner = tool("xdotool", {"getwindowpid", id});
    // xdotool ends its answer with a newline, so pid 1234 is compared as "1234\n". A window whose
    // owner cannot be read is left out.
    if (owner && owner->stdout_text == std::to_string(pid) + "\n") ids.push_back(id);
  }
  return ids;
}

std::filesystem::path stand_in_xdg_open(const std::filesystem::path& dir, const std::filesystem::path& opened) {
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable. "$*" joins the arguments with spaces into one line. The path stands in
  // single quotes in the script, so it must not contain one.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened.string() << "'\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  return bin;
}

}  // namespace parlowen::test
