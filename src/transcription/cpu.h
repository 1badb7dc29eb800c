#pragma once

// What the speech engine asks of the machine: how many of its CPUs other work leaves free.
// (Which of ggml's CPU variants runs here: cpu_variants.h.)

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen::transcription::cpu {

// One reading of /proc/stat for some CPUs: the ticks they spent idle and in all.
struct CpuTicks {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

// The ticks of the listed CPUs in a /proc/stat text; none when a listed CPU is missing.
std::optional<std::vector<CpuTicks>> parse_stat(std::string_view stat, const std::vector<unsigned>& cpus);

// How much of the CPUs other work left idle between two readings, where the caller itself ran
// for `own_ticks` of them (its own work counts as idle: it is about to make room for the
// decoding), in CPUs.
double free_cpus(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after, double own_ticks);
// The same rounded to whole CPUs.
unsigned idle_cpus(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after, double own_ticks);
// The threads a decoding keeps when other work leaves `free` CPUs (free_cpus()): one per CPU
// of which other work takes less than a third, at least one, at most `most`. A thread that
// shares its CPU gets half of it and holds up every other at each step of the graph.
int threads_for(double free, int most);

// The CPUs that other work leaves idle, among those the calling thread may run on, from the
// probe's making until idle_cpus() is asked (at least kWindow later: it waits out the rest).
// Made and asked on the same thread.
class IdleProbe {
 public:
  static constexpr std::chrono::milliseconds kWindow{100};

  IdleProbe();
  // None when /proc/stat or the thread's CPU time cannot be read.
  std::optional<unsigned> idle_cpus() const;

 private:
  std::vector<unsigned> cpus_;
  std::optional<std::vector<CpuTicks>> before_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::nanoseconds> own_started_;
};

// The decoding's thread count, decided again as it runs: before each graph, once kWindow has
// passed since the last decision, threads_for() the CPUs that other work left idle over that
// window, the decoding's own threads (their CPU time) counted as idle. Made, asked and
// dropped on the decoding thread; without /proc/stat or the threads' clocks it keeps its count.
class LoadFollower {
 public:
  static constexpr std::chrono::milliseconds kWindow = IdleProbe::kWindow;

  LoadFollower(int first, int most);
  // The count for the next graph; never throws.
  int threads() noexcept;

 private:
  void start_window(std::optional<std::vector<CpuTicks>> stat, std::chrono::steady_clock::time_point now);
  double own_seconds() const;

  int most_;
  int current_;
  std::vector<unsigned> cpus_;
  std::vector<clockid_t> clocks_;
  std::vector<double> clocks_at_;
  std::optional<std::vector<CpuTicks>> before_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace parlowen::transcription::cpu
