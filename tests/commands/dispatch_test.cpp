// The command dispatcher: names, argument decoding by key and answer encoding.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include "build_config.h"
#include "commands/api.h"
#include "commands/dispatch.h"
#include "models/manager.h"
#include "support/api_fixture.h"
#include "support/checks.h"
#include "support/fake_app.h"
#include "support/fake_backend.h"
#include "support/fake_host_fixture.h"
#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

using commands::dispatch_command;
using Json = nlohmann::json;

// Sends commands by name with JSON arguments through the dispatcher and checks which handler
// answers, how arguments are decoded and what comes back. Most tests go through a helper that
// blocks the test thread on the app's runtime until the answer is there. The concurrency tests
// instead pass a callback or spawn coroutines, then hold locks or threads to show which work may
// wait and where. A second group feeds raw message text to the reader that sits in front of the
// dispatcher. Each test has its own fake app, so settings, templates and recorder state start
// afresh.
class Dispatcher : public FakeHostTest {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  void TearDown() override { FakeApp::release(app); }

  // Runs the command as a coroutine on the runtime and blocks the calling thread for its result,
  // so it needs a free runtime thread to finish.
  commands::CommandResult<nlohmann::ordered_json> call(const std::string& name, Json args = Json::object()) {
    return app->runtime().block_on(dispatch_command(app, name, std::move(args)));
  }

  // An unexpected success is recorded as a test failure and gives an empty string, so callers can
  // compare the text without checking first. The answer is dumped only in that failing case, where
  // it holds a value.
  std::string error_of(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << r->dump();
    return r ? std::string() : r.error();
  }

  std::shared_ptr<FakeApp> app;
};

TEST_F(Dispatcher, NamesMatchExactly) {
  // Differences in case, a trailing space, an empty name and a camel-case spelling each miss, and
  // the error repeats the name exactly as it was sent.
  for (const std::string name : {"Get_sessions", "get_sessions ", "", "getSessions", "plugin:window|show"})
    EXPECT_EQ(error_of(name), "Command " + name + " not found");
  EXPECT_TRUE(call("get_sessions"));
}

TEST_F(Dispatcher, EachKeyedCommandAsksForItsKeysInOrder) {
  // `given` holds just the keys asked for before `missing`, so each row pins one step of the
  // decoding order. With id and name given, update_template must ask for systemPrompt; the
  // optional description is not asked for.
  struct Case {
    const char* command;
    Json given;
    const char* missing;
  };
  const std::vector<Case> cases = {
      {"rename_session", Json::object(), "id"},
      {"rename_session", {{"id", 1}}, "title"},
      {"delete_session", Json::object(), "id"},
      {"get_session_audio_path", Json::object(), "sessionId"},
      {"delete_session_audio", Json::object(), "sessionId"},
      {"start_mic_test", Json::object(), "deviceId"},
      {"get_transcript", Json::object(), "sessionId"},
      {"transcribe_session", Json::object(), "sessionId"},
      {"get_models_by_type", Json::object(), "modelType"},
      {"select_model", Json::object(), "modelId"},
      {"select_model", {{"modelId", "m"}}, "modelType"},
      {"delete_model", Json::object(), "modelId"},
      {"download_model", Json::object(), "modelId"},
      {"generate_summary", Json::object(), "sessionId"},
      {"generate_summary", {{"sessionId", 1}}, "templateId"},
      {"get_summaries", Json::object(), "sessionId"},
      {"delete_summary", Json::object(), "id"},
      {"create_template", Json::object(), "name"},
      {"create_template", {{"name", "n"}}, "systemPrompt"},
      {"update_template", Json::object(), "id"},
      {"update_template", {{"id", 1}}, "name"},
      {"update_template", {{"id", 1}, {"name", "n"}}, "systemPrompt"},
      {"delete_template", Json::object(), "id"},
      {"get_setting", Json::object(), "key"},
      {"update_setting", Json::object(), "key"},
      {"update_setting", {{"key", "k"}}, "value"},
      {"request_permission", Json::object(), "permissionType"},
      {"log_from_frontend", Json::object(), "level"},
      {"log_from_frontend", {{"level", "info"}}, "message"},
      {"start_api_server", Json::object(), "port"},
      {"revoke_api_token", Json::object(), "id"},
      {"delete_api_token", Json::object(), "id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.command, c.given),
              fmt::format("invalid args `{1}` for command `{0}`: command {0} missing required key {1}", c.command,
                          c.missing));
  }
}

TEST_F(Dispatcher, EveryCommandWithoutKeysIsRouted) {
  // No xdg-open on PATH, so open_log_directory answers its own failure and opens nothing.
  TempDir empty;
  // Copied into a string before PATH is changed, because the pointer from getenv may no longer be
  // valid after setenv.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", empty.path().c_str(), 1);
  for (const std::string name : {"get_sessions",
                                 "start_recording",
                                 "stop_recording",
                                 "cancel_recording",
                                 "pause_recording",
                                 "resume_recording",
                                 "get_recording_status",
                                 "get_audio_devices",
                                 "stop_mic_test",
                                 "get_models",
                                 "download_llama_server",
                                 "get_templates",
                                 "reset_default_templates",
                                 "get_settings",
                                 "reload_global_shortcut",
                                 "get_setup_status",
                                 "complete_setup",
                                 "check_permissions",
                                 "get_log_directory",
                                 "open_log_directory",
                                 "is_dev_mode",
                                 "get_api_status",
                                 "stop_api_server",
                                 "get_api_tokens",
                                 "regenerate_api_token"}) {
    auto r = call(name);
    // Many of these commands may fail in a fresh app, and that is accepted: the test is about
    // routing, so the dispatcher's own "not found" text is the one error that fails it.
    if (!r) {
      EXPECT_NE(r.error(), "Command " + name + " not found");
    }
  }
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(Dispatcher, APortIsAnUnsigned16BitInteger) {
  // The range ends at 65535, so 65536 is the first value too large and -1 the first too small. A
  // numeric string and a fraction are refused too, rather than converted or rounded.
  for (const Json& port : {Json(70000), Json(-1), Json(65536), Json("9876"), Json(98.5)}) {
    EXPECT_TRUE(error_of("start_api_server", {{"port", port}})
                    .starts_with("invalid args `port` for command `start_api_server`: "))
        << port.dump();
  }
  auto status = call("get_api_status");
  ASSERT_TRUE(status) << status.error();
  // None of the refused ports may have started the server.
  EXPECT_EQ((*status)["enabled"], false);
}

TEST_F(Dispatcher, UnrelatedKeysAreIgnored) {
  auto r = call("get_sessions", {{"id", 3}, {"whatever", "x"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nlohmann::ordered_json::array());
}

TEST_F(Dispatcher, DecodingFailuresNameTheKeyAndTheCommandAndRunNothing) {
  struct Case {
    const char* command;
    Json args;
    // Compared as a prefix, since the decoder may add more detail after the part written here.
    std::string expected_prefix;
  };
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed id, so it
  // is an invalid value, not an invalid type. In the update_template row systemPrompt is missing
  // as well, but name is decoded earlier and its error is the one returned. The binary payload has
  // no keys at all and gets its own wording.
  const std::vector<Case> cases = {
      {"get_setting", Json::object(),
       "invalid args `key` for command `get_setting`: command get_setting missing required key key"},
      {"get_setting", {{"key", 5}}, "invalid args `key` for command `get_setting`: invalid type: number"},
      {"delete_template", Json::object(),
       "invalid args `id` for command `delete_template`: command delete_template missing required key id"},
      {"delete_template", {{"id", "5"}}, "invalid args `id` for command `delete_template`: invalid type: string"},
      {"delete_template", {{"id", 1.5}}, "invalid args `id` for command `delete_template`: invalid type: number"},
      {"delete_template",
       {{"id", 18446744073709551615ull}},
       "invalid args `id` for command `delete_template`: invalid value: 18446744073709551615"},
      {"delete_template", {{"id", nullptr}}, "invalid args `id` for command `delete_template`: invalid type: null"},
      {"delete_template", Json::binary({1, 2, 3}),
       "invalid args `id` for command `delete_template`: command delete_template expected a value for key id but the "
       "IPC call used a bytes payload"},
      // The first failing key in the handler's order answers.
      {"update_template",
       {{"id", 5}, {"name", 7}},
       "invalid args `name` for command `update_template`: invalid type: number"},
      {"create_template",
       {{"name", "n"}, {"description", 3}, {"systemPrompt", "p"}},
       "invalid args `description` for command `create_template`: invalid type: number"},
  };
  for (const auto& c : cases) {
    const auto text = error_of(c.command, c.args);
    EXPECT_EQ(text.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.args.dump();
  }
  // A built-in template was not touched by any of them.
  auto listed = call("get_templates");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 4u);
}

TEST_F(Dispatcher, AbsentOrNullOptionalIsNone) {
  // One row leaves description out and the other sends an explicit null; both must store no
  // description instead of failing on the type.
  const std::vector<Json> cases = {
      {{"name", "Absent"}, {"systemPrompt", "p"}},
      {{"name", "Null"}, {"description", nullptr}, {"systemPrompt", "p"}},
  };
  for (const auto& args : cases) {
    auto r = call("create_template", args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)["description"].is_null()) << args.dump();
  }
}

TEST_F(Dispatcher, TwoStartsAtOnceBothRunAndTheRecorderDecides) {
  host.set_default_input(host.add(
      {.name = "Fake Mic", .input_config = audio::backend::StreamConfig{1, 16000, audio::backend::SampleFormat::F32}}));
  ASSERT_TRUE(call("update_setting", {{"key", "record_system_audio"}, {"value", "false"}}));
  // Both coroutines are handed to the runtime before either result is awaited. Waiting for the
  // first before spawning the second would make the outcome a plain sequence.
  auto first = boost::asio::co_spawn(app->runtime().executor(),
                                     dispatch_command(app, "start_recording", Json::object()), boost::asio::use_future);
  auto second = boost::asio::co_spawn(
      app->runtime().executor(), dispatch_command(app, "start_recording", Json::object()), boost::asio::use_future);
  std::vector<commands::CommandResult<nlohmann::ordered_json>> answers{first.get(), second.get()};
  int started = 0;
  // Either call may win, so the loop counts successes and does not expect a particular one. The
  // loser must carry the recorder's own refusal.
  for (const auto& a : answers) {
    if (a) {
      ++started;
      EXPECT_TRUE((*a)["is_recording"].get<bool>());
    } else {
      EXPECT_EQ(a.error(), "Already recording");
    }
  }
  EXPECT_EQ(started, 1);
  auto stopped = call("stop_recording");
  ASSERT_TRUE(stopped) << stopped.error();
}

// Synchronous commands that wait (here on a sound server slow to list its devices) hold
// none of the runtime's threads: with as many of them waiting as the runtime has threads, a
// timer of the runtime still fires; each answers from the blocking pool once the server does.
TEST_F(Dispatcher, WaitingSynchronousCommandsLeaveTheRuntimeFree) {
  // Must match the number of runtime threads: with fewer waiting commands a thread would stay
  // free, and the timer below would fire even if the commands did block the runtime.
  constexpr int kCommands = 4;  // the fake app's runtime threads
  host.add({.name = "Fake Mic"});
  const auto runtime_thread = [this] { return app->runtime().executor().running_in_this_thread(); };
  use_slow_enumeration(runtime_thread);

  // Sized once up front and not resized afterwards, because each callback keeps a pointer to its
  // element.
  std::vector<std::promise<commands::CommandResult<nlohmann::ordered_json>>> answers(kCommands);
  std::atomic<int> answered_on_runtime = 0;
  for (auto& answer : answers)
    dispatch_command(app, "get_audio_devices", Json::object(), [&, answer = &answer](auto result) {
      if (runtime_thread()) ++answered_on_runtime;
      answer->set_value(std::move(result));
    });
  enumerating.wait();
  // Only with the runtime's threads free: else the timer would wait for the listings.
  if (enumerations_on_runtime == 0) {
    auto tick = [] { return runtime::Runtime::sleep(std::chrono::milliseconds(1)); };
    auto ticked = boost::asio::co_spawn(app->runtime().executor(), tick, boost::asio::use_future);
    ticked.get();
  }
  // Comes after the timer check, so the timer has to fire while the listings are still waiting.
  // Every listing needs this release before it can answer.
  release_enumeration.set_value();
  for (auto& answer : answers) {
    auto listed = answer.get_future().get();
    EXPECT_TRUE(listed && listed->size() == 1 && (*listed)[0]["name"] == "Fake Mic")
        << (listed ? listed->dump() : listed.error());
  }
  // Read after all the answers have arrived, when both counters have their final values.
  EXPECT_EQ(enumerations_on_runtime, 0) << "a listing on a thread of the runtime";
  EXPECT_EQ(answered_on_runtime, 0) << "an answer from a thread of the runtime";
}

// One window's synchronous commands take effect in the order it sent them, also while the
// first of them waits: a switch flipped on and off stores its last value.
TEST_F(Dispatcher, AWindowsSynchronousCommandsRunInTheOrderSent) {
  constexpr int kCommands = 8;
  // Passing the same serial object with each command is what ties them into one ordered sequence.
  const auto order = app->runtime().make_serial();
  std::vector<std::promise<void>> answered(kCommands);
  std::mutex seen_lock;
  std::vector<int> seen;
  {
    // The database held: without the order every pool thread would queue on its lock.
    auto db = app->state().db.lock();
    // The lock is held until all eight commands are queued and is dropped at the end of this
    // block. Waiting for the answers inside the block would deadlock, as the commands need the
    // database.
    ASSERT_TRUE(db);
    for (int i = 0; i < kCommands; ++i)
      dispatch_command(app, "update_setting", {{"key", "auto_transcribe"}, {"value", std::to_string(i)}}, order,
                       [&, i](auto result) {
                         EXPECT_TRUE(result) << result.error();
                         {
                           // Without an order the callbacks could run on two pool threads at once,
                           // so the list is guarded even though the expected behaviour is one
                           // after another.
                           std::lock_guard lock(seen_lock);
                           seen.push_back(i);
                         }
                         // Set after the index is recorded: once every promise has been waited
                         // for, `seen` is complete and can be read without the lock.
                         answered[static_cast<std::size_t>(i)].set_value();
                       });
  }
  for (auto& a : answered) a.get_future().wait();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  auto stored = call("get_setting", {{"key", "auto_transcribe"}});
  ASSERT_TRUE(stored) << stored.error();
  // The values sent were "0" to "7", so "7" must be the one left in the database.
  EXPECT_EQ(*stored, std::to_string(kCommands - 1));
}

// Every thread of the blocking pool, and with `runtime_too` every thread of the runtime, held
// by a job that waits until the hold ends: as long jobs, or commands each waiting out another
// program's lock, hold them.
class ThreadsHeld {
 public:
  ThreadsHeld(runtime::Runtime& rt, bool runtime_too) {
    constexpr int kRuntime = 4, kPool = 2;  // the fake app's threads
    // Counts 6 with the runtime included and 2 for the pool alone. Shared ownership keeps the
    // latch alive for a job that is still leaving count_down when the constructor has already
    // returned.
    auto in = std::make_shared<std::latch>(runtime_too ? kRuntime + kPool : kPool);
    for (int i = 0; i < kPool; ++i)
      rt.post_blocking([in, gate = gate_] {
        in->count_down();
        gate.wait();
      });
    // The wait inside this coroutine blocks its thread on purpose; a suspending wait would give
    // the thread back to the runtime.
    for (int i = 0; runtime_too && i < kRuntime; ++i)
      rt.run_detached([in, gate = gate_]() -> runtime::Task<void> {
        in->count_down();
        gate.wait();
        co_return;
      });
    in->wait();
  }
  // Opens the gate at the end of the scope, also when a failed assertion leaves the test early.
  ~ThreadsHeld() { release(); }
  void release() {
    // A promise can be set once; a second set_value would throw, and from the destructor that
    // would end the program.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  // Declared before `gate_`, whose initialiser takes its future from this promise; members are
  // initialised in declaration order. The jobs hold copies of the shared future, so they do not
  // depend on this object after the release.
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  bool released_ = false;
};

// A stop, a pause, a resume and a cancel need no free thread: with every thread of the pool
// and of the runtime held, the window's reach the recorder and answer while they are held;
// the API's (read by the runtime) while the pool is held.
TEST_F(Dispatcher, RecordingControlsNeedNoFreeThread) {
  auto mic = host.add(
      {.name = "Fake Mic", .input_config = audio::backend::StreamConfig{1, 16000, audio::backend::SampleFormat::F32}});
  host.set_default_input(mic);
  for (const char* key : {"record_system_audio", "auto_transcribe"})
    ASSERT_TRUE(call("update_setting", {{"key", key}, {"value", "false"}}));
  auto api = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(api) << api.error();
  const auto order = app->runtime().make_serial();
  using Answer = commands::CommandResult<nlohmann::ordered_json>;
  // Upper limit for each wait. A passing run does not take this long; it is reached only when no
  // answer comes.
  const auto patient = std::chrono::seconds(60);

  struct Case {
    const char* name;
    bool from_the_window;  // else through the API
    const char* last;      // the window's command, or the API's path
  };
  for (const Case& c :
       {Case{"the window's stop", true, "stop_recording"}, Case{"the window's cancel", true, "cancel_recording"},
        Case{"the API's stop", false, "/api/recording/stop"},
        Case{"the API's cancel", false, "/api/recording/cancel"}}) {
    SCOPED_TRACE(c.name);
    auto started = call("start_recording");
    ASSERT_TRUE(started) << started.error();
    // Waiting until the microphone really plays gives the later check that it has stopped
    // something to prove.
    ASSERT_TRUE(eventually([&] { return mic->playing(); }));
    const auto phase = [&] { return (*app->state().recorder.lock())->phase(); };
    // Made after the start, which itself needs the runtime, and destroyed at the end of each round
    // so that the next round's start finds free threads. The window's cases hold all six threads,
    // the API's just the two of the pool.
    ThreadsHeld held(app->runtime(), c.from_the_window);
    if (c.from_the_window) {
      std::vector<std::future<Answer>> answers;
      for (const char* name : {"pause_recording", "resume_recording", c.last}) {
        // The callback shares ownership of the promise, so a late answer still has a place to go
        // if an assertion has already left this scope.
        auto answer = std::make_shared<std::promise<Answer>>();
        answers.push_back(answer->get_future());
        dispatch_command(app, name, Json::object(), order, [answer](Answer a) { answer->set_value(std::move(a)); });
      }
      for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(patient), std::future_status::ready) << "no answer while the threads are held";
        auto got = a.get();
        EXPECT_TRUE(got) << got.error();
      }
    } else {
      // The request blocks its caller, so it runs on a thread of its own and the test thread can
      // limit the wait.
      auto answer =
          std::async(std::launch::async, [&] { return request(*api->port, "POST", c.last, bearer(*api->token)); });
      ASSERT_EQ(answer.wait_for(patient), std::future_status::ready) << "no answer while the pool is held";
      EXPECT_EQ(answer.get().status, 200);
    }
    // Checked while the threads are still held: the recording must have ended by the time the
    // answer came, not after the release.
    EXPECT_FALSE(mic->playing());
    EXPECT_EQ(phase(), audio::recorder::RecorderPhase::Idle);
  }
}

TEST_F(Dispatcher, ForceOfTheEngineInstallIsOptional) {
  // A non-empty digest in the build enables the download, and the forced case would then reach the
  // network.
  if (*build_config::kEngineSha256) GTEST_SKIP() << "a forced install would download the release";
  // An installed engine: the plain call answers at once; a forced one removes it first and
  // then refuses the download, for this build has no digest to check it against.
  const auto engine = models::manager::models_dir(app->dir() / "cache") / "llama-server";
  for (const Json& args : {Json::object(), Json{{"force", nullptr}}, Json{{"force", false}}, Json{{"force", true}}}) {
    // Installed anew for each round, since a forced call deletes the file.
    std::filesystem::create_directories(engine.parent_path());
    std::ofstream(engine) << "#!/bin/sh\n";
    ::chmod(engine.c_str(), 0755);
    // The presence check has to come first: reading a missing key from a const JSON object is
    // undefined. Absent, null and false all count as not forced.
    const bool forced = args.contains("force") && args["force"] == true;
    auto r = call("download_llama_server", args);
    // With force the call fails and the engine is gone; without it the call succeeds and the file
    // stays.
    EXPECT_EQ(r.has_value(), !forced) << args.dump();
    EXPECT_EQ(std::filesystem::exists(engine), !forced) << args.dump();
  }
  EXPECT_TRUE(error_of("download_llama_server", {{"force", "yes"}})
                  .starts_with("invalid args `force` for command `download_llama_server`: invalid type: string"));
}

TEST_F(Dispatcher, AnswersAreTheResultsJson) {
  auto made = call("create_template", {{"name", "Weekly Sync"}, {"description", "Mondays"}, {"systemPrompt", "p"}});
  ASSERT_TRUE(made) << made.error();
  // Compared as text, which also fixes the order of the keys. The new template follows the four
  // built-in ones, so it gets id 5 and sort order 4, and its slug is the name in lower case with
  // an underscore for the space.
  EXPECT_EQ(made->dump(),
            R"({"id":5,"name":"Weekly Sync","slug":"weekly_sync","description":"Mondays","system_prompt":"p",)"
            R"("is_default":false,"sort_order":4})");
  auto deleted = call("delete_template", {{"id", 5}});
  ASSERT_TRUE(deleted) << deleted.error();
  // A command with nothing to return answers null, and so does a setting that does not exist: an
  // unknown key is a successful answer, not an error.
  EXPECT_TRUE(deleted->is_null());
  auto missing = call("get_setting", {{"key", "no_such_key"}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->is_null());
  EXPECT_EQ(*call("get_setting", {{"key", "time_format"}}), "24h");
  EXPECT_EQ(*call("is_dev_mode"), false);
  auto status = call("get_setup_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(),
            R"({"setup_completed":false,"has_transcription_model":false,"has_summarization_model":false,)"
            R"("permissions":{"microphone":"Unsupported","screen_recording":"Unsupported"}})");
  // A handler's own failure is its text, unchanged.
  EXPECT_EQ(error_of("delete_template", {{"id", 1}}), "Cannot delete a default template. Use reset instead.");
}

}  // namespace
}  // namespace parlowen::test

namespace parlowen::test {
namespace {

// A page's message as the bridge reads it, however deep, never takes the program down.
TEST_F(Dispatcher, DeeplyNestedInvocationsAreRefusedAndTheBridgeGoesOn) {
  // Balanced brackets without content: a depth of 2 gives "[[]]".
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string too_deep = "invalid invocation: nesting deeper than 64 levels";
  // The message object and the args object count as two levels, so 63 arrays inside x make 65 and
  // are just too deep. The other rows put extreme nesting in different places, because the limit
  // covers the whole message and not just the keys a command reads.
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"the command's own key", R"({"cmd":"rename_session","args":{"id":1,"title":)" + arrays(200000) + "}}"},
      {"a key no command reads", R"({"cmd":"get_sessions","args":{"x":)" + arrays(200000) + "}}"},
      {"bare arguments", R"({"cmd":"get_sessions","args":)" + arrays(200000) + "}"},
      {"beside the arguments", R"({"cmd":"get_sessions","args":{},"x":)" + arrays(100000) + "}"},
      {"65 levels", R"({"cmd":"get_sessions","args":{"x":)" + arrays(63) + "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = commands::read_invocation(c.message);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), too_deep);
    // An ordinary command must still be answered after each refusal.
    EXPECT_TRUE(call("get_sessions"));
  }
  // The deepest message read (64 levels), and the bridge's other refusals.
  auto deepest = commands::read_invocation(R"({"cmd":"get_sessions","args":{"x":)" + arrays(62) + "}}");
  // Two objects and 62 arrays make exactly 64 levels, the last depth accepted. The message is then
  // dispatched as well, to show that a deep value under an ignored key does no harm further on.
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(deepest->cmd, "get_sessions");
  EXPECT_TRUE(app->runtime().block_on(dispatch_command(app, deepest->cmd, std::move(deepest->args))));
  // A missing cmd and a cmd that is not a string get the same bare text, while malformed JSON,
  // here stray text after the object, adds a detail after the colon.
  EXPECT_EQ(commands::read_invocation(R"({"args":{}})").error(), "invalid invocation");
  EXPECT_EQ(commands::read_invocation(R"({"cmd":1})").error(), "invalid invocation");
  EXPECT_TRUE(commands::read_invocation(R"({"cmd":"x"} x)").error().starts_with("invalid invocation: "));
  // Left-out args become an empty object, so commands without keys can be sent by name alone.
  EXPECT_EQ(commands::read_invocation(R"({"cmd":"get_sessions"})")->args, Json::object());
}

}  // namespace
}  // namespace parlowen::test
