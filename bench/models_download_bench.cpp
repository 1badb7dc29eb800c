// A 200 MB model download over HTTPS on loopback against the curl program fetching the
// same URL in the same run, in alternating pairs:
//  - like for like: the downloader (writes, hashes, checks and renames the file) against
//    `curl … | tee file | openssl dgst -sha256`, which also writes and hashes in one pass
//    (with the same SHA-256 code as ours);
//  - for reference only: against curl writing to /dev/null, which does less work.
// Every run's bytes are checked against the expected SHA-256. Also the downloader's peak
// memory for a 20 MB and a 200 MB file, which must be the same.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/client.h"
#include "memory.h"
#include "models/downloader.h"
#include "pairs.h"
#include "process.h"
#include "runtime.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace {

using parlowen::test::HttpsServer;

constexpr std::uint64_t kBig = 200ull * 1000 * 1000;
constexpr std::uint64_t kSmall = 20ull * 1000 * 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Runs a program to its end and answers what it wrote to its standard output.
std::string run(std::string program, std::vector<std::string> args) {
  auto out = parlowen::process::run(parlowen::process::Command(program, std::move(args)));
  if (!out) die("cannot start " + program + ": " + out.error().display());
  if (!out->status.success()) die(program + " failed: " + out->status.describe());
  return std::move(out->stdout_text);
}

struct Fixture {
  HttpsServer server;
  parlowen::test::TempDir dir;
  parlowen::runtime::Runtime rt{2, 1};
  parlowen::models::downloader::Flights flights;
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
    auto r = rt.block_on(parlowen::models::downloader::download_model(flights, server.url(path), dir.path(), "m.bin",
                                                                      sha, "bench", [](const auto&) {}));
    if (!r) die("download failed: " + r.error().display());
  }

  // Growth of the resident set over one download.
  long download_peak_kb(const char* path, const std::string& sha) {
    return parlowen::bench::peak_kib([&] { download(path, sha); });
  }

  // One pass, as the downloader makes: curl's stream written to the file and hashed on its way.
  void curl_to_file_and_digest() {
    const auto file = (dir / "curl.bin").string();
    std::filesystem::remove(file);
    const auto sum =
        run("bash", {"-c", "set -o pipefail; curl -sS --cacert \"$1\" \"$2\" | tee \"$3\" | openssl dgst -sha256 -r",
                     "bash", server.ca_file().string(), server.url("/big.bin"), file});
    if (sum.substr(0, sum.find(' ')) != big_sha) die("curl's stream has another digest");
    if (std::filesystem::file_size(file) != kBig) die("curl's file is incomplete");
  }

  void curl_to_dev_null() {
    const auto got = run("curl", {"-sS", "-o", "/dev/null", "-w", "%{size_download}", "--cacert",
                                  server.ca_file().string(), server.url("/big.bin")});
    if (got != std::to_string(kBig)) die("curl received " + got + " bytes");
  }
};

void BM_ModelDownload200MB_vs_CurlFileAndDigest(benchmark::State& state) {
  Fixture f;
  parlowen::bench::Pairs pairs;
  for (auto _ : state) {
    state.SetIterationTime(pairs.run([&] { f.download("/big.bin", f.big_sha); }, [&] { f.curl_to_file_and_digest(); }));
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
