#include "transcription/cpu.h"

#include <cstdlib>
#include <cstring>

namespace parlowen::transcription::cpu {

namespace {

// ggml's worker threads meet at a barrier after every operation. OpenMP's default is to
// spin there for milliseconds, so on a machine whose CPUs are busy with other work a thread
// the scheduler has taken away keeps all the others spinning, many times per decoding
// step. Passive waiting sleeps at once instead.
//
// libgomp reads OMP_WAIT_POLICY once, in its own initialisation; it is linked statically
// (deps/whisper.cmake), so that runs among the program's constructors, after this one with
// its early priority. The policy is put into the environment here unless the environment
// gave one, and taken out again by restore_environment() from main(), so that child
// processes (the summarisation engine) start with the environment the program was given.
constexpr char kName[] = "OMP_WAIT_POLICY";
constexpr char kPassive[] = "passive";

// Both are written before main() and only read afterwards.
const char* g_inherited = nullptr;  // the value the program was started with
bool g_set_here = false;

[[gnu::constructor(101)]] void set_wait_policy() {
  g_inherited = std::getenv(kName);
  if (g_inherited == nullptr) g_set_here = ::setenv(kName, kPassive, 0) == 0;
}

struct Instruction {
  const char* name;
  bool present;
};

}  // namespace

const std::vector<std::string>& required_instructions() {
  // Keep in step with the GGML_* instruction options in deps/whisper.cmake.
  static const std::vector<std::string> names{"SSE4.2", "AVX", "AVX2", "FMA", "F16C", "BMI2"};
  return names;
}

std::vector<std::string> missing_instructions() {
  __builtin_cpu_init();
  // __builtin_cpu_supports wants literal names; AVX also needs the system to save its
  // registers, which the check includes.
  const Instruction all[] = {
      {"SSE4.2", __builtin_cpu_supports("sse4.2") != 0}, {"AVX", __builtin_cpu_supports("avx") != 0},
      {"AVX2", __builtin_cpu_supports("avx2") != 0},     {"FMA", __builtin_cpu_supports("fma") != 0},
      {"F16C", __builtin_cpu_supports("f16c") != 0},     {"BMI2", __builtin_cpu_supports("bmi2") != 0},
  };
  std::vector<std::string> missing;
  for (const auto& i : all) {
    if (!i.present) missing.emplace_back(i.name);
  }
  return missing;
}

std::optional<std::string> unsupported_message() {
  const auto missing = missing_instructions();
  if (missing.empty()) return std::nullopt;
  const auto join = [](const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
      out += names[i];
    }
    return out;
  };
  return "Transcription needs a processor with " + join(required_instructions()) + "; this one lacks " +
         join(missing);
}

void restore_environment() {
  if (!g_set_here) return;
  const char* now = std::getenv(kName);
  if (now != nullptr && std::strcmp(now, kPassive) == 0) ::unsetenv(kName);
}

std::string_view wait_policy() {
  if (g_inherited != nullptr) return g_inherited;
  return g_set_here ? kPassive : "";
}

}  // namespace parlowen::transcription::cpu
