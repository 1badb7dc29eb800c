/*
 * Runs scripts/release with one loopback server as both model host and release host, hands it a
 * key generated at construction, and routes the resulting files on that server. For each version
 * make() has to come before serve(), which walks the folder the release left below the output
 * directory. Failures of the script come back as text, and an empty string means success.
 */
#include "support/loopback_release.h"

#include <fstream>

namespace parlowen::test {

namespace fs = std::filesystem;

std::string run_or_fail(process::Command command) {
  auto ran = process::run(std::move(command));
  if (!ran) return "cannot run: " + ran.error().display();
  if (!ran->status.success()) return ran->status.describe() + ":\n" + ran->stdout_text + ran->stderr_text;
  return "";
}

LoopbackRelease::LoopbackRelease(HttpsServer& server, const fs::path& dir)
    : server_(server),
      dir_(dir),
      host_("127.0.0.1:" + std::to_string(server.port())),
      key_(MinisignKey::generate(dir, "release")) {}

fs::path LoopbackRelease::build_dir() { return PARLOWEN_BUILD_DIR; }
fs::path LoopbackRelease::deployed_program() { return build_dir() / "deployment" / "parlowen"; }

std::string LoopbackRelease::make(const std::string& version) {
  const auto notes = dir_ / ("notes-" + version + ".md");
  std::ofstream(notes) << "# " << version << "\n- a new version\n";
  process::Command cmd((fs::path(PARLOWEN_SOURCE_DIR) / "scripts/release").string(),
                       {"--model-host", host_, "--release-host", host_, "--public-key", key_.public_file.string(),
                        "--secret-key", key_.secret_file.string(), "--out", (dir_ / version).string(), "--version",
                        version, "--notes", notes.string(), "--build-dir", build_dir().string()});
  return run_or_fail(std::move(cmd));
}

void LoopbackRelease::serve(const std::string& version) {
  const auto folder = served(version);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto file = entry.path();
    // A file at a/b below the folder is routed as /a/b. The handler keeps only the path and calls
    // file_text for each request.
    server_.route((fs::path("/") / file.lexically_relative(folder)).string(),
                  [file](const std::string&) { return HttpsServer::Reply::with(200, file_text(file)); });
  }
}

}  // namespace parlowen::test
