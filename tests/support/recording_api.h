#pragma once

// The API server on a FakeApp that records the microphone alone and starts no transcription
// after a stop.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/pulse_fixture.h"

namespace parlowen::test {

// Sets `app` to record so and starts the API server on a port the system gives, whose port
// and token it writes to `port` and `token`; a failed step fails the test.
void start_recording_api(const std::shared_ptr<FakeApp>& app, std::uint16_t& port, std::string& token);

// The same on a private PulseAudio server, whose microphone is the default input.
class PulseApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Stops the API server and releases the app.
  void TearDown() override;

  PulseDaemon daemon;
  LogCapture log;
  std::shared_ptr<FakeApp> app;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace parlowen::test
