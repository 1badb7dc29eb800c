// Resident memory over meetings, with a model of a real model's width.
// BM_MemoryCycles: 30 recorded sessions transcribed one after another through the command,
// as the post-recording task runs them. Recording alone keeps the RSS flat, so the sessions
// are written as the recorder leaves them and only the transcriptions run.
// BM_MemoryOptions/N: the pipeline alone, 30 times, where its memory could go back: 0 on a
// new thread per run (what the command did), 1 on one long-lived thread, 2 on a new thread
// per run with malloc_trim after it. Bounded arenas: run BM_MemoryOptions/0 with
// MALLOC_ARENA_MAX=2 in the environment.
// Counters: the RSS after the first and after the last run, and the last over the first
// (the goal: at most 1.1).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "memory.h"

#include "commands/transcription.h"
#include "fixtures/whisper_model.h"
#include "support/fake_app.h"
#include "support/recorded_session.h"
#include "support/temp_dir.h"
#include "transcription/pipeline.h"

namespace {

using parlowen::test::FakeApp;

constexpr int kCycles = 30;
constexpr double kMeetingSeconds = 5;

double rss_mib() { return static_cast<double>(parlowen::bench::status_kib("VmRSS")) / 1024.0; }

void BM_MemoryCycles(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  auto app = FakeApp::create();
  const auto whisper = app->dir() / "cache" / "models" / "whisper";
  std::filesystem::create_directories(whisper);
  parlowen::test::write_whisper_model(whisper / "ggml-real-width.bin", parlowen::test::real_width());
  if (!app->db().execute("UPDATE models SET status = 'ready', is_selected = 1, file_path = "
                         "'whisper/ggml-real-width.bin' WHERE id = 'whisper-small-en'")) {
    std::abort();
  }
  for (auto _ : state) {
    double first = 0, peak = 0, last = 0;
    for (int i = 0; i < kCycles; ++i) {
      const auto id =
          parlowen::test::add_recorded_session(*app, "recording_" + std::to_string(i) + ".wav", kMeetingSeconds);
      auto run = app->runtime().block_on(parlowen::commands::transcription::transcribe_session(app, id));
      if (!run) {
        state.SkipWithError(("transcription failed: " + run.error()).c_str());
        return;
      }
      last = rss_mib();
      if (i == 0) first = last;
      peak = std::max(peak, last);
    }
    state.counters["rss_first_mib"] = first;
    state.counters["rss_peak_mib"] = peak;
    state.counters["rss_last_mib"] = last;
    state.counters["last_vs_first"] = last / first;
  }
  spdlog::set_level(spdlog::level::info);
  FakeApp::release(app);
}
BENCHMARK(BM_MemoryCycles)->Unit(benchmark::kSecond)->Iterations(1);

// Runs jobs one at a time on one thread that lives as long as it does.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || job_; });
      if (stop_) return;
      job_();
      job_ = nullptr;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

void BM_MemoryOptions(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  parlowen::test::TempDir dir;
  const auto model = dir / "ggml-real-width.bin";
  const auto wav = dir / "meeting.wav";
  parlowen::test::write_whisper_model(model, parlowen::test::real_width());
  parlowen::test::write_test_recording(wav, kMeetingSeconds);
  const auto option = state.range(0);
  const auto once = [&] {
    auto r = parlowen::transcription::pipeline::transcribe_wav(model, wav, 1, "en");
    if (!r) std::abort();
    if (option == 2) ::malloc_trim(0);
  };
  for (auto _ : state) {
    std::optional<Worker> worker;
    if (option == 1) worker.emplace();
    double first = 0, last = 0;
    for (int i = 0; i < kCycles; ++i) {
      if (worker) {
        worker->run(once);
      } else {
        std::thread(once).join();
      }
      last = rss_mib();
      if (i == 0) first = last;
    }
    state.counters["rss_first_mib"] = first;
    state.counters["rss_last_mib"] = last;
    state.counters["last_vs_first"] = last / first;
  }
  state.SetLabel(option == 0 ? "new thread" : option == 1 ? "one worker thread" : "new thread, malloc_trim");
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_MemoryOptions)->DenseRange(0, 2)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
