#pragma once

// How ggml's worker threads wait for each other. (Which of ggml's CPU variants runs here:
// cpu_variants.h.)

#include <string_view>

namespace parlowen::transcription::cpu {

// The OpenMP wait policy this process runs ggml's threads with: the environment's
// OMP_WAIT_POLICY when it set one, otherwise the one set at start-up ("passive").
std::string_view wait_policy();

// Takes the start-up's OMP_WAIT_POLICY back out of the environment, once OpenMP has read it,
// so that child processes inherit the environment the program was given. For main().
void restore_environment();

}  // namespace parlowen::transcription::cpu
