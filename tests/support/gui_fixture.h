#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "support/temp_dir.h"

namespace parlowen::test {

// A private desktop for the shell's tests: Xvfb on a free display (no TCP), a session bus
// of its own, and fresh HOME and XDG folders. Every process it starts is stopped by its
// PID when it goes.
class GuiSession {
 public:
  GuiSession();
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  // Whether Xvfb and the bus came up; the reason otherwise.
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The environment a program of this desktop runs with.
  std::map<std::string, std::string> env() const;
  // The application data folder for `identifier`.
  std::filesystem::path data_dir(const std::string& identifier) const;

  // Starts `program` on this desktop; its standard error goes to `stderr_file()`.
  std::optional<process::Child> start(const std::string& program, const std::vector<std::string>& args = {},
                                      const std::map<std::string, std::string>& extra_env = {});
  // Runs a tool of this desktop (xdotool, import, gdbus) to its end.
  Result<process::Output> tool(const std::string& program, std::vector<std::string> args) const;

  // Ids of the visible windows whose title is exactly `title`.
  std::vector<std::string> visible_windows(const std::string& title) const;
  // The same among the windows of the process `pid`.
  std::vector<std::string> visible_windows(const std::string& title, pid_t pid) const;

  std::filesystem::path stderr_file() const { return dir_ / "program.stderr"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string error_;
  std::string display_;
  std::string bus_address_;
  std::optional<process::Child> xvfb_;
  std::optional<process::Child> bus_;
};

// The whole content of a file, empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

// A folder holding a stand-in xdg-open that appends its arguments to `opened`, one call a
// line; put it first on a program's PATH.
std::filesystem::path stand_in_xdg_open(const std::filesystem::path& dir, const std::filesystem::path& opened);

// Polls `condition` until it holds or `limit` has passed; answers whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace parlowen::test
