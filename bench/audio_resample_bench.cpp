// Conversion of one minute of capture-rate audio to 16 kHz, against libsoxr at its
// high-quality setting (SOXR_HQ, one thread) on the same signal, in alternating pairs:
// - the one-shot `resample` (whole files, as transcription calls it) against soxr_oneshot;
// - the streaming converter fed in 100 ms blocks (as the recorder feeds it) against one
//   soxr stream fed the same blocks.
// Both sides must produce the same signal (within the two filters' difference).
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "audio/mixer.h"
#include "audio_compare.h"
#include "pairs.h"

namespace {

using parlowen::audio::mixer::StreamResampler;
using parlowen::bench::Pairs;

constexpr double kSeconds = 60.0;

// A minute of something like a meeting: a few drifting tones over low noise.
std::vector<float> signal(std::uint32_t rate) {
  const auto n = static_cast<std::size_t>(kSeconds * rate);
  std::vector<float> x(n);
  std::mt19937 gen(42);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const double tau = 2.0 * std::numbers::pi;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double v = 0.3 * std::sin(tau * (180.0 + 20.0 * std::sin(tau * 0.5 * t)) * t) +
                     0.2 * std::sin(tau * 1100.0 * t) + 0.1 * std::sin(tau * 9500.0 * t);
    x[i] = static_cast<float>(v) + noise(gen);
  }
  return x;
}

soxr_io_spec_t float_io() { return soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I); }

void check_close(std::size_t ours, std::size_t reference) {
  const double diff = std::abs(static_cast<double>(ours) - static_cast<double>(reference));
  if (diff > 0.01 * static_cast<double>(reference)) {
    std::fprintf(stderr, "output sizes differ: ours %zu, soxr %zu\n", ours, reference);
    std::abort();
  }
}

// The filters differ in their transition bands (and the signal has noise there), so the
// two outputs agree to within this much, not exactly.
constexpr double kTolerance = 5e-3;

void report(benchmark::State& state, const Pairs& pairs, std::size_t input_len) {
  pairs.report(state, "soxr_hq");
  state.counters["ours_x_realtime"] = kSeconds / (state.counters["ours_ms"] / 1e3);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input_len));
}

// One call over the whole minute, both sides.
void BM_ResampleOneMinute(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto x = signal(rate);
  const double ratio = 16000.0 / rate;
  const soxr_io_spec_t io = float_io();
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  std::vector<float> ref(static_cast<std::size_t>(static_cast<double>(x.size()) * ratio) + 1024);
  std::vector<float> ours;
  std::size_t done = 0;

  Pairs pairs;
  for (auto _ : state) {
    const double a = pairs.run(
        [&] {
          auto out = parlowen::audio::mixer::resample(x, rate);
          if (!out) std::abort();
          ours = std::move(*out);
          benchmark::DoNotOptimize(ours.data());
        },
        [&] {
          if (soxr_oneshot(rate, 16000, 1, x.data(), x.size(), nullptr, ref.data(), ref.size(), &done, &io, &q, &rt) !=
              nullptr)
            std::abort();
          benchmark::DoNotOptimize(ref.data());
        });
    state.SetIterationTime(a);
    if (pairs.size() == 1) {
      check_close(ours.size(), done);
      parlowen::bench::expect_same_signal(ours, std::span<const float>(ref).first(done), kTolerance, "one call");
    }
  }
  report(state, pairs, x.size());
}

// The recorder's path: 100 ms blocks into one stream, then its tail.
void BM_StreamOneMinuteIn100msBlocks(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto x = signal(rate);
  const std::size_t block = rate / 10;
  const double ratio = 16000.0 / rate;
  const soxr_io_spec_t io = float_io();
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  std::vector<float> ours_out(static_cast<std::size_t>(static_cast<double>(x.size()) * ratio) + 1024);
  std::vector<float> ref_out(ours_out.size());
  const std::span<const float> xs(x);
  std::size_t produced = 0, ref_produced = 0;

  auto ours = [&] {
    auto conv = StreamResampler::create(rate);
    if (!conv) std::abort();
    produced = 0;
    for (std::size_t at = 0; at < x.size(); at += block) {
      auto n = conv->process_into(xs.subspan(at, std::min(block, x.size() - at)),
                                  std::span<float>(ours_out).subspan(produced));
      if (!n) std::abort();
      produced += *n;
    }
    auto tail = conv->finish_into(std::span<float>(ours_out).subspan(produced));
    if (!tail) std::abort();
    produced += *tail;
    benchmark::DoNotOptimize(ours_out.data());
  };
  auto reference = [&] {
    soxr_error_t err = nullptr;
    soxr_t soxr = soxr_create(rate, 16000, 1, &err, &io, &q, &rt);
    if (err != nullptr) std::abort();
    ref_produced = 0;
    auto feed = [&](const float* in, std::size_t len) {
      std::size_t done = 0;
      if (soxr_process(soxr, in, len, nullptr, ref_out.data() + ref_produced, ref_out.size() - ref_produced, &done) !=
          nullptr)
        std::abort();
      ref_produced += done;
      return done;
    };
    for (std::size_t at = 0; at < x.size(); at += block) feed(x.data() + at, std::min(block, x.size() - at));
    while (feed(nullptr, 0) > 0) {  // a null input flushes the stream's tail
    }
    soxr_delete(soxr);
    benchmark::DoNotOptimize(ref_out.data());
  };

  Pairs pairs;
  for (auto _ : state) {
    state.SetIterationTime(pairs.run(ours, reference));
    if (pairs.size() == 1) {
      check_close(produced, ref_produced);
      parlowen::bench::expect_same_signal(std::span<const float>(ours_out).first(produced),
                                          std::span<const float>(ref_out).first(ref_produced), kTolerance,
                                          "100 ms blocks");
    }
  }
  report(state, pairs, x.size());
}

BENCHMARK(BM_ResampleOneMinute)->Arg(48000)->Arg(44100)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StreamOneMinuteIn100msBlocks)
    ->Arg(48000)
    ->Arg(44100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
