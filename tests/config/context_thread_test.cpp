/*
 * Each test starts the probe in a child process with one mode argument and judges it by exit
 * status, standard output and standard error. A child is needed because the failing modes end the
 * whole process, which would take the test runner with it. The probe's "after" line shows whether
 * start-up would have gone on.
 */
#include <gtest/gtest.h>

#include "process.h"

namespace parlowen {
namespace {

process::Output probe(const char* mode) {
  auto out = process::run(process::Command(PARLOWEN_CONTEXT_PROBE, {mode}));
  EXPECT_TRUE(out.has_value());
  // When the probe can't be run, the failure is already recorded and an empty Output lets the
  // caller finish its checks.
  return out.value_or(process::Output{});
}

TEST(ContextThread, BuildsAndHandsTheContextBack) {
  const auto out = probe("ok");
  EXPECT_TRUE(out.status.success()) << out.status.describe() << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "after 4\n");
  EXPECT_EQ(out.stderr_text, "");
}

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  const auto out = probe("stack");
  EXPECT_TRUE(out.status.success()) << out.stderr_text;
  // 8 * 1024 * 1024 = 8388608, the size the thread reads back from its own attributes.
  EXPECT_EQ(out.stdout_text, "stack 8388608\nafter\n");
}

// A failed build, or anything escaping it: one line on standard error, status 101, and
// nothing after the build runs.
TEST(ContextThread, FailureEndsTheProcessWith101) {
  struct Case {
    const char* mode;
    const char* line;
  };
  const Case cases[] = {
      {"bad-url",
       "the generated application context failed during creation: called `Result::unwrap()` on an `Err` "
       "value: "},
      {"throw", "the generated application context failed during creation: boom"},
  };
  for (const auto& tc : cases) {
    const auto out = probe(tc.mode);
    EXPECT_TRUE(out.status.exited()) << tc.mode;
    EXPECT_EQ(out.status.code, 101) << tc.mode;
    // One line: the message, then the cause (the URL parser's own words).
    EXPECT_TRUE(out.stderr_text.starts_with(tc.line)) << out.stderr_text;
    // The first newline must also be the last character. Empty text would pass too, as both sides
    // are then npos, but the prefix check above has already failed it.
    EXPECT_EQ(out.stderr_text.find('\n'), out.stderr_text.size() - 1) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "") << tc.mode;
  }
}

TEST(ContextThread, ThreadThatCannotStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the probe leaves";
#endif
  const auto out = probe("no-thread");
  EXPECT_TRUE(out.status.exited());
  EXPECT_NE(out.status.code, 0);
  EXPECT_EQ(out.stderr_text, "unable to create thread with 8MiB stack\n");
  EXPECT_EQ(out.stdout_text, "");
}

}  // namespace
}  // namespace parlowen
