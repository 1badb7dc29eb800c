#include "transcription/cpu_variants.h"

#include <ggml-backend-impl.h>
#include <ggml-cpu.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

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

thread_local GraphThreads* t_graph_threads = nullptr;

// The chosen variant's own: how its registry answers and how it sets a backend's count.
void* (*g_variant_proc_address)(ggml_backend_reg_t, const char*) = nullptr;
ggml_backend_set_n_threads_t g_variant_set_n_threads = nullptr;

void set_n_threads(ggml_backend_t backend, int n_threads) {
  if (t_graph_threads != nullptr) n_threads = t_graph_threads->pick();
  g_variant_set_n_threads(backend, n_threads);
}

void* proc_address(ggml_backend_reg_t reg, const char* name) {
  if (std::strcmp(name, "ggml_backend_set_n_threads") == 0 && g_variant_set_n_threads != nullptr) {
    return reinterpret_cast<void*>(&set_n_threads);
  }
  return g_variant_proc_address(reg, name);
}

}  // namespace

const std::vector<Variant>& variants() { return built().variants; }

const Variant& chosen_variant() { return built().variants[chosen_index()]; }

GraphThreads::GraphThreads(std::function<int()> pick) : pick_(std::move(pick)), outer_(t_graph_threads) {
  t_graph_threads = this;
}

GraphThreads::~GraphThreads() { t_graph_threads = outer_; }

std::vector<clockid_t> team_clocks(int n) {
  std::vector<clockid_t> clocks(static_cast<std::size_t>(std::max(n, 1)));
  std::vector<int> failed(clocks.size(), 0);
  const auto own = [&](int i) {
    failed[static_cast<std::size_t>(i)] = pthread_getcpuclockid(pthread_self(), &clocks[static_cast<std::size_t>(i)]);
  };
  if (n > 1) {
    // The same pool ggml's graphs of n threads get: OpenMP keeps one team's threads for the next.
#pragma omp parallel num_threads(n)
    {
      if (omp_get_num_threads() == n)
        own(omp_get_thread_num());
      else
        failed[static_cast<std::size_t>(omp_get_thread_num())] = 1;
    }
  } else {
    own(0);
  }
  for (const int f : failed) {
    if (f != 0) return {};
  }
  return clocks;
}

}  // namespace parlowen::transcription::cpu

// ggml's backend registry asks for its CPU backend here; it gets the chosen variant's, whose
// thread count a GraphThreads of the computing thread chooses.
extern "C" ggml_backend_reg_t ggml_backend_cpu_reg(void) {
  namespace cpu = parlowen::transcription::cpu;
  static const ggml_backend_reg_t reg = [] {
    const ggml_backend_reg_t r = cpu::built().entries[cpu::chosen_index()]();
    cpu::g_variant_proc_address = r->iface.get_proc_address;
    cpu::g_variant_set_n_threads =
        reinterpret_cast<ggml_backend_set_n_threads_t>(r->iface.get_proc_address(r, "ggml_backend_set_n_threads"));
    r->iface.get_proc_address = &cpu::proc_address;
    return r;
  }();
  return reg;
}
