// The program's core with a release's settings (linked with that release's settings file), for
// the release step's test: it starts as the program does (startup::start_core), then runs
// the steps of its command line in order:
//   --ca <file>   trusts a test host
//   engine        the window command download_llama_server
//   update        the updater's check, then download_and_install over this program's own file
// Events are printed as "event <name> <payload>", finished steps as "done <step> <answer>".
#include <cstdio>
#include <filesystem>
#include <string>

#include "app_handle.h"
#include "commands/summary.h"
#include "config/context.h"
#include "http/client.h"
#include "runtime.h"
#include "state.h"
#include "support/probe_app.h"
#include "updater/updater.h"

namespace {

using namespace parlowen;

using test::ProbeApp;
using test::say;

std::string update_step(AppHandle& app, const std::filesystem::path& program) {
  const auto constants = config::Constants::compiled();
  auto installed = semver::parse(constants.version);
  if (!installed) return "error " + installed.error();
  updater::Settings settings{{constants.updater_endpoint}, constants.updater_pubkey};
  auto found = app.runtime().block_on(updater::check(settings, *installed));
  if (!found) return "error " + found.error();
  if (!*found) return "none";
  say("found " + updater::to_json(**found).dump());
  auto installing = updater::download_and_install(
      **found, settings.pubkey, program,
      [](const updater::DownloadEvent& e) { say("event update " + updater::to_json(e).dump()); });
  auto done = app.runtime().block_on(std::move(installing));
  return done ? "ok" : "error " + done.error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto program = updater::resolve_program_file();
  const std::filesystem::path data = argv[1];
  const std::filesystem::path cache = argv[2];
  auto core = ProbeApp::start(data, cache);
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().c_str());
    return 1;
  }
  const auto app = *core;
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    std::string result;
    if (step == "--ca" && i + 1 < argc) {
      http::set_default_ca_bundle(std::filesystem::path(argv[++i]));
      continue;
    } else if (step == "engine") {
      auto installed = app->runtime().block_on(commands::summary::download_llama_server(app, std::nullopt));
      result = installed ? "ok" : "error " + installed.error();
    } else if (step == "update") {
      result = update_step(*app, program);
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
    say("done " + step + " " + result);
  }
  std::fflush(stdout);
  _exit(0);
}
