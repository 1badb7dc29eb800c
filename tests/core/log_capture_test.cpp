/*
 * Checks that nested log captures are independent: the outer one receives the lines logged during
 * the inner one's life and those logged after its end.
 */
#include <gtest/gtest.h>

#include <optional>

#include "logging.h"
#include "support/log_capture.h"

namespace parlowen {
namespace {

TEST(LogCapture, AnInnerCaptureEndingLeavesTheOuterOneCapturing) {
  test::LogCapture outer;
  // An optional, so that the inner capture can be ended before the outer one.
  std::optional<test::LogCapture> inner;
  inner.emplace();
  log::info("parlowen_lib::test", "both");
  inner.reset();
  log::info("parlowen_lib::test", "outer only");
  EXPECT_EQ(outer.lines(),
            (std::vector<std::string>{"INFO parlowen_lib::test: both", "INFO parlowen_lib::test: outer only"}));
}

}  // namespace
}  // namespace parlowen
