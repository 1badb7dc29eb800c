#pragma once

// ggml's CPU code is built once for each of several instruction sets (deps/whisper.cmake);
// the first time ggml asks for its CPU backend, the best variant this processor runs is chosen.
// These functions live with ggml's CPU code (cpu_variants.cpp), not in parlowen_core.

#include <time.h>

#include <functional>
#include <string_view>
#include <vector>

namespace parlowen::transcription::cpu {

struct Variant {
  std::string_view name;          // "icelake", "haswell", "sse42", "x64"
  std::string_view instructions;  // what it is compiled for, by GCC's names, space-separated
  bool supported;                 // this processor, and its system, offer all of them
};

// The variants of this build, best first; the last one runs on any x86-64 processor.
const std::vector<Variant>& variants();

// The variant ggml's CPU backend runs here: the first this processor supports.
const Variant& chosen_variant();

// While one lives on a thread, each graph that ggml's CPU backend computes on that thread
// runs with the count `pick` answers just before it, in place of the count whisper.cpp asks
// for. `pick` must not throw. The innermost one of a thread counts.
class GraphThreads {
 public:
  explicit GraphThreads(std::function<int()> pick);
  ~GraphThreads();
  GraphThreads(const GraphThreads&) = delete;
  GraphThreads& operator=(const GraphThreads&) = delete;

  int pick() const { return pick_(); }

 private:
  std::function<int()> pick_;
  GraphThreads* outer_;
};

// The CPU-time clocks of the OpenMP team of `n` threads that the calling thread starts
// (those its next graphs of `n` threads run on), its own clock first; none when a clock
// cannot be had.
std::vector<clockid_t> team_clocks(int n);

}  // namespace parlowen::transcription::cpu
