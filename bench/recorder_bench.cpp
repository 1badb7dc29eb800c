// What a recording costs while it runs: both sources at 48 kHz stereo, converted and
// written in 100 ms cycles as the recording thread does it.
// - CPU time per second of audio, against the same job done with libsoxr (SOXR_HQ
//   streams) and the same libsndfile writer, synced to the disk after each second of audio
//   and at the end as ours is, in alternating pairs; both files must hold the same audio.
// - Resident memory over a 30-minute recording fed as fast as the machine allows: the
//   growth between minute 1 and minute 30 must stay near zero.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "audio/recorder.h"
#include "audio_compare.h"
#include "memory.h"
#include "pairs.h"

namespace {

using parlowen::audio::recorder::Mixdown;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = kRate / 10;  // frames per 100 ms cycle

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// 100 ms of interleaved stereo: a voice-like tone on one source, music-like on the other.
std::vector<float> block(std::size_t cycle, double hz) {
  std::vector<float> out(kBlock * 2);
  for (std::size_t i = 0; i < kBlock; ++i) {
    const double t = static_cast<double>(cycle * kBlock + i) / kRate;
    const auto v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * t));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

std::filesystem::path temp_wav(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()) + ".wav");
}

// `cycles` cycles through the recorder's own conversion and writer.
void record_ours(std::size_t cycles, const std::filesystem::path& path, long* rss_at_minute = nullptr) {
  auto mix = Mixdown::create(path.string(), false);
  if (!mix) std::abort();
  for (std::size_t c = 0; c < cycles; ++c) {
    if (!mix->add(block(c, 220), 2, kRate, block(c, 440), 2, kRate) || !mix->write(false)) std::abort();
    if (rss_at_minute && c == 600) *rss_at_minute = parlowen::bench::status_kib("VmRSS");
  }
  if (!mix->flush() || !mix->write(true) || !mix->finalize()) std::abort();
}

// The same job: down-mix, soxr streams, the same 16-bit writer.
void record_soxr(std::size_t cycles, const std::filesystem::path& path) {
  soxr_error_t err = nullptr;
  const auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const auto q = soxr_quality_spec(SOXR_HQ, 0);
  const auto rt = soxr_runtime_spec(1);
  soxr_t left = soxr_create(kRate, 16000, 1, &err, &io, &q, &rt);
  soxr_t right = soxr_create(kRate, 16000, 1, &err, &io, &q, &rt);
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  SNDFILE* f = fd < 0 ? nullptr : sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!left || !right || !f) std::abort();
  std::size_t unsynced = 0;
  sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  std::vector<float> mono_l(kBlock), mono_r(kBlock), out_l(kBlock), out_r(kBlock);
  std::vector<short> frames(kBlock * 2);
  for (std::size_t c = 0; c < cycles; ++c) {
    const auto a = block(c, 220), b = block(c, 440);
    for (std::size_t i = 0; i < kBlock; ++i) {
      mono_l[i] = (a[2 * i] + a[2 * i + 1]) / 2.0f;
      mono_r[i] = (b[2 * i] + b[2 * i + 1]) / 2.0f;
    }
    std::size_t done_l = 0, done_r = 0;
    soxr_process(left, mono_l.data(), kBlock, nullptr, out_l.data(), out_l.size(), &done_l);
    soxr_process(right, mono_r.data(), kBlock, nullptr, out_r.data(), out_r.size(), &done_r);
    const std::size_t n = std::min(done_l, done_r);
    for (std::size_t i = 0; i < n; ++i) {
      frames[2 * i] = parlowen::audio::recorder::to_pcm16(out_l[i]);
      frames[2 * i + 1] = parlowen::audio::recorder::to_pcm16(out_r[i]);
    }
    sf_writef_short(f, frames.data(), static_cast<sf_count_t>(n));
    unsynced += n;
    if (unsynced >= 16000) {
      fdatasync(fd);
      unsynced = 0;
    }
  }
  sf_close(f);
  fdatasync(fd);
  close(fd);
  soxr_delete(left);
  soxr_delete(right);
}

// One channel of a 16-bit WAV file, as floats.
std::vector<float> channel(const std::filesystem::path& path, int which) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f || info.channels != 2) std::abort();
  std::vector<float> frames(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  std::vector<float> out(static_cast<std::size_t>(info.frames));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = frames[2 * i + static_cast<std::size_t>(which)];
  return out;
}

void BM_RecordingCpuPerAudioSecond(benchmark::State& state) {
  constexpr std::size_t kCycles = 600;  // one minute of audio
  const auto ours_path = temp_wav("parlowen-bench-ours-");
  const auto ref_path = temp_wav("parlowen-bench-soxr-");
  auto cpu = [](auto&& job) {
    const double t0 = thread_cpu_seconds();
    job();
    return thread_cpu_seconds() - t0;
  };
  parlowen::bench::Pairs pairs;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (pairs.ours_first_next()) {
      a = cpu([&] { record_ours(kCycles, ours_path); });
      b = cpu([&] { record_soxr(kCycles, ref_path); });
    } else {
      b = cpu([&] { record_soxr(kCycles, ref_path); });
      a = cpu([&] { record_ours(kCycles, ours_path); });
    }
    pairs.add(a, b);
    state.SetIterationTime(a);
    if (pairs.size() == 1) {
      // 16-bit samples of two tones: within a few steps of each other.
      for (int ch = 0; ch < 2; ++ch) {
        parlowen::bench::expect_same_signal(channel(ours_path, ch), channel(ref_path, ch), 5e-3,
                                            ch == 0 ? "left channel" : "right channel");
      }
    }
  }
  std::filesystem::remove(ours_path);
  std::filesystem::remove(ref_path);
  pairs.report(state, "soxr");
  // Medians of one minute of audio, per second of it.
  state.counters["ours_cpu_ms_per_audio_s"] = state.counters["ours_ms"] / 60.0;
  state.counters["soxr_cpu_ms_per_audio_s"] = state.counters["soxr_ms"] / 60.0;
}

void BM_RecordingMemoryOverThirtyMinutes(benchmark::State& state) {
  constexpr std::size_t kCycles = 30 * 600;
  const auto path = temp_wav("parlowen-bench-long-");
  long at_minute = 0, at_end = 0;
  for (auto _ : state) {
    record_ours(kCycles, path, &at_minute);
    at_end = parlowen::bench::status_kib("VmRSS");
  }
  std::filesystem::remove(path);
  state.counters["rss_minute_1_kib"] = static_cast<double>(at_minute);
  state.counters["rss_minute_30_kib"] = static_cast<double>(at_end);
  state.counters["growth_kib"] = static_cast<double>(at_end - at_minute);
}

BENCHMARK(BM_RecordingCpuPerAudioSecond)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RecordingMemoryOverThirtyMinutes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
