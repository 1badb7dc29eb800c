#pragma once

// ggml's CPU code is built once for each of several instruction sets (deps/whisper.cmake);
// the first time ggml asks for its CPU backend, the best variant this processor runs is chosen.
// These functions live with ggml's CPU code (cpu_variants.cpp), not in parlowen_core.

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

}  // namespace parlowen::transcription::cpu
