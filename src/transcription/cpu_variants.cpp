#include "transcription/cpu_variants.h"

#include <ggml-cpu.h>

#include <cstddef>

// Each variant's entry point: ggml_backend_cpu_reg of that variant's object, renamed.
#define PARLOWEN_GGML_CPU_VARIANT(name, instructions, supported) \
  extern "C" ggml_backend_reg_t parlowen_ggml_cpu_##name##_reg(void);
#include "ggml-cpu-variants.inc"
#undef PARLOWEN_GGML_CPU_VARIANT

namespace parlowen::transcription::cpu {

namespace {

using Entry = ggml_backend_reg_t (*)();

struct Built {
  std::vector<Variant> variants;
  std::vector<Entry> entries;
};

const Built& built() {
  static const Built all = [] {
    // May run before libgcc's own constructor has read the processor's features.
    __builtin_cpu_init();
    Built b;
    // __builtin_cpu_supports also asks the system whether it saves the AVX and AVX-512
    // registers.
#define PARLOWEN_GGML_CPU_VARIANT(name, instructions, supported)   \
  b.variants.push_back(Variant{#name, instructions, (supported)}); \
  b.entries.push_back(&parlowen_ggml_cpu_##name##_reg);
#include "ggml-cpu-variants.inc"
#undef PARLOWEN_GGML_CPU_VARIANT
    return b;
  }();
  return all;
}

std::size_t chosen_index() {
  static const std::size_t index = [] {
    const auto& v = built().variants;
    std::size_t i = 0;
    while (i + 1 < v.size() && !v[i].supported) ++i;
    return i;
  }();
  return index;
}

}  // namespace

const std::vector<Variant>& variants() { return built().variants; }

const Variant& chosen_variant() { return built().variants[chosen_index()]; }

}  // namespace parlowen::transcription::cpu

// ggml's backend registry asks for its CPU backend here; it gets the chosen variant's.
extern "C" ggml_backend_reg_t ggml_backend_cpu_reg(void) {
  static const ggml_backend_reg_t reg =
      parlowen::transcription::cpu::built().entries[parlowen::transcription::cpu::chosen_index()]();
  return reg;
}
