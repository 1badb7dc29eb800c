/*
 * Checks the text side of a summary: lines are formatted, their tokens estimated, long transcripts
 * split into chunks, and prompts built for a single pass, for each chunk, for joining the partial
 * summaries and for a title. The results are checked as functions of the arguments alone, with no
 * set-up between calls, so many tests are tables of inputs and expected outputs. Prompt texts are
 * compared in full, so changing one by a single character means changing it here too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "summarization/templates.h"

namespace parlowen::summarization::templates {
namespace {

TranscriptLine line(std::optional<std::string> label, std::string text, std::int64_t id = 0) {
  TranscriptLine l;
  l.id = id;
  l.speaker_label = std::move(label);
  l.text = std::move(text);
  return l;
}

std::vector<std::vector<std::int64_t>> chunk_ids(const std::vector<TranscriptChunk>& chunks) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& c : chunks) {
    auto& ids = out.emplace_back();
    for (const auto& l : c.lines) ids.push_back(l.id);
  }
  return out;
}

TEST(FormatTranscript, LabelledAndUnlabelledLinesJoinedWithoutTrailingBreak) {
  EXPECT_EQ(format_transcript({line("Alice", "Hi"), line(std::nullopt, "Yes")}), "Alice: Hi\nYes");
  EXPECT_EQ(format_transcript({line(std::nullopt, "Only")}), "Only");
  EXPECT_EQ(format_transcript({}), "");
}

TEST(EstimateTokens, BytesOverThreeAndAHalfRoundedUp) {
  // Seven bytes are exactly 2; eight give 2.29 and round up to 3. The last entry has two
  // characters in four bytes: 4 / 3.5 is 1.14, so 2, where a count of characters would give 1.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"", 0},        {"a", 1},        {"abc", 1},      {"abcd", 2},
      {"abcdefg", 2}, {"abcdefgh", 3}, {"\xC3\xA9", 1}, {"\xC3\xA9\xC3\xA9", 2},  // bytes, not characters
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(estimate_tokens(text), tokens) << text;
}

TEST(PlanChunks, GreedyByEstimate) {
  // 14 bytes estimate 4 tokens, 70 bytes 20; the label and its ": " count.
  const std::string b14(14, 'x');
  const std::string b7(7, 'x');  // 2 tokens
  struct Case {
    const char* name;
    std::vector<TranscriptLine> lines;
    std::uint32_t budget;
    std::vector<std::vector<std::int64_t>> chunks;
  };
  // First case: "Al: " and ten letters are 14 bytes, so the estimates are 4, 4, 4 and 20. 4 + 4
  // fits into 10, another 4 would make 12 and opens a chunk, and the 20 stands alone though it
  // exceeds the budget. Two lines of 7 bytes sum to 2 + 2 = 4; with a line break counted, 15 bytes
  // would make 5. With budget 0, "a" costs 1, so even an empty line after it opens a chunk; "B: "
  // costs 1 without any text.
  const std::vector<Case> cases = {
      {"4 4 4 20 in 10",
       {line("Al", std::string(10, 'x'), 1), line(std::nullopt, b14, 2), line(std::nullopt, b14, 3),
        line(std::nullopt, std::string(70, 'x'), 4)},
       10,
       {{1, 2}, {3}, {4}}},
      {"empty list", {}, 10, {}},
      {"one line, budget 0", {line(std::nullopt, b14, 1)}, 0, {{1}}},
      {"one line over the budget", {line(std::nullopt, std::string(70, 'x'), 1)}, 1, {{1}}},
      {"one line, large budget", {line(std::nullopt, "a", 1)}, 1000, {{1}}},
      {"line breaks between lines are not counted",
       {line(std::nullopt, b7, 1), line(std::nullopt, b7, 2)},
       4,
       {{1, 2}}},
      {"budget 0: a line per chunk except an empty line after a chunk summing to 0",
       {line(std::nullopt, "", 1), line(std::nullopt, "", 2), line(std::nullopt, "a", 3), line(std::nullopt, "", 4),
        line("B", "", 5), line(std::nullopt, "b", 6)},
       0,
       {{1, 2}, {3}, {4}, {5}, {6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_ids(plan_chunks(c.lines, c.budget)), c.chunks) << c.name;
}

TEST(PlanChunks, ChunksHoldCopiesOfTheLines) {
  const std::vector<TranscriptLine> lines = {line("Alice", "Hi", 1), line(std::nullopt, "Yes", 2)};
  const auto chunks = plan_chunks(lines, 100);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].lines, lines);
}

TEST(LangFullName, KnownCodesByExactBytesOthersUnchanged) {
  // The match is case-sensitive and takes the whole code: "EN", "De" and "deu" come back as they
  // are, and so does the empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"af", "Afrikaans"}, {"de", "German"},  {"en", "English"}, {"fa", "Persian"}, {"he", "Hebrew"},
      {"no", "Norwegian"}, {"sr", "Serbian"}, {"zh", "Chinese"}, {"EN", "EN"},      {"De", "De"},
      {"pt-BR", "pt-BR"},  {"xx", "xx"},      {"", ""},          {"d", "d"},        {"deu", "deu"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(lang_full_name(code), name) << code;
}

TEST(LanguageRule, AppendedLastByEveryBuilderForKnownNonEnglishCodes) {
  // Each pair is a code and the name expected in the added rule, nullopt meaning no rule. "en" is
  // a known code without a rule; unknown codes get none, although lang_full_name hands them back
  // as if they were names.
  const std::pair<std::optional<std::string>, std::optional<std::string>> languages[] = {
      {"en", std::nullopt},    {std::nullopt, std::nullopt}, {"EN", std::nullopt},
      {"pt-BR", std::nullopt}, {"xx", std::nullopt},         {"zh", "Chinese"},
      {"de", "German"},
  };
  using Build = std::function<PromptPair(const std::optional<std::string>&)>;
  const std::pair<const char*, Build> builders[] = {
      {"single", [](const auto& l) { return build_prompt("Be brief.", "T", l); }},
      {"map", [](const auto& l) { return build_map_prompt("Be brief.", "T", 1, 2, l); }},
      {"reduce",
       [](const auto& l) {
         return build_reduce_prompt("Be brief.", {"S1", "S2"}, l);
       }},
      {"title", [](const auto& l) { return build_title_prompt("S", l); }},
  };
  for (const auto& [name, build] : builders) {
    // The prompt built without a language is the baseline, so this test looks at the addition
    // alone and does not depend on the wording of the prompts.
    const auto plain = build(std::nullopt);
    for (const auto& [language, full_name] : languages) {
      const auto got = build(language);
      std::string expected = plain.system;
      if (full_name) {
        expected += "\n\nIMPORTANT: The transcript is in " + *full_name + ". You MUST write your entire response in " +
                    *full_name + ".";
      }
      EXPECT_EQ(got.system, expected) << name << " " << language.value_or("(none)");
      EXPECT_EQ(got.user, plain.user) << name;
    }
  }
}

TEST(BuildPrompt, SystemCutBeforeTranscriptPlaceholderAndTrimmed) {
  // The cut is at the first placeholder, and trimming comes with the cut: " Keep as is " has no
  // placeholder and keeps its spaces. A prompt that is nothing but the placeholder leaves an empty
  // system text.
  const std::pair<std::string, std::string> cases[] = {
      {"Summarize {transcript} now", "Summarize"},
      {" \n Be brief.\n{transcript}\nand {transcript}", "Be brief."},
      {" Keep as is ", " Keep as is "},
      {"{transcript}", ""},
  };
  for (const auto& [prompt, system] : cases) {
    EXPECT_EQ(build_prompt(prompt, "Alice: Hi\nYes", std::nullopt),
              (PromptPair{system, "Transcript:\n\nAlice: Hi\nYes"}))
        << prompt;
  }
}

TEST(BuildMapPrompt, ExactTextsAndPlaceholderKept) {
  // The part number is used as given, so the caller counts from 1. Unlike build_prompt, this
  // builder does not cut at the placeholder.
  EXPECT_EQ(build_map_prompt("Summarize {transcript} now", "Alice: Hi", 2, 3, std::nullopt),
            (PromptPair{"Summarize {transcript} now\n\nThis is part 2 of 3 from a longer transcript. Summarize this "
                        "section thoroughly \xE2\x80\x94 your summary will be combined with the other parts later.",
                        "Transcript (part 2/3):\n\nAlice: Hi"}));
}

TEST(BuildReducePrompt, ExactTextsAndPlaceholderKept) {
  const std::string heading =
      "The following are summaries from consecutive parts of the same meeting transcript. Combine them into one "
      "final summary:\n\n";
  ASSERT_EQ(heading.size(), 121u);
  const auto got = build_reduce_prompt("Summarize {transcript} now", {"First part.", "Second\npart."}, std::nullopt);
  EXPECT_EQ(got.system,
            "Summarize {transcript} now\n\nYou are combining partial summaries from different parts of the same "
            "meeting. Merge them into a single cohesive summary. Remove any duplicates and ensure a logical flow.");
  // Parts are numbered from 1 in the given order, and each block, also the last, ends with an
  // empty line.
  EXPECT_EQ(got.user, heading + "--- Part 1 ---\nFirst part.\n\n--- Part 2 ---\nSecond\npart.\n\n");
}

TEST(BuildTitlePrompt, FixedSystemAndFirst500Characters) {
  const std::string system =
      "Generate a short descriptive title (max 6 words) for this meeting based on the summary below. Reply with ONLY "
      "the title. No quotes, no trailing punctuation, no explanation.";
  ASSERT_EQ(system.size(), 172u);
  // Two-, three- and four-byte characters in turn.
  const std::string letters[] = {"\xD0\xB6", "\xE6\x97\xA5", "\xF0\x9F\x8E\x99"};
  const auto text_of = [&](std::size_t chars) {
    std::string s;
    // The characters take 2, 3 and 4 bytes in turn, so 500 of them are 166 * 9 + 5 = 1499 bytes; a
    // cut at 500 bytes would end far too early.
    for (std::size_t i = 0; i < chars; ++i) s += letters[i % 3];
    return s;
  };
  const std::pair<std::string, std::string> cases[] = {
      {text_of(600), text_of(500)},
      {text_of(500), text_of(500)},
      {text_of(499), text_of(499)},
      {"Short summary.", "Short summary."},
      {"", ""},
  };
  for (const auto& [summary, user] : cases) {
    EXPECT_EQ(build_title_prompt(summary, std::nullopt), (PromptPair{system, user})) << summary.size();
  }
}

}  // namespace
}  // namespace parlowen::summarization::templates
