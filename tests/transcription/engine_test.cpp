/*
 * Runs the Whisper engine and the transcription pipeline on small generated models and synthetic
 * tones. The weights are random, so the checks are about form, repeatability, log lines and error
 * texts and not about the words. The fixture writes three models once into a directory shared by
 * the suite; tests that need a cut, damaged or renamed model write it there under another name, so
 * the shared ones stay intact. A plain decoding straight through whisper.cpp serves as the
 * reference for the engine's segments. The last test starts this same binary again with a changed
 * environment and reads the OpenMP settings it reports.
 */
#include <gtest/gtest.h>
#include <whisper.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>

#include "fixtures/whisper_model.h"
#include "process.h"
#include "support/log_capture.h"
#include "support/recorded_session.h"
#include "support/temp_dir.h"
#include "text.h"
#include "transcription/cpu.h"
#include "transcription/cpu_variants.h"
#include "transcription/engine.h"
#include "transcription/pipeline.h"

namespace parlowen::test {
namespace {

using transcription::engine::WhisperEngine;
using transcription::engine::WhisperSegment;

// A few seconds that are not silence: tones over a little noise.
std::vector<float> speechlike(std::size_t seconds) {
  // 16000 samples make one second, so 3 seconds are 48000 samples.
  std::vector<float> out(seconds * 16000);
  // The fixed seed gives the same samples on every call, which lets a test compare two runs.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The frequency swings between 120 and 240 Hz, 0.7 times a second.
    const double f = 180.0 + 60.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * f * t)) + noise(rng);
  }
  return out;
}

// What every successful run must give, whatever the random weights make of the audio.
void expect_well_formed(const std::vector<WhisperSegment>& segments, std::int64_t audio_ms) {
  // Starting from 0 also makes a negative start of the first segment fail.
  std::int64_t last_start = 0;
  for (const auto& s : segments) {
    EXPECT_FALSE(s.text.empty());
    // Trimming again must change nothing, so the engine has to hand over text that is already
    // trimmed; the next check asks the same of valid UTF-8.
    EXPECT_EQ(text::trim_unicode(s.text), s.text);
    EXPECT_EQ(text::utf8_lossy(s.text), s.text);
    EXPECT_LE(s.start_ms, s.end_ms) << s.text;
    // Starts may repeat but not go back. Overlapping segments are allowed, since a start is not
    // compared with the previous end.
    EXPECT_GE(s.start_ms, last_start) << s.text;
    // whisper.cpp decodes in windows of 30 s, so an end may lie past short audio: for 3000 ms
    // anything up to 33000 passes.
    EXPECT_LE(s.end_ms, audio_ms + 30000);
    // whisper.cpp counts time in steps of 10 ms, so a value that is no multiple of 10 was not
    // converted from its timestamps.
    EXPECT_EQ(s.start_ms % 10, 0);
    last_start = s.start_ms;
  }
}

// whisper_lang_id answers -1 for a code it does not know; an absent code is false as well.
bool known_language(const std::optional<std::string>& code) { return code && whisper_lang_id(code->c_str()) >= 0; }

// Shares the generated models between the tests of the suite. A test may add files to the
// directory but must not write to a path that model() returns, because later tests load those
// files.
class WhisperRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    use_few_cpus(2);
    // The directory has to exist before the first model() call, which dereferences dir_.
    dir_ = new TempDir();
    write_whisper_model(model(WhisperModelKind::English), {WhisperModelKind::English});
    write_whisper_model(model(WhisperModelKind::Multilingual), {WhisperModelKind::Multilingual});
    write_whisper_model(model(WhisperModelKind::Mel128), {WhisperModelKind::Mel128});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Gives writers and readers the same path for a kind. It may be called only between
  // SetUpTestSuite and TearDownTestSuite, while dir_ points to a directory.
  static std::filesystem::path model(WhisperModelKind kind) {
    switch (kind) {
      case WhisperModelKind::English:
        return *dir_ / "ggml-tiny-en.bin";
      case WhisperModelKind::Multilingual:
        return *dir_ / "ggml-tiny-multi.bin";
      case WhisperModelKind::Mel128:
        return *dir_ / "ggml-tiny-v3.bin";
    }
    // Reached only with a value outside the three cases above.
    return {};
  }

  static TempDir* dir_;
};

TempDir* WhisperRuns::dir_ = nullptr;

TEST_F(WhisperRuns, GeneratedModelsAreTinyAndLoad) {
  for (auto kind : {WhisperModelKind::English, WhisperModelKind::Multilingual, WhisperModelKind::Mel128}) {
    const auto size = std::filesystem::file_size(model(kind));
    // The bounds are 6291456 and 10485760 bytes: large enough to hold real weights, small enough
    // to write for each run of the suite.
    EXPECT_GT(size, 6u << 20);
    EXPECT_LT(size, 10u << 20);
    EXPECT_TRUE(WhisperEngine::load(model(kind)));
  }
}

TEST_F(WhisperRuns, FixedLanguageGivesSegmentsAndNoDetectedLanguage) {
  auto engine = WhisperEngine::load(model(WhisperModelKind::English));
  ASSERT_TRUE(engine) << engine.error();
  const auto samples = speechlike(3);
  // A run gives a pair: the segments, then the detected language, which stays empty when the
  // caller names one.
  auto run = engine->transcribe(samples, "en");
  ASSERT_TRUE(run) << run.error();
  expect_well_formed(run->first, 3000);
  EXPECT_FALSE(run->second);

  // The engine is not changed by a run: a second one on the same samples agrees.
  auto again = engine->transcribe(samples, "en");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->first, run->first);
}

// whisper.cpp's own decoding with the engine's settings, each graph with the count `pick`
// answers, or with whisper.cpp's own when there is none.
std::vector<WhisperSegment> plain_decoding(const std::filesystem::path& model, const std::vector<float>& samples,
                                           int threads, std::function<int()> pick = {}) {
  // The object lives until the function returns, so it is in place for the whole decoding below.
  // Without a `pick` none is made and `threads` alone decides.
  std::optional<transcription::cpu::GraphThreads> graphs;
  if (pick) graphs.emplace(std::move(pick));
  // The parameters from here on must stay equal to the engine's own, or the comparison of the
  // engine with this reference breaks.
  whisper_context_params cp = whisper_context_default_params();
  cp.flash_attn = true;
  // The context comes without a state; the state is made separately and has to be freed
  // separately, before the context.
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cp);
  whisper_state* st = ctx ? whisper_init_state(ctx) : nullptr;
  EXPECT_NE(st, nullptr);
  if (st == nullptr) return {};
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // With one candidate and greedy sampling there is a single path through the decoder at the
  // starting temperature.
  p.greedy.best_of = 1;
  p.n_threads = threads;
  // Text from an earlier decoding is not used as a prompt, so the result depends on these samples
  // alone.
  p.no_context = true;
  p.print_progress = false;
  p.token_timestamps = true;
  p.language = "en";
  EXPECT_EQ(whisper_full_with_state(ctx, st, p, samples.data(), static_cast<int>(samples.size())), 0);
  std::vector<WhisperSegment> out;
  for (int i = 0; i < whisper_full_n_segments_from_state(st); ++i) {
    // A segment's bytes need not be valid UTF-8, as one character can be spread over several
    // tokens; they are made valid before the trimming looks for Unicode spaces.
    const std::string text = text::utf8_lossy(whisper_full_get_segment_text_from_state(st, i));
    const auto trimmed = text::trim_unicode(text);
    // Segments of nothing but spaces are dropped, so positions in `out` can differ from
    // whisper.cpp's index i.
    if (trimmed.empty()) continue;
    // Times arrive in units of 10 ms: a t0 of 150 becomes 1500 ms.
    out.push_back({std::string(trimmed), whisper_full_get_segment_t0_from_state(st, i) * 10,
                   whisper_full_get_segment_t1_from_state(st, i) * 10});
  }
  whisper_free_state(st);
  whisper_free(ctx);
  return out;
}

// The decoding follows the load: its thread count may change from one graph to the next, and
// the segments are still those of one fixed count.
TEST_F(WhisperRuns, SegmentsDoNotDependOnTheThreadsOfEachGraph) {
  const auto samples = speechlike(4);
  for (auto kind : {WhisperModelKind::English, WhisperModelKind::Multilingual}) {
    const auto fixed = plain_decoding(model(kind), samples, 2);
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(fixed.empty());
    int graphs = 0;
    // The answers run 1, 2, 3, 1, 2, 3 and so on, while `graphs` counts how often the count was
    // asked for.
    const auto changing = plain_decoding(model(kind), samples, 2, [&graphs] { return 1 + graphs++ % 3; });
    // More than three calls mean that each of the counts 1, 2 and 3 was used and the cycle began
    // again.
    EXPECT_GT(graphs, 3) << "the count was not asked for each graph";
    EXPECT_EQ(changing, fixed);

    auto engine = WhisperEngine::load(model(kind));
    ASSERT_TRUE(engine) << engine.error();
    auto run = engine->transcribe(samples, "en");
    ASSERT_TRUE(run) << run.error();
    // The engine picks its thread count by itself, so this holds for whatever load the machine has
    // during the test.
    EXPECT_EQ(run->first, fixed);
  }
}

TEST_F(WhisperRuns, DetectionAnswersAKnownLanguageCode) {
  // The English model is left out: an English-only Whisper model has no language tokens to detect
  // with.
  for (auto kind : {WhisperModelKind::Multilingual, WhisperModelKind::Mel128}) {
    auto engine = WhisperEngine::load(model(kind));
    ASSERT_TRUE(engine) << engine.error();
    // Created after the load and anew for each kind, so the count of 1 below belongs to this run.
    LogCapture logs;
    auto run = engine->transcribe(speechlike(2), std::nullopt);
    ASSERT_TRUE(run) << run.error();
    expect_well_formed(run->first, 2000);
    // Has to be an ASSERT, because the next line dereferences the code.
    ASSERT_TRUE(known_language(run->second)) << run->second.value_or("(none)");
    EXPECT_EQ(logs.count("INFO parlowen_lib::transcription::engine: Whisper detected language: " + *run->second), 1u);
  }
}

TEST_F(WhisperRuns, LoadFailures) {
  LogCapture logs;
  const auto missing = *dir_ / "nothing-here.bin";
  auto r = WhisperEngine::load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Whisper model not found: " + missing.string());
  EXPECT_EQ(r.error().kind(), AppError::Kind::General);

  const auto corrupt = *dir_ / "corrupt.bin";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // load.
  std::ofstream(corrupt) << "this is not a whisper model, just some text on disk\n";
  auto c = WhisperEngine::load(corrupt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "Failed to load Whisper model: not a ggml Whisper model file (bad magic)");
  // Two loads have failed by now and the line appeared once, so one of them ended before a context
  // was set up.
  EXPECT_EQ(logs.count("INFO parlowen_lib::transcription::engine: Whisper context: use_gpu=false, flash_attn=true"),
            1u);

  // The byte 0xff occurs nowhere in UTF-8, yet Linux accepts it in a file name. The file is a copy
  // of a good model, which leaves the name as the one reason to fail.
  std::string bad_name = (*dir_ / "model-").string() + "\xff.bin";
  std::filesystem::copy_file(model(WhisperModelKind::English), bad_name);
  auto b = WhisperEngine::load(bad_name);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "Invalid model path encoding");
}

// Works out where each section of a good model ends, then writes shorter copies that stop at
// chosen places and expects the error to name the section that was cut.
TEST_F(WhisperRuns, CutModelIsRefusedWhereverItEnds) {
  // whisper.cpp reads on past the end of a cut file: cut before its weights it loads an empty
  // model, cut inside its last weight it loads that weight half unread.
  std::ifstream in(model(WhisperModelKind::English), std::ios::binary);
  const std::vector<char> full{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Copies the bytes because the offsets after the vocabulary need not be multiples of 4; `at`
  // throws if the walk leaves the file.
  const auto word = [&full](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, &full.at(at), sizeof v);
    return v;
  };
  // 56 bytes are the 14 header words and 80 x 201 floats take 64320, so the vocabulary starts at
  // byte 64376.
  const std::size_t vocabulary = 56 + 80 * 201 * 4;  // the header, then the mel filter bank
  // Starts after the 4-byte token count. The loop then steps over each token, a 4-byte length
  // followed by that many bytes: a token of 5 bytes moves the offset by 9.
  std::size_t weights = vocabulary + 4;
  for (std::uint32_t i = 0; i < word(vocabulary); ++i) weights += 4 + word(weights);

  const std::string cut = "Failed to load Whisper model: the model file is incomplete: it ";
  // The cuts include the edges: 2 bytes into the token count, exactly where the first weight would
  // begin, 6 bytes into that weight's 12-byte header, and one byte short of the whole file.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {56 + 100, cut + "ends inside its mel filter bank"},     {vocabulary + 2, cut + "ends inside its vocabulary"},
      {vocabulary + 1000, cut + "ends inside its vocabulary"}, {weights, cut + "holds no weights"},
      {weights + 6, cut + "ends inside its weights"},          {full.size() / 3, cut + "ends inside its weights"},
      {full.size() - 1, cut + "ends inside its weights"},
  };
  const auto path = *dir_ / "cut.bin";
  for (const auto& [size, error] : cases) {
    SCOPED_TRACE("cut at " + std::to_string(size) + " of " + std::to_string(full.size()) + " bytes");
    // Truncation matters: the sizes do not only grow, and a longer earlier file would leave its
    // tail behind.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(full.data(), static_cast<std::streamsize>(size));
    auto r = WhisperEngine::load(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), error);
  }
  // A whole file loads.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(full.data(), static_cast<std::streamsize>(full.size()));
  EXPECT_TRUE(WhisperEngine::load(path));
  // Whatever whisper.cpp's own loader refuses (here a weight's name it does not know) names the file.
  auto renamed = full;
  // A weight begins with three words (number of dimensions, length of the name, type), then 4
  // bytes for each dimension, then the name. With 2 dimensions the name is 20 bytes in.
  const std::size_t name = weights + 12 + 4 * word(weights);
  // One letter changes and no length does, so the file still passes the checks on its size.
  renamed.at(name) = 'X';
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(renamed.data(), static_cast<std::streamsize>(renamed.size()));
  auto r = WhisperEngine::load(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Failed to load Whisper model: whisper.cpp could not load the model file " + path.string());
}

TEST_F(WhisperRuns, DamagedHeaderIsRefusedAndTheProcessLives) {
  // Each of these four-byte changes makes whisper.cpp abort, divide by zero, crash or read
  // for minutes (or at best fail on its own).
  struct Patch {
    // Counted from the magic as word 0, so the byte offset is 4 times this: word 11 is at byte 44.
    std::size_t field;  // 32-bit word of the header
    std::int32_t value;
    std::string problem;
  };
  const std::string h = "damaged model header: ";
  // Each entry spoils one word and leaves the others at the good model's values, such as a state
  // of 64 and 80 mel bands. 3 heads are refused because 64 leaves a remainder of 1, and 128 heads
  // because 64 is less than one whole share.
  const std::vector<Patch> patches = {
      {0, 0x67676d6d, "not a ggml Whisper model file (bad magic)"},
      {1, 51867, h + "vocabulary size 51867"},
      {1, 0, h + "vocabulary size 0"},
      {2, 0, h + "audio context 0"},
      {2, 1501, h + "audio context 1501"},
      {3, 0, h + "audio state 0"},
      {3, 128, h + "audio state 128 and text state 64 differ"},
      {4, 0, h + "audio heads 0"},
      {4, 3, h + "audio heads 3 do not divide the state 64"},
      {4, -1, h + "audio heads -1"},
      {5, -1, h + "audio layers -1"},
      {5, 1 << 30, h + "audio layers 1073741824"},
      {6, 1 << 30, h + "text context 1073741824"},
      {7, 0, h + "text state 0"},
      {8, 0, h + "text heads 0"},
      {8, 128, h + "text heads 128 do not divide the state 64"},
      {9, 0, h + "text layers 0"},
      {10, 81, h + "mel bands 81"},
      {11, -1, h + "weight type -1"},
      {11, 4, h + "weight type 4"},
      {11, 25, h + "weight type 25"},
      {12, 81, h + "mel filter bank 81 x 201 for 80 bands"},
      {13, 200, h + "mel filter bank 80 x 200 for 80 bands"},
  };

  std::ifstream in(model(WhisperModelKind::English), std::ios::binary);
  const std::vector<char> good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto path = *dir_ / "damaged.bin";
  for (const auto& p : patches) {
    SCOPED_TRACE("word " + std::to_string(p.field) + " = " + std::to_string(p.value));
    // A fresh copy for each entry, so that damage does not add up and hide which word was refused.
    auto bytes = good;
    std::memcpy(&bytes.at(4 * p.field), &p.value, sizeof p.value);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto r = WhisperEngine::load(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to load Whisper model: " + p.problem);
  }

  const auto stub = *dir_ / "stub.bin";
  // 40 bytes end within the 56-byte header.
  std::ofstream(stub, std::ios::binary | std::ios::trunc).write(good.data(), 40);
  auto r = WhisperEngine::load(stub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to load Whisper model: the file is too short for a Whisper model header");

  // Quantisation versions above the type are read as whisper.cpp reads them.
  auto bytes = good;
  // whisper.cpp takes the thousands as the quantisation version and the rest as the type: 2001 is
  // version 2 of type 1. The loader must therefore check the remainder, not the whole number.
  const std::int32_t versioned = 2001;
  std::memcpy(&bytes.at(44), &versioned, sizeof versioned);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(WhisperEngine::load(path));
}

TEST_F(WhisperRuns, ExceptionInsideTheDecodingBecomesAnError) {
  // Without the token " " whisper.cpp throws out of its sampler.
  const auto path = *dir_ / "no-space.bin";
  write_whisper_model(path, {WhisperModelKind::English, 1, false});
  auto engine = WhisperEngine::load(path);
  // The missing token does not matter to the load; it shows once the decoding samples.
  ASSERT_TRUE(engine) << engine.error();
  auto run = engine->transcribe(speechlike(1), "en");
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().display().starts_with("Whisper inference panicked: ")) << run.error();
  // Something must follow the prefix, so the exception's own message is passed on.
  EXPECT_GT(run.error().display().size(), std::string("Whisper inference panicked: ").size());
  // The process and the engine carry on.
  EXPECT_TRUE(WhisperEngine::load(model(WhisperModelKind::English))->transcribe(speechlike(1), "en"));
}

// A recording as the recorder writes it, `mono` on both sides (the system's quieter).
void write_recording(const std::filesystem::path& path, const std::vector<float>& mono) {
  // Interleaved stereo: mono sample i goes to places 2i and 2i + 1.
  std::vector<short> frames(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    // A sample of 0.3 becomes 6000 here and 3000 on the other side. Input must stay within about
    // 1.6 either way, or the value no longer fits a short.
    frames[2 * i] = static_cast<short>(std::lround(mono[i] * 20000.0f));
    frames[2 * i + 1] = static_cast<short>(std::lround(mono[i] * 10000.0f));
  }
  write_recording_wav(path, frames);
}

TEST_F(WhisperRuns, PipelineMapsSegmentsAndLogsEachStage) {
  const auto wav = *dir_ / "recording.wav";
  write_recording(wav, speechlike(2));
  const auto path = model(WhisperModelKind::English);

  LogCapture logs;
  auto r = transcription::pipeline::transcribe_wav(path, wav, 42, "en");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->language);
  // Holds for an empty list too, since random weights need not give any segment.
  for (const auto& s : r->segments) {
    EXPECT_EQ(s.session_id, 42);
    EXPECT_FALSE(s.speaker_label);
    EXPECT_FALSE(s.confidence);
    EXPECT_LE(s.start_time_ms, s.end_time_ms);
  }

  const std::string p = "INFO parlowen_lib::transcription::pipeline: ";
  const std::string e = "INFO parlowen_lib::transcription::engine: ";
  // These eight lines must come first, in this order. The thread count stands as {} because it
  // differs with the machine and its load.
  const std::vector<std::string> expected = {
      p + "Starting transcription: model=" + path.string() + ", wav=" + wav.string(),
      p + "Loaded 32000 samples (2.0s at 16kHz)",
      p + "Loading Whisper model from: " + path.string(),
      e + "Whisper context: use_gpu=false, flash_attn=true",
      p + "Whisper model loaded successfully",
      p + "Starting Whisper inference...",
      e + "Running Whisper inference: 32000 samples (2.0s), {} threads",
      e + "Whisper inference completed successfully",
  };
  auto lines = logs.lines();
  // The count the decoding ran with: one per idle CPU, within the engine's count.
  const std::string running = e + "Running Whisper inference: 32000 samples (2.0s), ";
  for (auto& line : lines) {
    if (!line.starts_with(running) || !line.ends_with(" threads")) continue;
    // stoi reads the digits and stops at the space before \"threads\".
    const int threads = std::stoi(line.substr(running.size()));
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, transcription::engine::thread_count());
    // The checked number is replaced by the placeholder, so the line can be compared as plain text
    // below.
    line = running + "{} threads";
  }
  // Two more lines must follow the eight, the extraction and the completion. The ASSERT also keeps
  // the iterator and the index below within the list.
  ASSERT_GE(lines.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_TRUE(lines[expected.size()].starts_with(e + "Extracting ")) << lines[expected.size()];
  EXPECT_EQ(lines.back(), p + "Transcription complete: " + std::to_string(r->segments.size()) + " segments");
}

TEST_F(WhisperRuns, PipelineReadsTheAudioBeforeLookingForTheModel) {
  const auto wav = *dir_ / "short.wav";
  write_recording(wav, speechlike(1));
  const auto missing = *dir_ / "gone.bin";
  LogCapture logs;
  // The model is missing but the recording is good, so the error and the Loaded line together show
  // the order of the two steps.
  auto r = transcription::pipeline::transcribe_wav(missing, wav, 1, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Whisper model not found: " + missing.string());
  EXPECT_EQ(logs.count("INFO parlowen_lib::transcription::pipeline: Loaded 16000 samples (1.0s at 16kHz)"), 1u);

  // An unreadable recording fails first, whatever the model.
  r = transcription::pipeline::transcribe_wav(missing, *dir_ / "no.wav", 1, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to open WAV file: No such file or directory");
}

// The program leaves OpenMP's waits to OpenMP (and so to the user's environment), and
// changes nothing in the environment that child processes inherit.
TEST(WaitPolicy, OpenMpKeepsItsDefaultUnlessTheEnvironmentChooses) {
  // The probe is this very executable, so it has the same OpenMP runtime linked in the same way.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto shown = [&](std::optional<std::string> policy) {
    // The filter matches no test: the child starts, runs nothing and exits with success, and does
    // not start a probe of its own.
    process::Command probe(self.string(), {"--gtest_filter=NoTestHasThisName"});
    // Both variables are removed so that the environment of the test run cannot decide the result.
    // OMP_DISPLAY_ENV makes the runtime print its settings to stderr at start, and only
    // \"verbose\" includes GOMP_SPINCOUNT.
    probe.remove_env("OMP_WAIT_POLICY").remove_env("GOMP_SPINCOUNT").set_env("OMP_DISPLAY_ENV", "verbose");
    if (policy) probe.set_env("OMP_WAIT_POLICY", *policy);
    auto out = process::run(std::move(probe));
    EXPECT_TRUE(out && out->status.success());
    return out ? out->stderr_text : std::string();
  };
  const auto defaults = shown(std::nullopt);
  // 300000 is what libgomp uses when no wait policy is set; a policy set by the program would show
  // as another number.
  EXPECT_NE(defaults.find("GOMP_SPINCOUNT = '300000'"), std::string::npos) << defaults;
  const auto passive = shown("passive");
  EXPECT_NE(passive.find("OMP_WAIT_POLICY = 'PASSIVE'"), std::string::npos) << passive;
  // Under the passive policy threads sleep at once instead of spinning, hence the 0.
  EXPECT_NE(passive.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << passive;
  const auto active = shown("active");
  EXPECT_NE(active.find("OMP_WAIT_POLICY = 'ACTIVE'"), std::string::npos) << active;
}

}  // namespace
}  // namespace parlowen::test
