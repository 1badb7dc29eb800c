#pragma once

// The release step (scripts/release) run on this build tree for one loopback HTTPS server that
// is both the model host and the release host, signed with a key made for it. Tests that use
// it share the build tree's deployment folder: they hold the ctest resource "release_step".

#include <filesystem>
#include <string>

#include "process.h"
#include "support/https_server.h"
#include "support/signing.h"

namespace parlowen::test {

// Runs `command` to its end: "" when it succeeded, else how it ended and what it printed.
std::string run_or_fail(process::Command command);

class LoopbackRelease {
 public:
  // Keys, notes and releases go into `dir`.
  LoopbackRelease(HttpsServer& server, const std::filesystem::path& dir);

  // "127.0.0.1:<port>" of the server.
  const std::string& host() const { return host_; }
  const MinisignKey& key() const { return key_; }

  // Releases `version` (notes "# <version>\n- a new version\n"); "" or what failed. The
  // program with that release's settings is then deployed_program().
  std::string make(const std::string& version);
  // The folder the host serves for a release made here.
  std::filesystem::path served(const std::string& version) const { return dir_ / version / host_; }
  // Routes every file of that folder at its path below it.
  void serve(const std::string& version);

  static std::filesystem::path deployed_program();
  static std::filesystem::path build_dir();

 private:
  HttpsServer& server_;
  std::filesystem::path dir_;
  std::string host_;
  MinisignKey key_;
};

}  // namespace parlowen::test
