// The setup wizard's three downloads at once, as the windows start them: `download_model`
// for a speech model and a language model and `download_llama_server` for the engine
// archive, from one loopback HTTPS server, against three curl programs fetching the same
// three files from the same server at the same time, each file then hashed with `openssl
// dgst -sha256` and the archive unpacked with tar (what the commands do besides fetching).
// Alternating pairs; the ratio of the times is the inverse of the throughput ratio.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "commands/model.h"
#include "commands/summary.h"
#include "db/models.h"
#include "http/client.h"
#include "models/manager.h"
#include "pairs.h"
#include "process.h"
#include "summarization/binary.h"
#include "support/fake_app.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using parlowen::test::FakeApp;
using parlowen::test::HttpsServer;

// Both the length the server generates for each model and the length `model_sha` is computed over,
// so the two uses must stay equal. With the engine, one pass moves 2 x 100 MB + 30 MB = 230 MB.
constexpr std::uint64_t kModel = 100ull * 1000 * 1000;
constexpr std::uint64_t kEngine = 30ull * 1000 * 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Runs a program to its end and returns its standard output; a failed start or an unsuccessful
// exit ends the benchmark. `program` is copied into the command, not moved, because the messages
// below still need it.
std::string run(std::string program, std::vector<std::string> args, std::string cwd = {}) {
  parlowen::process::Command c(program, std::move(args));
  if (!cwd.empty()) c.cwd = cwd;
  auto out = parlowen::process::run(std::move(c));
  if (!out) die("cannot start " + program + ": " + out.error().display());
  if (!out->status.success()) die(program + " failed: " + out->status.describe() + "\n" + out->stderr_text);
  return std::move(out->stdout_text);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Both sides of a pair work from this one set of routes, digests and certificate. The
// constructor's order matters: routes, certificate and registry must be in place before the
// warm-up at its end.
struct Fixture {
  HttpsServer server;
  parlowen::test::TempDir dir;
  std::shared_ptr<FakeApp> app = FakeApp::create();
  std::string model_sha = HttpsServer::pattern_sha256(kModel);
  parlowen::summarization::binary::ReleaseSource engine;
  std::string speech_url, language_url;

  Fixture() {
    if (!app) die("no app");
    // An engine archive of incompressible bytes, as the release's is mostly.
    const auto tree = dir / "tree" / "build" / "bin";
    fs::create_directories(tree);
    // Random bytes don't shrink under gzip, so the archive stays close to `kEngine` bytes on the
    // wire.
    run("openssl", {"rand", "-out", (tree / "libggml-cpu.so").string(), std::to_string(kEngine)});
    std::ofstream(tree / "llama-server") << "#!/bin/sh\n";
    run("tar", {"-czf", (dir / "engine.tgz").string(), "-C", (dir / "tree").string(), "."});
    const std::string archive = read_file(dir / "engine.tgz");
    const std::string path = std::string("/").append(parlowen::summarization::binary::asset_name());
    server.route(path, HttpsServer::Reply::with(200, archive));
    // With `-r` the digest comes first on the line, before the file name; SHA-256 is 32 bytes,
    // hence the first 64 hex digits.
    const auto sum = run("openssl", {"dgst", "-sha256", "-r", (dir / "engine.tgz").string()});
    engine = {server.url(path), sum.substr(0, 64)};

    HttpsServer::Reply model;
    model.generated = kModel;
    model.piece = 256 * 1024;
    // Both names serve the same generated bytes, which is why the single `model_sha` fits both.
    server.route("/ggml-small.en.bin", model);
    server.route("/Qwen3-4B-Q4_K_M.gguf", model);
    speech_url = server.url("/ggml-small.en.bin");
    language_url = server.url("/Qwen3-4B-Q4_K_M.gguf");
    parlowen::http::set_default_ca_bundle(server.ca_file());
    if (!parlowen::db::models::seed_registry(app->db(), "127.0.0.1:" + std::to_string(server.port()))) die("seed");
    // Must follow the seeding: an UPDATE changes only rows that exist, and on an empty table it
    // would succeed without setting a digest.
    if (!app->db().execute("UPDATE models SET sha256_hash = ?1 WHERE id IN ('whisper-small-en', 'qwen3-4b-q4')",
                           model_sha))
      die("digests");
    commands();  // warm-up
  }
  // Runs before the members are destroyed, so the server and the folder still exist while the app
  // is released.
  ~Fixture() { FakeApp::release(app); }

  // The deletions are part of the timed work. The warm-up calls this before anything was
  // downloaded, so `delete_model` must also succeed for a model that isn't there.
  void commands() {
    // As a fresh set-up finds them: nothing downloaded, no engine.
    for (const char* id : {"whisper-small-en", "qwen3-4b-q4"})
      if (auto deleted = parlowen::commands::model::delete_model(*app, id); !deleted) die(deleted.error());
    // All three are spawned before the first `get()`, so they overlap. `get()` blocks the calling
    // thread while the app's runtime does the work.
    auto ex = app->runtime().executor();
    auto speech = boost::asio::co_spawn(ex, parlowen::commands::model::download_model(app, "whisper-small-en"),
                                        boost::asio::use_future);
    auto language = boost::asio::co_spawn(ex, parlowen::commands::model::download_model(app, "qwen3-4b-q4"),
                                          boost::asio::use_future);
    auto installed = boost::asio::co_spawn(
        ex, parlowen::commands::summary::download_llama_server_from(app, true, engine), boost::asio::use_future);
    // The order of waiting doesn't matter: if the three took 3, 1 and 2 s, the loop would end
    // after about 3 s.
    for (auto* f : {&speech, &language, &installed}) {
      auto r = f->get();
      if (!r) die("a download failed: " + r.error());
    }
  }

  void curl() {
    const auto out = dir / "curl";
    fs::remove_all(out);
    // `x` must exist beforehand, since tar's `-C` doesn't create its target.
    fs::create_directories(out / "x");
    const std::string ca = server.ca_file().string();
    std::vector<parlowen::process::Child> running;
    // Starts every curl before waiting for one, to match the overlap in `commands`.
    for (const auto& [url, file] :
         {std::pair{speech_url, "a.bin"}, std::pair{language_url, "b.gguf"}, std::pair{engine.url, "e.tgz"}}) {
      auto child = parlowen::process::spawn(
          parlowen::process::Command("curl", {"-sS", "-o", (out / file).string(), "--cacert", ca, url}));
      if (!child) die("cannot start curl");
      running.push_back(std::move(*child));
    }
    for (auto& c : running) {
      auto status = c.wait();
      if (!status || !status->success()) die("curl failed");
    }
    // Hashing starts only once all three transfers have ended, and runs one file after another.
    for (const char* file : {"a.bin", "b.gguf"}) {
      const auto sum = run("openssl", {"dgst", "-sha256", "-r", (out / file).string()});
      if (sum.substr(0, 64) != model_sha) die("curl's file has another digest");
    }
    const auto sum = run("openssl", {"dgst", "-sha256", "-r", (out / "e.tgz").string()});
    if (sum.substr(0, 64) != engine.sha256) die("curl's archive has another digest");
    // `--no-same-owner` gives the unpacked files to the current user, even when run as root.
    run("tar", {"--no-same-owner", "-xzf", (out / "e.tgz").string(), "-C", (out / "x").string()});
  }
};

void BM_SetupDownloads_vs_ParallelCurl(benchmark::State& state) {
  Fixture f;
  parlowen::bench::Pairs pairs;
  // The fixture, with its archive building and warm-up, is made before the loop and stays out of
  // the measured time.
  for (auto _ : state) state.SetIterationTime(pairs.run([&] { f.commands(); }, [&] { f.curl(); }));
  pairs.report(state, "curl_parallel");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(2 * kModel + kEngine));
}

// With the order alternating, an even number of pairs lets each side go first three times.
BENCHMARK(BM_SetupDownloads_vs_ParallelCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
