// Older x86-64 processors, emulated by qemu: the program starts there (none of the better
// variants' code runs before the choice), ggml's variant for that processor is chosen, and
// the test model's transcription has the same segments as on this processor.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "fixtures/whisper_model.h"
#include "process.h"
#include "support/temp_dir.h"
#include "transcription/pipeline.h"

namespace parlowen::test {
namespace {

TEST(OldProcessor, TranscribesWithTheSameSegmentsAsThisOne) {
  use_few_cpus(2);
  TempDir dir;
  const auto model = dir / "ggml-tiny.en.bin";
  write_whisper_model(model, {WhisperModelKind::English});
  // Two seconds of a gliding tone over a little noise.
  const auto wav = dir / "two-seconds.wav";
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<short> samples(32000);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 600.0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double hz = 180.0 + 60.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    samples[i] = static_cast<short>(std::lround(9000.0 * std::sin(2.0 * std::numbers::pi * hz * t) + noise(rng)));
  }
  ASSERT_EQ(sf_writef_short(f, samples.data(), 32000), 32000);
  sf_close(f);

  auto here = transcription::pipeline::transcribe_wav(model, wav, 1, "en");
  ASSERT_TRUE(here) << here.error().display();
  ASSERT_FALSE(here->segments.empty());
  std::string segments;
  for (const auto& s : here->segments) {
    segments += std::to_string(s.start_time_ms) + " " + std::to_string(s.end_time_ms) + " " + s.text + "\n";
  }

  // Westmere: SSE4.2, no AVX. qemu64: x86-64 with SSE3, no SSSE3.
  for (const auto& [cpu, variant] : {std::pair{"Westmere", "sse42"}, std::pair{"qemu64", "x64"}}) {
    const auto result = dir / (std::string(cpu) + ".txt");
    auto run = process::run(process::Command(
        PARLOWEN_QEMU_X86_64, {"-cpu", cpu, PARLOWEN_TRANSCRIBE_PROBE, model.string(), wav.string(), result.string()}));
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_TRUE(run->status.success()) << cpu << ": " << run->status.describe() << "\n" << run->stderr_text;
    std::ifstream in(result, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, std::string("variant ") + variant + "\n" + segments) << cpu;
  }
}

}  // namespace
}  // namespace parlowen::test
