#pragma once

// From a recording's WAV file to transcript segments: read, mixed to mono, resampled to 16 kHz,
// sanitised and decoded with whisper.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/segments.h"
#include "error.h"

typedef struct sf_private_tag SNDFILE;  // NOLINT(modernize-use-using): libsndfile's own declaration

namespace parlowen::transcription::pipeline {

// What transcribe_wav answers: the segments in decoding order and the detected language
// (only when none was given).
struct PipelineResult {
  std::vector<db::segments::NewSegment> segments;
  std::optional<std::string> language;
};

enum class SampleFormat { Int, Float };

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat sample_format = SampleFormat::Int;
};

// An open WAV file (through libsndfile). A file whose header gives its data length as 0,
// as an interrupted recording leaves it, is read up to the end of the file. Sample rates
// outside 1 kHz to 768 kHz are refused.
class WavReader {
 public:
  // Errors are the reader's own texts (without the "Failed to open WAV file: " prefix).
  static Expected<WavReader> open(const std::filesystem::path& path);

  WavReader(WavReader&& other) noexcept;
  WavReader& operator=(WavReader&&) = delete;
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  ~WavReader();

  const WavFormat& format() const { return format_; }
  // Frames the header announces (after any repair, at most what the file can hold); a hint.
  std::int64_t frames() const { return frames_; }

  // Reads up to `out.size()` samples (whole frames) in file order; 0 at the end.
  std::size_t read_int(std::span<std::int32_t> out);
  std::size_t read_float(std::span<float> out);

  void close();

  struct Source;  // the file behind libsndfile's virtual I/O

 private:
  WavReader() = default;

  std::unique_ptr<Source> source_;
  SNDFILE* file_ = nullptr;
  WavFormat format_;
  std::int64_t frames_ = 0;
};

// Every decodable sample as a 32-bit float, interleaved in file order: integers divided by
// 2^(bits - 1), floats as they are (only 32-bit floats decode). Closes the reader.
std::vector<float> read_wav_samples(WavReader& reader);

// The samples of read_wav_samples mixed down to mono as downmix does, read and mixed a
// block at a time so that the interleaved samples are never all held. Closes the reader.
std::vector<float> read_mono_samples(WavReader& reader);

// The mean of each whole frame of `channels` samples; a trailing partial frame is dropped.
// With 0 or 1 channels the samples are answered as they are.
std::vector<float> downmix(std::vector<float> samples, std::uint16_t channels);

// Replaces samples that are not finite with 0.0 and clamps the rest to [-1, 1]; answers how
// many were not finite.
std::size_t sanitize(std::span<float> samples);

// The WAV file as mono 16 kHz samples, every one finite and within [-1, 1]: decoded,
// averaged over the channels, resampled, sanitised. No samples at all is an error.
Result<std::vector<float>> load_samples(const std::filesystem::path& wav_path);

// Reads the WAV file, mixes it to mono at 16 kHz and decodes it with the Whisper model.
Result<PipelineResult> transcribe_wav(const std::filesystem::path& model_path, const std::filesystem::path& wav_path,
                                      std::int64_t session_id, const std::optional<std::string>& language);

}  // namespace parlowen::transcription::pipeline
