// The settings and shortcut commands against the recording fake of the shell.
#include <gtest/gtest.h>

#include "commands/settings.h"
#include "db/settings.h"
#include "support/fake_app.h"

namespace parlowen::test {
namespace {

using namespace commands::settings;

class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  void TearDown() override { FakeApp::release(app); }

  // ASSERT works here because the helper returns void; a failure ends the helper, not the calling
  // test.
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(db::settings::set(app->db(), key, value)); }
  // Removing the row differs from storing an empty text: it exercises the fallback for a missing
  // setting. DELETE also succeeds when no row matches.
  void drop(const std::string& key) { ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = ?1", key)); }

  std::shared_ptr<FakeApp> app;
};

TEST_F(SettingsCommands, FreshDatabaseAnswersTheFifteenDefaultsAndAddedKeysJoinThem) {
  std::map<std::string, std::string> expected;
  // The expected map is built from the same table the program uses, so the literal 15 below is
  // what notices a default being added or removed.
  for (const auto* s : db::settings::kAll) expected[s->key] = s->fallback;
  auto all = get_settings(*app);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 15u);
  EXPECT_EQ(*all, expected);

  // Any key and any value are stored, the empty text too.
  ASSERT_TRUE(update_setting(*app, "no_code_reads_this", ""));
  // time_format already has a row and is overwritten, while the unknown key adds one, so the map
  // grows from 15 to 16 entries.
  ASSERT_TRUE(update_setting(*app, "time_format", "12h"));
  expected["no_code_reads_this"] = "";
  expected["time_format"] = "12h";
  EXPECT_EQ(*get_settings(*app), expected);
  // A stored empty text and a missing key must stay distinguishable: the first is an optional
  // holding "", the second is nullopt.
  EXPECT_EQ(*get_setting(*app, "no_code_reads_this"), std::optional<std::string>(""));
  EXPECT_EQ(*get_setting(*app, "missing"), std::nullopt);
}

TEST_F(SettingsCommands, UpdateTouchesNothingButTheRow) {
  // Storing a shortcut key doesn't register it; that takes a separate reload_global_shortcut call.
  // Likewise, storing api_enabled starts no server, so the guarded pointer below is still null.
  ASSERT_TRUE(update_setting(*app, "global_shortcut_key", "Alt+F5"));
  ASSERT_TRUE(update_setting(*app, "api_enabled", "true"));
  EXPECT_TRUE(app->shortcut_calls().empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(app->window_calls().empty());
  auto server = app->state().api_server.lock();
  ASSERT_TRUE(server);
  EXPECT_EQ(**server, nullptr);
}

TEST_F(SettingsCommands, PoisonedLockAnswersItsSentence) {
  try {
    auto db = app->state().db.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(get_settings(*app).error(), poisoned);
  EXPECT_EQ(get_setting(*app, "time_format").error(), poisoned);
  EXPECT_EQ(update_setting(*app, "time_format", "12h").error(), poisoned);
  // The reload fails when it needs the settings, and no shortcut ends up registered.
  EXPECT_EQ(reload_global_shortcut(*app).error(), poisoned);
  EXPECT_EQ(app->shortcut(), std::nullopt);
}

TEST_F(SettingsCommands, ReloadAppliesTheStoredSwitchAndKey) {
  // An absent enabled or key means that the row is deleted before the reload. An absent
  // answer_error means the reload must succeed, and an absent registered means no shortcut may be
  // active afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> enabled;  // none: no row
    std::optional<std::string> key;
    std::optional<std::string> answer_error;
    std::optional<std::string> registered;
  };
  // A missing switch row counts as on, but a stored value must be exactly "true": "TRUE" and the
  // empty text both turn the shortcut off. A missing key row falls back to CmdOrCtrl+Shift+R.
  const std::vector<Case> cases = {
      {"seeded", "true", "CmdOrCtrl+Shift+R", std::nullopt, "CmdOrCtrl+Shift+R"},
      {"no switch row", std::nullopt, "Alt+F5", std::nullopt, "Alt+F5"},
      {"no key row", "true", std::nullopt, std::nullopt, "CmdOrCtrl+Shift+R"},
      {"off", "false", "Alt+F5", std::nullopt, std::nullopt},
      {"capitals", "TRUE", "Alt+F5", std::nullopt, std::nullopt},
      {"empty switch", "", "Alt+F5", std::nullopt, std::nullopt},
      {"unknown key name", "true", "Ctrl+Shift+Foo",
       "Invalid shortcut \"Ctrl+Shift+Foo\": Couldn't recognize \"Foo\" as a valid key for hotkey", std::nullopt},
      {"two keys", "true", "Ctrl+A+B",
       "Invalid shortcut \"Ctrl+A+B\": Found a key after the main key in hotkey: \"Ctrl+A+B\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier shortcut is always dropped first.
    ASSERT_TRUE(app->register_global_shortcut("Ctrl+Alt+Q"));
    // All cases share one database, so both rows are set or dropped every round; otherwise values
    // from the previous case would leak in.
    if (c.enabled)
      set("global_shortcut_enabled", *c.enabled);
    else
      drop("global_shortcut_enabled");
    if (c.key)
      set("global_shortcut_key", *c.key);
    else
      drop("global_shortcut_key");
    auto r = reload_global_shortcut(*app);
    if (c.answer_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.answer_error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(app->shortcut(), c.registered);
    // For "Ctrl+A+B" the last recorded call is "unregister": the text is rejected without a
    // recorded registration, and the earlier Ctrl+Alt+Q is gone as well. A disabled switch ends
    // the same way, but as a success.
    EXPECT_EQ(app->shortcut_calls().back(), c.registered ? "register " + *c.registered : "unregister");
  }
}

TEST_F(SettingsCommands, ReloadTwiceLeavesOneRegistration) {
  ASSERT_TRUE(reload_global_shortcut(*app));
  ASSERT_TRUE(reload_global_shortcut(*app));
  // Each reload unregisters before it registers, even the first one, when nothing was registered
  // yet. That order keeps a repeated reload from colliding with its own shortcut.
  EXPECT_EQ(app->shortcut_calls(), (std::vector<std::string>{"unregister", "register CmdOrCtrl+Shift+R", "unregister",
                                                             "register CmdOrCtrl+Shift+R"}));
  EXPECT_EQ(app->shortcut(), "CmdOrCtrl+Shift+R");
}

TEST_F(SettingsCommands, RefusedRegistrationAnswersTheShellsText) {
  // The key text is valid here, so the failure comes from the registration itself. The shell's
  // reason is passed on behind a fixed prefix, and no shortcut remains.
  app->refuse_shortcut("CmdOrCtrl+Shift+R", "the key combination is held by another client");
  auto r = reload_global_shortcut(*app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to register shortcut: the key combination is held by another client");
  EXPECT_EQ(app->shortcut(), std::nullopt);
}

}  // namespace
}  // namespace parlowen::test
