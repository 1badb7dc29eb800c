#include "audio/mixer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "audio/dot_kernels.h"

namespace parlowen::audio::mixer {

// The coefficient table of one input rate, shared read-only by every converter of that rate.
struct Kernel {
  std::uint32_t input_rate = 0;
  float cutoff = 0;
  // Output sample j stands for input position j * M / L (M = input rate, L = 16000, both
  // divided by their greatest common divisor); one step is `step_whole` + `step_phase` / L.
  std::uint64_t L = 1;
  std::uint64_t M = 1;
  std::int64_t step_whole = 0;
  std::uint64_t step_phase = 0;
  // (kOversampling + 1) rows of kSincLength taps: row p holds the filter at the fractional
  // position p / kOversampling (row kOversampling is row 0 moved on by one input sample, so
  // that every position has a row on each side).
  std::vector<float> table;
  // The table linearly interpolated at each of the L phases, once per rate, in the order the
  // outputs use them: row u serves every output j with j mod L = u (phase u * M mod L),
  // followed by copies of the first kGroup - 1 rows, so that any eight consecutive rows are
  // contiguous in memory. Empty when L exceeds kMaxBankPhases.
  std::vector<float> bank;
};

namespace {

using std::int64_t;
using std::size_t;
using std::uint64_t;

// Taps before the output position in a window (the window is [pos - 127, pos + 128]).
constexpr int64_t kBefore = static_cast<int64_t>(kSincLength / 2) - 1;
constexpr int64_t kWindow = static_cast<int64_t>(kSincLength);
// Phase banks up to 1 MiB; every common device rate needs at most 640 phases (11025 Hz).
constexpr uint64_t kMaxBankPhases = 1024;
using dot_kernels::kGroup;
// Distinct input rates whose tables are kept.
constexpr size_t kCacheCapacity = 8;

// Four-term Blackman-Harris window on [0, 1], squared.
double window(double u) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  constexpr double tau = 2.0 * std::numbers::pi;
  const double w = a0 - a1 * std::cos(tau * u) + a2 * std::cos(2.0 * tau * u) - a3 * std::cos(3.0 * tau * u);
  return w * w;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

std::shared_ptr<const Kernel> build_kernel(std::uint32_t input_rate) {
  auto k = std::make_shared<Kernel>();
  k->input_rate = input_rate;
  k->cutoff = cutoff(input_rate);
  const uint64_t g = std::gcd(static_cast<uint64_t>(input_rate), static_cast<uint64_t>(kTargetRate));
  k->L = kTargetRate / g;
  k->M = input_rate / g;
  k->step_whole = static_cast<int64_t>(k->M / k->L);
  k->step_phase = k->M % k->L;

  // The filter at offset t input samples from the output position, t in [-128, 128]:
  // sinc at the cut-off under the window stretched over the 256 taps.
  const size_t rows = kOversampling + 1;
  std::vector<double> exact(rows * kSincLength);
  const double c = static_cast<double>(k->cutoff);
  double sum = 0;
  for (size_t p = 0; p < rows; ++p) {
    for (size_t tap = 0; tap < kSincLength; ++tap) {
      const double t = static_cast<double>(tap) - static_cast<double>(kBefore) -
                       static_cast<double>(p) / static_cast<double>(kOversampling);
      const double u = (t + static_cast<double>(kSincLength / 2)) / static_cast<double>(kSincLength);
      const double v = window(u) * sinc(c * t);
      exact[p * kSincLength + tap] = v;
      if (p < kOversampling) sum += v;
    }
  }
  // Unit gain at 0 Hz, averaged over the positions.
  const double norm = static_cast<double>(kOversampling) / sum;
  for (double& v : exact) v *= norm;

  k->table.resize(exact.size());
  std::transform(exact.begin(), exact.end(), k->table.begin(), [](double v) { return static_cast<float>(v); });

  if (k->L <= kMaxBankPhases) {
    k->bank.resize((k->L + kGroup - 1) * kSincLength);
    for (uint64_t u = 0; u < k->L + kGroup - 1; ++u) {
      const uint64_t q = (u % k->L) * k->M % k->L * kOversampling;
      const uint64_t p = q / k->L;
      const double frac = static_cast<double>(q % k->L) / static_cast<double>(k->L);
      const double* r0 = &exact[p * kSincLength];
      const double* r1 = r0 + kSincLength;
      float* dst = &k->bank[u * kSincLength];
      for (size_t tap = 0; tap < kSincLength; ++tap) {
        dst[tap] = static_cast<float>(r0[tap] + frac * (r1[tap] - r0[tap]));
      }
    }
  }
  return k;
}

// The table of a rate, built on first use; thread-safe. The few most recent rates are kept.
std::shared_ptr<const Kernel> kernel_for(std::uint32_t input_rate) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<const Kernel>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& k : cache) {
    if (k->input_rate == input_rate) return k;
  }
  auto k = build_kernel(input_rate);
  if (cache.size() >= kCacheCapacity) cache.erase(cache.begin());
  cache.push_back(k);
  return k;
}

// ---- inner loop ------------------------------------------------------------------------
//
// Through the phase bank, every output sample is one dot product of its 256-sample window
// with 256 taps, summed in one fixed order (one 8-lane sum over the taps, then its lanes
// pairwise), so that a sample comes out bit for bit the same whichever group computes it:
// block boundaries change how outputs are grouped, never their values.
//
// Groups of eight outputs share the loads of their taps where they can: after L outputs the
// phase repeats and the position has moved by exactly M input samples, so outputs j, j + L,
// ..., j + 7L use the same bank row (at 48 kHz, L = 1: eight neighbours). The fewer than 8L
// outputs left at the end of a call still share rows, k outputs per row on R rows (R k <= 8).
// The rows of a group are consecutive in the bank, so one pointer reaches all of them.

#if PW_VECTOR_KERNELS
using dot_kernels::vector::dot;
using dot_kernels::vector::dot_neighbours;
using dot_kernels::vector::dot_rows;
using dot_kernels::vector::wide_registers;
#else
using dot_kernels::scalar::dot;
using dot_kernels::scalar::dot_neighbours;
using dot_kernels::scalar::dot_rows;
inline bool wide_registers() { return false; }
#endif

// `rows` rows (rows * kPer <= kGroup) as one dot_rows.
template <int kPer, int kRows = kGroup / kPer>
PW_ALWAYS_INLINE void dot_rows_n(int rows, const float* first, const float* const x[kGroup], float* const out[kGroup]) {
  if constexpr (kRows > 0) {
    if (rows == kRows) return dot_rows<kRows, kPer>(first, x, out);
    dot_rows_n<kPer, kRows - 1>(rows, first, x, out);
  }
}

template <int kPer = kGroup - 1>
PW_ALWAYS_INLINE void dot_rows_of(int per, int rows, const float* first, const float* const x[kGroup],
                                  float* const out[kGroup]) {
  if constexpr (kPer > 0) {
    if (per == kPer) return dot_rows_n<kPer>(rows, first, x, out);
    dot_rows_of<kPer - 1>(per, rows, first, x, out);
  }
}

// The input of one call: windows that start before `split` are read from `bridge` (input
// index `bridge_base` at bridge[0]), the others from `block` (index `split` at block[0]).
struct Source {
  const float* bridge;
  int64_t bridge_base;
  int64_t split;
  const float* block;

  PW_ALWAYS_INLINE const float* at(int64_t start) const {
    return start < split ? bridge + (start - bridge_base) : block + (start - split);
  }
};

// Collects consecutive bank rows of `per` windows each and computes them together, up to
// kGroup windows at a time.
struct Batch {
  explicit Batch(int windows_per_row) : per(windows_per_row) {}

  int per;
  int rows = 0;
  int slots = 0;
  const float* first = nullptr;
  const float* x[kGroup] = {};
  float* out[kGroup] = {};

  // The bank row after the previous one added (`row` is only read when it starts a batch), with
  // its first window starting at input index `start`, the next ones `step` apart, and their
  // samples `stride` apart from o0.
  PW_ALWAYS_INLINE void add(const float* row, const Source& src, int64_t start, int64_t step, float* o0,
                            uint64_t stride) {
    if (rows++ == 0) first = row;
    for (int g = 0; g < per; ++g) {
      x[slots] = src.at(start + g * step);
      out[slots++] = o0 + static_cast<uint64_t>(g) * stride;
    }
    if (slots + per > kGroup) flush();
  }
  PW_ALWAYS_INLINE void flush() {
    if (rows > 0) dot_rows_of(per, rows, first, x, out);
    rows = slots = 0;
  }
};

static_assert(kSincLength % 16 == 0);

struct Cursor {
  int64_t pos;
  uint64_t phase;
};

PW_ALWAYS_INLINE void advance(Cursor& cur, const Kernel& k) {
  cur.pos += k.step_whole;
  cur.phase += k.step_phase;
  if (cur.phase >= k.L) {
    cur.phase -= k.L;
    ++cur.pos;
  }
}

// The groups of kCount outputs that fit, when L = 1 and M = kM; answers the number written.
template <int kM, int kCount, typename Fits>
PW_ALWAYS_INLINE size_t neighbour_groups(const float* row, const Source& src, const Fits& fits, Cursor& cur,
                                         float* out) {
  size_t n = 0;
  while (fits(kCount - 1)) {
    const int64_t s = cur.pos - kBefore;
    const float* x = src.at(s);
    if (src.at(s + (kCount - 1) * kM) == x + (kCount - 1) * kM) {
      dot_neighbours<kM, kCount>(row, x, out + n);
    } else {  // the group spans the history and the block
      for (int h = 0; h < kCount; h += kGroup / 2) {
        const float* xs[kGroup];
        float* os[kGroup];
        for (int g = 0; g < kGroup / 2; ++g) {
          xs[g] = src.at(s + (h + g) * kM);
          os[g] = out + n + h + g;
        }
        dot_rows<1, kGroup / 2>(row, xs, os);
      }
    }
    cur.pos += kCount * kM;
    n += kCount;
  }
  return n;
}

// Writes the output samples whose window [pos - 127, pos + 128] starts before `start_limit`
// and ends before `end_limit`, reading the windows from `src`. The first of them is output
// number `first_output` of the stream. Advances the position; answers the number written.
PW_MULTIVERSION
size_t emit_loop(const Kernel& k, bool banked, const Source& src, int64_t start_limit, int64_t end_limit,
                 uint64_t first_output, int64_t& pos_io, uint64_t& phase_io, float* out) {
  Cursor cur{pos_io, phase_io};
  const uint64_t L = k.L;
  size_t n = 0;
  // Whether the output `ahead` samples after the cursor still fits the limits.
  auto fits = [&](uint64_t ahead) {
    const uint64_t units = cur.phase + ahead * k.M;
    const int64_t s = cur.pos + static_cast<int64_t>(units / L) - kBefore;
    return s < start_limit && s + kWindow <= end_limit;
  };

  if (banked) {
    const float* bank = k.bank.data();
    const int64_t M = static_cast<int64_t>(k.M);
    const uint64_t row0 = first_output % L;  // bank row of the cursor's output
    // At 48 kHz, the commonest device rate, groups of twelve neighbours through one pointer.
    if (L == 1 && M == 3 && wide_registers()) n = neighbour_groups<3, 12>(bank, src, fits, cur, out);
    // Groups of 8L outputs: eight outputs per bank row.
    while (fits(kGroup * L - 1)) {
      Cursor c = cur;
      uint64_t u = row0;
      for (uint64_t r = 0; r < L; ++r) {
        const int64_t s = c.pos - kBefore;
        const float* xs[kGroup];
        float* os[kGroup];
        for (int g = 0; g < kGroup; ++g) {
          xs[g] = src.at(s + g * M);
          os[g] = out + n + r + static_cast<uint64_t>(g) * L;
        }
        dot_rows<1, kGroup>(bank + u * kSincLength, xs, os);
        advance(c, k);
        if (++u == L) u = 0;
      }
      cur.pos += kGroup * M;  // the phase is back where it was
      n += kGroup * L;
    }
    // The rest, fewer than 8L outputs: every row still has `per` or per + 1 outputs
    // (none or one when fewer than L are left); the first `per` of each row are computed
    // in rows sharing their loads, the others eight rows at a time.
    uint64_t rest = 0, hi = kGroup * L;
    while (rest < hi) {
      const uint64_t mid = (rest + hi) / 2;
      if (fits(mid)) {
        rest = mid + 1;
      } else {
        hi = mid;
      }
    }
    const int per = static_cast<int>(rest / L);
    Batch shared(per > 0 ? per : 1);
    Batch single(1);
    Cursor c = cur;
    uint64_t u = row0;
    for (uint64_t r = 0; r < std::min(L, rest); ++r) {
      const float* row = bank + u * kSincLength;
      const int64_t s = c.pos - kBefore;
      float* o0 = out + n + r;
      if (per > 0) shared.add(row, src, s, M, o0, L);
      if (r + static_cast<uint64_t>(per) * L < rest) {
        single.add(row, src, s + per * M, 0, o0 + static_cast<uint64_t>(per) * L, 0);
      }
      advance(c, k);
      if (++u == L) u = 0;
    }
    shared.flush();
    single.flush();
    n += rest;
    const uint64_t units = cur.phase + rest * k.M;
    cur.pos += static_cast<int64_t>(units / L);
    cur.phase = units % L;
  } else {
    // Interpolation between the two table rows around each output's position.
    const float* table = k.table.data();
    const float inv_l = 1.0f / static_cast<float>(L);
    while (fits(0)) {
      const uint64_t q = cur.phase * kOversampling;
      const uint64_t p = q / L;
      const float frac = static_cast<float>(q - p * L) * inv_l;
      const float* x = src.at(cur.pos - kBefore);
      const float* r0 = table + p * kSincLength;
      const float d0 = dot(x, r0);
      const float d1 = dot(x, r0 + kSincLength);
      out[n++] = d0 + frac * (d1 - d0);
      advance(cur, k);
    }
  }
  pos_io = cur.pos;
  phase_io = cur.phase;
  return n;
}

AppError create_error(std::string_view why) {
  return AppError::general(fmt::format("Failed to create resampler: {}", why));
}
AppError process_error(std::string_view why) { return AppError::general(fmt::format("Resampling failed: {}", why)); }

}  // namespace

float cutoff(std::uint32_t input_rate) {
  const double ratio = static_cast<double>(kTargetRate) / static_cast<double>(input_rate);
  return ratio >= 1.0 ? 0.95f : 0.95f * static_cast<float>(ratio);
}

// ---- StreamResampler ---------------------------------------------------------------------

Result<StreamResampler> StreamResampler::create(std::uint32_t input_rate, Phases phases) {
  if (input_rate == 0) return error::fail(create_error("the input rate must be positive, not 0 Hz"));
  if (input_rate == kTargetRate) return StreamResampler(input_rate, nullptr, false);
  try {
    auto kernel = kernel_for(input_rate);
    const bool banked = phases == Phases::Auto && !kernel->bank.empty();
    return StreamResampler(input_rate, std::move(kernel), banked);
  } catch (const std::exception& e) {
    return error::fail(create_error(e.what()));
  }
}

StreamResampler::StreamResampler(std::uint32_t input_rate, std::shared_ptr<const Kernel> kernel, bool banked)
    : input_rate_(input_rate), kernel_(std::move(kernel)), banked_(banked) {
  if (kernel_) {
    history_.resize(kHistoryCapacity);
    bridge_.resize(kBridgeCapacity);
  }
  reset();
}

void StreamResampler::reset() {
  consumed_ = 0;
  produced_ = 0;
  pos_ = 0;
  phase_ = 0;
  // The history starts as silence: the 127 samples before the first output's position.
  history_base_ = -kBefore;
  history_len_ = kernel_ ? static_cast<size_t>(kBefore) : 0;
  std::fill(history_.begin(), history_.end(), 0.0f);
}

// Number of outputs from the current position whose integer position is at most `last`.
std::size_t StreamResampler::count_until(std::int64_t last) const {
  if (last < pos_) return 0;
  // Distance to position last + 1, in units of 1 / L.
  const uint64_t span = static_cast<uint64_t>(last + 1 - pos_) * kernel_->L - phase_;
  return static_cast<size_t>((span + kernel_->M - 1) / kernel_->M);
}

std::size_t StreamResampler::output_size(std::size_t input_len) const {
  if (!kernel_) return input_len;
  // An output needs the 128 samples after its position.
  return count_until(consumed_ + static_cast<int64_t>(input_len) - 1 - (kWindow - 1 - kBefore));
}

std::size_t StreamResampler::finish_size() const {
  if (!kernel_) return 0;
  return count_until(consumed_ - 1);
}

std::size_t StreamResampler::emit(const float* bridge, std::int64_t split, const float* block, std::int64_t start_limit,
                                  std::int64_t end_limit, float* out) {
  const Source src{bridge, history_base_, split, block};
  const size_t n = emit_loop(*kernel_, banked_, src, start_limit, end_limit, produced_, pos_, phase_, out);
  produced_ += n;
  return n;
}

// Keeps the samples from the next window's start (at most kHistoryCapacity) to `end`.
void StreamResampler::keep_history(std::span<const float> input, std::int64_t end) {
  const int64_t base = std::min(pos_ - kBefore, end);
  float* h = history_.data();
  if (base >= consumed_) {
    const size_t from = static_cast<size_t>(base - consumed_);
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(from), input.end(), h);
  } else {
    // Part of the old history stays, followed by the whole (short) input.
    const size_t keep = static_cast<size_t>(consumed_ - base);
    std::memmove(h, h + (base - history_base_), keep * sizeof(float));
    std::copy(input.begin(), input.end(), h + keep);
  }
  history_base_ = base;
  history_len_ = static_cast<size_t>(end - base);
}

Result<std::size_t> StreamResampler::process_into(std::span<const float> input, std::span<float> out) {
  const size_t need = output_size(input.size());
  if (out.size() < need) {
    return error::fail(process_error(fmt::format("output buffer holds {} samples, {} needed", out.size(), need)));
  }
  if (!kernel_) {
    std::copy(input.begin(), input.end(), out.begin());
    consumed_ += static_cast<int64_t>(input.size());
    produced_ += input.size();
    return input.size();
  }
  if (input.empty()) return size_t{0};

  const int64_t end = consumed_ + static_cast<int64_t>(input.size());

  // Windows that begin in the history are read from a copy of it joined with the block's
  // first samples, those inside the block from the block itself, all in one pass.
  float* b = bridge_.data();
  if (pos_ - kBefore < consumed_) {
    const size_t take = std::min(input.size(), kSincLength - 1);
    std::copy_n(history_.data(), history_len_, b);
    std::copy_n(input.data(), take, b + history_len_);
  }
  const size_t n = emit(b, consumed_, input.data(), std::numeric_limits<int64_t>::max(), end, out.data());
  keep_history(input, end);
  consumed_ = end;
  return n;
}

Result<void> StreamResampler::process(std::span<const float> input, std::vector<float>& out) {
  const size_t at = out.size();
  try {
    out.resize(at + output_size(input.size()));
  } catch (const std::exception& e) {
    return error::fail(process_error(e.what()));
  }
  PW_TRY(n, process_into(input, std::span<float>(out).subspan(at)));
  out.resize(at + *n);
  return {};
}

Result<std::vector<float>> StreamResampler::process(std::span<const float> input) {
  std::vector<float> out;
  PW_TRY(r, process(input, out));
  return out;
}

Result<std::size_t> StreamResampler::finish_into(std::span<float> out) {
  const size_t need = finish_size();
  if (out.size() < need) {
    return error::fail(process_error(fmt::format("output buffer holds {} samples, {} needed", out.size(), need)));
  }
  size_t n = 0;
  if (kernel_ && need > 0) {
    // The history followed by silence in place of the samples that will never come.
    float* b = bridge_.data();
    std::copy_n(history_.data(), history_len_, b);
    std::fill_n(b + history_len_, kSincLength, 0.0f);
    n = emit(b, std::numeric_limits<int64_t>::max(), nullptr, consumed_ - kBefore, consumed_ + kWindow, out.data());
  }
  reset();
  return n;
}

Result<void> StreamResampler::finish(std::vector<float>& out) {
  const size_t at = out.size();
  try {
    out.resize(at + finish_size());
  } catch (const std::exception& e) {
    return error::fail(process_error(e.what()));
  }
  PW_TRY(n, finish_into(std::span<float>(out).subspan(at)));
  out.resize(at + *n);
  return {};
}

Result<std::vector<float>> StreamResampler::finish() {
  std::vector<float> out;
  PW_TRY(r, finish(out));
  return out;
}

// ---- one-shot ----------------------------------------------------------------------------

Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t input_rate) {
  try {
    if (input_rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());
    PW_TRY(conv, StreamResampler::create(input_rate));
    std::vector<float> out(conv->output_size(samples.size()));
    PW_TRY(n, conv->process_into(samples, out));
    out.resize(*n);
    return out;
  } catch (const std::exception& e) {
    return error::fail(process_error(e.what()));
  }
}

}  // namespace parlowen::audio::mixer
