// Installing a 50 MB signed update through the updater (download_and_install: the archive
// from a loopback HTTPS server into a file beside the program, hashed as it streams, both
// signatures checked, its member list checked, unpacked, given mode 0755, flushed and
// renamed over the program, the temporary files removed) against a plain script doing the
// same with the standard tools: curl fetching the archive and its .minisig from the same
// server, `minisign -V`, `tar -tzf` and `tar -xzf` into a temporary folder beside the
// program, chmod, sync, mv over the program and sync of its folder. Alternating pairs. The
// one step more of the script is the .minisig's request: ours has the signature from the feed.
//
// The archive holds a program of mixed content, 1 MiB blocks taken in turn from this
// benchmark's own release binary (machine code and data, cycled; gzip shrinks them to about
// 40 %) and from random bytes (as the compressed assets a program embeds): a 71 MB program
// in a 50 MB archive, with real work for gzip both ways.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "http/client.h"
#include "pairs.h"
#include "process.h"
#include "runtime.h"
#include "support/https_server.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using parlowen::test::HttpsServer;
using parlowen::test::MinisignKey;

constexpr std::uint64_t kArchive = 50ull * 1000 * 1000;
constexpr std::size_t kBlock = 1 << 20;
constexpr const char* kPath = "/updates/parlowen-1.6.0-linux-x86_64.tar.gz";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// `pairs` pairs of blocks (code, random), then `tail` more random bytes.
std::string program_bytes(std::size_t pairs, std::size_t tail) {
  const std::string code = parlowen::test::file_text("/proc/self/exe");
  if (code.size() < kBlock) die("cannot read this program's own file");
  std::mt19937_64 random(7);
  auto add_random = [&](std::string& out, std::size_t n) {
    const auto start = out.size();
    out.resize(start + n);
    for (std::size_t i = start; i < out.size(); i += 8) {
      const auto word = random();
      std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, out.size() - i));
    }
  };
  std::string out;
  out.reserve(pairs * 2 * kBlock + tail);
  std::size_t at = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    if (at + kBlock > code.size()) at = 0;
    out.append(code, at, kBlock);
    at += kBlock;
    add_random(out, kBlock);
  }
  add_random(out, tail);
  return out;
}

struct Fixture {
  HttpsServer server;
  parlowen::test::TempDir dir;
  parlowen::runtime::Runtime rt{2, 1};
  MinisignKey key = MinisignKey::generate(dir.path());
  fs::path archive = dir / "update.tar.gz";
  std::uint64_t program_size = 0;
  parlowen::updater::Update update;
  fs::path ours_target = dir / "ours" / "parlowen";
  fs::path script_target = dir / "script" / "parlowen";

  Fixture() {
    spdlog::set_level(spdlog::level::warn);  // two info lines per install
    make_archive();
    const auto signature = key.sign(archive);
    server.route(kPath, HttpsServer::Reply::with(200, parlowen::test::file_text(archive)));
    server.route(std::string(kPath) + ".minisig", HttpsServer::Reply::with(200, signature));
    update = {"1.6.0", std::nullopt, std::nullopt, server.url(kPath), parlowen::test::base64_text(signature)};
    parlowen::http::set_default_ca_bundle(server.ca_file());
    for (const auto& target : {ours_target, script_target}) {
      parlowen::test::create_file(target, "#!/bin/sh\necho 1.5.1\n");
      fs::permissions(target, fs::perms(0755));
    }
    // Warm-up, and both sides install the same program.
    ours();
    script();
    if (parlowen::test::file_text(ours_target) != parlowen::test::file_text(script_target)) die("different programs");
  }

  // An archive of kArchive bytes, to within a few hundred: the random tail fitted to what
  // gzip made of the rest.
  void make_archive() {
    auto made = [&](std::size_t pairs, std::size_t tail) {
      const auto program = program_bytes(pairs, tail);
      program_size = program.size();
      parlowen::test::make_archive(archive, "parlowen", program);
      return static_cast<std::int64_t>(fs::file_size(archive));
    };
    constexpr std::size_t kGuess = 20;
    const auto guessed = made(kGuess, 0);
    const auto pairs =
        static_cast<std::size_t>(kGuess * static_cast<double>(kArchive) * 0.98 / static_cast<double>(guessed));
    std::int64_t tail = 0;
    auto size = made(pairs, 0);
    for (int i = 0; i < 3 && std::llabs(static_cast<std::int64_t>(kArchive) - size) > 64; ++i) {
      tail = std::max<std::int64_t>(0, tail + static_cast<std::int64_t>(kArchive) - size);
      size = made(pairs, static_cast<std::size_t>(tail));
    }
  }

  void ours() {
    std::uint64_t received = 0;
    auto done = rt.block_on(parlowen::updater::download_and_install(
        update, key.setting(), ours_target,
        [&](const parlowen::updater::DownloadEvent& e) { received += e.chunk_length; }));
    if (!done) die("the update failed: " + done.error());
    if (received != fs::file_size(archive)) die("the progress did not add up");
    if (fs::file_size(ours_target) != program_size) die("ours installed another program");
  }

  void script() {
    // What install does, step for step.
    static const std::string kScript = R"sh(set -e
url=$1 ca=$2 pub=$3 target=$4
dir=$(dirname "$target")
tmp=$(mktemp -d "$dir/.update-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
curl -sSf --cacert "$ca" -o "$tmp/u.tar.gz" "$url" -o "$tmp/u.tar.gz.minisig" "$url.minisig"
minisign -Vq -p "$pub" -m "$tmp/u.tar.gz"
[ "$(tar --no-same-owner -tzf "$tmp/u.tar.gz")" = parlowen ]
mkdir "$tmp/x"
tar --no-same-owner -xzf "$tmp/u.tar.gz" -C "$tmp/x"
[ -f "$tmp/x/parlowen" ] && [ ! -L "$tmp/x/parlowen" ]
chmod 0755 "$tmp/x/parlowen"
sync "$tmp/x/parlowen"
mv "$tmp/x/parlowen" "$target"
sync "$dir"
)sh";
    auto ran = parlowen::process::run(
        parlowen::process::Command("sh", {"-c", kScript, "sh", server.url(kPath), server.ca_file().string(),
                                          key.public_file.string(), script_target.string()}));
    if (!ran) die("cannot start sh: " + ran.error().display());
    if (!ran->status.success()) die("the script failed: " + ran->status.describe() + "\n" + ran->stderr_text);
    if (fs::file_size(script_target) != program_size) die("the script installed another program");
  }
};

void BM_UpdateInstall50MB_vs_CurlMinisignTar(benchmark::State& state) {
  Fixture f;
  parlowen::bench::Pairs pairs;
  for (auto _ : state) state.SetIterationTime(pairs.run([&] { f.ours(); }, [&] { f.script(); }));
  pairs.report(state, "script");
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(f.archive)) / 1e6;
  state.counters["program_MB"] = static_cast<double>(f.program_size) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kArchive));
}

BENCHMARK(BM_UpdateInstall50MB_vs_CurlMinisignTar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
