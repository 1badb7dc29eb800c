// The whole transcription of a 60 s recording (read the WAV file, mix to mono, resample,
// decode with Whisper, store the segments) against whisper.cpp's own decoding of the same
// 16 kHz samples with the same model, parameters and threads, in the same run. A generated
// tiny model stands in for a real one, so the decoding is short and the overhead of our
// stages shows as clearly as it ever will. Both sides must produce the same segments.
//
// BM_LoadMemory60min reports the peak memory of loading a 60-minute recording beside what
// whisper.cpp itself needs for the same samples (its log-mel spectrogram of them, the part
// of its decoding that grows with the recording).
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <whisper.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "memory.h"
#include "pairs.h"

#include "audio/mixer.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "db/segments.h"
#include "fixtures/whisper_model.h"
#include "support/temp_dir.h"
#include "text.h"
#include "transcription/engine.h"
#include "transcription/pipeline.h"

namespace {

namespace pipeline = parlowen::transcription::pipeline;
namespace engine = parlowen::transcription::engine;
using parlowen::db::Connection;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 60;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Voice-like tones gliding over a little noise, with pauses, on both channels.
void write_recording(const std::filesystem::path& path, int rate, int seconds = kSeconds) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) std::abort();
  const auto frames = static_cast<std::size_t>(seconds) * static_cast<std::size_t>(rate);
  std::vector<short> data(frames * 2);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 300.0);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const bool talking = std::fmod(t, 4.0) < 3.0;
    const double pitch = 160.0 + 50.0 * std::sin(2.0 * std::numbers::pi * 0.9 * t);
    const double voice = talking ? 9000.0 * std::sin(2.0 * std::numbers::pi * pitch * t) : 0.0;
    data[2 * i] = static_cast<short>(voice + noise(rng));
    data[2 * i + 1] = static_cast<short>(0.4 * voice + noise(rng));
  }
  if (sf_writef_short(f, data.data(), static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) std::abort();
  sf_close(f);
}

struct Fixture {
  parlowen::test::TempDir dir;
  std::filesystem::path model = dir / "ggml-tiny.en.bin";
  std::filesystem::path wav = dir / "recording.wav";
  Connection conn;
  std::int64_t session_id = 0;

  explicit Fixture(int rate) {
    parlowen::test::write_whisper_model(model, {parlowen::test::WhisperModelKind::English});
    write_recording(wav, rate);
    auto c = parlowen::db::connection::open(dir / "data");
    if (!c || !parlowen::db::migrations::run(*c)) std::abort();
    conn = std::move(*c);
    if (!conn.execute("INSERT INTO sessions (title) VALUES ('bench')")) std::abort();
    session_id = conn.last_insert_rowid();
  }
};

// A segment as both sides give it: times in milliseconds and the trimmed text.
struct Segment {
  std::int64_t start_ms, end_ms;
  std::string text;
  bool operator==(const Segment&) const = default;
};

// What the command does: the pipeline, then the segments stored in place of the old ones.
std::vector<Segment> ours(Fixture& f) {
  auto r = pipeline::transcribe_wav(f.model, f.wav, f.session_id, "en");
  if (!r || !parlowen::db::segments::replace_for_session(f.conn, f.session_id, r->segments)) std::abort();
  std::vector<Segment> out;
  for (const auto& s : r->segments) out.push_back({s.start_time_ms, s.end_time_ms, s.text});
  return out;
}

struct Stages {
  double read = 0, resample = 0, whisper = 0, store = 0;
  double total() const { return read + resample + whisper + store; }
};

// The same steps one by one, each timed.
Stages stages(Fixture& f) {
  Stages s;
  auto t = Clock::now();
  auto reader = pipeline::WavReader::open(f.wav);
  if (!reader) std::abort();
  const auto format = reader->format();
  auto mono = pipeline::read_mono_samples(*reader);
  s.read = since(t);

  t = Clock::now();
  if (format.sample_rate != parlowen::audio::mixer::kTargetRate) {
    auto resampled = parlowen::audio::mixer::resample(mono, format.sample_rate);
    if (!resampled) std::abort();
    mono = std::move(*resampled);
  }
  pipeline::sanitize(mono);
  s.resample = since(t);

  t = Clock::now();
  auto e = engine::WhisperEngine::load(f.model);
  if (!e) std::abort();
  auto run = e->transcribe(mono, "en");
  if (!run) std::abort();
  s.whisper = since(t);

  t = Clock::now();
  std::vector<parlowen::db::segments::NewSegment> rows;
  for (auto& seg : run->first) rows.push_back({f.session_id, std::nullopt, seg.start_ms, seg.end_ms, std::move(seg.text), std::nullopt});
  if (!parlowen::db::segments::replace_for_session(f.conn, f.session_id, rows)) std::abort();
  s.store = since(t);
  return s;
}

whisper_context* reference_context(const Fixture& f) {
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = true;
  cp.flash_attn = true;
  return whisper_init_from_file_with_params_no_state(f.model.c_str(), cp);
}

// whisper.cpp alone on the 16 kHz samples the pipeline feeds it, with the engine's settings.
std::vector<Segment> reference(const Fixture& f, const std::vector<float>& samples) {
  whisper_context* ctx = reference_context(f);
  whisper_state* st = ctx ? whisper_init_state(ctx) : nullptr;
  if (st == nullptr) std::abort();
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = engine::thread_count();
  p.translate = false;
  p.no_context = true;
  p.single_segment = false;
  p.print_special = false;
  p.print_progress = true;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.token_timestamps = true;
  p.language = "en";
  if (whisper_full_with_state(ctx, st, p, samples.data(), static_cast<int>(samples.size())) != 0) std::abort();
  std::vector<Segment> out;
  for (int i = 0; i < whisper_full_n_segments_from_state(st); ++i) {
    const std::string text = parlowen::text::utf8_lossy(whisper_full_get_segment_text_from_state(st, i));
    const auto trimmed = parlowen::text::trim_unicode(text);
    if (trimmed.empty()) continue;
    out.push_back({whisper_full_get_segment_t0_from_state(st, i) * 10, whisper_full_get_segment_t1_from_state(st, i) * 10,
                   std::string(trimmed)});
  }
  whisper_free_state(st);
  whisper_free(ctx);
  return out;
}

void run_bench(benchmark::State& state, int rate) {
  Fixture f(rate);
  auto samples = pipeline::load_samples(f.wav);
  if (!samples) std::abort();

  parlowen::bench::Pairs pairs;
  Stages parts;
  for (auto _ : state) {
    std::vector<Segment> a, b;
    state.SetIterationTime(pairs.run([&] { a = ours(f); }, [&] { b = reference(f, *samples); }));
    if (a != b || a.empty()) {
      state.SkipWithError("the pipeline and whisper.cpp gave different segments");
      return;
    }
    const Stages s = stages(f);
    parts.read += s.read;
    parts.resample += s.resample;
    parts.whisper += s.whisper;
    parts.store += s.store;
  }
  pairs.report(state, "whisper");
  const double whole = parts.total();
  state.counters["read_share"] = parts.read / whole;
  state.counters["resample_share"] = parts.resample / whole;
  state.counters["whisper_share"] = parts.whisper / whole;
  state.counters["store_share"] = parts.store / whole;
  state.counters["threads"] = engine::thread_count();
}

// Peak resident memory that `work` adds, in MiB.
template <class Work>
double peak_mib(Work work) {
  return static_cast<double>(parlowen::bench::peak_kib(work)) / 1024.0;
}

void BM_LoadMemory60min(benchmark::State& state) {
  parlowen::test::TempDir dir;
  const auto wav = dir / "meeting.wav";
  const auto model = dir / "ggml-tiny.en.bin";
  write_recording(wav, 16000, 60 * 60);
  parlowen::test::write_whisper_model(model, {parlowen::test::WhisperModelKind::English});

  for (auto _ : state) {
    std::size_t count = 0;
    // Before the block-wise mix: every interleaved sample, then the mono copy beside them.
    const double whole_file = peak_mib([&] {
      auto reader = pipeline::WavReader::open(wav);
      if (!reader) std::abort();
      const auto channels = reader->format().channels;
      auto mono = pipeline::downmix(pipeline::read_wav_samples(*reader), channels);
      benchmark::DoNotOptimize(mono.data());
    });
    std::vector<float> samples;
    const double load = peak_mib([&] {
      auto r = pipeline::load_samples(wav);
      if (!r) std::abort();
      samples = std::move(*r);
    });
    count = samples.size();

    // whisper.cpp with the samples already in hand: its padded copy and the spectrogram.
    whisper_context_params cp = whisper_context_default_params();
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cp);
    whisper_state* st = ctx ? whisper_init_state(ctx) : nullptr;
    if (st == nullptr) std::abort();
    const double mel = peak_mib([&] {
      if (whisper_pcm_to_mel_with_state(ctx, st, samples.data(), static_cast<int>(samples.size()),
                                        engine::thread_count()) != 0) {
        std::abort();
      }
    });
    whisper_free_state(st);
    whisper_free(ctx);

    state.counters["samples_mib"] = static_cast<double>(count * sizeof(float)) / (1 << 20);
    state.counters["load_peak_mib"] = load;
    state.counters["whole_file_mix_peak_mib"] = whole_file;
    state.counters["whisper_mel_peak_mib"] = mel;
    state.counters["load_vs_whisper"] = load / mel;
  }
}

// A recording as the recorder writes it: no resampling.
void BM_TranscribeRecording16k(benchmark::State& state) { run_bench(state, 16000); }
// A 48 kHz file: the resampler runs too.
void BM_TranscribeFile48k(benchmark::State& state) { run_bench(state, 48000); }

BENCHMARK(BM_TranscribeRecording16k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_TranscribeFile48k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_LoadMemory60min)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
