#pragma once

// whisper.cpp behind one class: a model loaded and mono 16 kHz samples decoded into timed
// segments, with whatever fails inside whisper.cpp answered as an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "transcription/cpu.h"

struct whisper_context;

namespace parlowen::transcription::engine {

// One decoded segment: trimmed, never empty text and its times in milliseconds.
struct WhisperSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  bool operator==(const WhisperSegment&) const = default;
};

// Segments in decoding order and the detected language code, if one was asked for.
using Transcript = std::pair<std::vector<WhisperSegment>, std::optional<std::string>>;

// Decoding threads for `available` CPUs: at most 8, and 4 when the count is unknown.
int thread_count(std::optional<unsigned> available);
// The same for the CPUs this process may run on.
int thread_count();
// The threads a decoding starts with: one per CPU that other work left idle (at least one),
// never more than thread_count(available); that count when the idle CPUs are unknown. As it
// runs, the count follows the load (cpu::LoadFollower) within thread_count(available).
int decoding_threads(std::optional<unsigned> available, std::optional<unsigned> idle);
// CPUs this process may run on (its affinity mask), or none when that cannot be told.
std::optional<unsigned> available_cpus();

// Owns one whisper.cpp context loaded from a model file; freed when dropped. Every call
// into whisper.cpp catches what escapes it, so a failure inside comes back as an error.
class WhisperEngine {
 public:
  // Opens the model. A file cut short or damaged where whisper.cpp would not notice (it can
  // take the process down or load as an empty model) is refused before whisper.cpp reads it.
  static Result<WhisperEngine> load(const std::filesystem::path& model_path);

  WhisperEngine(WhisperEngine&& other) noexcept
      : ctx_(std::exchange(other.ctx_, nullptr)), probe_(std::move(other.probe_)) {}
  WhisperEngine& operator=(WhisperEngine&&) = delete;
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;
  ~WhisperEngine();

  // One full greedy decoding over mono 16 kHz samples with a decoding state of its own, on
  // the thread that loaded the engine. No language means automatic detection, and then the
  // detected code is answered.
  Result<Transcript> transcribe(std::span<const float> samples, const std::optional<std::string>& language) const;

 private:
  WhisperEngine(whisper_context* ctx, cpu::IdleProbe probe) : ctx_(ctx), probe_(std::move(probe)) {}
  whisper_context* ctx_;
  // How busy the CPUs are while the model loads; a decoding's first thread count comes from it.
  cpu::IdleProbe probe_;
};

}  // namespace parlowen::transcription::engine
