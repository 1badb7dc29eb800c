// The resampler: the one-shot `resample` and the streaming converter that
// keeps its history between calls. Signals are generated here; levels and frequencies are
// measured in the middle of the output, away from the start-up against silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "audio/mixer.h"

namespace parlowen::audio::mixer {
namespace {

constexpr double kPi = std::numbers::pi;

std::vector<float> tone(double freq, std::uint32_t rate, std::size_t n, double amp = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * static_cast<double>(i) / rate));
  }
  return out;
}

std::vector<float> noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& v : out) v = d(gen);
  return out;
}

double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * static_cast<double>(v);
  return std::sqrt(s / static_cast<double>(x.size()));
}

// Amplitude of the component at `freq` in a 16 kHz signal (least squares over whole cycles).
double amplitude_at(std::span<const float> x, double freq) {
  double a = 0, b = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double ph = 2.0 * kPi * freq * static_cast<double>(i) / kTargetRate;
    a += static_cast<double>(x[i]) * std::sin(ph);
    b += static_cast<double>(x[i]) * std::cos(ph);
  }
  return 2.0 * std::hypot(a, b) / static_cast<double>(x.size());
}

double max_abs_diff(std::span<const float> a, std::span<const float> b) {
  double m = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    m = std::max(m, std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
  return m;
}

std::vector<float> must(Result<std::vector<float>> r) {
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : std::vector<float>{};
}

StreamResampler make(std::uint32_t rate, StreamResampler::Phases phases = StreamResampler::Phases::Auto) {
  auto r = StreamResampler::create(rate, phases);
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

// Converts `x` through a stream in blocks of `block` samples, then finishes it if asked.
std::vector<float> streamed(std::span<const float> x, std::uint32_t rate, std::size_t block, bool finish,
                            StreamResampler::Phases phases = StreamResampler::Phases::Auto) {
  auto conv = make(rate, phases);
  std::vector<float> out;
  for (std::size_t at = 0; at < x.size(); at += block) {
    auto r = conv.process(x.subspan(at, std::min(block, x.size() - at)), out);
    EXPECT_TRUE(r) << r.error();
  }
  if (finish) {
    auto r = conv.finish(out);
    EXPECT_TRUE(r) << r.error();
  }
  return out;
}

// ---- edge cases -----------------------------------------------------------------

TEST(Resample, SixteenKilohertzIsCopiedSampleForSample) {
  const auto x = noise(1234);
  EXPECT_EQ(must(resample(x, 16000)), x);
  EXPECT_TRUE(must(resample({}, 16000)).empty());

  // The streaming converter copies too, and has no tail.
  auto conv = make(16000);
  EXPECT_EQ(must(conv.process(x)), x);
  EXPECT_TRUE(must(conv.finish()).empty());
}

TEST(Resample, EmptyInputAtAnotherRateGivesEmptyOutput) {
  for (std::uint32_t rate : {8000u, 44100u, 48000u}) {
    auto out = resample({}, rate);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->empty()) << rate;
  }
}

TEST(Resample, InputRateZeroIsRefused) {
  const std::vector<float> x(100, 0.5f);
  auto out = resample(x, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AppError::Kind::General);
  EXPECT_TRUE(out.error().display().starts_with("Failed to create resampler: ")) << out.error();

  auto conv = StreamResampler::create(0);
  ASSERT_FALSE(conv);
  EXPECT_TRUE(conv.error().display().starts_with("Failed to create resampler: ")) << conv.error();
}

TEST(Resample, CutoffFollowsTheRule) {
  EXPECT_EQ(cutoff(8000), 0.95f);   // upsampling: unscaled
  EXPECT_EQ(cutoff(16000), 0.95f);  // ratio 1
  EXPECT_EQ(cutoff(48000), 0.95f * static_cast<float>(16000.0 / 48000.0));
  EXPECT_NEAR(cutoff(48000), 0.3167, 1e-4);
  EXPECT_EQ(cutoff(44100), 0.95f * static_cast<float>(16000.0 / 44100.0));
}

TEST(Resample, HundredMillisecondsAtFortyEightKilohertzGivesSomewhatFewerThan1600) {
  const auto x = tone(440, 48000, 4800);
  const auto whole = must(resample(x, 48000));
  EXPECT_LT(whole.size(), 1600u);
  EXPECT_GT(whole.size(), 1500u);

  // Two calls on the halves start from silence twice and lose two tails: not the same.
  const std::span<const float> xs(x);
  auto first = must(resample(xs.first(2400), 48000));
  const auto second = must(resample(xs.subspan(2400), 48000));
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_NE(first.size(), whole.size());
  EXPECT_GT(max_abs_diff(first, whole), 0.01);
}

TEST(Resample, EightKilohertzGivesAboutTwiceTheSamples) {
  const auto x = tone(1000, 8000, 8000);
  const auto out = must(resample(x, 8000));
  EXPECT_GT(out.size(), 2 * x.size() - 300);
  EXPECT_LE(out.size(), 2 * x.size());
  // The finished stream gives exactly twice as many.
  EXPECT_EQ(streamed(x, 8000, 800, true).size(), 2 * x.size());
  // And the tone is still there at its level.
  EXPECT_NEAR(amplitude_at(std::span<const float>(out).subspan(2000, 8000), 1000), 0.5, 0.005);
}

// ---- the filter ---------------------------------------------------------------------------

struct ToneCase {
  std::uint32_t rate;
  StreamResampler::Phases phases;
};

class ToneAmplitude : public ::testing::TestWithParam<ToneCase> {};

// A 1 kHz tone comes out as the same tone at the same level and in phase: output sample j is
// the signal at input time j * rate / 16000.
TEST_P(ToneAmplitude, OneKilohertzKeepsItsAmplitude) {
  const auto [rate, phases] = GetParam();
  const auto x = tone(1000, rate, rate);  // one second
  auto conv = make(rate, phases);
  const auto out = must(conv.process(x));
  ASSERT_GT(out.size(), 15800u);
  const auto mid = std::span<const float>(out).subspan(4000, 8000);
  EXPECT_NEAR(amplitude_at(mid, 1000), 0.5, 0.5 * 0.002) << rate;
  const auto ideal = tone(1000, 16000, 12000);
  EXPECT_LT(max_abs_diff(mid, std::span<const float>(ideal).subspan(4000, 8000)), 1e-3) << rate;
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneAmplitude,
                         ::testing::Values(ToneCase{44100, StreamResampler::Phases::Auto},
                                           ToneCase{48000, StreamResampler::Phases::Auto},
                                           ToneCase{44100, StreamResampler::Phases::Interpolate},
                                           ToneCase{48000, StreamResampler::Phases::Interpolate},
                                           // 16000 / gcd = 16000 phases: interpolated at run time
                                           ToneCase{44101, StreamResampler::Phases::Auto},
                                           ToneCase{22050, StreamResampler::Phases::Auto},
                                           ToneCase{96000, StreamResampler::Phases::Auto}),
                         [](const ::testing::TestParamInfo<ToneCase>& p) {
                           return std::to_string(p.param.rate) +
                                  (p.param.phases == StreamResampler::Phases::Auto ? "_auto" : "_interpolate");
                         });

// Above the output's Nyquist frequency (8 kHz) nothing may fold back into the band.
TEST(Resample, ToneAboveOutputNyquistIsStronglyAttenuated) {
  struct Case {
    std::uint32_t rate;
    double freq;
    double max_gain;
  };
  for (const auto& c : {Case{48000, 10000, 1e-5}, Case{48000, 12000, 1e-5}, Case{48000, 20000, 1e-5},
                        Case{44100, 9000, 1e-5}, Case{44100, 15000, 1e-5}}) {
    const auto x = tone(c.freq, c.rate, c.rate, 1.0);
    const auto out = must(resample(x, c.rate));
    const double gain = rms(std::span<const float>(out).subspan(3000, 10000)) / std::sqrt(0.5);
    EXPECT_LT(gain, c.max_gain) << c.rate << " Hz input, " << c.freq << " Hz tone: " << 20 * std::log10(gain) << " dB";
  }
  // While the band below the cut-off (0.95 x 8 kHz) passes.
  const auto x = tone(6000, 48000, 48000, 1.0);
  const auto out = must(resample(x, 48000));
  EXPECT_NEAR(rms(std::span<const float>(out).subspan(3000, 10000)) / std::sqrt(0.5), 1.0, 0.01);
}

// The converter against the filter evaluated directly from its definition, in double
// precision, without table or interpolation: h(t) = w(t) sinc(c t) over t in [-128, 128],
// w the squared four-term Blackman-Harris window over the 256 taps, unit gain at 0 Hz.
TEST(Resample, MatchesTheWindowedSincDefinition) {
  for (std::uint32_t rate : {8000u, 44100u, 48000u, 44101u}) {
    const double c = cutoff(rate);
    auto h = [c](double t) {
      const double u = (t + 128.0) / 256.0;
      const double w =
          0.35875 - 0.48829 * std::cos(2 * kPi * u) + 0.14128 * std::cos(4 * kPi * u) - 0.01168 * std::cos(6 * kPi * u);
      const double s = t == 0 ? 1.0 : std::sin(kPi * c * t) / (kPi * c * t);
      return w * w * s;
    };
    double area = 0;  // integral of h: its gain at 0 Hz
    constexpr int kSteps = 1 << 16;
    for (int i = 0; i < kSteps; ++i) area += h(-128.0 + 256.0 * (i + 0.5) / kSteps) * 256.0 / kSteps;

    const auto x = noise(rate / 5, rate);
    const auto out = must(resample(x, rate));
    double worst = 0;
    for (std::size_t j = 100; j < out.size(); j += 37) {
      const double t = static_cast<double>(j) * rate / 16000.0;
      const auto n = static_cast<std::int64_t>(std::floor(t));
      double ref = 0;
      for (std::int64_t i = n - 127; i <= n + 128; ++i) {
        if (i >= 0) ref += static_cast<double>(x[static_cast<std::size_t>(i)]) * h(static_cast<double>(i) - t);
      }
      worst = std::max(worst, std::abs(ref / area - static_cast<double>(out[j])));
    }
    EXPECT_LT(worst, 2e-4) << rate;
  }
}

// ---- streaming ------------------------------------------------------------------------------

// The mended fault: a recording converted cycle by cycle equals one conversion of the whole.
TEST(StreamResampler, HundredMillisecondBlocksEqualOneCallOverTheWhole) {
  for (std::uint32_t rate : {44100u, 48000u, 8000u, 22050u, 44101u}) {
    const auto x = noise(rate * 3);  // three seconds
    const auto one_call = must(resample(x, rate));
    const auto blocks = streamed(x, rate, rate / 10, false);
    ASSERT_EQ(blocks.size(), one_call.size()) << rate;
    EXPECT_LE(max_abs_diff(blocks, one_call), 1e-6) << rate;

    // Finished, the stream has no seam and no lost samples: exactly n * 16000 / rate, rounded up.
    const auto finished = streamed(x, rate, rate / 10, true);
    const auto expected = (x.size() * 16000 + rate - 1) / rate;
    EXPECT_EQ(finished.size(), expected) << rate;
    auto whole = make(rate);
    auto ref = must(whole.process(x));
    auto tail = must(whole.finish());
    ref.insert(ref.end(), tail.begin(), tail.end());
    ASSERT_EQ(finished.size(), ref.size());
    EXPECT_LE(max_abs_diff(finished, ref), 1e-6) << rate;
  }
}

TEST(StreamResampler, AnyBlockSizesGiveTheSameSamples) {
  const auto x = noise(20000);
  for (std::uint32_t rate : {48000u, 44100u, 11025u}) {
    const auto ref = streamed(x, rate, x.size(), true);
    for (std::size_t block : {1u, 7u, 127u, 255u, 256u, 1000u}) {
      const auto got = streamed(x, rate, block, true);
      ASSERT_EQ(got.size(), ref.size()) << rate << " / " << block;
      EXPECT_LE(max_abs_diff(got, ref), 1e-6) << rate << " / " << block;
    }
    // Irregular blocks, empty ones among them.
    auto conv = make(rate);
    std::vector<float> got;
    std::mt19937 gen(3);
    std::span<const float> rest(x);
    while (!rest.empty()) {
      const std::size_t n = std::min<std::size_t>(rest.size(), gen() % 3000);
      ASSERT_TRUE(conv.process(rest.first(n), got));
      rest = rest.subspan(n);
    }
    ASSERT_TRUE(conv.finish(got));
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_LE(max_abs_diff(got, ref), 1e-6) << rate;
  }
}

TEST(StreamResampler, ATonePassesBlockBoundariesWithoutASeam) {
  const auto x = tone(1000, 48000, 48000);
  const auto out = streamed(x, 48000, 4800, true);
  ASSERT_EQ(out.size(), 16000u);
  const auto ideal = tone(1000, 16000, 16000);
  // Everywhere but the first and last 128 input samples, where silence stands in.
  const std::size_t edge = 50;
  EXPECT_LT(max_abs_diff(std::span<const float>(out).subspan(edge, 16000 - 2 * edge),
                         std::span<const float>(ideal).subspan(edge, 16000 - 2 * edge)),
            1e-3);
}

TEST(StreamResampler, PrecomputedAndInterpolatedPhasesAgree) {
  const auto x = noise(44100);
  for (std::uint32_t rate : {44100u, 48000u, 8000u, 32000u, 11025u}) {
    const auto a = streamed(x, rate, 4410, true, StreamResampler::Phases::Auto);
    const auto b = streamed(x, rate, 4410, true, StreamResampler::Phases::Interpolate);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_LE(max_abs_diff(a, b), 2e-6) << rate;
  }
}

TEST(StreamResampler, OutputSizesAreExactAndSmallBuffersAreRefused) {
  auto conv = make(44100);
  const auto x = noise(10000);
  std::span<const float> xs(x);
  std::vector<float> buf(10000);

  const std::size_t need = conv.output_size(4410);
  ASSERT_GT(need, 0u);
  auto small = conv.process_into(xs.first(4410), std::span<float>(buf).first(need - 1));
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().display().starts_with("Resampling failed: ")) << small.error();
  EXPECT_EQ(conv.input_count(), 0u);  // nothing consumed

  auto n = conv.process_into(xs.first(4410), std::span<float>(buf).first(need));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, need);
  EXPECT_EQ(conv.output_size(0), 0u);
  const std::size_t tail = conv.finish_size();
  EXPECT_EQ(conv.output_count(), need);
  auto f = conv.finish_into(buf);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, tail);
  EXPECT_EQ(need + tail, (4410u * 16000 + 44099) / 44100);
}

TEST(StreamResampler, FinishStartsANewStream) {
  const auto x = noise(9600);
  auto conv = make(48000);
  const auto first = must(conv.process(x));
  const auto first_tail = must(conv.finish());
  EXPECT_EQ(conv.input_count(), 0u);
  EXPECT_EQ(must(conv.process(x)), first);
  EXPECT_EQ(must(conv.finish()), first_tail);
  // Finishing an empty stream emits nothing.
  EXPECT_TRUE(must(conv.finish()).empty());
  // reset() drops what was pending.
  ASSERT_TRUE(conv.process(x));
  conv.reset();
  EXPECT_EQ(must(conv.process(x)), first);
}

TEST(StreamResampler, ShortInputsAreHeldUntilTheirLookAheadArrives) {
  auto conv = make(48000);
  const auto x = noise(100);
  // 100 samples: not one output has its 128 samples of look-ahead yet.
  EXPECT_TRUE(must(conv.process(x)).empty());
  EXPECT_TRUE(must(resample(x, 48000)).empty());
  // Finishing emits them all: ceil(100 / 3).
  EXPECT_EQ(must(conv.finish()).size(), 34u);
}

TEST(StreamResampler, ConvertersOnManyThreadsGiveTheSameSamples) {
  const auto x = noise(48000);
  const std::vector<std::uint32_t> rates = {48000, 44100, 32000, 22050, 8000, 96000, 11025, 24000, 12000, 88200};
  std::vector<std::vector<float>> serial;
  for (auto rate : rates) serial.push_back(streamed(x, rate, 4800, true));

  std::vector<std::vector<float>> parallel(rates.size() * 4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < parallel.size(); ++i) {
    threads.emplace_back([&, i] { parallel[i] = streamed(x, rates[i % rates.size()], 4800, true); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < parallel.size(); ++i) EXPECT_EQ(parallel[i], serial[i % rates.size()]) << i;
}

TEST(StreamResampler, VeryHighInputRateSkipsWholeBlocks) {
  // 8 MHz: 500 input samples per output sample, more than one filter length.
  const std::uint32_t rate = 8'000'000;
  const auto x = tone(1000, rate, rate / 10);
  const auto one = must(resample(x, rate));
  const auto blocks = streamed(x, rate, 333, false);
  ASSERT_EQ(blocks.size(), one.size());
  EXPECT_LE(max_abs_diff(blocks, one), 1e-6);
  EXPECT_EQ(streamed(x, rate, 333, true).size(), 1600u);
}

}  // namespace
}  // namespace parlowen::audio::mixer
