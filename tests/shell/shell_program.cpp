/*
 * Prepares a program's data folder, reads its logs and drives its tray menu from outside. The
 * settings go straight into the database through the program's own start-up code. The menu is
 * reached by running gdbus in the session and matching its printed text: the object path is found
 * first, then the items, and a choice sends the id found under a label. Nothing is cached, so each
 * call sees the menu as it is then.
 */
#include "shell/shell_program.h"

#include <regex>

#include "db/settings.h"
#include "startup.h"

namespace parlowen::test {

std::string prepare_data(const GuiSession& session, const std::string& app_id,
                         const std::map<std::string, std::string>& settings) {
  auto conn = startup::prepare_database(session.data_dir(app_id));
  if (!conn) return conn.error();
  for (const auto& [key, value] : settings)
    if (auto r = db::settings::set(*conn, key, value); !r) return r.error().display();
  return {};
}

std::string log_text(const GuiSession& session, const std::string& app_id) {
  std::string text;
  // With an error code, a missing folder gives an empty iteration instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(session.data_dir(app_id) / "logs", ec)) text += read_text(e.path());
  return text;
}

std::optional<std::string> TrayMenu::path() const {
  auto out = session_.tool("gdbus", {"introspect", "--session", "--dest", app_id_, "--object-path",
                                     "/org/ayatana/NotificationItem", "--recurse"});
  if (!out || !out->status.success()) return std::nullopt;
  std::smatch m;
  static const std::regex node(R"(node (/org/ayatana/NotificationItem/[^ ]+/Menu) )");
  if (!std::regex_search(out->stdout_text, m, node)) return std::nullopt;
  return m[1].str();
}

std::vector<std::pair<int, std::string>> TrayMenu::items() const {
  std::vector<std::pair<int, std::string>> found;
  const auto menu = path();
  if (!menu) return found;
  // Asks for the tree below the root item 0, to unlimited depth (-1), with no filter on
  // properties. The "--" keeps gdbus from taking -1 as an option.
  auto out = session_.tool("gdbus", {"call", "--session", "--dest", app_id_, "--object-path", *menu, "--method",
                                     "com.canonical.dbusmenu.GetLayout", "0", "--", "-1", "@as []"});
  if (!out || !out->status.success()) return found;
  // The text <(5, {'label': <'Quit'> gives (5, "Quit"). Since [^}]* cannot leave an item's
  // property list, an item without a label does not borrow the next one's.
  static const std::regex item(R"(<\((\d+), \{[^}]*'label': <'([^']*)'>)");
  for (std::sregex_iterator it(out->stdout_text.begin(), out->stdout_text.end(), item), end; it != end; ++it)
    found.emplace_back(std::stoi((*it)[1].str()), (*it)[2].str());
  return found;
}

std::vector<std::string> TrayMenu::labels() const {
  std::vector<std::string> labels;
  for (const auto& [id, text] : items()) labels.push_back(text);
  return labels;
}

bool TrayMenu::choose(const std::string& label) const {
  const auto menu = path();
  if (!menu) return false;
  for (const auto& [id, text] : items()) {
    if (text != label) continue;
    auto out = session_.tool("gdbus", {"call", "--session", "--dest", app_id_, "--object-path", *menu, "--method",
                                       "com.canonical.dbusmenu.Event", std::to_string(id), "'clicked'", "<0>", "0"});
    // True means that the call was answered; callers wait for the visible effect themselves.
    return out && out->status.success();
  }
  return false;
}

}  // namespace parlowen::test
