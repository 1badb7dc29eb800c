// Runs under an emulated processor without AVX (qemu's Westmere): the process starts, nothing
// of ggml's AVX code runs, and a transcription ends with a plain error naming what is missing.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <vector>

#include "fixtures/whisper_model.h"
#include "support/temp_dir.h"
#include "transcription/cpu.h"
#include "transcription/pipeline.h"

namespace parlowen::test {
namespace {

TEST(OldProcessor, TranscriptionIsRefusedWithAPlainError) {
  EXPECT_EQ(transcription::cpu::missing_instructions(), (std::vector<std::string>{"AVX", "AVX2", "FMA", "F16C", "BMI2"}));

  TempDir dir;
  const auto model = dir / "ggml-tiny.en.bin";
  write_whisper_model(model, {WhisperModelKind::English});
  const auto wav = dir / "one-second.wav";
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<short> samples(16000, 1000);
  ASSERT_EQ(sf_writef_short(f, samples.data(), 16000), 16000);
  sf_close(f);

  auto r = transcription::pipeline::transcribe_wav(model, wav, 1, "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Transcription needs a processor with SSE4.2, AVX, AVX2, FMA, F16C and BMI2; "
            "this one lacks AVX, AVX2, FMA, F16C and BMI2");
}

}  // namespace
}  // namespace parlowen::test
