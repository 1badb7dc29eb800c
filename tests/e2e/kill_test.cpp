// The program killed (SIGKILL) at each moment a job writes, then started again: every
// session and model is left in a state the user can act on, and the file is sound.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "db/connection.h"
#include "db/segments.h"
#include "e2e/core_probe_support.h"
#include "fixtures/whisper_model.h"
#include "support/fake_app.h"
#include "support/https_server.h"
#include "support/recorded_session.h"
#include "support/test_engine.h"

namespace parlowen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes other than this one whose command line names `text`.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    const auto cmdline = read_file(e.path() / "cmdline");
    if (cmdline.find(text) != std::string::npos && process_alive(std::stoi(pid))) found.push_back(pid + " " + cmdline);
  }
  return found;
}

class KilledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    use_few_cpus(2);
    app = FakeApp::create();
    ASSERT_TRUE(app);
    install_test_engine(app);
    select_test_whisper_model(*app);
  }
  void TearDown() override { FakeApp::release(app); }

  fs::path data() { return app->dir() / "data"; }
  fs::path cache() { return app->dir() / "cache"; }
  fs::path out() { return app->dir() / ("probe" + std::to_string(runs) + ".out"); }

  // The probe with the program's settings for these runs first: no system audio, no jobs
  // of its own after a stop.
  Child probe(std::vector<std::string> steps) {
    ++runs;
    steps.insert(steps.begin(), {"sql",
                                 "UPDATE settings SET value = 'false' WHERE key IN ('record_system_audio', "
                                 "'auto_transcribe', 'auto_summarize')"});
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : test_engine_env()) env[k] = v;
    return start_probe(data(), cache(), steps, out(), env);
  }
  bool said(const std::string& prefix) { return probe_said(out(), prefix); }
  std::string output() { return read_file(out()); }

  std::int64_t recorded_id() {
    const auto text = output();
    const auto at = text.find("done record ok ");
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + 15));
  }
  fs::path wav_of(std::int64_t id) {
    return data() / "recordings" /
           one_text(app->db(), "SELECT audio_file_path FROM sessions WHERE id = " + std::to_string(id));
  }
  static sf_count_t frames(const fs::path& wav) {
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    if (!f) return -1;
    sf_close(f);
    return info.frames;
  }
  // Whether the probe has the file open.
  static bool has_open(pid_t pid, const fs::path& file) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      if (fs::read_symlink(e.path(), ec) == file) return true;
    }
    return false;
  }
  std::string status(std::int64_t id) {
    return one_text(app->db(), "SELECT status FROM sessions WHERE id = " + std::to_string(id));
  }

  // The next start, the program's own (the probe with no steps); then every session and
  // model is usable.
  void start_again(const std::string& moment) {
    SCOPED_TRACE(moment);
    ++runs;
    auto started = start_probe(data(), cache(), {}, out());
    ASSERT_EQ(started.wait(120s), 0) << output();
    auto conn = db::connection::open(data());
    ASSERT_TRUE(conn) << conn.error().display();
    for (const auto& row : all_texts(*conn,
                                     "SELECT id || ' ' || status || ' ' || COALESCE(duration_seconds, '-') || ' ' || "
                                     "(SELECT COUNT(*) FROM segments WHERE session_id = sessions.id) FROM sessions")) {
      const bool usable = row.find(" completed ") != std::string::npos || row.find(" error ") != std::string::npos;
      EXPECT_TRUE(usable) << row;
    }
    for (const auto& row : all_texts(*conn, "SELECT id || ' ' || status FROM models")) {
      EXPECT_EQ(row.find("downloading"), std::string::npos) << row;
    }
    EXPECT_EQ(one_text(*conn, "PRAGMA integrity_check"), "ok");
  }

  std::shared_ptr<FakeApp> app;
  int runs = 0;
};

TEST_F(KilledProgram, AtEveryMomentLeavesWhatTheUserCanActOn) {
  // During a recording: completed with what its file holds.
  std::int64_t first = 0;
  {
    auto p = probe({"record", "hang"});
    ASSERT_TRUE(said("done hang")) << output();
    first = recorded_id();
    ASSERT_GT(first, 0) << output();
    ASSERT_TRUE(eventually([&] { return frames(wav_of(first)) >= 8000; }, 60s));
    p.kill();
    start_again("recording");
    const auto length = static_cast<double>(frames(wav_of(first))) / 16000.0;
    EXPECT_EQ(status(first), "completed");
    EXPECT_NEAR(std::stod(one_text(app->db(), "SELECT CAST(duration_seconds AS TEXT) FROM sessions WHERE id = " +
                                                  std::to_string(first))),
                length, 1e-9);
  }

  // During the stop: the file is finished, the row's write waits for the database.
  std::int64_t second = 0;
  {
    auto p = probe({"record", "wait-file", (app->dir() / "stop").string(), "stop", "hang"});
    ASSERT_TRUE(said("done record ok")) << output();
    second = recorded_id();
    ASSERT_TRUE(eventually([&] { return frames(wav_of(second)) >= 8000; }, 60s));
    ASSERT_TRUE(app->db().execute_batch("BEGIN IMMEDIATE"));
    create_file(app->dir() / "stop", "");
    const bool closed = eventually([&] { return !has_open(p.pid(), wav_of(second)); }, 60s);
    p.kill();
    ASSERT_TRUE(app->db().execute_batch("COMMIT"));
    ASSERT_TRUE(closed);
    EXPECT_EQ(output().find("done stop"), std::string::npos) << output();
    start_again("stop");
    EXPECT_EQ(status(second), "completed");
    EXPECT_NEAR(std::stod(one_text(app->db(), "SELECT CAST(duration_seconds AS TEXT) FROM sessions WHERE id = " +
                                                  std::to_string(second))),
                static_cast<double>(frames(wav_of(second))) / 16000.0, 1e-9);
  }

  // During a cancel's row delete, which waits for another program's lock: the file is gone,
  // and so is the session at the next start, rather than coming back as `error`.
  {
    auto p = probe({"record", "wait-file", (app->dir() / "cancel").string(), "cancel", "hang"});
    ASSERT_TRUE(said("done record ok")) << output();
    const auto cancelled = recorded_id();
    const auto wav = wav_of(cancelled);
    ASSERT_TRUE(eventually([&] { return frames(wav) >= 8000; }, 60s));
    ASSERT_TRUE(app->db().execute_batch("BEGIN IMMEDIATE"));
    create_file(app->dir() / "cancel", "");
    const bool gone = eventually([&] { return !fs::exists(wav); }, 60s);
    p.kill();
    ASSERT_TRUE(app->db().execute_batch("COMMIT"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(output().find("done cancel"), std::string::npos) << output();
    start_again("cancel");
    EXPECT_EQ(one_text(app->db(), "SELECT COUNT(*) || '' FROM sessions WHERE id = " + std::to_string(cancelled)), "0");
    EXPECT_TRUE(fs::is_empty(wav.parent_path()) ||
                std::ranges::none_of(fs::directory_iterator(wav.parent_path()), [](const fs::directory_entry& e) {
                  return e.path().extension() == ".cancelled";
                }));
  }

  // During a transcription run of a session without a transcript: error, to transcribe again.
  {
    auto p = probe({"transcribe", std::to_string(first)});
    ASSERT_TRUE(eventually([&] { return output().find("Starting Whisper inference") != std::string::npos; }, 120s))
        << output();
    ASSERT_TRUE(app->db().execute_batch("BEGIN IMMEDIATE"));
    p.kill();
    EXPECT_EQ(status(first), "transcribing");
    ASSERT_TRUE(app->db().execute_batch("COMMIT"));
    start_again("transcription run");
    EXPECT_EQ(status(first), "error");
  }

  // During the segment write of a second transcription: completed with the earlier transcript.
  {
    ASSERT_TRUE(db::segments::insert_batch(app->db(), {{second, std::nullopt, 0, 900, "earlier", std::nullopt}}));
    auto p = probe({"transcribe", std::to_string(second)});
    ASSERT_TRUE(eventually([&] { return output().find("Starting Whisper inference") != std::string::npos; }, 120s))
        << output();
    ASSERT_TRUE(app->db().execute_batch("BEGIN IMMEDIATE"));
    const bool decoded =
        eventually([&] { return output().find("Transcription complete: ") != std::string::npos; }, 120s);
    p.kill();
    EXPECT_EQ(status(second), "transcribing");
    ASSERT_TRUE(app->db().execute_batch("COMMIT"));
    ASSERT_TRUE(decoded) << output();
    start_again("segment write");
    EXPECT_EQ(status(second), "completed");
    auto kept = db::segments::get_by_session(app->db(), second);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].text, "earlier");
  }

  // During a summary: the session stays as it was, and the engine does not outlive the program.
  {
    fs::create_directories(cache() / "models" / "llm");
    write_test_model(cache() / "models" / "llm" / "tiny.gguf");
    auto p = probe({"sql",
                    "UPDATE models SET status = 'ready', is_selected = 1, file_path = 'llm/tiny.gguf', metadata = "
                    "'{\"context_size\":1024,\"max_tokens\":64}' WHERE id = 'qwen3-4b-q4'",
                    "summarize", std::to_string(second)});
    ASSERT_TRUE(said("event summary-token")) << output();
    p.kill();
    start_again("summary");
    EXPECT_EQ(status(second), "completed");
    EXPECT_EQ(one_text(app->db(), "SELECT COUNT(*) || '' FROM summaries"), "0");
    EXPECT_TRUE(eventually([&] { return processes_naming(cache().string()).empty(); }, 60s))
        << ::testing::PrintToString(processes_naming(cache().string()));
  }

  // During a model download: available again, its partial file gone.
  {
    HttpsServer server;
    auto gate = std::make_shared<Gate>();
    auto reply = HttpsServer::Reply::with(200, HttpsServer::pattern(0, 300000));
    reply.piece = 8192;
    reply.gate = gate;
    server.route("/ggml-medium.en.bin", reply);
    auto p = probe(
        {"--ca", server.ca_file().string(), "sql",
         "UPDATE models SET download_url = '" + server.url("/ggml-medium.en.bin") + "' WHERE id = 'whisper-medium-en'",
         "download", "whisper-medium-en"});
    ASSERT_TRUE(said("event model-download-progress")) << output();
    p.kill();
    gate->open();
    const auto part = cache() / "models" / "whisper" / "ggml-medium.en.bin.part";
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(one_text(app->db(), "SELECT status FROM models WHERE id = 'whisper-medium-en'"), "downloading");
    start_again("model download");
    EXPECT_EQ(one_text(app->db(), "SELECT status FROM models WHERE id = 'whisper-medium-en'"), "available");
    EXPECT_FALSE(fs::exists(part));
  }
  EXPECT_EQ(one_text(app->db(), "PRAGMA integrity_check"), "ok");
}

// A stop and a cancel sent together, the program killed at one moment after another of their
// ending, then started again: whichever won, no `completed` session is ever without its file.
TEST_F(KilledProgram, AStopAndACancelTogetherNeverLoseAStoppedRecording) {
  for (int moment = 0; moment < 8; ++moment) {
    SCOPED_TRACE(moment);
    const auto trigger = app->dir() / ("end" + std::to_string(moment));
    auto p = probe({"record", "wait-file", trigger.string(), "stop-and-cancel", "hang"});
    ASSERT_TRUE(said("done record ok")) << output();
    const auto id = recorded_id();
    ASSERT_TRUE(eventually([&] { return frames(wav_of(id)) >= 1600; }, 60s));
    create_file(trigger, "");
    // The kill lands somewhere in the ending: the requests, the note, the file's end, the row.
    if (moment == 7)
      ASSERT_TRUE(said("done stop-and-cancel")) << output();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * moment));
    p.kill();
    start_again("moment " + std::to_string(moment));
    for (const auto& file : all_texts(app->db(), "SELECT audio_file_path FROM sessions WHERE status = 'completed'")) {
      EXPECT_GE(frames(data() / "recordings" / file), 0) << file << " of a completed session is gone";
    }
    const auto left = one_text(app->db(), "SELECT COUNT(*) || '' FROM sessions WHERE id = " + std::to_string(id));
    if (left == "1") {
      EXPECT_EQ(status(id), "completed");
    }
  }
  EXPECT_TRUE(std::ranges::none_of(fs::directory_iterator(data() / "recordings"),
                                   [](const fs::directory_entry& e) { return e.path().extension() == ".cancelled"; }));
}

}  // namespace
}  // namespace parlowen::test
