/*
 * Draws 64 tokens and checks that each has four lower-case letters, an underscore and 64 hex
 * digits (4 + 1 + 64 = 69), and that none repeats.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api/auth.h"

namespace parlowen {
namespace {

TEST(GenerateToken, PrefixAndSixtyFourLowerHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto token = api::auth::generate_token();
    EXPECT_EQ(token.size(), 69u);
    EXPECT_TRUE(std::regex_match(token, std::regex("[a-z]{4}_[0-9a-f]{64}"))) << token;
    EXPECT_TRUE(token.starts_with(api::auth::kTokenPrefix));
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace parlowen
