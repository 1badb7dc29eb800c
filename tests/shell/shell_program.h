#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/gui_fixture.h"

namespace parlowen::test {

// The data folder of the program's identifier on `session`, prepared as a finished start
// leaves it, with `settings` stored on top. Answers the failure's text, empty on success.
std::string prepare_data(const GuiSession& session, const std::string& app_id,
                         const std::map<std::string, std::string>& settings);

// The text of the program's log files (empty while there are none).
std::string log_text(const GuiSession& session, const std::string& app_id);

// The tray's menu as the program exports it over dbusmenu on the session bus.
class TrayMenu {
 public:
  TrayMenu(const GuiSession& session, std::string app_id) : session_(session), app_id_(std::move(app_id)) {}

  // The menu's object path, once the program has exported it.
  std::optional<std::string> path() const;
  // The items as (id, label), in order; empty while the menu cannot be read. The menu is
  // answered on the event-loop thread, so an answer also means that set-up has returned.
  std::vector<std::pair<int, std::string>> items() const;
  std::vector<std::string> labels() const;
  // Chooses the item labelled `label`, as a click does.
  bool choose(const std::string& label) const;

 private:
  const GuiSession& session_;
  std::string app_id_;
};

}  // namespace parlowen::test
