/*
 * Keeps the state between the two updater operations: check stores what it found, and
 * download_and_install works on that stored update. One mutex guards the found update and the
 * installing flag, and it is held only for short steps, not while a task is awaited. The tasks use
 * the Service after they suspend, so it must outlive them.
 */
#include "updater/service.h"

#include <utility>

namespace parlowen::updater {

const std::filesystem::path& program_file() {
  static const std::filesystem::path file = resolve_program_file();
  return file;
}

Service::Service(Expected<Settings> settings, semver::Version installed, std::filesystem::path target)
    : settings_(std::move(settings)), installed_(std::move(installed)), target_(std::move(target)) {}

runtime::Task<Expected<nlohmann::ordered_json>> Service::check() {
  if (!settings_) co_return std::unexpected(settings_.error());
  auto checking = updater::check(*settings_, installed_);
  auto found = co_await std::move(checking);
  if (!found) co_return std::unexpected(found.error());
  std::lock_guard<std::mutex> lock(mutex_);
  // A check that finds nothing clears an earlier find, so a later install is refused; a check that
  // fails returns above and leaves the earlier find in place.
  found_ = *found;
  co_return *found ? to_json(**found) : nlohmann::ordered_json(nullptr);
}

runtime::Task<Expected<nlohmann::ordered_json>> Service::download_and_install(EventCallback on_event) {
  if (!settings_) co_return std::unexpected(settings_.error());
  if (target_.empty()) co_return std::unexpected(std::string("the installed program file is unknown"));
  Update update;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!found_) co_return std::unexpected(std::string("no update to install: the latest check found none"));
    if (installing_) co_return std::unexpected(std::string("an update is being installed already"));
    installing_ = true;
    // A copy, so a check that finishes during the install cannot change what is being installed.
    update = *found_;
  }
  // Clears the flag on every way out, exceptions included; otherwise one failed install would
  // block the later ones. It is created after the block above has released the mutex, which its
  // destructor locks again.
  struct Done {
    Service& s;
    ~Done() {
      std::lock_guard<std::mutex> lock(s.mutex_);
      s.installing_ = false;
    }
  } done{*this};
  auto installing = updater::download_and_install(std::move(update), settings_->pubkey, target_, std::move(on_event));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(installed.error());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace parlowen::updater
