#pragma once

#include <gtest/gtest.h>

#include "audio/backend.h"
#include "audio/fake_backend.h"
#include "support/log_capture.h"

namespace parlowen::test {

// A scripted audio layer in place of the default host, with the log captured.
class FakeHostTest : public ::testing::Test {
 protected:
  audio::fake_backend::FakeHost host;
  audio::backend::HostOverride use_fake{host};
  LogCapture log;

  std::size_t lines_starting(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : log.lines()) if (l.starts_with(prefix)) ++n;
    return n;
  }
};

}  // namespace parlowen::test
