#pragma once

// What the speech engine asks of the machine: how many of its CPUs other work leaves free.
// (Which of ggml's CPU variants runs here: cpu_variants.h.)

#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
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

// The CPU time, in seconds by process id, of this process's own child processes and of theirs
// (its page processes, the summarising server): each of its threads' children, and the
// children of their main threads. A process that ends while it is read is left out.
std::map<int, double> descendant_seconds();

// Of `used` CPU seconds that one of the program's own child processes spent over a window of
// `window` seconds, those that are not other work for the decoding: it counts only for what
// it keeps using, at most its rate over the window before (`rate_before`, in CPUs; none for a
// process that was not seen then, such as a page process starting up with the program).
double passing_seconds(double used, double window, std::optional<double> rate_before);

// The program's own child processes, read window by window: what each used since the last
// reading that it did not keep using (passing_seconds()) is idle time for the decoding.
class OwnChildren {
 public:
  OwnChildren();
  // The passing seconds since the last reading, `window` seconds ago; then reads anew.
  double passing(double window);

 private:
  std::map<int, double> at_;    // CPU seconds at the last reading
  std::map<int, double> rate_;  // CPUs over the window before it
};

// The CPUs that other work leaves idle, among those the calling thread may run on, from the
// probe's making until idle_cpus() is asked (at least kWindow later: it waits out the rest).
// The calling thread's own time counts as idle, and so does the program's own child
// processes' (OwnChildren: in their first window nothing is kept). Made and asked on the
// same thread.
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
  std::map<int, double> children_;
};

// The decoding's thread count, decided again as it runs: before each graph, once kWindow has
// passed since the last decision, threads_for() the CPUs that other work left idle over that
// window, the decoding's own threads (their CPU time) counted as idle, and of the program's
// own child processes what they did not keep using (OwnChildren). Made, asked and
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
  OwnChildren children_;
};

}  // namespace parlowen::transcription::cpu
