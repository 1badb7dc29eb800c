#pragma once

// Sample-rate conversion to the 16 kHz that everything stored or transcribed runs at:
// a band-limited windowed-sinc converter of our own, with fixed settings (256 taps, cut-off 0.95 of the lower Nyquist
// frequency, 256 table positions between two input samples with linear interpolation between them, squared four-term
// Blackman-Harris window).
//
// Two forms of the same filter:
// - `resample`, the one-shot function: one call over a whole signal that starts
//   from silence and leaves out the look-ahead tail (used for whole files);
// - `StreamResampler`, the streaming converter that keeps its history and position between
//   calls, so that a signal converted block by block gives the same samples as one call over
//   the whole of it, and whose `finish` emits the tail (one per source on the recorder).
//
// Time alignment: output sample j stands for input time j * input_rate / 16000 (in input
// samples), so the filter adds no delay; each output needs the 127 input samples before and
// the 128 after its position, and is emitted as soon as the last of them has arrived.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.h"

namespace parlowen::audio::mixer {

inline constexpr std::uint32_t kTargetRate = 16000;
// Length of the filter in input samples (taps of one output sample).
inline constexpr std::size_t kSincLength = 256;
// Precomputed filter positions between two neighbouring input samples.
inline constexpr std::size_t kOversampling = 256;

// Cut-off of the filter for an input rate, as a fraction of the input's Nyquist frequency:
// 0.95 when upsampling or at the same rate; 0.95 x (16000 / rate), in 32-bit float, when
// downsampling (0.95 of the output's Nyquist frequency). `input_rate` must be positive.
float cutoff(std::uint32_t input_rate);

// Converts mono 32-bit float samples at `input_rate` to 16000 Hz in one call.
// Rate 16000 answers a copy of the input. Otherwise the conversion starts with silence as
// its history and ends without look-ahead, so its output is somewhat shorter than
// samples.size() * 16000 / input_rate and two calls on two halves are not joined seamlessly.
// Errors (kind General): "Failed to create resampler: {}" (an input rate of 0) and
// "Resampling failed: {}" (memory exhausted). May be called from any thread.
Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t input_rate);

struct Kernel;  // the cached coefficient table of one input rate (mixer.cpp)

// The same filter as `resample`, as a converter that keeps its history, its fractional
// position and the not yet convertible samples between calls. Converting a signal in blocks
// of any size gives the same samples as one `process` over the whole signal (and as
// `resample` over it: `resample` is one `process` without `finish`); `finish` then emits the
// tail that needs look-ahead past the end, as if silence followed, so that a finished stream
// of n input samples yields exactly ceil(n * 16000 / input_rate) samples. At 16000 Hz the
// converter copies its input unchanged.
//
// One converter serves one source and is not thread-safe; converters of the same rate share
// one read-only coefficient table, built once per rate. `process` and `finish` allocate
// nothing per sample: the `_into` forms allocate nothing at all, the vector forms grow the
// caller's vector at most once per call.
class StreamResampler {
 public:
  // How the linear interpolation between the table's positions is evaluated. `Auto`
  // precomputes the interpolated coefficients once per distinct phase when the two rates
  // have few of them (every common device rate: 1 phase at 48000 Hz, 160 at 44100 Hz) and
  // interpolates at every output sample otherwise; `Interpolate` always does the latter.
  // Both give the same samples up to rounding.
  enum class Phases { Auto, Interpolate };

  // Errors (kind General): "Failed to create resampler: {}" for an input rate of 0 or when
  // the table cannot be built.
  static Result<StreamResampler> create(std::uint32_t input_rate, Phases phases = Phases::Auto);

  std::uint32_t input_rate() const { return input_rate_; }

  // Exact number of samples the next `process` of `input_len` samples emits.
  std::size_t output_size(std::size_t input_len) const;
  // Exact number of samples `finish` emits now.
  std::size_t finish_size() const;

  // Converts the next block and appends what it makes convertible to `out`. Errors
  // (kind General): "Resampling failed: {}" when `out` cannot grow; nothing is consumed then.
  Result<void> process(std::span<const float> input, std::vector<float>& out);
  Result<std::vector<float>> process(std::span<const float> input);

  // Same, into a caller's buffer of at least output_size(input.size()) samples; answers the
  // number written. A smaller buffer is refused ("Resampling failed: {}") before anything
  // is consumed.
  Result<std::size_t> process_into(std::span<const float> input, std::span<float> out);

  // Emits the samples whose look-ahead reaches past the end of the input received so far,
  // with silence in its place, then starts a new stream (silent history, position 0).
  Result<void> finish(std::vector<float>& out);
  Result<std::vector<float>> finish();
  Result<std::size_t> finish_into(std::span<float> out);

  // Forgets all input and starts a new stream, as if newly created.
  void reset();

  // Input samples received and output samples emitted since the stream started.
  std::uint64_t input_count() const { return static_cast<std::uint64_t>(consumed_); }
  std::uint64_t output_count() const { return produced_; }

 private:
  // Largest history kept between calls: the window of the next output sample, less its
  // last sample (at most kSincLength - 1 samples).
  static constexpr std::size_t kHistoryCapacity = kSincLength - 1;
  // History plus the first kSincLength - 1 samples of a block, or plus kSincLength of
  // silence when finishing.
  static constexpr std::size_t kBridgeCapacity = kHistoryCapacity + kSincLength;

  StreamResampler(std::uint32_t input_rate, std::shared_ptr<const Kernel> kernel, bool banked);

  std::size_t count_until(std::int64_t last_position) const;
  // Emits from the history joined with the block's first samples in `bridge` (windows that
  // start before `split`) and from `block` (input index `split` at block[0]).
  std::size_t emit(const float* bridge, std::int64_t split, const float* block, std::int64_t start_limit,
                   std::int64_t end_limit, float* out);
  void keep_history(std::span<const float> input, std::int64_t end);

  std::uint32_t input_rate_ = kTargetRate;
  std::shared_ptr<const Kernel> kernel_;  // null at 16000 Hz (copy)
  bool banked_ = false;

  std::int64_t consumed_ = 0;  // input samples received (absolute index of the next one)
  std::uint64_t produced_ = 0;
  // Position of the next output sample: input index `pos_` plus `phase_` / L, where L is the
  // output rate divided by the greatest common divisor of the two rates.
  std::int64_t pos_ = 0;
  std::uint64_t phase_ = 0;
  // Input samples [history_base_, consumed_) that windows still to come need.
  std::int64_t history_base_ = 0;
  std::size_t history_len_ = 0;
  std::vector<float> history_;  // kHistoryCapacity, allocated once
  std::vector<float> bridge_;   // kBridgeCapacity, allocated once
};

}  // namespace parlowen::audio::mixer
