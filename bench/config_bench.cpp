// The compiled UI asset set and the asset-request resolver against their plain references,
// in alternating pairs:
// - looking up every file of the program's set (the windows' first loads) against Brotli's
//   one-shot decompression of the same stored bytes into buffers of the known size; the
//   context build time is reported beside it;
// - 32 ranges of 256 KiB at spread offsets of a 230 MB WAV through the resolver and a read of
//   the range it answers, against open + pread + close of the same ranges; with the peak
//   memory of the resolver side, which must not grow with the file.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/context.h"
#include "config/security.h"
#include "memory.h"
#include "pairs.h"
#include "parlowen_ui_assets.h"

namespace {

using namespace parlowen;

constexpr int kRounds = 200;  // whole-set lookups per timed side

void BM_AssetSetLookupEveryFile(benchmark::State& state) {
  const config::AssetSet set(ui_assets::program());
  std::size_t ours_bytes = 0, ref_bytes = 0;
  auto ours = [&] {
    for (int r = 0; r < kRounds; ++r)
      for (const auto& f : set.files()) {
        auto bytes = set.get(f.path);
        if (!bytes) std::abort();
        ours_bytes += bytes->size();
      }
  };
  auto reference = [&] {
    for (int r = 0; r < kRounds; ++r)
      for (const auto& f : set.files()) {
        std::string out(f.length, '\0');
        std::size_t n = out.size();
        if (BrotliDecoderDecompress(f.stored_size, f.data, &n, reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS)
          std::abort();
        ref_bytes += n;
      }
  };
  bench::Pairs pairs;
  for (auto _ : state) state.SetIterationTime(pairs.run(ours, reference));
  if (ours_bytes != ref_bytes) std::abort();
  pairs.report(state, "brotli");

  // The context build, once the set is there: the parses and the tables of the grant.
  std::vector<double> builds;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = config::build_context(set);
    if (!c) std::abort();
    builds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["context_build_us"] = bench::Pairs::median(builds) * 1e6;
  state.counters["files"] = static_cast<double>(set.files().size());
}
BENCHMARK(BM_AssetSetLookupEveryFile)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

constexpr std::uint64_t kFileSize = 230ull * 1000 * 1000;
constexpr std::uint64_t kRange = 256 * 1024;
constexpr int kRanges = 32;

struct BigRecording {
  std::filesystem::path dir, data, file;
  BigRecording() {
    std::string pattern = (std::filesystem::temp_directory_path() / "parlowen-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    data = dir / "data";
    std::filesystem::create_directories(data / "recordings");
    file = data / "recordings" / "recording_long.wav";
    std::ofstream out(file, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 % 251);
    for (std::uint64_t written = 0; written < kFileSize; written += chunk.size())
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), kFileSize - written)));
  }
  ~BigRecording() { std::filesystem::remove_all(dir); }
};

std::uint64_t offset_of(int i) { return (kFileSize - kRange) / (kRanges - 1) * static_cast<std::uint64_t>(i); }

void BM_AssetRequestRanges(benchmark::State& state) {
  BigRecording rec;
  const auto scope = config::AssetScope::make(config::security_config().asset_protocol.scope, rec.data);
  std::vector<char> buf(kRange);
  std::uint64_t ours_sum = 0, ref_sum = 0;
  auto ours = [&] {
    for (int i = 0; i < kRanges; ++i) {
      const auto first = offset_of(i);
      const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + kRange - 1);
      auto res = config::resolve_asset_request(scope, {rec.file.string(), {{"Range", range}}});
      if (res.status != 206 || res.length != kRange) std::abort();
      const auto n = ::pread(res.file.get(), buf.data(), res.length, static_cast<off_t>(res.offset));
      if (n != static_cast<ssize_t>(kRange)) std::abort();
      ours_sum += static_cast<unsigned char>(buf[static_cast<std::size_t>(n) - 1]);
    }
  };
  auto reference = [&] {
    for (int i = 0; i < kRanges; ++i) {
      const int fd = ::open(rec.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      const auto n = ::pread(fd, buf.data(), kRange, static_cast<off_t>(offset_of(i)));
      ::close(fd);
      if (n != static_cast<ssize_t>(kRange)) std::abort();
      ref_sum += static_cast<unsigned char>(buf[static_cast<std::size_t>(n) - 1]);
    }
  };
  bench::Pairs pairs;
  for (auto _ : state) state.SetIterationTime(pairs.run(ours, reference));
  if (ours_sum != ref_sum) std::abort();
  pairs.report(state, "pread");
  state.counters["peak_kib"] = static_cast<double>(bench::peak_kib(ours));
  state.counters["file_mb"] = static_cast<double>(kFileSize) / 1e6;
}
BENCHMARK(BM_AssetRequestRanges)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
