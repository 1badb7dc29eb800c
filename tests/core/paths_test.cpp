/*
 * Checks two tests on path texts: whether a text is a plain file name and whether it is a relative
 * path that stays below its folder. Each row gives the expected answer of both.
 */
#include <gtest/gtest.h>

#include "paths.h"

namespace parlowen {
namespace {

TEST(Paths, PlainNamesAndSafeRelativePaths) {
  // Only a component that is exactly two dots is refused, so ..x.wav passes. The text with a zero
  // byte needs its length given, as it would otherwise end after the a and pass.
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      // text, plain file name, safe relative path
      {"recording_2025-03-14T09-26-53.wav", true, true},
      {"whisper/ggml-tiny.en.bin", false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"../x.wav", false, false},
      {"whisper/../../etc/passwd", false, false},
      {"/etc/hostname", false, false},
      {"whisper/", false, false},
      {"whisper//x.bin", false, false},
      {"a\\b.wav", false, false},
      {std::string("a\0b", 3), false, false},
      {"..x.wav", true, true},
  };
  for (const auto& [text, plain, relative] : cases) {
    EXPECT_EQ(paths::is_plain_file_name(text), plain) << text;
    EXPECT_EQ(paths::is_safe_relative_path(text), relative) << text;
  }
}

}  // namespace
}  // namespace parlowen
