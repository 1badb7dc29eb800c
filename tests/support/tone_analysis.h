#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace parlowen::test {

// One channel of interleaved samples.
inline std::vector<float> channel(const std::vector<float>& interleaved, std::uint16_t channels, std::uint16_t which) {
  std::vector<float> out;
  for (std::size_t i = which; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

// The middle half of the span where the signal is above silence; empty when none.
inline std::vector<float> middle_of_sound(const std::vector<float>& s, std::uint32_t rate) {
  const std::size_t win = rate / 10;
  std::optional<std::size_t> first, last;
  for (std::size_t w = 0; (w + 1) * win <= s.size(); ++w) {
    double sum = 0;
    for (std::size_t i = w * win; i < (w + 1) * win; ++i) sum += static_cast<double>(s[i]) * static_cast<double>(s[i]);
    if (std::sqrt(sum / static_cast<double>(win)) > 0.05) {
      if (!first) first = w;
      last = w;
    }
  }
  if (!first) return {};
  const std::size_t begin = *first * win, end = (*last + 1) * win;
  const std::size_t quarter = (end - begin) / 4;
  return std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(begin + quarter),
                            s.begin() + static_cast<std::ptrdiff_t>(end - quarter));
}

// Amplitude of the `hz` component (a single DFT bin).
inline double amplitude_at(const std::vector<float>& s, std::uint32_t rate, double hz) {
  std::complex<double> acc;
  const double w = 2.0 * std::numbers::pi * hz / rate;
  for (std::size_t n = 0; n < s.size(); ++n) {
    acc += static_cast<double>(s[n]) * std::polar(1.0, -w * static_cast<double>(n));
  }
  return s.empty() ? 0.0 : 2.0 * std::abs(acc) / static_cast<double>(s.size());
}

// The amplitude of the `hz` component in each whole window of `window` samples, in order.
// Per window, so that bursts of unrelated phase cannot cancel each other out.
inline std::vector<double> amplitudes_per_window(const std::vector<float>& s, std::uint32_t rate, double hz,
                                                 std::size_t window) {
  std::vector<double> out;
  for (std::size_t begin = 0; begin + window <= s.size(); begin += window) {
    out.push_back(amplitude_at(std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  s.begin() + static_cast<std::ptrdiff_t>(begin + window)),
                               rate, hz));
  }
  return out;
}

// The median and the greatest `hz` amplitude over windows (half a second unless said): a
// playback dropout or a phase jump spoils the windows it falls in, not the measurement. A
// tone of whole cycles per window may take short ones, so that a few spoil few of many.
inline double typical_amplitude(const std::vector<float>& s, std::uint32_t rate, double hz, std::size_t window = 0) {
  auto a = amplitudes_per_window(s, rate, hz, window ? window : rate / 2);
  if (a.empty()) return 0.0;
  std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2), a.end());
  return a[a.size() / 2];
}

inline double peak_amplitude(const std::vector<float>& s, std::uint32_t rate, double hz) {
  auto a = amplitudes_per_window(s, rate, hz, rate / 2);
  return a.empty() ? 0.0 : *std::max_element(a.begin(), a.end());
}

}  // namespace parlowen::test
