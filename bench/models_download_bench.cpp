// A 200 MB model download over HTTPS on loopback against the curl program fetching the
// same URL in the same run, in alternating pairs:
//  - like for like: the downloader (writes, hashes, checks and renames the file) against
//    curl writing the file followed by `openssl dgst -sha256` of it (the same SHA-256 code
//    as ours);
//  - for reference only: against curl writing to /dev/null, which does less work.
// Every run's bytes are checked against the expected SHA-256. Also the downloader's peak
// memory for a 20 MB and a 200 MB file, which must be the same.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "http/client.h"
#include "models/downloader.h"
#include "pairs.h"
#include "runtime.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using parlowen::test::HttpsServer;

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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Runs a program to its end and answers what it wrote to its standard output.
std::string run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  return text;
}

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
    // Warm-up: first client, thread and TLS set-up.
    download("/small.bin", small_sha);
  }

  // The downloader checks the digest itself and fails on a difference.
  void download(const char* path, const std::string& sha) {
    std::filesystem::remove(dir / "m.bin");
    auto r = rt.block_on(parlowen::models::downloader::download_model(server.url(path), dir.path(), "m.bin", sha,
                                                                        "bench", [](const auto&) {}));
    if (!r) die("download failed: " + r.error().display());
  }

  // Growth of the resident set over one download.
  long download_peak_kb(const char* path, const std::string& sha) {
    reset_peak();
    const long before = status_kb("VmRSS");
    download(path, sha);
    return status_kb("VmHWM") - before;
  }

  void curl_to_file_and_digest() {
    const auto file = (dir / "curl.bin").string();
    std::filesystem::remove(file);
    run({"curl", "-sS", "-o", file, "--cacert", server.ca_file().string(), server.url("/big.bin")});
    const auto sum = run({"openssl", "dgst", "-sha256", "-r", file});
    if (sum.substr(0, sum.find(' ')) != big_sha) die("curl's file has another digest");
  }

  void curl_to_dev_null() {
    const auto got = run({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--cacert",
                          server.ca_file().string(), server.url("/big.bin")});
    if (got != std::to_string(kBig)) die("curl received " + got + " bytes");
  }
};

void BM_ModelDownload200MB_vs_CurlFileAndDigest(benchmark::State& state) {
  Fixture f;
  parlowen::bench::Pairs pairs;
  for (auto _ : state) {
    state.SetIterationTime(pairs.run([&] { f.download("/big.bin", f.big_sha); },
                                     [&] { f.curl_to_file_and_digest(); }));
  }
  pairs.report(state, "curl_file_digest");
  state.counters["peak_rss_20MB_kB"] = static_cast<double>(f.download_peak_kb("/small.bin", f.small_sha));
  state.counters["peak_rss_200MB_kB"] = static_cast<double>(f.download_peak_kb("/big.bin", f.big_sha));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBig));
}

void BM_ModelDownload200MB_vs_CurlDevNull(benchmark::State& state) {
  Fixture f;
  parlowen::bench::Pairs pairs;
  for (auto _ : state) {
    state.SetIterationTime(pairs.run([&] { f.download("/big.bin", f.big_sha); }, [&] { f.curl_to_dev_null(); }));
  }
  pairs.report(state, "curl_devnull");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBig));
}

BENCHMARK(BM_ModelDownload200MB_vs_CurlFileAndDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ModelDownload200MB_vs_CurlDevNull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
