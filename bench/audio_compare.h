#pragma once

// Checks that two resamplers made the same signal: the reference is shifted by the lag
// (within ±max_lag samples) that matches best, then the samples away from both ends must
// agree within `tolerance`. Aborts with a message when they do not.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace parlowen::bench {

inline void expect_same_signal(std::span<const float> ours, std::span<const float> ref, double tolerance,
                               const char* what, long max_lag = 64) {
  const long n = static_cast<long>(std::min(ours.size(), ref.size()));
  const long edge = 2 * max_lag + 256;
  if (n < 4 * edge) {
    std::fprintf(stderr, "%s: outputs too short to compare (%ld samples)\n", what, n);
    std::abort();
  }
  // ref[i + lag] against ours[i] over the middle of both.
  auto max_diff = [&](long lag) {
    double m = 0;
    for (long i = edge; i < n - edge; ++i) {
      m = std::max(m, std::abs(static_cast<double>(ours[static_cast<std::size_t>(i)]) -
                               static_cast<double>(ref[static_cast<std::size_t>(i + lag)])));
    }
    return m;
  };
  long best_lag = 0;
  double best = max_diff(0);
  for (long lag = -max_lag; lag <= max_lag && best > tolerance; ++lag) {
    const double d = max_diff(lag);
    if (d < best) {
      best = d;
      best_lag = lag;
    }
  }
  if (best > tolerance) {
    std::fprintf(stderr, "%s: outputs differ by up to %g (best lag %ld), more than %g\n", what, best, best_lag,
                 tolerance);
    std::abort();
  }
}

}  // namespace parlowen::bench
