// The whole transcription of a 10 s recording (read the WAV file, mix to mono, resample,
// decode with Whisper, store the segments) against whisper.cpp's own decoding of the same
// 16 kHz samples with the same model, parameters and threads, in the same run. The model
// has the shape of the smallest real one (384 wide, 4 + 4 layers) with random weights, so
// the decoding costs what a real one does; both sides must produce the same segments.
//
// The busy machine, on 2 and on 4 of the CPUs the benchmark may use (each case pinned to
// them), with 0, half as many and as many busy loops as those CPUs:
// BM_BusyMachine/cpus/loops runs the pipeline against whisper.cpp's own whisper-cli (built
// from the same sources) with its defaults under the same load, in alternating pairs; beside
// the ratio, our time under load over our idle time (the loops:0 case of the same CPUs).
// BM_LoadChange/cpus/arrives has busy loops on every CPU arrive or leave 2 s after each run
// starts, and runs the pipeline beside whisper-cli with its defaults and with each fixed
// thread count and way of waiting.
// BM_WaitOptions/cpus/loops times whisper-cli alone with each way of waiting and of choosing
// the thread count that was weighed, and each option's median over the best option's. A
// run that a way of waiting holds past kCliCap is stopped and counted at the cap, so a
// ratio with a stopped run is a bound (the counters say how many were stopped).
//
// BM_FirstAfterStart/cpus is the first transcription after the program starts, on 2 and 4
// otherwise idle CPUs, with stand-ins for its page processes spending CPU beside it as they
// start: the pipeline against whisper-cli with its defaults, in alternating pairs.
//
// BM_FutexWake measures what a passive wait costs on this machine: the time from one
// thread's futex wake to the woken thread running again on another CPU, when that CPU had
// gone idle (a pause of 1 ms before each wake) and when it had just been busy.
//
// BM_LoadMemory60min reports the peak memory of loading a 60-minute recording beside what
// whisper.cpp itself needs for the same samples (its log-mel spectrogram of them, the part
// of its decoding that grows with the recording).
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <whisper.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory.h"
#include "pairs.h"
#include "process.h"

#include "audio/mixer.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "db/segments.h"
#include "fixtures/whisper_model.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "text.h"
#include "transcription/cpu.h"
#include "transcription/engine.h"
#include "transcription/pipeline.h"

namespace {

namespace pipeline = parlowen::transcription::pipeline;
namespace engine = parlowen::transcription::engine;
using parlowen::db::Connection;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 10;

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
  std::filesystem::path model = dir / "ggml-real-width.bin";
  std::filesystem::path wav = dir / "recording.wav";
  Connection conn;
  std::int64_t session_id = 0;

  explicit Fixture(int rate) {
    parlowen::test::write_whisper_model(model, parlowen::test::real_width());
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

// What the command does: the pipeline, then the transcript stored (the segments in place of
// the old ones, the session completed).
std::vector<Segment> ours(Fixture& f) {
  auto r = pipeline::transcribe_wav(f.model, f.wav, f.session_id, "en");
  if (!r || !parlowen::db::segments::store_transcript(f.conn, f.session_id, r->segments, 0, r->language)) std::abort();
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
  for (auto& seg : run->first)
    rows.push_back({f.session_id, std::nullopt, seg.start_ms, seg.end_ms, std::move(seg.text), std::nullopt});
  if (!parlowen::db::segments::store_transcript(f.conn, f.session_id, rows, 0, std::nullopt)) std::abort();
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
    out.push_back({whisper_full_get_segment_t0_from_state(st, i) * 10,
                   whisper_full_get_segment_t1_from_state(st, i) * 10, std::string(trimmed)});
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

// The CPUs this process may run on.
std::vector<std::size_t> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) std::abort();
  std::vector<std::size_t> out;
  for (std::size_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

// Runs `work` on a new thread kept on `cpus`: the threads it starts (OpenMP's, busy loops)
// and the programs it runs inherit them, and OpenMP makes a new pool for each such thread.
void on_cpus(const std::vector<std::size_t>& cpus, const std::function<void()>& work) {
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (auto c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::abort();
    work();
  });
  t.join();
}

// `count` threads that spin on arithmetic until destroyed, each pinned to one of `cpus` in
// turn: a build or a video call beside the transcription.
class BusyLoops {
 public:
  BusyLoops(int count, const std::vector<std::size_t>& cpus) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        volatile double x = 1.0;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
      });
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[static_cast<std::size_t>(i) % cpus.size()], &one);
      if (pthread_setaffinity_np(threads_.back().native_handle(), sizeof one, &one) != 0) std::abort();
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The case's CPUs (the first `cpus` of the allowed ones) and its busy loops; skipped when
// the benchmark may use fewer CPUs.
struct Load {
  std::vector<std::size_t> cpus;
  int loops = 0;

  static std::optional<Load> of(benchmark::State& state) {
    auto all = allowed_cpus();
    const auto n = static_cast<std::size_t>(state.range(0));
    if (all.size() < n) {
      state.SkipWithError("fewer CPUs than the case needs");
      return std::nullopt;
    }
    all.resize(n);
    return Load{all, static_cast<int>(state.range(1))};
  }
};

// Beyond the slowest option's usual time under load: a run past it is stopped and counted
// at it.
constexpr double kCliCap = 15.0;

// whisper-cli on the recording with the engine's decoding settings (greedy, one candidate,
// flash attention, English, timestamps) and otherwise its defaults; `threads` 0 keeps its own count.
// Answers its time in seconds, kCliCap when it was stopped.
double whisper_cli(const Fixture& f, const std::vector<std::pair<std::string, std::string>>& env = {}, int threads = 0,
                   int* stopped = nullptr) {
  namespace process = parlowen::process;
  process::Command c(PARLOWEN_WHISPER_CLI,
                     {"-m", f.model.string(), "-f", f.wav.string(), "-l", "en", "-bs", "1", "-bo", "1", "-fa", "-np"});
  if (threads > 0) c.arg("-t").arg(std::to_string(threads));
  // The environment as the program was given it, with the changes asked for.
  c.remove_env("OMP_WAIT_POLICY").remove_env("GOMP_SPINCOUNT");
  for (const auto& [name, value] : env) c.set_env(name, value);
  c.stdout_sink = process::Sink::Capture;
  c.stderr_sink = process::Sink::Capture;
  const auto t0 = Clock::now();
  auto child = process::spawn(std::move(c));
  if (!child) {
    std::fprintf(stderr, "cannot start whisper-cli: %s\n", child.error().display().c_str());
    std::abort();
  }
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) std::abort();
    if (*ended) break;
    if (since(t0) > kCliCap) {
      (void)child->kill();
      (void)child->wait();
      if (stopped != nullptr) ++*stopped;
      return kCliCap;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double t = since(t0);
  auto status = child->wait();
  const auto out = child->take_stdout();
  if (!status || !status->success() || out.find_first_not_of(" \n") == std::string::npos) {
    std::fprintf(stderr, "whisper-cli failed: %s\n", child->take_stderr().c_str());
    std::abort();
  }
  return t;
}

std::map<std::size_t, double> g_idle_ours_s;  // our median with no busy loops, by CPU count

// The load's share of the case's CPUs over the case, from /proc/stat.
class LoadMeter {
 public:
  explicit LoadMeter(const std::vector<std::size_t>& cpus) : cpus_(cpus.begin(), cpus.end()), before_(read()) {}
  // Busy CPUs (of the case's) on average since the meter was made.
  double busy_cpus() const {
    const auto after = read();
    double busy = 0;
    for (std::size_t i = 0; i < before_.size(); ++i) {
      const double total = static_cast<double>(after[i].total - before_[i].total);
      if (total > 0) busy += 1.0 - static_cast<double>(after[i].idle - before_[i].idle) / total;
    }
    return busy;
  }

 private:
  std::vector<parlowen::transcription::cpu::CpuTicks> read() const {
    std::ifstream in("/proc/stat");
    std::ostringstream text;
    text << in.rdbuf();
    auto t = parlowen::transcription::cpu::parse_stat(text.str(), cpus_);
    if (!t) std::abort();
    return *t;
  }
  std::vector<unsigned> cpus_;
  std::vector<parlowen::transcription::cpu::CpuTicks> before_;
};

// What other programs keep busy of `cpus` before a case starts, over half a second.
double outside_load(const std::vector<std::size_t>& cpus) {
  const LoadMeter meter(cpus);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return meter.busy_cpus();
}

void BM_BusyMachine(benchmark::State& state) {
  const auto load = Load::of(state);
  if (!load) return;
  Fixture f(16000);
  parlowen::bench::Pairs pairs;
  std::vector<double> ours_s;
  int stopped = 0;
  const double outside = outside_load(load->cpus);
  const LoadMeter meter(load->cpus);
  on_cpus(load->cpus, [&] {
    BusyLoops busy(load->loops, load->cpus);
    for (auto _ : state) {
      double a = 0, b = 0;
      // Each on a new thread, as the program runs a transcription.
      const auto run_ours = [&] {
        on_cpus(load->cpus, [&] {
          const auto t0 = Clock::now();
          (void)ours(f);
          a = since(t0);
        });
      };
      if (pairs.ours_first_next()) {
        run_ours();
        b = whisper_cli(f, {}, 0, &stopped);
      } else {
        b = whisper_cli(f, {}, 0, &stopped);
        run_ours();
      }
      pairs.add(a, b);
      ours_s.push_back(a);
      state.SetIterationTime(a);
    }
  });
  pairs.report(state, "whisper_cli");
  state.counters["whisper_cli_stopped"] = stopped;
  const double median = parlowen::bench::Pairs::median(ours_s);
  if (load->loops == 0) g_idle_ours_s[load->cpus.size()] = median;
  if (const auto idle = g_idle_ours_s.find(load->cpus.size()); idle != g_idle_ours_s.end()) {
    state.counters["ours_vs_idle"] = median / idle->second;
  }
  state.counters["busy_cpus"] = meter.busy_cpus();
  state.counters["outside_busy_cpus"] = outside;
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"cpus", "loops"});
  for (const int cpus : {2, 4}) {
    for (const int loops : {0, cpus / 2, cpus}) b->Args({cpus, loops});
  }
}
BENCHMARK(BM_BusyMachine)->Apply(cases)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Child processes of the program that start with it and use CPU at once, as WebKit's page
// processes do at a start: each works until it has spent `burst` of CPU time, then waits,
// alive, until the program ends (destroyed). Made on a thread kept on the case's CPUs.
class PageProcesses {
 public:
  PageProcesses(int count, std::chrono::milliseconds burst) {
    const double seconds = std::chrono::duration<double>(burst).count();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) std::abort();
      if (pid == 0) {
        volatile double x = 1.0;
        timespec ts{};
        do {
          for (int k = 0; k < 100000; ++k) x = x * 1.0000001 + 1e-9;
          ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        } while (static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9 < seconds);
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
  }
  PageProcesses(const PageProcesses&) = delete;
  PageProcesses& operator=(const PageProcesses&) = delete;
  ~PageProcesses() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

// The first transcription after the program starts, on 2 and 4 otherwise idle CPUs: its page
// processes (a web process and a network process) start beside it and spend 150 ms of CPU
// each, as WebKit's do as the window opens. The pipeline against whisper-cli with its
// defaults (a program without page processes) in alternating pairs; beside the ratio, the
// thread count the decoding started with (median), and ours over whisper-cli with one thread
// per CPU (its default of 4 crowds 2 CPUs).
void BM_FirstAfterStart(benchmark::State& state) {
  const auto load = Load::of(state);
  if (!load) return;
  Fixture f(16000);
  parlowen::bench::Pairs pairs;
  std::vector<double> first_threads, cli_per_cpu;
  const double outside = outside_load(load->cpus);
  on_cpus(load->cpus, [&] {
    for (auto _ : state) {
      double a = 0, b = 0;
      const auto run_ours = [&] {
        on_cpus(load->cpus, [&] {
          const parlowen::test::LogCapture log;
          const PageProcesses pages(2, std::chrono::milliseconds(150));
          const auto t0 = Clock::now();
          (void)ours(f);
          a = since(t0);
          for (const auto& line : log.lines()) {
            const auto at = line.find(" threads", line.find("Running Whisper inference: "));
            if (at != std::string::npos) first_threads.push_back(std::stod(line.substr(line.rfind(' ', at - 1) + 1)));
          }
        });
      };
      if (pairs.ours_first_next()) {
        run_ours();
        b = whisper_cli(f);
      } else {
        b = whisper_cli(f);
        run_ours();
      }
      pairs.add(a, b);
      cli_per_cpu.push_back(whisper_cli(f, {}, static_cast<int>(load->cpus.size())));
      state.SetIterationTime(a);
    }
  });
  pairs.report(state, "whisper_cli");
  const double per_cpu = parlowen::bench::Pairs::median(cli_per_cpu);
  state.counters["whisper_cli_per_cpu_ms"] = per_cpu * 1e3;
  state.counters["ours_vs_cli_per_cpu"] = state.counters["ours_ms"] / (per_cpu * 1e3);
  if (!first_threads.empty()) state.counters["first_threads"] = parlowen::bench::Pairs::median(first_threads);
  state.counters["outside_busy_cpus"] = outside;
}
BENCHMARK(BM_FirstAfterStart)
    ->ArgNames({"cpus", "loops"})
    ->ArgsProduct({{2, 4}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

// Busy loops on every one of `cpus` that start (`arrives`) or stop `after` the start of a run:
// the user joins a call, or a build starts or ends, while a meeting is being transcribed.
class LoadChange {
 public:
  LoadChange(const std::vector<std::size_t>& cpus, bool arrives, std::chrono::milliseconds after) {
    if (!arrives) loops_.emplace(static_cast<int>(cpus.size()), cpus);
    timer_ = std::thread([this, cpus, arrives, after] {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, after, [this] { return done_; })) return;
      if (arrives) {
        loops_.emplace(static_cast<int>(cpus.size()), cpus);
      } else {
        loops_.reset();
      }
    });
  }
  LoadChange(const LoadChange&) = delete;
  LoadChange& operator=(const LoadChange&) = delete;
  ~LoadChange() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    timer_.join();
    loops_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::optional<BusyLoops> loops_;
  std::thread timer_;
};

constexpr auto kLoadChangeAfter = std::chrono::seconds(2);

// The load arriving on every CPU (range 1: 1) or leaving them (0) 2 s after the start, on 2 or
// 4 CPUs: the pipeline against whisper-cli with its defaults (4 threads) and with the fixed
// thread counts 1, 2 and 4 up to the CPUs, with OpenMP's default waits and with short spins
// (GOMP_SPINCOUNT 1000, about 10 us here), each run once per round in an order that turns by
// one each round. Counters: each option's median, ours over it, and ours over the best fixed
// option (whisper-cli's default among them).
void BM_LoadChange(benchmark::State& state) {
  auto all = allowed_cpus();
  const auto n = static_cast<std::size_t>(state.range(0));
  if (all.size() < n) {
    state.SkipWithError("fewer CPUs than the case needs");
    return;
  }
  all.resize(n);
  const bool arrives = state.range(1) != 0;
  Fixture f(16000);
  int stopped = 0;
  struct Option {
    std::string name;
    std::function<double()> run;
    std::vector<double> times;
    bool fixed;
  };
  std::vector<Option> options;
  options.push_back({"ours",
                     [&] {
                       double t = 0;
                       on_cpus(all, [&] {
                         const auto t0 = Clock::now();
                         (void)ours(f);
                         t = since(t0);
                       });
                       return t;
                     },
                     {},
                     false});
  // whisper-cli's default is a fixed option too: 4 threads, with OpenMP's default waits (which
  // OpenMP shortens itself when the threads outnumber the CPUs).
  options.push_back({"cli", [&] { return whisper_cli(f, {}, 0, &stopped); }, {}, true});
  options.push_back({"t1", [&] { return whisper_cli(f, {}, 1, &stopped); }, {}, true});
  for (int t = 2; t <= static_cast<int>(n); t *= 2) {
    if (t != 4) {
      options.push_back(
          {"t" + std::to_string(t), [&f, &stopped, t] { return whisper_cli(f, {}, t, &stopped); }, {}, true});
    }
    options.push_back({"t" + std::to_string(t) + "_spin1000",
                       [&f, &stopped, t] {
                         return whisper_cli(f, {{"GOMP_SPINCOUNT", "1000"}}, t, &stopped);
                       },
                       {},
                       true});
  }
  std::vector<double> outside;
  on_cpus(all, [&] {
    std::size_t turn = 0;
    for (auto _ : state) {
      double sum = 0;
      for (std::size_t k = 0; k < options.size(); ++k) {
        auto& o = options[(turn + k) % options.size()];
        outside.push_back(outside_load(all));
        const LoadChange load(all, arrives, kLoadChangeAfter);
        o.times.push_back(o.run());
        sum += o.times.back();
      }
      ++turn;
      state.SetIterationTime(sum);
    }
  });
  const double ours_median = parlowen::bench::Pairs::median(options[0].times);
  double best_fixed = 1e300;
  for (const auto& o : options) {
    const double m = parlowen::bench::Pairs::median(o.times);
    state.counters[o.name + "_ms"] = m * 1e3;
    if (&o != &options[0]) state.counters["ours_vs_" + o.name] = ours_median / m;
    if (o.fixed) best_fixed = std::min(best_fixed, m);
  }
  state.counters["ours_vs_best_fixed"] = ours_median / best_fixed;
  state.counters["outside_busy_cpus"] = parlowen::bench::Pairs::median(outside);
  state.counters["outside_busy_cpus_max"] = *std::max_element(outside.begin(), outside.end());
  state.counters["stopped"] = stopped;
}
BENCHMARK(BM_LoadChange)
    ->ArgNames({"cpus", "arrives"})
    ->ArgsProduct({{2, 4}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The options, each run once per iteration in an order that turns by one each time: whisper-cli's
// own defaults (its thread count and OpenMP's default waits); with the engine's thread count,
// OpenMP's default waits (spin for about 3 ms, then sleep), passive waits (sleep at once) and
// two shorter spins (GOMP_SPINCOUNT 1000 and 30000, about 10 us and 0.3 ms here); and the
// default waits with one thread per CPU that other work left idle as the run starts
// (at least one, at most the engine's count: the engine's own rule).
void BM_WaitOptions(benchmark::State& state) {
  const auto load = Load::of(state);
  if (!load) return;
  Fixture f(16000);
  int stopped = 0;
  struct Option {
    const char* name;
    std::function<double()> run;
    std::vector<double> times;
  };
  std::vector<Option> options;
  std::vector<double> idle_threads;
  const double outside = outside_load(load->cpus);
  const LoadMeter meter(load->cpus);
  on_cpus(load->cpus, [&] {
    BusyLoops busy(load->loops, load->cpus);
    const int threads = engine::thread_count();
    const auto cli = [&](std::vector<std::pair<std::string, std::string>> env, int t) {
      return [&f, &stopped, env = std::move(env), t] { return whisper_cli(f, env, t, &stopped); };
    };
    options = {
        {"cli", cli({}, 0), {}},
        {"default", cli({}, threads), {}},
        {"passive", cli({{"OMP_WAIT_POLICY", "passive"}}, threads), {}},
        {"spin1000", cli({{"GOMP_SPINCOUNT", "1000"}}, threads), {}},
        {"spin30000", cli({{"GOMP_SPINCOUNT", "30000"}}, threads), {}},
        {"idle_cpus",
         [&] {
           const parlowen::transcription::cpu::IdleProbe probe;
           const int t = engine::decoding_threads(engine::available_cpus(), probe.idle_cpus());
           idle_threads.push_back(t);
           return whisper_cli(f, {}, t, &stopped);
         },
         {}},
    };
    std::size_t turn = 0;
    for (auto _ : state) {
      double sum = 0;
      for (std::size_t k = 0; k < options.size(); ++k) {
        auto& o = options[(turn + k) % options.size()];
        o.times.push_back(o.run());
        sum += o.times.back();
      }
      ++turn;
      state.SetIterationTime(sum);
    }
  });
  double best = 1e300;
  for (const auto& o : options) best = std::min(best, parlowen::bench::Pairs::median(o.times));
  for (const auto& o : options) {
    const double m = parlowen::bench::Pairs::median(o.times);
    state.counters[std::string(o.name) + "_ms"] = m * 1e3;
    state.counters[std::string(o.name) + "_vs_best"] = m / best;
  }
  state.counters["idle_cpu_threads"] = parlowen::bench::Pairs::median(idle_threads);
  state.counters["busy_cpus"] = meter.busy_cpus();
  state.counters["outside_busy_cpus"] = outside;
  state.counters["stopped"] = stopped;
}
BENCHMARK(BM_WaitOptions)->Apply(cases)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FutexWake(benchmark::State& state) {
  const auto cpus = allowed_cpus();
  if (cpus.size() < 2) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  const bool pause = state.range(0) != 0;
  constexpr int kRounds = 2000;
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::int64_t> sent{0};
  std::vector<double> us(kRounds);
  const auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  };
  const auto wait_while = [&word](std::uint32_t v) {
    while (word.load() == v) syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
  };
  const auto wake = [&word] { syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); };
  for (auto _ : state) {
    word = 0;
    on_cpus({cpus[0]}, [&] {
      std::thread sleeper([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[1], &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) std::abort();
        for (std::uint32_t i = 0; i < kRounds; ++i) {
          wait_while(2 * i);
          us[i] = static_cast<double>(now_ns() - sent.load()) / 1e3;
          word = 2 * i + 2;
          wake();
        }
      });
      for (std::uint32_t i = 0; i < kRounds; ++i) {
        if (pause) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
          const auto until = Clock::now() + std::chrono::microseconds(20);  // the sleeper is asleep by then
          while (Clock::now() < until) {
          }
        }
        sent = now_ns();
        word = 2 * i + 1;
        wake();
        wait_while(2 * i + 1);
      }
      sleeper.join();
    });
  }
  std::sort(us.begin(), us.end());
  state.counters["wake_median_us"] = us[kRounds / 2];
  state.counters["wake_p90_us"] = us[kRounds * 9 / 10];
  state.SetLabel(pause ? "the woken CPU was idle" : "the woken CPU had just run");
}
BENCHMARK(BM_FutexWake)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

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

BENCHMARK(BM_TranscribeRecording16k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TranscribeFile48k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadMemory60min)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
