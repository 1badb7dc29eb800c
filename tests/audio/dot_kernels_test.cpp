// The resampler's vector inner products give the scalar reference's bits, in the baseline
// build and in the one the machine picks at load time.
#include "audio/dot_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace parlowen::audio::dot_kernels {
namespace {

constexpr std::size_t kLength = mixer::kSincLength;

struct Inputs {
  std::vector<float> rows;  // eight rows
  std::vector<float> x;     // room for sixteen windows three samples apart, or eight far apart
};

// The same seed gives the same data, so each implementation can be run on identical input and a
// failing seed can be repeated.
Inputs inputs(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Inputs in{std::vector<float>(kGroup * kLength), std::vector<float>(kGroup * 2 * kLength)};
  for (auto& v : in.rows) v = d(gen);
  for (auto& v : in.x) v = d(gen);
  return in;
}

// Every kernel form the converter uses, through the implementation `K`; the samples in order.
template <class K>
std::vector<float> all_forms(const Inputs& in) {
  std::vector<float> out;
  // The calls below append 34 values from dot_rows, 36 from dot_neighbours and 1 from dot, 71 in
  // all, so the vector does not reallocate.
  out.reserve(128);
  // Sized for the widest form, dot_neighbours<2, 16>, which yields 16 values.
  float buf[2 * kGroup];
  const float* xs[kGroup];
  float* os[kGroup];
  // Spaces the windows `step` samples apart and keeps the first `count` results. In each call
  // count equals R * P; a larger count would copy stale or uninitialised floats into the
  // comparison.
  const auto rows = [&](auto fn, int count, std::size_t step) {
    for (int w = 0; w < kGroup; ++w) {
      xs[w] = in.x.data() + static_cast<std::size_t>(w) * step;
      os[w] = buf + w;
    }
    fn(in.rows.data(), xs, os);
    out.insert(out.end(), buf, buf + count);
  };
  rows([](auto... a) { K::template dot_rows<1, 8>(a...); }, 8, 1);
  rows([](auto... a) { K::template dot_rows<2, 4>(a...); }, 8, 5);
  // The widest spacing: the eighth window starts at 14 * kLength and ends at 15 * kLength, inside
  // the 16 * kLength samples of x.
  rows([](auto... a) { K::template dot_rows<8, 1>(a...); }, 8, 2 * kLength);
  rows([](auto... a) { K::template dot_rows<3, 2>(a...); }, 6, 3);
  rows([](auto... a) { K::template dot_rows<1, 4>(a...); }, 4, 1);
  K::template dot_neighbours<1, 8>(in.rows.data(), in.x.data(), buf);
  out.insert(out.end(), buf, buf + 8);
  // Starting one sample in moves x off the alignment an allocation usually has, so a kernel that
  // relied on aligned loads would show up here.
  K::template dot_neighbours<3, 12>(in.rows.data() + kLength, in.x.data() + 1, buf);
  out.insert(out.end(), buf, buf + 12);
  K::template dot_neighbours<2, 16>(in.rows.data(), in.x.data(), buf);
  out.insert(out.end(), buf, buf + 16);
  // Here the samples come first and the row second, the reverse of the other forms.
  out.push_back(K::dot(in.x.data() + 7, in.rows.data() + 3 * kLength));
  return out;
}

// A namespace cannot be a template argument, so this wraps the free functions as static members
// that all_forms can reach through K.
struct Scalar {
  template <int R, int P>
  static void dot_rows(const float* r, const float* const x[kGroup], float* const o[kGroup]) {
    scalar::dot_rows<R, P>(r, x, o);
  }
  template <int M, int C>
  static void dot_neighbours(const float* r, const float* x, float* o) {
    scalar::dot_neighbours<M, C>(r, x, o);
  }
  static float dot(const float* x, const float* c) { return scalar::dot(x, c); }
};

#if PW_VECTOR_KERNELS
struct Vector {
  template <int R, int P>
  static void dot_rows(const float* r, const float* const x[kGroup], float* const o[kGroup]) {
    vector::dot_rows<R, P>(r, x, o);
  }
  template <int M, int C>
  static void dot_neighbours(const float* r, const float* x, float* o) {
    vector::dot_neighbours<M, C>(r, x, o);
  }
  static float dot(const float* x, const float* c) { return vector::dot(x, c); }
};

std::vector<float> vector_baseline(const Inputs& in) { return all_forms<Vector>(in); }
// Has the same body as vector_baseline; only the macro differs, so both must agree with the scalar
// result.
PW_MULTIVERSION std::vector<float> vector_picked(const Inputs& in) { return all_forms<Vector>(in); }

// Compares bytes because == would accept 0.0 for -0.0 and reject a NaN equal to itself. The size
// check comes first to keep memcmp within both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(DotKernels, VectorBuildsGiveTheScalarReferenceBits) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const Inputs in = inputs(seed);
    // Float addition is not associative, so equal bits require the vector kernels to round and add
    // in an order equivalent to the scalar one.
    const auto reference = all_forms<Scalar>(in);
    EXPECT_TRUE(same_bits(vector_baseline(in), reference)) << "baseline build, seed " << seed;
    EXPECT_TRUE(same_bits(vector_picked(in), reference)) << "build picked at load time, seed " << seed;
  }
}
#endif

}  // namespace
}  // namespace parlowen::audio::dot_kernels
