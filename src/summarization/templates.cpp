#include "summarization/templates.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "text.h"

namespace parlowen::summarization::templates {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kLanguages{{
    {"af", "Afrikaans"}, {"ar", "Arabic"},   {"bg", "Bulgarian"}, {"bn", "Bengali"},    {"ca", "Catalan"},
    {"cs", "Czech"},     {"da", "Danish"},   {"de", "German"},    {"el", "Greek"},      {"en", "English"},
    {"es", "Spanish"},   {"et", "Estonian"}, {"fa", "Persian"},   {"fi", "Finnish"},    {"fr", "French"},
    {"he", "Hebrew"},    {"hi", "Hindi"},    {"hr", "Croatian"},  {"hu", "Hungarian"},  {"id", "Indonesian"},
    {"it", "Italian"},   {"ja", "Japanese"}, {"ko", "Korean"},    {"lt", "Lithuanian"}, {"lv", "Latvian"},
    {"ms", "Malay"},     {"nl", "Dutch"},    {"no", "Norwegian"}, {"pl", "Polish"},     {"pt", "Portuguese"},
    {"ro", "Romanian"},  {"ru", "Russian"},  {"sk", "Slovak"},    {"sl", "Slovenian"},  {"sr", "Serbian"},
    {"sv", "Swedish"},   {"th", "Thai"},     {"tr", "Turkish"},   {"uk", "Ukrainian"},  {"vi", "Vietnamese"},
    {"zh", "Chinese"},
}};

constexpr std::string_view kTitleSystem =
    "Generate a short descriptive title (max 6 words) for this meeting based on the summary below. "
    "Reply with ONLY the title. No quotes, no trailing punctuation, no explanation.";
constexpr std::string_view kReduceHeading =
    "The following are summaries from consecutive parts of the same meeting transcript. "
    "Combine them into one final summary:\n\n";
constexpr std::size_t kTitleInputChars = 500;

std::string line_text(const TranscriptLine& line) {
  if (line.speaker_label) return fmt::format("{}: {}", *line.speaker_label, line.text);
  return line.text;
}

// Appends the instruction to answer in the transcript's language, unless it is English or unknown.
void add_language_rule(std::string& system, const std::optional<std::string>& language) {
  if (!language || *language == "en") return;
  const auto name = lang_full_name(*language);
  if (name == *language) return;
  system +=
      fmt::format("\n\nIMPORTANT: The transcript is in {}. You MUST write your entire response in {}.", name, name);
}

}  // namespace

std::string format_transcript(const std::vector<TranscriptLine>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += line_text(lines[i]);
  }
  return out;
}

std::uint32_t estimate_tokens(std::string_view text) {
  const double tokens = std::ceil(static_cast<double>(text.size()) / 3.5);
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return tokens >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(tokens);
}

std::vector<TranscriptChunk> plan_chunks(const std::vector<TranscriptLine>& lines, std::uint32_t budget) {
  std::vector<TranscriptChunk> chunks;
  TranscriptChunk current;
  std::uint32_t sum = 0;
  for (const auto& line : lines) {
    const std::uint32_t t = estimate_tokens(line_text(line));
    if (!current.lines.empty() && static_cast<std::uint32_t>(sum + t) > budget) {
      chunks.push_back(std::move(current));
      current = {};
      sum = 0;
    }
    current.lines.push_back(line);
    sum += t;
  }
  if (!current.lines.empty()) chunks.push_back(std::move(current));
  return chunks;
}

PromptPair build_prompt(std::string_view system_prompt, std::string_view transcript,
                        const std::optional<std::string>& language) {
  std::string system;
  if (const auto at = system_prompt.find("{transcript}"); at != std::string_view::npos) {
    system = text::trim_unicode(system_prompt.substr(0, at));
  } else {
    system = system_prompt;
  }
  add_language_rule(system, language);
  return {std::move(system), fmt::format("Transcript:\n\n{}", transcript)};
}

PromptPair build_map_prompt(std::string_view system_prompt, std::string_view chunk_transcript, std::size_t part,
                            std::size_t total, const std::optional<std::string>& language) {
  auto system = fmt::format(
      "{}\n\nThis is part {} of {} from a longer transcript. Summarize this section thoroughly \u2014 your summary "
      "will be combined with the other parts later.",
      system_prompt, part, total);
  add_language_rule(system, language);
  return {std::move(system), fmt::format("Transcript (part {}/{}):\n\n{}", part, total, chunk_transcript)};
}

PromptPair build_reduce_prompt(std::string_view system_prompt, const std::vector<std::string>& summaries,
                               const std::optional<std::string>& language) {
  auto system = fmt::format(
      "{}\n\nYou are combining partial summaries from different parts of the same meeting. Merge them into a single "
      "cohesive summary. Remove any duplicates and ensure a logical flow.",
      system_prompt);
  add_language_rule(system, language);
  std::string user(kReduceHeading);
  for (std::size_t k = 0; k < summaries.size(); ++k)
    user += fmt::format("--- Part {} ---\n{}\n\n", k + 1, summaries[k]);
  return {std::move(system), std::move(user)};
}

PromptPair build_title_prompt(std::string_view summary, const std::optional<std::string>& language) {
  std::string system(kTitleSystem);
  add_language_rule(system, language);
  return {std::move(system), std::string(text::char_prefix(summary, kTitleInputChars))};
}

std::string lang_full_name(std::string_view code) {
  if (code.size() == 2) {
    for (const auto& [c, name] : kLanguages) {
      if (c == code) return std::string(name);
    }
  }
  return std::string(code);
}

}  // namespace parlowen::summarization::templates
