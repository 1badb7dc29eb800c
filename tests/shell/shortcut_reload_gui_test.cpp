// reload_global_shortcut from a page of the real program, against real key grabs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>

#include "db/connection.h"
#include "support/shell_program.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;
using Json = WebDriver::Json;
// This initializer builds the object {"ok": null}, so comparing a whole answer with it also fails
// on one that carries "error".
const Json kNull = Json{{"ok", nullptr}};

// Each test begins with the program running, setup completed and Ctrl+Shift+R grabbed by the start
// itself. A test that wants to see a reload register that key must therefore get it released
// first.
class ShortcutReload : public ::testing::Test {
 protected:
  // The order matters: the settings row has to be stored before the driver starts the program, and
  // the tray has to answer before held() means anything.
  void SetUp() override {
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    ASSERT_EQ(prepare_data(desktop, kAppId, {{"setup_completed", "true"}}), "");
    driver.emplace(desktop, kProgram);
    ASSERT_TRUE(driver->ready()) << driver->error();
    pid = driver->program_pid().value_or(0);
    // Set-up has returned once the tray's menu answers: the start's shortcut is in place.
    ASSERT_TRUE(wait_until([&] { return !menu.items().empty(); }));
    ASSERT_TRUE(held()) << "the start registers the default shortcut";
  }

  Json call(const std::string& name, Json args = Json::object()) { return bridge_call(*driver, name, std::move(args)); }
  Json set(const std::string& key, const std::string& value) {
    return call("update_setting", {{"key", key}, {"value", value}});
  }
  // Deletes the row through a second connection while the program runs, so a test can tell a
  // missing row from a stored value. It returns void because ASSERT_TRUE needs that; a failure
  // here ends the helper, not the calling test.
  void remove(const std::string& key) {
    auto conn = db::connection::open(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("DELETE FROM settings WHERE key = ?1", key));
  }
  // Knows about Ctrl+Shift+R alone: with another combination registered it answers false.
  bool held() { return control_shift_r_is_held(desktop.env().at("DISPLAY")); }
  std::vector<std::string> overlay() { return desktop.visible_windows("", pid); }

  // The declaration order counts: menu and driver are built on desktop and are destroyed before
  // it. The driver is optional because it can start only after SetUp has prepared the data.
  GuiSession desktop;
  TrayMenu menu{desktop, kAppId};
  std::optional<WebDriver> driver;
  pid_t pid = 0;
};

TEST_F(ShortcutReload, OffAnswersNullAndTheOldShortcutIsGone) {
  // Storing the setting and applying it are two commands; the grab is looked at only after the
  // reload.
  ASSERT_EQ(set("global_shortcut_enabled", "false"), kNull);
  EXPECT_EQ(call("reload_global_shortcut"), kNull);
  EXPECT_FALSE(held());
}

TEST_F(ShortcutReload, MissingRowsMeanOnWithTheDefaultKey) {
  // Turned off and reloaded first, so that the grab seen after the row is deleted can come only
  // from the second reload and not from the start.
  ASSERT_EQ(set("global_shortcut_enabled", "false"), kNull);
  ASSERT_EQ(call("reload_global_shortcut"), kNull);
  ASSERT_FALSE(held());
  remove("global_shortcut_enabled");
  EXPECT_EQ(call("reload_global_shortcut"), kNull);
  EXPECT_TRUE(held());

  // Moving to K releases R, which makes held() false. Its return to true then shows that the
  // missing key row fell back to the default.
  ASSERT_EQ(set("global_shortcut_key", "CmdOrCtrl+Shift+K"), kNull);
  ASSERT_EQ(call("reload_global_shortcut"), kNull);
  ASSERT_FALSE(held());
  remove("global_shortcut_key");
  EXPECT_EQ(call("reload_global_shortcut"), kNull);
  EXPECT_TRUE(held()) << "CmdOrCtrl+Shift+R";
}

TEST_F(ShortcutReload, AnUnparsableKeyIsRefusedAndLeavesNoShortcut) {
  ASSERT_EQ(set("global_shortcut_key", "CmdOrCtrl+Shift+Foo"), kNull);
  const auto answer = call("reload_global_shortcut");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  // Only the prefix is compared, since the parser's own reason follows the colon.
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Invalid shortcut \"CmdOrCtrl+Shift+Foo\": "))
      << answer.dump();
  // The start had registered the default, so this also shows that a refused key does not leave the
  // earlier shortcut in force.
  EXPECT_FALSE(held());
}

TEST_F(ShortcutReload, TwiceWithTheSameSettingsLeavesOneRegistration) {
  EXPECT_EQ(call("reload_global_shortcut"), kNull);
  EXPECT_EQ(call("reload_global_shortcut"), kNull);
  // Each press toggles the overlay once: two registrations would show and hide it at once, so
  // that no press shows it.
  ASSERT_TRUE(press_until(desktop, "ctrl+shift+r", [&] { return overlay().size() == 1; }));
  // Sent exactly once: a further press would toggle the overlay back into view.
  ASSERT_TRUE(desktop.tool("xdotool", {"key", "ctrl+shift+r"}));
  EXPECT_TRUE(wait_until([&] { return overlay().empty(); }));
}

TEST_F(ShortcutReload, AHeldCombinationAnswersTheRegistrationFailure) {
  // The program must let go of the combination before the other client can grab it. That grab then
  // lives to the end of the test, so it is still in place when the reload tries to register.
  ASSERT_EQ(set("global_shortcut_enabled", "false"), kNull);
  ASSERT_EQ(call("reload_global_shortcut"), kNull);
  ControlShiftRGrab other(desktop.env().at("DISPLAY"));
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(set("global_shortcut_enabled", "true"), kNull);
  const auto answer = call("reload_global_shortcut");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Failed to register shortcut: ")) << answer.dump();
}

// Every form the settings page's recorder can write (the list its own helpers make) either
// registers or answers the registration's failure; none is refused as unparsable.
TEST_F(ShortcutReload, EveryRecordableFormRegistersOrAnswersTheRegistrationFailure) {
  Json forms = Json::array();
  std::ifstream list(PARLOWEN_PAGE_ACCELERATORS);
  ASSERT_TRUE(list) << PARLOWEN_PAGE_ACCELERATORS;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) forms.push_back(line);
  ASSERT_FALSE(forms.empty());

  // In the page, one after another; in pieces, each well within the driver's script limit on a
  // loaded machine.
  constexpr std::size_t kPiece = 50;
  Json answers = Json::array();
  for (std::size_t from = 0; from < forms.size(); from += kPiece) {
    // The upper end is clamped to the list: 120 forms give the pieces 0 to 50, 50 to 100 and 100
    // to 120.
    const Json piece(forms.begin() + static_cast<std::ptrdiff_t>(from),
                     forms.begin() + static_cast<std::ptrdiff_t>(std::min(from + kPiece, forms.size())));
    // The driver appends its completion callback after the given arguments, so the forms are
    // arguments[0] and done is arguments[1]. The list is wrapped in another array to arrive as one
    // argument. Awaiting the update and then the reload for one value before taking the next keeps
    // the answers in the order of the forms.
    auto answered = driver->execute_async(R"(
      const [forms, done] = [arguments[0], arguments[1]];
      const bridge = window.webkit.messageHandlers.parlowen;
      (async () => {
        const out = [];
        for (const value of forms) {
          await bridge.postMessage({ cmd: 'update_setting', args: { key: 'global_shortcut_key', value } });
          const a = await bridge.postMessage({ cmd: 'reload_global_shortcut', args: {} });
          out.push(a && Object.prototype.hasOwnProperty.call(a, 'error') ? a.error : null);
        }
        done(out);
      })();)",
                                          Json::array({piece}));
    ASSERT_TRUE(answered) << answered.error();
    for (auto& a : *answered) answers.push_back(std::move(a));
  }
  // The loop below pairs answers and forms by index, so the counts have to agree first.
  ASSERT_EQ(answers.size(), forms.size());
  std::size_t registered = 0;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const auto& a = answers[i];
    if (a.is_null()) {
      ++registered;
      continue;
    }
    // A refusal starting with "Invalid shortcut" fails here, which is how an unparsable form shows
    // up.
    EXPECT_TRUE(a.is_string() && a.get<std::string>().starts_with("Failed to register shortcut: "))
        << forms[i] << ": " << a;
  }
  RecordProperty("registered", static_cast<int>(registered));
  // Without this the test would also pass if every single registration had failed.
  EXPECT_GT(registered, 0u);
}

}  // namespace
}  // namespace parlowen::test
