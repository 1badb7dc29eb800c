#pragma once

// The model files' formats, known here alone: what a Whisper `.bin` (ggml) and a GGUF file
// begin with, checked on a download, and the walk of a Whisper file's whole layout before
// whisper.cpp loads it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parlowen::models::model_file {

// A Whisper model file's first 32-bit little-endian word: "ggml".
inline constexpr std::uint32_t kWhisperMagic = 0x67676d6c;
// A GGUF file's first four bytes, and the versions the engine reads.
inline constexpr std::string_view kGgufMagic = "GGUF";
inline constexpr std::uint32_t kGgufVersions[] = {2, 3};

// What a file must say it is before it takes its final name, when no digest vouches for it.
enum class Kind {
  Any,
  Whisper,  // begins with kWhisperMagic
  Gguf,     // kGgufMagic and one of kGgufVersions
};
// "transcription" -> Whisper, "summarization" -> Gguf, anything else -> Any.
Kind kind_of(std::string_view model_type);

// What the file at `path` should have been when it does not begin as `kind` says (a text
// with one {} for the file's name); none when it does.
std::optional<std::string> not_of_kind(const std::filesystem::path& path, Kind kind);

// How a weight type is stored: `bytes` for every `block` elements.
struct WeightType {
  std::uint64_t block = 0;
  std::uint64_t bytes = 0;
};
// The storage of a weight type by its number in the file; none for a type the loader does
// not know. The transcription engine answers from ggml's own table.
using WeightTypes = std::function<std::optional<WeightType>(std::int32_t type)>;

// What keeps the Whisper model file at `path` from loading: a damaged header, a layout that
// does not end at the file's last byte, or the system's reason it cannot be read; none when
// it is whole.
std::optional<std::string> whisper_problem(const std::filesystem::path& path, const WeightTypes& types);

}  // namespace parlowen::models::model_file
