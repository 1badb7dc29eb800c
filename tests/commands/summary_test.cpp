#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/summary.h"

namespace parlowen::commands::summary {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanTitle, ModelAnswers) {
  const std::string zhe = "\xD0\xB6";  // a two-byte letter
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  \"Quarterly budget review.\"  \n", "Quarterly budget review"},
      {"'Team standup'", "Team standup"},
      {"\"Mixed quotes'", "\"Mixed quotes'"},
      {"\"Roadmap planning\".", "\"Roadmap planning\""},
      {"Two stops..", "Two stops."},
      {"\" Padded inside \"", "Padded inside"},
      {"\"Stop before blank. \"", "Stop before blank."},  // the full stop goes before the second trim
      {"\xC2\xA0Hiring plan\xE3\x80\x80", "Hiring plan"},
      {"\xE2\x80\x9CTypographic\xE2\x80\x9D", "\xE2\x80\x9CTypographic\xE2\x80\x9D"},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"\"\"", std::nullopt},
      {"''", std::nullopt},
      {"\".\"", std::nullopt},
      {"\"", std::nullopt},
      {" ' ", std::nullopt},
      {"Weekly sync on hiring plans, office move and plans", "Weekly sync on hiring plans, office move and plans"},
      {"Weekly sync on hiring plans, office move and budget", "Weekly sync on hiring plans, office move and..."},
      {std::string(60, 'x'), std::string(50, 'x') + "..."},
      {std::string(50, 'x') + " tail", std::string(50, 'x') + "..."},  // the blank is the 51st character
      {repeat(zhe, 50), repeat(zhe, 50)},
      {repeat(zhe, 51), repeat(zhe, 50) + "..."},
  };
  for (const auto& [answer, title] : cases) EXPECT_EQ(clean_title(answer), title) << answer;
}

}  // namespace
}  // namespace parlowen::commands::summary
