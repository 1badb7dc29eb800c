#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/segments.h"

// The text work of a summary: transcript text, token estimates, chunking and the chat
// messages of each engine request. Pure; nothing here can fail.
namespace parlowen::summarization::templates {

// A transcript line is a segment: its optional speaker label and its text.
using TranscriptLine = db::segments::Segment;

// Consecutive transcript lines that fit one request; never empty.
struct TranscriptChunk {
  std::vector<TranscriptLine> lines;

  bool operator==(const TranscriptChunk&) const = default;
};

// The system and the user message of one engine request.
struct PromptPair {
  std::string system;
  std::string user;

  bool operator==(const PromptPair&) const = default;
};

// "label: text" per line (the text alone without a label), joined by line breaks.
std::string format_transcript(const std::vector<TranscriptLine>& lines);

// Byte length / 3.5, rounded up.
std::uint32_t estimate_tokens(std::string_view text);

// Greedy split into chunks whose estimates sum to at most `budget`; a line over the
// budget is a chunk of its own.
std::vector<TranscriptChunk> plan_chunks(const std::vector<TranscriptLine>& lines, std::uint32_t budget);

PromptPair build_prompt(std::string_view system_prompt, std::string_view transcript,
                        const std::optional<std::string>& language);
PromptPair build_map_prompt(std::string_view system_prompt, std::string_view chunk_transcript, std::size_t part,
                            std::size_t total, const std::optional<std::string>& language);
PromptPair build_reduce_prompt(std::string_view system_prompt, const std::vector<std::string>& summaries,
                               const std::optional<std::string>& language);
PromptPair build_title_prompt(std::string_view summary, const std::optional<std::string>& language);

// The English name of a two-letter language code, or the code itself when unknown.
std::string lang_full_name(std::string_view code);

}  // namespace parlowen::summarization::templates
