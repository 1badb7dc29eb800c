// A 200 MB model download over HTTPS on loopback, with SHA-256 check, against the curl
// program fetching the same URL to /dev/null in the same run; and the downloader's peak
// memory for a 20 MB and a 200 MB file, which must be the same.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "http/client.h"
#include "models/downloader.h"
#include "runtime.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using parlowen::test::HttpsServer;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBig = 200ull * 1000 * 1000;
constexpr std::uint64_t kSmall = 20ull * 1000 * 1000;

// Kilobytes of a /proc/self/status line ("VmHWM", "VmRSS").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  HttpsServer server;
  parlowen::test::TempDir dir;
  parlowen::runtime::Runtime rt{2, 1};
  std::string big_sha = HttpsServer::pattern_sha256(kBig);
  std::string small_sha = HttpsServer::pattern_sha256(kSmall);

  Fixture() {
    for (auto [path, size] : {std::pair{"/big.bin", kBig}, std::pair{"/small.bin", kSmall}}) {
      HttpsServer::Reply r;
      r.generated = size;
      r.piece = 256 * 1024;
      server.route(path, r);
    }
    parlowen::http::set_default_ca_bundle(server.ca_file());
  }

  // Seconds for the downloader; `peak_kb` gets the growth of the resident set over the run.
  double download(const char* path, const std::string& sha, long& peak_kb) {
    std::filesystem::remove(dir / "m.bin");
    reset_peak();
    const long before = status_kb("VmRSS");
    const auto t0 = Clock::now();
    auto r = rt.block_on(parlowen::models::downloader::download_model(server.url(path), dir.path(), "m.bin", sha,
                                                                        "bench", [](const auto&) {}));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().display().c_str());
      std::abort();
    }
    peak_kb = status_kb("VmHWM") - before;
    return s;
  }

  double curl(const char* path) {
    const std::string url = server.url(path);
    const std::string ca = server.ca_file().string();
    const char* argv[] = {"curl", "-sS", "-o", "/dev/null", "--cacert", ca.c_str(), url.c_str(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

void BM_ModelDownload200MB(benchmark::State& state) {
  Fixture f;
  long small_peak = 0, big_peak = 0, peak = 0;
  f.download("/small.bin", f.small_sha, small_peak);  // warm-up: first client, thread and TLS set-up
  f.download("/small.bin", f.small_sha, small_peak);
  double ours_total = 0, ref_total = 0;
  for (auto _ : state) {
    const double a = f.download("/big.bin", f.big_sha, peak);
    const double b = f.curl("/big.bin");
    big_peak = std::max(big_peak, peak);
    ours_total += a;
    ref_total += b;
    state.SetIterationTime(a);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_total / n * 1e3;
  state.counters["curl_ms"] = ref_total / n * 1e3;
  state.counters["ratio"] = ours_total / ref_total;
  state.counters["peak_rss_20MB_kB"] = static_cast<double>(small_peak);
  state.counters["peak_rss_200MB_kB"] = static_cast<double>(big_peak);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBig));
}

BENCHMARK(BM_ModelDownload200MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
