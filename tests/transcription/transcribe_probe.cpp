// transcribe_probe <model> <wav> <out>: transcribes the WAV file in English and writes to
// <out> the variant of ggml's CPU code that ran, then one line per segment: start, end (ms)
// and text. For the tests that run it on emulated processors.
#include <cstdio>
#include <fstream>

#include "transcription/cpu_variants.h"
#include "transcription/pipeline.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: transcribe_probe <model> <wav> <out>\n");
    return 2;
  }
  auto r = parlowen::transcription::pipeline::transcribe_wav(argv[1], argv[2], 1, "en");
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << "variant " << parlowen::transcription::cpu::chosen_variant().name << "\n";
  for (const auto& s : r->segments) out << s.start_time_ms << " " << s.end_time_ms << " " << s.text << "\n";
  out.close();
  return out ? 0 : 1;
}
