#pragma once

// The install of the pinned llama-server release into the models directory: a checked
// download, `tar`, and a flat copy of the executable and its libraries. The presence of the
// executable is the whole install state, so it is put in place last and whole. The caller
// hears of the download through its progress callback; the unpacking runs on a thread of its
// own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http/limits.h"
#include "models/downloader.h"
#include "runtime.h"

namespace parlowen::summarization::binary {

inline constexpr const char* kReleaseTag = "b8122";
inline constexpr const char* kExecutableName = "llama-server";
inline constexpr const char* kArchiveFile = "llama-server.tar.gz";
inline constexpr const char* kExtractDir = "_llama_server_extract";
// The id its download's progress reports carry.
inline constexpr const char* kProgressId = "llama-server";
// Where the executable and each library are copied before they are renamed into place.
inline constexpr const char* kTempPrefix = ".";
inline constexpr const char* kTempSuffix = ".tmp";

// "llama-b8122-bin-ubuntu-x64.tar.gz".
std::string asset_name();

// Where the archive comes from, the SHA-256 (lower-case hex) it must have, the most bytes it
// may have and the most its members may unpack to. An empty digest refuses the download.
struct ReleaseSource {
  std::string url;
  std::string sha256;
  std::uint64_t max_bytes = http::limits::kEngineArchiveMaxBytes;
  std::uint64_t unpacked_max_bytes = http::limits::kUnpackedMaxBytes;
};
// The release on the model host with the digest of the build settings.
ReleaseSource release_source();

// The installs that run, by models directory, which later calls join. The application's
// state holds the one its calls share.
class Installs {
 public:
  struct Table;

  Installs();
  ~Installs();
  Installs(const Installs&) = delete;
  Installs& operator=(const Installs&) = delete;

  // Shared with each running install, which may end after its caller.
  const std::shared_ptr<Table>& table() const { return table_; }

 private:
  std::shared_ptr<Table> table_;
};

// The executable in `models_dir`, installed first when it is missing. A call while one of
// `installs` into the same directory runs joins it and answers its result.
runtime::Task<Expected<std::filesystem::path>> ensure_llama_server(Installs& installs, std::filesystem::path models_dir,
                                                                   models::downloader::ProgressCallback on_progress,
                                                                   ReleaseSource source = release_source());
// Waits for one of `installs` into `models_dir` that runs, then removes the executable and
// installs.
runtime::Task<Expected<std::filesystem::path>> reinstall_llama_server(Installs& installs,
                                                                      std::filesystem::path models_dir,
                                                                      models::downloader::ProgressCallback on_progress,
                                                                      ReleaseSource source = release_source());

// Removes what an install that failed or was killed left in `models_dir`: the archive, its
// .part, the unpacked tree and the temporary copies. Run at start-up and before each install.
void remove_install_leftovers(const std::filesystem::path& models_dir);

// Deletes the executable (the libraries stay); a missing one is no failure.
void remove_llama_server(const std::filesystem::path& models_dir);

// The first regular file named `name` below `dir`, depth first in listing order.
std::optional<std::filesystem::path> find_binary_recursive(const std::filesystem::path& dir, std::string_view name);

// Copies every library file below `source` flat into `target`, never over an existing one.
// With a `budget`, the copies together write no more than it holds (a copy past it fails,
// "File too large"), and it is lowered by what they wrote.
Expected<void> copy_libs_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                                   std::uint64_t* budget = nullptr);

// A name that ends in ".so" or holds ".so." (a versioned library).
bool is_library_name(std::string_view name);

}  // namespace parlowen::summarization::binary
