#pragma once

// This process's resident memory, for the benchmarks that report it.
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace parlowen::bench {

// KiB of a /proc/self/status line: "VmRSS" (resident now) or "VmHWM" (peak since the last
// reset_peak).
inline long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  std::abort();
}

// Makes the peak start again from what is resident now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak resident memory in KiB that `work` adds to what is resident before it.
template <class Work>
long peak_kib(Work work) {
  reset_peak();
  const long base = status_kib("VmRSS");
  work();
  return status_kib("VmHWM") - base;
}

}  // namespace parlowen::bench
