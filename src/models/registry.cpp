/*
 * Maps a model type to its folder name by exact, case-sensitive comparison.
 */
#include "models/registry.h"

namespace parlowen::models::registry {

std::string model_subdir(std::string_view model_type) {
  if (model_type == "transcription") return "whisper";
  if (model_type == "summarization") return "llm";
  return "other";
}

}  // namespace parlowen::models::registry
