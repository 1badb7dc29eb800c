#pragma once

// The real llama-server for the engine tests: built once from the llama.cpp source in deps/
// (scripts/build-engine; cached outside the build tree), packed as the release
// archive, served from a loopback HTTPS host and installed through the program's own
// install path. Every test engine runs on one thread (LLAMA_ARG_THREADS=1).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/llama_model.h"
#include "summarization/binary.h"
#include "support/fake_app.h"
#include "support/https_server.h"

namespace parlowen::test {

struct BuiltEngine {
  std::filesystem::path bin_dir;  // llama-server and its libraries, as the build left them
  std::filesystem::path archive;  // llama-b8122-bin-ubuntu-x64.tar.gz holding build/bin/
  std::string archive_sha256;
  std::filesystem::path vocab;  // the SentencePiece vocabulary for write_llama_model
};

// Builds the engine when no cached copy exists (minutes; concurrent callers wait for one
// build). Throws std::runtime_error with the build's last lines when it fails.
const BuiltEngine& built_engine();

// A loopback HTTPS host serving `archive` under the release's asset name.
class EngineHost {
 public:
  explicit EngineHost(const std::filesystem::path& archive);
  EngineHost() : EngineHost(built_engine().archive) {}

  // The archive's URL with its digest (the file's own unless `sha256` is given).
  summarization::binary::ReleaseSource source() const;
  summarization::binary::ReleaseSource source(std::string sha256) const;
  // Requests for the archive so far.
  std::size_t hits() const;
  HttpsServer& server() { return server_; }

 private:
  HttpsServer server_;
  std::string sha256_;
};

// SHA-256 of a file, lower-case hex.
std::string file_sha256(const std::filesystem::path& path);

// The variables every test engine gets on top of the supervisor's environment.
std::vector<std::pair<std::string, std::string>> test_engine_env();

struct InstalledEngine {
  std::filesystem::path models_dir;  // the engine directory: llama-server and its libraries
  std::filesystem::path model;       // a tiny model in the models directory
};

// Installs the built engine into `app`'s models directory through ensure_llama_server (from an
// EngineHost of its own, trusted for that call only), writes a tiny model of `kind` there and
// gives `app`'s supervisor the test environment. Throws std::runtime_error on failure.
InstalledEngine install_test_engine(const std::shared_ptr<FakeApp>& app, LlamaModelKind kind = LlamaModelKind::Plain);

// Writes a tiny model of `kind` to `path` (from the built engine's vocabulary).
std::filesystem::path write_test_model(const std::filesystem::path& path, LlamaModelKind kind = LlamaModelKind::Plain);

}  // namespace parlowen::test
