#pragma once

// What the shell's updater operations do, without the shell: "check" answers null or
// {"version", "body", "date"} and keeps the update it found; "download_and_install" installs
// the update of the latest check over the program file, reporting each DownloadEvent, and
// answers null once it is in place.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.h"
#include "runtime.h"
#include "semver.h"
#include "updater/updater.h"

namespace parlowen::updater {

// The installed program file, resolved at the first call: make that call at start-up,
// before an update can be renamed over it.
const std::filesystem::path& program_file();

class Service {
 public:
  // `settings` as settings_from gave them (a failure there is every operation's answer).
  Service(Expected<Settings> settings, semver::Version installed, std::filesystem::path target);

  runtime::Task<Expected<nlohmann::ordered_json>> check();
  runtime::Task<Expected<nlohmann::ordered_json>> download_and_install(EventCallback on_event);

 private:
  Expected<Settings> settings_;
  semver::Version installed_;
  std::filesystem::path target_;
  std::mutex mutex_;
  std::optional<Update> found_;  // by the latest check
  bool installing_ = false;
};

}  // namespace parlowen::updater
