// The program's core without its windows, as a child process that a test can kill at any
// moment. It starts as the program does (startup::start_core), then runs the steps of its
// command line in order (none: it ends once started):
//   api                 opens a second connection, as the local API's start does
//   sql <statement>     runs one statement on the application's connection
//   wait-file <path>    waits until the file exists
//   record              starts a recording of a steady tone (the scripted audio layer)
//   stop                stops it
//   stop-and-cancel     stops it and cancels it at the same time
//   transcribe <id>     transcribes a session
//   summarize <id>      summarises a session with the General template
//   download <model>    downloads a catalogue model (--ca <file> trusts a test host)
//   hang                waits until killed
// Every event is printed as "event <name> <payload>", every finished step as "done <step>
// <answer>"; the log goes to standard error and the data folder's log file.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app_handle.h"
#include "archive.h"
#include "audio/backend.h"
#include "commands/model.h"
#include "commands/recording.h"
#include "commands/summary.h"
#include "commands/transcription.h"
#include "db/connection.h"
#include "db/templates.h"
#include "http/client.h"
#include "runtime.h"
#include "state.h"
#include "support/fake_backend.h"
#include "support/probe_app.h"

namespace {

using namespace parlowen;

using test::ProbeApp;
using test::say;

template <typename T>
std::string answer(const commands::CommandResult<T>& r) {
  return r ? "ok" : "error " + r.error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path data = argv[1];
  const std::filesystem::path cache = argv[2];

  auto core = ProbeApp::start(data, cache);
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().c_str());
    return 1;
  }
  const auto app = *core;

  // A microphone that plays a 1 kHz tone in 100 ms blocks for as long as the probe runs.
  audio::fake_backend::FakeHost host;
  audio::backend::HostOverride use(host);
  auto mic = host.add(
      {.name = "Probe Mic", .input_config = audio::backend::StreamConfig{1, 16000, audio::backend::SampleFormat::F32}});
  host.set_default_input(mic);
  std::thread([mic] {
    std::size_t t = 0;
    for (;;) {
      std::vector<float> block(1600);
      for (auto& s : block)
        s = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * double(t++) / 16000.0));
      mic->deliver_f32(block);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();

  std::optional<db::Connection> api_connection;
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    std::string result;
    if (step == "--ca") {
      http::set_default_ca_bundle(std::filesystem::path(next()));
      continue;
    } else if (step == "api") {
      auto opened = db::connection::open(data);
      result = opened ? "ok" : "error " + opened.error().display();
      if (opened) api_connection.emplace(std::move(*opened));
    } else if (step == "sql") {
      auto db = app->state().db.lock();
      auto ran = (**db).execute(next());
      result = ran ? "ok" : "error " + ran.error().display();
    } else if (step == "wait-file") {
      const std::filesystem::path file = next();
      while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      result = "ok";
    } else if (step == "record") {
      auto started = commands::recording::start_recording(app);
      result = started ? "ok " + std::to_string(started->session_id.value_or(0)) : "error " + started.error();
    } else if (step == "stop") {
      result = answer(app->runtime().block_on(commands::recording::stop_recording(app)));
    } else if (step == "stop-and-cancel") {
      auto stopping = std::async(std::launch::async, [&] {
        return answer(app->runtime().block_on(commands::recording::stop_recording(app)));
      });
      const auto cancelled = answer(app->runtime().block_on(commands::recording::cancel_recording(app)));
      result = "stop " + stopping.get() + ", cancel " + cancelled;
    } else if (step == "cancel") {
      result = answer(app->runtime().block_on(commands::recording::cancel_recording(app)));
    } else if (step == "transcribe") {
      const auto id = std::stoll(next());
      result = answer(app->runtime().block_on(commands::transcription::transcribe_session(app, id)));
    } else if (step == "summarize") {
      const auto id = std::stoll(next());
      std::int64_t general = 0;
      {
        auto db = app->state().db.lock();
        general = db::templates::id_by_slug(**db, "general").value_or(0);
      }
      result = answer(app->runtime().block_on(commands::summary::generate_summary(app, id, general)));
    } else if (step == "download") {
      result = answer(app->runtime().block_on(commands::model::download_model(app, next())));
    } else if (step == "unpack") {
      const std::filesystem::path archive_file = next();
      const std::filesystem::path into = next();
      auto unpacked = archive::extract(archive_file, into);
      result = unpacked ? "ok" : "error " + unpacked.error().message;
    } else if (step == "hang") {
      say("done hang");
      for (;;) ::pause();
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
    say("done " + step + " " + result);
  }
  std::fflush(stdout);
  // Nothing shared is torn down under live threads, as in the program.
  _exit(0);
}
