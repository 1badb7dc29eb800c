#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlowen::test {

// Ordinary meeting talk as transcript lines (speaker label, text): `n` lines of about 64
// bytes each, Anna and Ben taking turns.
inline std::vector<std::pair<std::optional<std::string>, std::string>> meeting_talk(int n) {
  static const char* const lines[] = {
      "Good morning, thanks for joining the weekly planning call.",
      "We need to decide on the release date for the new version.",
      "The testing team asked for two more days to finish the checks.",
      "Marketing would like the launch to happen before the holidays.",
      "Let us move the date to Thursday and review the open issues.",
      "I will send the updated schedule to everyone after the meeting.",
  };
  std::vector<std::pair<std::optional<std::string>, std::string>> out;
  for (int i = 0; i < n; ++i) out.emplace_back(i % 2 == 0 ? "Anna" : "Ben", lines[i % 6]);
  return out;
}

}  // namespace parlowen::test
