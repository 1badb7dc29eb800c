#pragma once

// The resampler's inner products: windows of kSincLength input samples against filter rows.
// Each sum runs in one fixed order (eight lanes over the taps, then the lanes pairwise), so the
// vector build and the scalar reference give the same bits; the converter uses the vector build
// where the compiler has GNU vector extensions.

#include <cstddef>
#include <cstring>

#include "audio/mixer.h"

#if defined(__GNUC__) || defined(__clang__)
#define PW_ALWAYS_INLINE inline __attribute__((always_inline))
#define PW_VECTOR_KERNELS 1
#if defined(__x86_64__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
// One build for AVX2/FMA machines and one for every other x86-64, picked at load time
// (not under ThreadSanitizer, whose runtime is not up yet when the choice is made).
#define PW_MULTIVERSION __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#else
#define PW_ALWAYS_INLINE inline
#define PW_VECTOR_KERNELS 0
#endif
#ifndef PW_MULTIVERSION
#define PW_MULTIVERSION
#endif

namespace parlowen::audio::dot_kernels {

// Windows computed together: eight sums keep both multiply-add units busy.
inline constexpr int kGroup = 8;

namespace scalar {

// kRows consecutive rows from `rows`, kPer windows against each: window x[q * kPer + g]
// against row q. out[w] gets window w's sample.
template <int kRows, int kPer>
void dot_rows(const float* rows, const float* const x[kGroup], float* const out[kGroup]) {
  static_assert(kRows * kPer <= kGroup);
  for (int w = 0; w < kRows * kPer; ++w) {
    const float* t = rows + static_cast<std::size_t>(w / kPer) * mixer::kSincLength;
    float a[8] = {};
    for (std::size_t i = 0; i < mixer::kSincLength; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) a[j] += x[w][i + j] * t[i + j];
    }
    *out[w] = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
  }
}

// kCount (8 to 16) neighbouring windows, kM samples apart from x, against one row; their
// samples go to out[0..kCount).
template <int kM, int kCount>
void dot_neighbours(const float* row, const float* x, float* out) {
  static_assert(kCount >= kGroup && kCount <= 2 * kGroup);
  for (int h = 0; h < kCount; h += kGroup / 2) {
    const float* xs[kGroup];
    float* os[kGroup];
    for (int g = 0; g < kGroup / 2; ++g) {
      xs[g] = x + (h + g) * kM;
      os[g] = out + h + g;
    }
    dot_rows<1, kGroup / 2>(row, xs, os);
  }
}

// One window against one row: sixteen lanes, folded to eight, then pairwise.
inline float dot(const float* x, const float* c) {
  float a[16] = {};
  for (std::size_t i = 0; i < mixer::kSincLength; i += 16) {
    for (std::size_t j = 0; j < 16; ++j) a[j] += x[i + j] * c[i + j];
  }
  float s[8];
  for (std::size_t j = 0; j < 8; ++j) s[j] = a[j] + a[j + 8];
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

}  // namespace scalar

#if PW_VECTOR_KERNELS
namespace vector {

using v8sf = float __attribute__((vector_size(32)));
// The vectors never cross a call boundary (everything here is inlined), so the note that
// 32-byte vectors pass differently with and without AVX does not apply (for the includer too:
// the note comes at the end of its unit).
#pragma GCC diagnostic ignored "-Wpsabi"

PW_ALWAYS_INLINE v8sf load8(const float* p) {
  v8sf v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Pairwise sums of neighbouring lanes: a01 a23 b01 b23 a45 a67 b45 b67.
PW_ALWAYS_INLINE v8sf hadd(const v8sf& a, const v8sf& b) {
  return __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) +
         __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
}

// Lane g of the answer: ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)) of a[g].
PW_ALWAYS_INLINE v8sf reduce8(const v8sf a[kGroup]) {
  const v8sf q0 = hadd(hadd(a[0], a[1]), hadd(a[2], a[3]));
  const v8sf q1 = hadd(hadd(a[4], a[5]), hadd(a[6], a[7]));
  return __builtin_shufflevector(q0, q1, 0, 1, 2, 3, 8, 9, 10, 11) +
         __builtin_shufflevector(q0, q1, 4, 5, 6, 7, 12, 13, 14, 15);
}

// As scalar::dot_rows.
template <int kRows, int kPer>
PW_ALWAYS_INLINE void dot_rows(const float* rows, const float* const x[kGroup], float* const out[kGroup]) {
  static_assert(kRows * kPer <= kGroup);
  v8sf a[kGroup] = {};
  for (std::size_t i = 0; i < mixer::kSincLength; i += 8) {
#pragma GCC unroll 8
    for (int q = 0; q < kRows; ++q) {
      const v8sf t = load8(rows + static_cast<std::size_t>(q) * mixer::kSincLength + i);
#pragma GCC unroll 8
      for (int g = 0; g < kPer; ++g) a[q * kPer + g] += load8(x[q * kPer + g] + i) * t;
    }
  }
  const v8sf r = reduce8(a);
  for (int w = 0; w < kRows * kPer; ++w) *out[w] = r[w];
}

// As scalar::dot_neighbours.
template <int kM, int kCount>
PW_ALWAYS_INLINE void dot_neighbours(const float* row, const float* x, float* out) {
  static_assert(kCount >= kGroup && kCount <= 2 * kGroup);
  // Windows 8.. through a pointer the compiler cannot relate to x: else it notices that
  // window g + 8 at tap i is window g at tap i + 24 and keeps loads in spilled registers.
  const float* x_hi = x + kGroup * kM;
  if constexpr (kCount > kGroup) __asm__("" : "+r"(x_hi));
  v8sf a[2 * kGroup] = {};
  for (std::size_t i = 0; i < mixer::kSincLength; i += 8) {
    const v8sf t = load8(row + i);
#pragma GCC unroll 8
    for (int g = 0; g < kGroup; ++g) a[g] += load8(x + g * kM + i) * t;
#pragma GCC unroll 8
    for (int g = kGroup; g < kCount; ++g) a[g] += load8(x_hi + (g - kGroup) * kM + i) * t;
  }
  const v8sf r0 = reduce8(a);
  std::memcpy(out, &r0, sizeof r0);
  if constexpr (kCount > kGroup) {
    const v8sf r1 = reduce8(a + kGroup);
    std::memcpy(out + kGroup, &r1, (kCount - kGroup) * sizeof(float));
  }
}

// Whether twelve 8-lane sums fit the vector registers: sixteen of 32 bytes where the AVX2
// build runs; the baseline build splits each sum in two 16-byte registers and would spill.
PW_ALWAYS_INLINE bool wide_registers() {
#if defined(__x86_64__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// As scalar::dot, with two interleaved sums for speed.
PW_ALWAYS_INLINE float dot(const float* x, const float* c) {
  v8sf a0{}, a1{};
  for (std::size_t i = 0; i < mixer::kSincLength; i += 16) {
    a0 += load8(x + i) * load8(c + i);
    a1 += load8(x + i + 8) * load8(c + i + 8);
  }
  const v8sf s = a0 + a1;
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

}  // namespace vector
#endif

}  // namespace parlowen::audio::dot_kernels
