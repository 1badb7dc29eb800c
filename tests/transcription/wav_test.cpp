/*
 * Checks how WAV files become mono samples at 16 kHz and how the number of decoding threads is
 * chosen. The WAV tests write files with libsndfile, some with header bytes changed afterwards,
 * load them and compare the floats exactly, so expected values have to be computed with the same
 * operations in the same order. The thread tests begin with arithmetic on made-up CPU counters:
 * ticks give the free CPUs, and those give a thread count. Later ones read the real machine, with
 * forked processes and a changed CPU mask, and keep those effects away from the other tests.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "audio/mixer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcription/cpu.h"
#include "transcription/engine.h"
#include "transcription/pipeline.h"

namespace parlowen::test {
namespace {

using transcription::pipeline::load_samples;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Writes interleaved samples with libsndfile: integers for PCM files (in the file's own
// width), floats for float files.
void write_wav(const std::filesystem::path& path, int format, int channels, int rate,
               const std::vector<double>& values) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // An ASSERT in a helper leaves the helper only; the calling test goes on and fails at its load.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  if (format == SF_FORMAT_FLOAT) {
    std::vector<float> v(values.begin(), values.end());
    EXPECT_EQ(sf_write_float(f, v.data(), static_cast<sf_count_t>(v.size())), static_cast<sf_count_t>(v.size()));
  } else if (format == SF_FORMAT_DOUBLE) {
    EXPECT_EQ(sf_write_double(f, values.data(), static_cast<sf_count_t>(values.size())),
              static_cast<sf_count_t>(values.size()));
  } else {
    // sf_write_int takes integers left-aligned in 32 bits.
    const int shift = format == SF_FORMAT_PCM_16 ? 16 : format == SF_FORMAT_PCM_24 ? 8 : 0;
    std::vector<int> v;
    // Multiplies in 64 bits, which is well defined for negative values too. The 16-bit value
    // -32768 becomes -2147483648, the lowest int, and the 24-bit 8388607 becomes 2147483392, so
    // values within the file's width fit.
    for (double x : values) v.push_back(static_cast<int>(static_cast<std::int64_t>(x) * (std::int64_t{1} << shift)));
    EXPECT_EQ(sf_write_int(f, v.data(), static_cast<sf_count_t>(v.size())), static_cast<sf_count_t>(v.size()));
  }
  sf_close(f);
}

// Gives a sine of amplitude 0.5 that advances 0.05 radians a sample, about 126 samples to a cycle.
std::vector<float> mono_ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.05f) * 0.5f;
  return v;
}

struct WavCase {
  const char* name;
  // An SF_FORMAT_ subtype; write_wav adds the WAV container to it.
  int format;
  int channels;
  int rate;
  std::vector<double> values;  // as written, interleaved
  std::vector<float> mono;     // the expected mono samples before any resampling
};

TEST(WavDecoding, TableOfLayouts) {
  // 4410 samples are a tenth of a second at 44.1 kHz.
  const auto ramp = mono_ramp(4410);
  std::vector<double> ramp16;
  std::vector<double> ramp16_stereo;
  std::vector<float> ramp16_mono;
  for (float x : ramp) {
    // The channels get different scales and opposite signs, so a dropped or doubled channel would
    // show. For x = 0.5 the left is 16384 and the right -8000, and the mean is about 0.128.
    const double l = std::round(static_cast<double>(x) * 32767.0);
    const double r = std::round(static_cast<double>(-x) * 16000.0);
    ramp16.push_back(l);
    ramp16_stereo.push_back(l);
    ramp16_stereo.push_back(r);
    // Divides each channel first, then adds, then halves. Another order could round differently,
    // and the comparison below allows no tolerance.
    ramp16_mono.push_back((static_cast<float>(l) / 32768.0f + static_cast<float>(r) / 32768.0f) / 2.0f);
  }
  std::vector<float> ramp16_plain;
  for (double l : ramp16) ramp16_plain.push_back(static_cast<float>(l) / 32768.0f);

  // In the first case the frame (1, 3) gives 4/32768 halved, which is 2/32768, and (-32768, 0)
  // gives -0.5. The full-scale values show that the divisor is a power of two: the lowest integer
  // becomes exactly -1.0, the highest stays just under 1.0.
  const std::vector<WavCase> cases = {
      {"16-bit stereo 16 kHz (a recording)",
       SF_FORMAT_PCM_16,
       2,
       16000,
       {16384, -16384, 32767, 32767, -32768, 0, 1, 3},
       {0.0f, 32767.0f / 32768.0f, -0.5f, 2.0f / 32768.0f}},
      {"16-bit mono 16 kHz is not averaged", SF_FORMAT_PCM_16, 1, 16000, {16384, -16384, -32768}, {0.5f, -0.5f, -1.0f}},
      {"24-bit mono divides by 2^23",
       SF_FORMAT_PCM_24,
       1,
       16000,
       {4194304, -8388608, 1, 8388607},
       {0.5f, -1.0f, 1.0f / 8388608.0f, 8388607.0f / 8388608.0f}},
      {"24-bit stereo", SF_FORMAT_PCM_24, 2, 16000, {4194304, 0, -8388608, -8388608}, {0.25f, -1.0f}},
      {"32-bit integer divides by 2^31", SF_FORMAT_PCM_32, 1, 16000, {1073741824, -2147483648.0}, {0.5f, -1.0f}},
      {"32-bit float keeps its values and clamps",
       SF_FORMAT_FLOAT,
       1,
       16000,
       {0.25, -0.125, 1.5, -3.0},
       {0.25f, -0.125f, 1.0f, -1.0f}},
      {"32-bit float stereo", SF_FORMAT_FLOAT, 2, 16000, {0.5, 0.25, -1.0, 1.0}, {0.375f, 0.0f}},
      {"16-bit mono 44.1 kHz", SF_FORMAT_PCM_16, 1, 44100, ramp16, ramp16_plain},
      {"16-bit stereo 48 kHz", SF_FORMAT_PCM_16, 2, 48000, ramp16_stereo, ramp16_mono},
  };

  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "case.wav";
    write_wav(path, c.format, c.channels, c.rate, c.values);

    std::vector<float> expected = c.mono;
    if (c.rate != 16000) {
      // The expected samples go through the program's own resampler after the mix to mono. What is
      // tested is the order of the steps, not the quality of the resampling.
      auto resampled = audio::mixer::resample(expected, static_cast<std::uint32_t>(c.rate));
      ASSERT_TRUE(resampled) << resampled.error();
      expected = std::move(*resampled);
      // Resampling can overshoot the range of its input, so the clamp comes after it.
      for (float& x : expected) x = std::clamp(x, -1.0f, 1.0f);
      ASSERT_FALSE(expected.empty());
    }

    // Starts after the expected samples were resampled, so that the count of one line further down
    // covers load_samples alone.
    LogCapture logs;
    auto got = load_samples(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected);
    char loaded[96];
    // The count is the one after resampling, with the seconds at 16 kHz: four samples are logged
    // as 0.0s.
    std::snprintf(loaded, sizeof loaded, "Loaded %zu samples (%.1fs at 16kHz)", expected.size(),
                  static_cast<double>(expected.size()) / 16000.0);
    EXPECT_EQ(logs.count(std::string("INFO parlowen_lib::transcription::pipeline: ") + loaded), 1u);
    EXPECT_EQ(logs.lines().size(), 1u) << "no WARN line for finite samples";
  }
}

TEST(WavDecoding, NonFiniteSamplesBecomeSilenceWithOneWarning) {
  TempDir dir;
  const auto path = dir / "nan.wav";
  write_wav(path, SF_FORMAT_FLOAT, 1, 16000, {0.5, kNaN, kInf, -kInf, -0.5});
  LogCapture logs;
  auto got = load_samples(path);
  ASSERT_TRUE(got) << got.error();
  // The replaced samples keep their places, so the length and the timing of the audio do not
  // change.
  EXPECT_EQ(*got, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, -0.5f}));
  EXPECT_EQ(
      logs.count("WARN parlowen_lib::transcription::pipeline: 3 invalid (NaN/Inf) samples found, replacing with 0.0"),
      1u);

  // A NaN on one channel makes the whole frame non-finite.
  write_wav(path, SF_FORMAT_FLOAT, 2, 16000, {kNaN, 0.5, 0.25, 0.25});
  got = load_samples(path);
  ASSERT_TRUE(got) << got.error();
  // The frame (NaN, 0.5) averages to NaN and becomes 0.0; the frame after it is not affected.
  EXPECT_EQ(*got, (std::vector<float>{0.0f, 0.25f}));
}

TEST(WavDecoding, FilesWithoutAudio) {
  TempDir dir;
  LogCapture logs;

  const auto empty = dir / "empty.wav";
  // Opening and closing the stream leaves a file of zero bytes.
  std::ofstream(empty).close();
  auto r = load_samples(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to open WAV file: the file is empty");

  auto missing = load_samples(dir / "missing.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Failed to open WAV file: No such file or directory");

  const auto text = dir / "text.wav";
  // Begins with the right four letters but has no WAVE structure after them. The wording of the
  // error is left open below; only the prefix and some text after it are required.
  std::ofstream(text) << "RIFF but not really a wave file at all";
  r = load_samples(text);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Failed to open WAV file: ")) << r.error();
  EXPECT_GT(r.error().display().size(), std::string("Failed to open WAV file: ").size());

  // A valid header with no data: the Loaded line first, then the error.
  const auto header_only = dir / "header.wav";
  write_wav(header_only, SF_FORMAT_PCM_16, 2, 16000, {});
  r = load_samples(header_only);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "WAV file contains no audio samples");
  // Checked here because `logs` runs on through the whole test and the next load could add to the
  // count.
  EXPECT_EQ(logs.count("INFO parlowen_lib::transcription::pipeline: Loaded 0 samples (0.0s at 16kHz)"), 1u);

  // 64-bit floats do not decode: nothing is left.
  const auto doubles = dir / "double.wav";
  write_wav(doubles, SF_FORMAT_DOUBLE, 1, 16000, {0.5, 0.25});
  r = load_samples(doubles);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "WAV file contains no audio samples");
}

// Reads a file as raw bytes, so that a test can change its header and put it back with write_all.
std::vector<unsigned char> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
  // Truncates first, so a shorter version leaves nothing of the longer one behind.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites four bytes in the little-endian order of RIFF files: 0x12345678 is stored as 78 56 34
// 12. A position past the end throws instead of growing the vector.
void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<unsigned char>(v >> (8 * i));
}

TEST(WavDecoding, InterruptedRecordingIsReadToTheEndOfItsData) {
  TempDir dir;
  const auto path = dir / "cut.wav";
  std::vector<double> values;
  std::vector<float> expected;
  // The largest value is 999 * 16 = 15984, which fits 16 bits.
  for (int i = 0; i < 1000; ++i) {
    values.push_back(i * 16);
    values.push_back(-i * 16);
    expected.push_back((static_cast<float>(i * 16) / 32768.0f + static_cast<float>(-i * 16) / 32768.0f) / 2.0f);
  }
  write_wav(path, SF_FORMAT_PCM_16, 2, 16000, values);
  const auto good = read_all(path);
  // The test below writes to the fixed offsets 4 (RIFF length) and 40 (data length). They are
  // right only if the data chunk starts at byte 36, with no other chunk before it.
  ASSERT_EQ(std::memcmp(&good[36], "data", 4), 0);

  // The two length fields that a writer fills in at the end, and so the ones that are wrong if it
  // was stopped.
  struct Header {
    const char* name;
    std::uint32_t riff;
    std::uint32_t data;
  };
  // 1000 stereo frames of 16 bits are 4000 bytes of data. Lengths of zero and lengths far beyond
  // the file must both lead to the same 1000 frames, so the reader has to go by what the file
  // really holds.
  for (const Header h :
       {Header{"both lengths 0", 0, 0}, Header{"data length 0", static_cast<std::uint32_t>(good.size() - 8), 0},
        Header{"lengths too large", 0xFFFFFFFF, 0xFFFFFFFF}, Header{"data too large", 0, 0x7FFFFFF0}}) {
    SCOPED_TRACE(h.name);
    // Starts again from the good bytes, so that each header is tested by itself.
    auto bytes = good;
    put32(bytes, 4, h.riff);
    put32(bytes, 40, h.data);
    write_all(path, bytes);
    auto got = load_samples(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected);
  }

  // Cut inside a frame: the partial frame is dropped.
  auto bytes = good;
  // The data length is 0 again, so the end of the file decides. The two bytes added next are half
  // of a 4-byte frame: 4002 bytes still give 1000 frames.
  put32(bytes, 40, 0);
  bytes.push_back(0x10);
  bytes.push_back(0x00);
  write_all(path, bytes);
  auto got = load_samples(path);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, expected);
}

TEST(WavDecoding, SampleRatesOutsideOneToSevenHundredSixtyEightKilohertzAreRefused) {
  TempDir dir;
  const auto path = dir / "rate.wav";
  // Short, so that a file which slips through costs little; long enough to resample.
  write_wav(path, SF_FORMAT_PCM_16, 1, 16000, {100, -100, 200, -200, 300, -300, 400, -400});
  const auto few = read_all(path);
  // At 768000 Hz the 20000 samples shrink to about 417 at 16 kHz, so there is still something to
  // return; at 1000 Hz they grow to about 320000.
  write_wav(path, SF_FORMAT_PCM_16, 1, 16000, std::vector<double>(20000, 1000.0));
  const auto many = read_all(path);
  struct Rate {
    std::uint32_t hz;
    bool accepted;
  };
  // Both limits belong to the accepted range; the values next to them, 999 and 768001, do not.
  for (const Rate r : {Rate{1, false}, Rate{999, false}, Rate{1000, true}, Rate{768000, true}, Rate{768001, false},
                       Rate{0x7FFFFFFF, false}}) {
    SCOPED_TRACE(r.hz);
    auto bytes = r.accepted ? many : few;
    put32(bytes, 24, r.hz);      // sample rate
    // Two bytes a second for each Hz, as the file is 16-bit mono. The largest rate, 0x7FFFFFFF,
    // doubles to 0xFFFFFFFE and still fits 32 bits.
    put32(bytes, 28, r.hz * 2);  // byte rate
    write_all(path, bytes);
    LogCapture logs;
    auto got = load_samples(path);
    if (r.accepted) {
      EXPECT_TRUE(got) << got.error();
      // The rest of the loop is about refused rates.
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(),
              "Failed to open WAV file: sample rate " + std::to_string(r.hz) + " Hz is outside 1000 to 768000 Hz");
    // Refused before any sample was read.
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(WavDecoding, BlockwiseDownmixGivesTheSamplesOfTheWholeFileMixedAtOnce) {
  using transcription::pipeline::downmix;
  using transcription::pipeline::read_mono_samples;
  using transcription::pipeline::read_wav_samples;
  using transcription::pipeline::WavReader;
  // Reads go in blocks of 65536 samples, cut to whole frames.
  struct Layout {
    // One file to write; `frames` counts samples per channel, so the file holds frames times
    // channels values.
    int format;
    int channels;
    std::size_t frames;
  };
  // With 3 channels a block holds 21845 whole frames, 65535 samples, and 21846 frames need a
  // second block. With 6 channels it holds 10922 frames, so 10923 again go one over. The 100001
  // stereo frames are 200002 samples and take four blocks.
  const std::vector<Layout> layouts = {
      {SF_FORMAT_PCM_16, 2, 32768},                                 // exactly one block
      {SF_FORMAT_PCM_16, 2, 32769},                                 // one frame into the second
      {SF_FORMAT_PCM_16, 2, 100001},                                // odd count, several blocks
      {SF_FORMAT_PCM_16, 3, 21845},                                 // a block of 65535 samples
      {SF_FORMAT_PCM_24, 3, 21846},  {SF_FORMAT_PCM_16, 6, 10923},  // blocks that are not a power of two
      {SF_FORMAT_FLOAT, 2, 40001},   {SF_FORMAT_PCM_16, 2, 1},
      {SF_FORMAT_PCM_16, 1, 70001},  // mono is read as it is
  };
  TempDir dir;
  const auto path = dir / "blocks.wav";
  for (const auto& l : layouts) {
    // Each layout is read with correct lengths and with zero lengths, as the end of the data is
    // found in a different way.
    for (bool interrupted : {false, true}) {
      SCOPED_TRACE(std::to_string(l.channels) + " channels, " + std::to_string(l.frames) + " frames" +
                   (interrupted ? ", zero header lengths" : ""));
      std::vector<double> values(l.frames * static_cast<std::size_t>(l.channels));
      // The full scale of the format; the sine reaches 0.9 of it, so no value is clipped when
      // written.
      const double full = l.format == SF_FORMAT_FLOAT ? 1.0 : l.format == SF_FORMAT_PCM_24 ? 8388607.0 : 32767.0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = std::round(full * std::sin(static_cast<double>(i) * 0.37) * 0.9 * 1e6) / 1e6;
        // Integer formats need whole numbers, because write_wav would cut off the fraction.
        if (l.format != SF_FORMAT_FLOAT) values[i] = std::round(values[i]);
      }
      write_wav(path, l.format, l.channels, 16000, values);
      if (interrupted) {
        auto bytes = read_all(path);
        put32(bytes, 4, 0);
        // The data chunk follows "fmt " (and "fact" for floats): find it.
        std::size_t at = 12;
        // A chunk is a 4-byte name, a 4-byte length and its content, so a \"fmt \" chunk of 16
        // bytes moves `at` from 12 to 36. Reading two bytes of the length is enough for the short
        // chunks before the data.
        while (std::memcmp(&bytes.at(at), "data", 4) != 0)
          at += 8 + static_cast<std::size_t>(bytes[at + 4] | (bytes[at + 5] << 8));
        // The length stands right after the chunk's name.
        put32(bytes, at + 4, 0);
        write_all(path, bytes);
      }

      auto whole = WavReader::open(path);
      ASSERT_TRUE(whole) << whole.error();
      // The reference reads everything first and mixes it in one go.
      const auto expected = downmix(read_wav_samples(*whole), static_cast<std::uint16_t>(l.channels));
      // Makes sure the reference itself is complete, or a loss common to both ways of reading
      // would go unseen.
      ASSERT_EQ(expected.size(), l.frames);
      // A second reader, because the first has already read to the end of the data.
      auto blocks = WavReader::open(path);
      ASSERT_TRUE(blocks) << blocks.error();
      EXPECT_EQ(read_mono_samples(*blocks), expected);
    }
  }
}

TEST(WavDecoding, DownmixDropsAPartialFrame) {
  using transcription::pipeline::downmix;
  // Five samples in pairs give two frames; the 0.25 left over has no partner and is dropped.
  EXPECT_EQ(downmix({1.0f, 0.0f, 0.5f, 0.5f, 0.25f}, 2), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(downmix({0.3f, 0.6f, 0.9f}, 3), (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3.0f}));
  EXPECT_EQ(downmix({0.1f, 0.2f, 0.3f}, 1), (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // Zero channels give the input back unchanged, like one channel, and do not divide by zero.
  EXPECT_EQ(downmix({0.1f, 0.2f}, 0), (std::vector<float>{0.1f, 0.2f}));
}

TEST(DecodingThreads, CappedAtEightFourWhenUnknown) {
  using transcription::engine::thread_count;
  EXPECT_EQ(thread_count(12u), 8);
  EXPECT_EQ(thread_count(8u), 8);
  EXPECT_EQ(thread_count(2u), 2);
  EXPECT_EQ(thread_count(1u), 1);
  EXPECT_EQ(thread_count(std::nullopt), 4);
  // A count of 0 is treated like an unknown one.
  EXPECT_EQ(thread_count(0u), 4);
}

TEST(DecodingThreads, OnePerIdleCpuWithinTheEnginesCount) {
  using transcription::engine::decoding_threads;
  struct Case {
    // `available` is the number of CPUs the process may use and `idle` how many of them were found
    // idle; either can be unknown.
    std::optional<unsigned> available, idle;
    int threads;
  };
  // The result is the smaller of the engine's count and the idle CPUs, but at least 1. With 12
  // idle CPUs the cap of 8 holds, and with 6 idle and the rest unknown the default of 4 does. An
  // unknown idle count leaves the engine's count as it is.
  for (const auto& c : std::vector<Case>{{8u, 8u, 8},
                                         {8u, 3u, 3},
                                         {8u, 0u, 1},  // every CPU busy: one thread, which waits for nobody
                                         {12u, 12u, 8},
                                         {2u, 5u, 2},
                                         {2u, std::nullopt, 2},
                                         {std::nullopt, 2u, 2},
                                         {std::nullopt, 6u, 4},
                                         {std::nullopt, std::nullopt, 4}}) {
    EXPECT_EQ(decoding_threads(c.available, c.idle), c.threads)
        << c.available.value_or(0) << " CPUs, " << c.idle.value_or(0) << " idle";
  }
}

// /proc/stat as Linux writes it: the sum line, one line per CPU (user nice system idle iowait
// irq softirq steal guest guest_nice), then other counters.
constexpr const char* kStat =
    "cpu  4705 356 584 3699 23 23 0 0 0 0\n"
    "cpu0 1000 100 200 500 10 5 0 0 0 0\n"
    "cpu1 1300 50 100 900 0 9 0 2 40 0\n"
    "cpu2 1200 106 140 1299 13 9 0 0 0 0\n"
    "cpu3 1205 100 144 1000 0 0 0 0 0 0\n"
    "intr 114930548 113199788 3 0 5 263 0 4 [...]\n"
    "ctxt 1990473\n";

TEST(IdleCpus, ReadsTheTicksOfTheCpusAsked) {
  using transcription::cpu::parse_stat;
  // The results follow the order of the CPUs asked, so [0] is cpu1 and [1] is cpu3.
  const auto t = parse_stat(kStat, {1, 3});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].idle, 900u);
  // Adds up to 2361. The 40 guest ticks are left out, because Linux already counts them in user
  // and they would be counted twice.
  EXPECT_EQ((*t)[0].total, 1300u + 50 + 100 + 900 + 0 + 9 + 0 + 2);  // guest time is inside user
  EXPECT_EQ((*t)[1].idle, 1000u);
  EXPECT_EQ((*t)[1].total, 2449u);
  // A CPU the text does not list (taken offline) cannot be told.
  EXPECT_FALSE(parse_stat(kStat, {1, 7}));
  EXPECT_FALSE(parse_stat("", {0}));
}

TEST(IdleCpus, CountsWhatOtherWorkLeftIdle) {
  using transcription::cpu::CpuTicks;
  using transcription::cpu::idle_cpus;
  // Each entry is {idle, total}, so a CPU that goes to {200, 1100} was idle for all of its 100
  // ticks and one at {100, 1100} for none.
  const std::vector<CpuTicks> before{{100, 1000}, {100, 1000}, {100, 1000}, {100, 1000}};
  struct Case {
    const char* what;
    std::vector<CpuTicks> after;
    // Ticks the caller itself used in the window, counted as if they had been idle.
    double own_ticks;
    unsigned idle;
  };
  // The answer is a number of whole CPUs made from shares: four half-idle CPUs give 2. Where
  // counters went back or no time passed, the missing knowledge does not lower the count.
  for (const auto& c : std::vector<Case>{
           {"all idle", {{200, 1100}, {200, 1100}, {200, 1100}, {200, 1100}}, 0, 4},
           {"two busy", {{100, 1100}, {200, 1100}, {100, 1100}, {200, 1100}}, 0, 2},
           {"all busy", {{100, 1100}, {100, 1100}, {100, 1100}, {100, 1100}}, 0, 0},
           // The caller's own work is about to give way to the decoding.
           {"all busy, one of them the caller", {{100, 1100}, {100, 1100}, {100, 1100}, {100, 1100}}, 100, 1},
           {"half of each", {{150, 1100}, {150, 1100}, {150, 1100}, {150, 1100}}, 0, 2},
           {"counters that went back are left out", {{50, 900}, {200, 1100}, {200, 1100}, {200, 1100}}, 0, 4},
           {"no time passed", before, 0, 4},
       }) {
    EXPECT_EQ(idle_cpus(before, c.after, c.own_ticks), c.idle) << c.what;
  }
}

TEST(DecodingThreads, AsTheLoadChangesOnePerCpuOtherWorkLeavesMostly) {
  using transcription::cpu::threads_for;
  struct Case {
    double free;
    // `most` is the upper limit for the threads.
    int most, threads;
  };
  // A part of a CPU counts as a whole one at 0.7 but not at 0.6: 3.7 gives 4 and 3.6 gives 3. The
  // result stays between 1 and `most`, and is 1 even for a limit of 0 or a negative number of free
  // CPUs.
  for (const auto& c : std::vector<Case>{{4.0, 4, 4},
                                         {3.7, 4, 4},  // a light neighbour on one CPU: keep it
                                         {3.6, 4, 3},  // a neighbour takes 40 % of one
                                         {2.5, 4, 2},  // two alone, one sharing its CPU with a loop
                                         {0.5, 4, 1},  // the one thread shares its CPU: still one
                                         {0.0, 4, 1},
                                         {-1.0, 4, 1},
                                         {12.0, 8, 8},
                                         {2.0, 0, 1}}) {
    EXPECT_EQ(threads_for(c.free, c.most), c.threads) << c.free << " free CPUs, at most " << c.most;
  }
}

TEST(DecodingThreads, TheProgramsOwnChildProcessesCountOnlyForWhatTheyKeepUsing) {
  using transcription::cpu::CpuTicks;
  using transcription::cpu::free_cpus;
  using transcription::cpu::passing_seconds;
  using transcription::cpu::threads_for;
  // Windows of 1 s at 100 ticks a second.
  constexpr double kTicks = 100;
  // Measured from {100, 1000}: `idle` gained 100 idle ticks out of 100, `busy` none.
  const std::vector<CpuTicks> idle{{200, 1100}};
  const std::vector<CpuTicks> busy{{100, 1100}};
  // Joins one-CPU lists into a machine, one entry for each CPU.
  const auto cpus = [](std::initializer_list<std::vector<CpuTicks>> parts) {
    std::vector<CpuTicks> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct Case {
    const char* what;
    std::vector<CpuTicks> after;  // from {100, 1000} on each CPU
    double child_used;            // of the busy time, seconds a child process of ours used
    // CPU seconds the child used per second before this window; none if it was not seen then, in
    // which case all of its use counts as passing.
    std::optional<double> child_rate_before;
    int threads;
  };
  // Worked through for the child that keeps a fifth: 1.0 - 0.2 = 0.8 s is passing, so 3 idle CPUs
  // and 0.8 make 3.8 and give 4 threads. With a half kept the sum is 3.5 and gives 3. A child that
  // used less than its earlier rate, 1.0 after 1.5, adds nothing.
  for (const auto& c : std::vector<Case>{
           {"a page process of ours starting up on one of 4", cpus({busy, idle, idle, idle}), 1.0, std::nullopt, 4},
           {"an outside process on one of 4", cpus({busy, idle, idle, idle}), 0.0, std::nullopt, 3},
           {"a page process of ours that keeps its CPU", cpus({busy, idle, idle, idle}), 1.0, 1.0, 3},
           {"one that keeps a fifth of it and bursts", cpus({busy, idle, idle, idle}), 1.0, 0.2, 4},
           {"one that keeps half of it", cpus({busy, idle, idle, idle}), 1.0, 0.5, 3},
           {"an outside process beside our bursting child", cpus({busy, busy, idle, idle}), 1.0, std::nullopt, 3},
           {"two of ours starting up on 2 CPUs", cpus({busy, busy}), 2.0, std::nullopt, 2},
           {"an outside process on one of 2", cpus({busy, idle}), 0.0, std::nullopt, 1},
           {"a child of ours that keeps one of 2", cpus({busy, idle}), 1.0, 1.5, 1},
       }) {
    const std::vector<CpuTicks> before(c.after.size(), CpuTicks{100, 1000});
    // The seconds are turned into ticks, the unit in which free_cpus takes the caller's own work.
    const double own = passing_seconds(c.child_used, 1.0, c.child_rate_before) * kTicks;
    // The limit is 4 for the 2-CPU cases as well, so there the free CPUs alone decide.
    EXPECT_EQ(threads_for(free_cpus(before, c.after, own), 4), c.threads) << c.what;
  }
  EXPECT_EQ(passing_seconds(0.0, 1.0, std::nullopt), 0.0);
  EXPECT_EQ(passing_seconds(-1.0, 1.0, std::nullopt), 0.0);
  EXPECT_EQ(passing_seconds(0.3, 1.0, 0.5), 0.0);
  // The earlier rate is scaled to the window: 2.0 a second over 0.1 s is 0.2, and 0.5 - 0.2 leaves
  // 0.3. That subtraction is not exact in binary, hence the comparison with tolerance.
  EXPECT_DOUBLE_EQ(passing_seconds(0.5, 0.1, 2.0), 0.3);
}

// A process that burns CPU until killed; with `sleeper`, it first starts a sleeping child of its own.
pid_t start_burner(bool sleeper, int report_fd = -1) {
  const pid_t pid = ::fork();
  // The parent returns here, with -1 if the fork failed. What follows runs in the child and does
  // not return, so the child cannot go on with the test.
  if (pid != 0) return pid;
  if (sleeper) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // pause() comes back after a handled signal, so it is called in a loop.
      for (;;) ::pause();
    }
    // The caller cannot learn this pid from fork(), so it is sent through the pipe.
    if (report_fd >= 0) (void)!::write(report_fd, &grandchild, sizeof grandchild);
  }
  // volatile forces each step to be carried out; otherwise the loop could be optimised away.
  volatile double x = 1.0;
  for (;;) x = x * 1.0000001 + 1e-9;
}

TEST(OwnChildren, ReadsTheProgramsOwnChildProcessesAndNotOthers) {
  using transcription::cpu::descendant_seconds;
  // Every process the test starts ends with it, whatever fails.
  struct Started {
    std::vector<pid_t> pids;
    pid_t child = -1;
    // Runs also when an ASSERT leaves the test early. Only `child` is waited for, because the
    // other two are not direct children of this process.
    ~Started() {
      for (const pid_t pid : pids) ::kill(pid, SIGKILL);
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
  } started;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = start_burner(true, fds[1]);
  ASSERT_GT(child, 0);
  started.pids.push_back(child);
  started.child = child;
  pid_t grandchild = 0;
  // Blocks until the child has started its sleeper, so both processes exist from here on.
  ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  started.pids.insert(started.pids.begin(), grandchild);
  // A burner whose parent ends at once is left to the system: not one of ours.
  const pid_t middle = ::fork();
  // This copy of the test must leave by _exit: returning would run the destructor of `started`
  // here and kill the child that the real test still needs.
  if (middle == 0) {
    const pid_t outside = start_burner(false);
    (void)!::write(fds[1], &outside, sizeof outside);
    ::_exit(0);
  }
  ASSERT_GT(middle, 0);
  // Once `middle` has ended, the outside burner has lost its link to this process. Without the
  // wait it could still be found as a descendant.
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  pid_t outside = 0;
  // The pid was written before `middle` ended and is waiting in the pipe.
  ASSERT_EQ(::read(fds[0], &outside, sizeof outside), static_cast<ssize_t>(sizeof outside));
  started.pids.push_back(outside);
  ::close(fds[0]);
  ::close(fds[1]);

  std::map<int, double> seen;
  // One deadline serves both loops, so a machine under heavy load gets up to a minute and a quick
  // one does not wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    seen = descendant_seconds();
    // Testing contains() first keeps the lookup from adding an empty entry for a child not seen
    // yet.
    if (seen.contains(child) && seen[child] >= 0.05) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(seen[child], 0.05) << "the burning child's CPU time";
  EXPECT_TRUE(seen.contains(grandchild)) << "its own child";
  EXPECT_FALSE(seen.contains(outside));
  EXPECT_FALSE(seen.contains(static_cast<int>(::getpid())));
  // Its CPU time goes on growing while it burns.
  const double first = seen[child];
  // A child missing from a reading counts as 0 here, so the loop simply tries again.
  while (std::chrono::steady_clock::now() < deadline && descendant_seconds()[child] <= first) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(descendant_seconds()[child], first);
}

TEST(IdleCpus, TheProbeReadsThisMachineAfterItsWindow) {
  // Taken before the probe is made, so the time covers its whole window wherever the waiting is
  // done.
  const auto t0 = std::chrono::steady_clock::now();
  const transcription::cpu::IdleProbe probe;
  const auto idle = probe.idle_cpus();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, transcription::cpu::IdleProbe::kWindow);
  ASSERT_TRUE(idle);
  // Other work can change the number from one moment to the next, so only the upper limit can be
  // checked.
  EXPECT_LE(*idle, *transcription::engine::available_cpus());
}

TEST(DecodingThreads, CountsTheCpusThisProcessMayRunOn) {
  // In a thread of its own, so the test's other threads keep their mask.
  std::thread([] {
    cpu_set_t all;
    // Pid 0 means the calling thread, here and in sched_setaffinity below.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(transcription::engine::available_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
    std::size_t first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    // Narrowing the mask to the first allowed CPU works on any machine, even where CPU 0 is not
    // allowed.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The same thread got the full count a moment ago, so the mask must be read anew on each call.
    EXPECT_EQ(transcription::engine::available_cpus(), 1u);
    EXPECT_EQ(transcription::engine::thread_count(), 1);
  }).join();
}

}  // namespace
}  // namespace parlowen::test
