// Verifying a 100 MB update archive signed in the "ED" form (BLAKE2b-512 while the file is
// read in pieces, as the download hashes it, then the two Ed25519 checks) against
// `minisign -V` of the same file and signature, in alternating pairs. Also the peak memory
// that our "ED" path adds for a 10 MB and a 100 MB file, which must be the same.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory.h"
#include "pairs.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "updater/minisign.h"

namespace {

namespace ms = parlowen::updater::minisign;
using parlowen::test::MinisignKey;

constexpr std::size_t kBig = 100u * 1000 * 1000;
constexpr std::size_t kSmall = 10u * 1000 * 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct Fixture {
  parlowen::test::TempDir dir;
  MinisignKey key = MinisignKey::generate(dir.path());
  ms::PublicKey public_key = ms::decode_public_key(key.setting()).value();

  std::filesystem::path make(const char* name, std::size_t size) {
    const auto file = dir / name;
    parlowen::test::create_file(file, parlowen::test::patterned_bytes(size, 5));
    parlowen::test::create_file(file.string() + ".minisig", key.sign(file));
    return file;
  }
  std::filesystem::path big = make("big.tar.gz", kBig);
  std::filesystem::path small = make("small.tar.gz", kSmall);

  void ours(const std::filesystem::path& file) {
    auto sig = ms::parse_signature(parlowen::test::file_text(file.string() + ".minisig"));
    if (!sig || sig->form != ms::Form::Prehashed) die("not an ED signature");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + file.string());
    ms::Prehash hash;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      const auto n = ::read(fd, buf.data(), buf.size());
      if (n < 0) die("read failed");
      if (n == 0) break;
      hash.update({buf.data(), static_cast<std::size_t>(n)});
    }
    ::close(fd);
    const auto digest = hash.finish();
    if (auto ok = ms::verify(public_key, *sig, digest); !ok) die(ok.error());
  }

  void minisign(const std::filesystem::path& file) {
    parlowen::test::run_tool("minisign", {"-V", "-q", "-p", key.public_file.string(), "-m", file.string(), "-x",
                                          file.string() + ".minisig"});
  }
};

void BM_VerifyED100MB_vs_MinisignV(benchmark::State& state) {
  Fixture f;
  f.ours(f.big);  // warm the page cache for both sides
  parlowen::bench::Pairs pairs;
  for (auto _ : state) {
    state.SetIterationTime(pairs.run([&] { f.ours(f.big); }, [&] { f.minisign(f.big); }));
  }
  pairs.report(state, "minisign");
  state.counters["peak_rss_10MB_kB"] = static_cast<double>(parlowen::bench::peak_kib([&] { f.ours(f.small); }));
  state.counters["peak_rss_100MB_kB"] = static_cast<double>(parlowen::bench::peak_kib([&] { f.ours(f.big); }));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBig));
}

BENCHMARK(BM_VerifyED100MB_vs_MinisignV)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
