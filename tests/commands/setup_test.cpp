// The setup and permission commands against the recording fake of the shell.
#include <gtest/gtest.h>

#include "commands/setup.h"
#include "db/models.h"
#include "db/settings.h"
#include "json_util.h"
#include "support/fake_app.h"

namespace parlowen::test {
namespace {

using namespace commands::setup;
using permissions::PermissionState;

class SetupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  void TearDown() override { FakeApp::release(app); }

  // Picks the lowest id of the given type from the models a fresh database already holds, so tests
  // needn't name one. After a failed lookup it records the failure and returns an empty string
  // instead of dereferencing the result.
  std::string first_model(const std::string& type) {
    auto id =
        app->db().query("SELECT id FROM models WHERE model_type = ?1 ORDER BY id LIMIT 1", type)->one([](db::Row& r) {
          return r.text(0);
        });
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }

  std::shared_ptr<FakeApp> app;
};

TEST_F(SetupCommands, FreshDatabaseAnswersNothingDoneInTheFixedForm) {
  auto status = get_setup_status(*app);
  ASSERT_TRUE(status) << status.error();
  // The dumped text pins field names, their order and the spelling of the permission states, which
  // a comparison of struct fields would not.
  EXPECT_EQ(json_util::dump(to_json(*status)),
            R"({"setup_completed":false,"has_transcription_model":false,"has_summarization_model":false,)"
            R"("permissions":{"microphone":"Unsupported","screen_recording":"Unsupported"}})");
}

TEST_F(SetupCommands, OnlyExactlyTrueCompletesSetup) {
  // The comparison is exact: no case folding, no trimming, so "true" followed by a newline still
  // means setup isn't done.
  for (const auto& [value, done] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"True", false}, {"yes", false}, {"true\n", false}, {"", false}}) {
    ASSERT_TRUE(db::settings::set(app->db(), "setup_completed", value));
    EXPECT_EQ(get_setup_status(*app)->setup_completed, done) << value;
  }
  // A missing row must read as not completed rather than as an error.
  ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = 'setup_completed'"));
  EXPECT_FALSE(get_setup_status(*app)->setup_completed);
}

TEST_F(SetupCommands, AReadyModelCountsSelectedOrNotAndADownloadingOneDoesNot) {
  const auto transcription = first_model("transcription");
  const auto summarization = first_model("summarization");
  // The two types get different statuses, so a mix-up between the two flags would show, as would
  // counting a download still in progress.
  ASSERT_TRUE(db::models::set_status(app->db(), transcription, "ready"));
  ASSERT_TRUE(db::models::set_status(app->db(), summarization, "downloading"));
  auto status = get_setup_status(*app);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->has_transcription_model);
  EXPECT_FALSE(status->has_summarization_model);
}

TEST_F(SetupCommands, CompleteSetupStoresTrueAndBringsMainForwardEachTime) {
  // The second round runs with setup already marked complete, and it must still show and then
  // focus the main window.
  for (int i = 0; i < 2; ++i) {
    auto r = complete_setup(*app);
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(*db::settings::get(app->db(), "setup_completed"), std::optional<std::string>("true"));
  EXPECT_EQ(app->window_calls(), (std::vector<std::string>{"show main", "focus main", "show main", "focus main"}));
  EXPECT_TRUE(*app->is_window_visible("main"));
  EXPECT_FALSE(*app->is_window_visible("setup"));  // the page closes its own window
}

TEST_F(SetupCommands, CompleteSetupWithoutAMainWindowStillAnswersNull) {
  // The window is optional for this command: without it there are no show or focus calls, and the
  // command still succeeds.
  app->remove_window("main");
  EXPECT_TRUE(complete_setup(*app));
  EXPECT_TRUE(app->window_calls().empty());
  EXPECT_TRUE(app->events().empty());
}

TEST_F(SetupCommands, PermissionsAreUnsupportedAndRequestsCheckTheirType) {
  EXPECT_EQ(*check_permissions(),
            (permissions::PermissionStatus{PermissionState::Unsupported, PermissionState::Unsupported}));
  // Requests for the two known types answer true although the status above is Unsupported.
  EXPECT_EQ(request_permission("microphone"), true);
  EXPECT_EQ(request_permission("screen_recording"), true);
  // Type names are matched exactly, including case and underscore. The error repeats the text it
  // was given, so for the empty type it ends right after the colon and space.
  for (const std::string type : {"Microphone", "screen-recording", "", "camera"})
    EXPECT_EQ(request_permission(type).error(), "Unknown permission type: " + type);
}

}  // namespace
}  // namespace parlowen::test
