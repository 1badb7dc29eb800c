/*
 * Stores the recording settings before the API server starts, and wraps both steps in a fixture
 * that needs a running sound server first.
 */
#include "support/recording_api.h"

#include "commands/api.h"
#include "db/settings.h"

namespace parlowen::test {

void start_recording_api(const std::shared_ptr<FakeApp>& app, std::uint16_t& port, std::string& token) {
  ASSERT_TRUE(db::settings::set(app->db(), "record_system_audio", "false"));
  ASSERT_TRUE(db::settings::set(app->db(), "auto_transcribe", "false"));
  auto started = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(started) << started.error();
  port = *started->port;
  token = *started->token;
}

void PulseApiTest::SetUp() {
  ASSERT_EQ(daemon.start_error(), "");
  app = FakeApp::create();
  ASSERT_TRUE(app);
  // A fatal failure in the helper returns from the helper only; this wrapper makes it end SetUp
  // too.
  ASSERT_NO_FATAL_FAILURE(start_recording_api(app, port, token));
}

void PulseApiTest::TearDown() {
  // GoogleTest runs TearDown even when SetUp failed, possibly before `app` was made.
  if (!app) return;
  (void)commands::api::stop_api_server(*app);
  FakeApp::release(app);
}

}  // namespace parlowen::test
