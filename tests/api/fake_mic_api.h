#pragma once

// The API server on a FakeApp whose default microphone is a scripted one, recording no
// system audio and starting no transcription after a stop.

#include "commands/recording.h"
#include "support/api_fixture.h"
#include "support/fake_host_fixture.h"
#include "support/recording_api.h"

namespace parlowen::test {

class FakeMicApiTest : public FakeHostTest {
 protected:
  void SetUp() override {
    mic = host.add({.name = "Fake Mic",
                    .input_config = audio::backend::StreamConfig{1, 16000, audio::backend::SampleFormat::F32}});
    host.set_default_input(mic);
    app = FakeApp::create();
    ASSERT_TRUE(app);
    ASSERT_NO_FATAL_FAILURE(start_recording_api(app, port, token));
  }

  void TearDown() override {
    if (!app) return;
    if (commands::recording::get_recording_status(*app).value_or(commands::recording::RecordingStatus{}).is_recording)
      (void)app->runtime().block_on(commands::recording::cancel_recording(app));
    (void)commands::api::stop_api_server(*app);
    FakeApp::release(app);
  }

  std::shared_ptr<audio::fake_backend::FakeDevice> mic;
  std::shared_ptr<FakeApp> app;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace parlowen::test
