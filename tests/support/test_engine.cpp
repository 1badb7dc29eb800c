/*
 * Builds the engine through a script, serves its archive from a local HTTPS host and installs it
 * into a fake app. build() derives the paths from the script's output and built_engine() keeps
 * them for the whole process. EngineHost hashes and serves an archive, and install_test_engine()
 * runs the installer against such a host before it writes a model and sets the engine's
 * environment.
 */
#include "support/test_engine.h"

#include <openssl/evp.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "commands/model.h"
#include "http/client.h"
#include "models/manager.h"
#include "process.h"
#include "summarization/server.h"

#ifndef PARLOWEN_SOURCE_DIR
#error "PARLOWEN_SOURCE_DIR must name the repository root"
#endif

namespace parlowen::test {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

BuiltEngine build() {
  const fs::path root = PARLOWEN_SOURCE_DIR;
  process::Command cmd((root / "scripts/build-engine").string(), {root.string()});
  auto ran = process::run(std::move(cmd));
  if (!ran) throw std::runtime_error("cannot run scripts/build-engine: " + ran.error().display());
  if (!ran->status.success()) {
    throw std::runtime_error("scripts/build-engine failed (" + ran->status.describe() + "):\n" + ran->stderr_text);
  }
  // The script's standard output, less trailing newlines and spaces, is taken whole as the
  // directory that holds the results, so the script must print nothing else there.
  const fs::path entry = trimmed(ran->stdout_text);
  BuiltEngine e;
  e.bin_dir = entry / "build/bin";
  e.archive = entry / summarization::binary::asset_name();
  e.archive_sha256 = trimmed(read_file(entry / (summarization::binary::asset_name() + ".sha256")));
  e.vocab = entry / "ggml-vocab-llama-spm.gguf";
  return e;
}

}  // namespace

const BuiltEngine& built_engine() {
  static std::mutex mutex;
  static std::optional<BuiltEngine> engine;
  // The lock is held through the build, which is what makes concurrent callers wait. If build()
  // throws, `engine` stays empty and the next caller tries again.
  std::lock_guard<std::mutex> lock(mutex);
  if (!engine) engine = build();
  return *engine;
}

std::string file_sha256(const fs::path& path) {
  const std::string data = read_file(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x3a gives '3', then 'a'.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

namespace {
// The archive's path on the host.
std::string asset_path() { return std::string("/").append(summarization::binary::asset_name()); }
}  // namespace

EngineHost::EngineHost(const fs::path& archive) : sha256_(file_sha256(archive)) {
  server_.route(asset_path(), HttpsServer::Reply::with(200, read_file(archive)));
}

summarization::binary::ReleaseSource EngineHost::source() const { return source(sha256_); }

summarization::binary::ReleaseSource EngineHost::source(std::string sha256) const {
  return {server_.url(asset_path()), std::move(sha256)};
}

std::size_t EngineHost::hits() const { return server_.hits(asset_path()); }

std::vector<std::pair<std::string, std::string>> test_engine_env() { return {{"LLAMA_ARG_THREADS", "1"}}; }

fs::path write_test_model(const fs::path& path, LlamaModelKind kind) {
  write_llama_model(path, built_engine().vocab, kind);
  return path;
}

InstalledEngine install_test_engine(const std::shared_ptr<FakeApp>& app, LlamaModelKind kind) {
  // The host must outlive the download below, because its server stops being available once it is
  // destroyed.
  EngineHost host;
  auto cache = app->app_cache_dir();
  if (!cache) throw std::runtime_error("the fake app has no cache folder");
  InstalledEngine installed{models::manager::models_dir(*cache), {}};
  http::set_default_ca_bundle(host.server().ca_file());
  auto outcome = app->runtime().block_on(summarization::binary::ensure_llama_server(
      *app->state().engine_installs, installed.models_dir, commands::model::progress_events(app), host.source()));
  // The default bundle is shared by later clients too, so it is cleared before the outcome is
  // checked; an install that reports an error then leaves no test CA behind.
  http::set_default_ca_bundle(std::nullopt);
  if (!outcome) throw std::runtime_error("installing the test engine failed: " + outcome.error());
  installed.model = write_test_model(installed.models_dir / "tiny.gguf", kind);
  auto server = app->state().llama_server.lock();
  if (!server) throw std::runtime_error(server.error().display());
  (*server)->extra_env = test_engine_env();
  return installed;
}

}  // namespace parlowen::test
