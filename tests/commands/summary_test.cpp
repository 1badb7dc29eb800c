/*
 * Pins down the text and number helpers of the summary commands: JSON payloads, title cleanup and
 * token budgets. Each test walks a table of inputs with expected results, passes every row through
 * one helper and compares the outcome. No database or model is set up, so the rows do not depend
 * on their order.
 */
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

// An ordered JSON object dumps its keys as they were inserted; a sorted one would put "detail"
// ahead of "session_id". An absent detail is written as null, not left out.
TEST(SummaryEvents, PayloadsKeepTheirKeyOrder) {
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {to_json(SummaryProgress{4, "chunked", "Summarizing part 1 of 3..."}),
       R"({"session_id":4,"status":"chunked","detail":"Summarizing part 1 of 3..."})"},
      {to_json(SummaryProgress{4, "complete", std::nullopt}), R"({"session_id":4,"status":"complete","detail":null})"},
      {to_json(SummaryTokenEvent{4, "piece"}), R"({"session_id":4,"token":"piece"})"},
  };
  for (const auto& [payload, text] : cases) EXPECT_EQ(payload.dump(), text);
}

// Outer blanks go first, then one matching pair of quotes, one full stop, and blanks again. Above
// 50 characters the title is cut at the last blank within the first 50, or at 50 if there is none,
// and gets "...". Characters are counted, not bytes: 50 two-byte letters pass whole.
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

TEST(SummaryBudget, AvailableTokensAndMapLimit) {
  struct Case {
    std::string prompt;
    std::uint32_t max_tokens, context, available;
  };
  const Case cases[] = {
      {std::string(286, 'p'), 1024, 4096, 2793},  // 82 + 1024 + 50 = 1156; 2940 * 0.95
      {std::string(272, 'p'), 1024, 4096, 2796},  // the size of the cut General prompt
      {std::string(272, 'p'), 1536, 8192, 6201},
      {std::string(272, 'p'), 64, 1024, 790},
      {"", 0, 51, 0},  // 0.95 of 1 truncates to 0
      {"", 0, 50, 0},  // overhead equal to the context
      {"", 4000, 4096, 43},
      {"", 4096, 4096, 0},
      {"", 4294967295u, 4096, 0},  // summed without wrapping
  };
  for (const auto& c : cases) {
    EXPECT_EQ(available_tokens(c.prompt, c.max_tokens, c.context), c.available)
        << c.prompt.size() << " " << c.max_tokens << " " << c.context;
  }

  // Half of the limit, rounded down and capped at 768: 1535 gives 767, and 4096 still gives 768.
  const std::pair<std::uint32_t, std::uint32_t> limits[] = {
      {64, 32}, {1024, 512}, {1535, 767}, {1536, 768}, {4096, 768}};
  for (const auto& [max_tokens, chunk] : limits) EXPECT_EQ(chunk_max_tokens(max_tokens), chunk) << max_tokens;
}

}  // namespace
}  // namespace parlowen::commands::summary
