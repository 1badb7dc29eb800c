#pragma once

// What the speech engine asks of the machine: the instruction sets ggml is built with, and
// how its worker threads wait for each other.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen::transcription::cpu {

// The x86 instruction sets ggml's CPU code is compiled for (deps/whisper.cmake sets them).
const std::vector<std::string>& required_instructions();

// Those of them this processor (or its operating system, for AVX) does not offer.
std::vector<std::string> missing_instructions();

// The plain error for a processor that cannot run the engine, or none when it can.
std::optional<std::string> unsupported_message();

// The OpenMP wait policy this process runs ggml's threads with: the environment's
// OMP_WAIT_POLICY when it set one, otherwise the one set at start-up ("passive").
std::string_view wait_policy();

// Takes the start-up's OMP_WAIT_POLICY back out of the environment, once OpenMP has read it,
// so that child processes inherit the environment the program was given. For main().
void restore_environment();

}  // namespace parlowen::transcription::cpu
