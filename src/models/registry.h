#pragma once

// The models folder's subfolder for each model type.

#include <string>
#include <string_view>

namespace parlowen::models::registry {

// The folder under the models directory that holds files of a model type:
// "transcription" -> whisper, "summarization" -> llm, anything else -> other.
std::string model_subdir(std::string_view model_type);

}  // namespace parlowen::models::registry
