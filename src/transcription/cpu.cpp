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

}  // namespace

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
