#pragma once

// Side-by-side timing of our code against a reference on a shared machine: each iteration
// runs one pair, ours first on even iterations and the reference first on odd ones, so
// that warm caches and a neighbour's load fall on both sides alike. The ratio is reported
// per pair, as the minimum and the median over all pairs: one stalled pair moves neither.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace parlowen::bench {

class Pairs {
 public:
  // Times `ours` and `reference` once each, in the alternating order, and records the
  // pair. Answers the time of ours, for benchmark::State::SetIterationTime.
  double run(const std::function<void()>& ours, const std::function<void()>& reference) {
    double a = 0, b = 0;
    if (ours_.size() % 2 == 0) {
      a = time(ours);
      b = time(reference);
    } else {
      b = time(reference);
      a = time(ours);
    }
    add(a, b);
    return a;
  }

  // Records a pair timed by the caller (seconds, or any unit shared by both sides).
  void add(double ours, double reference) {
    ours_.push_back(ours);
    ref_.push_back(reference);
  }

  std::size_t size() const { return ours_.size(); }
  bool ours_first_next() const { return ours_.size() % 2 == 0; }

  // Counters: `<ref_name>_ms` and `ours_ms` (medians), `ratio_min`, `ratio_median`, `pairs`.
  void report(benchmark::State& state, const std::string& ref_name) const {
    if (ours_.empty()) return;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours_.size(); ++i) ratios.push_back(ours_[i] / ref_[i]);
    state.counters["ours_ms"] = median(ours_) * 1e3;
    state.counters[ref_name + "_ms"] = median(ref_) * 1e3;
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = median(ratios);
    state.counters["pairs"] = static_cast<double>(ours_.size());
  }

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  static double time(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  std::vector<double> ours_;
  std::vector<double> ref_;
};

}  // namespace parlowen::bench
