// Commands and the token check while a second connection holds the database's write lock:
// a short hold is waited out, a hold past the connection's 5 s wait fails after the wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../audio/fake_host_fixture.h"
#include "api/api_fixture.h"
#include "support/fake_backend.h"
#include "commands/recording.h"
#include "commands/transcription.h"
#include "db/api_tokens.h"
#include "db/connection.h"
#include "db/settings.h"
#include "events.h"
#include "fixtures/whisper_model.h"
#include "startup.h"
#include "support/fake_app.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// A second connection to the same file holding the write lock from the constructor on
// (BEGIN IMMEDIATE and a write), until release() or the time given to release_after().
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& data_dir) {
    auto conn = db::connection::open(data_dir);
    if (!conn) {
      ADD_FAILURE() << conn.error();
      return;
    }
    conn_ = std::move(*conn);
    auto begun = conn_.execute_batch("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun) << begun.error();
    auto wrote = conn_.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('held', 'by the test')");
    EXPECT_TRUE(wrote) << wrote.error();
    held_ = begun && wrote;
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() { release(); }

  bool held() const { return held_; }

  void release_after(std::chrono::milliseconds hold) {
    timer_ = std::thread([this, hold] {
      std::unique_lock<std::mutex> lk(mutex_);
      released_.wait_for(lk, hold, [this] { return done_; });
      roll_back(lk);
    });
  }

  void release() {
    {
      std::unique_lock<std::mutex> lk(mutex_);
      roll_back(lk);
    }
    released_.notify_all();
    if (timer_.joinable()) timer_.join();
  }

 private:
  void roll_back(std::unique_lock<std::mutex>&) {
    if (done_) return;
    done_ = true;
    if (conn_.is_open()) (void)conn_.execute_batch("ROLLBACK");
  }

  db::Connection conn_;
  bool held_ = false;
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
  std::thread timer_;
};

enum class Hold { Briefly, PastTheWait };
void PrintTo(Hold h, std::ostream* os) { *os << (h == Hold::Briefly ? "a brief hold" : "a hold past the wait"); }

std::string text_of(const std::string& s) { return s; }
std::string text_of(const AppError& e) { return e.display(); }

class LockedDatabase : public FakeHostTest, public ::testing::WithParamInterface<Hold> {
 protected:
  static void SetUpTestSuite() { use_few_cpus(2); }

  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  void TearDown() override { FakeApp::release(app); }

  std::filesystem::path data_dir() { return app->dir() / "data"; }

  // Takes the lock; a brief hold lets go by itself after 300 ms.
  std::unique_ptr<WriteLock> lock() {
    auto l = std::make_unique<WriteLock>(data_dir());
    EXPECT_TRUE(l->held());
    if (GetParam() == Hold::Briefly) l->release_after(300ms);
    return l;
  }

  // A brief hold is waited out; a long one ends in "database is locked" after the wait.
  template <class R>
  void expect_outcome(const R& r, Clock::time_point locked_at) {
    const auto waited = Clock::now() - locked_at;
    if (GetParam() == Hold::Briefly) {
      EXPECT_TRUE(r) << text_of(r.error());
      return;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(text_of(r.error()), HasSubstr("database is locked"));
    EXPECT_GE(waited, 4s);
  }

  std::string status(std::int64_t id) {
    auto st = app->db().query("SELECT status FROM sessions WHERE id = ?1", id);
    auto s = st->one([](db::Row& r) { return r.text(0); });
    return s ? *s : s.error().display();
  }

  // A selected model and a recorded session with a second of silence.
  std::int64_t recorded_session() {
    const auto models = app->dir() / "cache" / "models" / "whisper";
    std::filesystem::create_directories(models);
    write_whisper_model(models / "ggml-test.bin");
    EXPECT_TRUE(app->db().execute(
        "UPDATE models SET status = 'ready', is_selected = 1, file_path = 'whisper/ggml-test.bin' "
        "WHERE id = 'whisper-small-en'"));

    std::filesystem::create_directories(data_dir() / "recordings");
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((data_dir() / "recordings" / "recording_locked.wav").c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    const std::vector<short> silence(2 * 16000);
    sf_writef_short(f, silence.data(), 16000);
    sf_close(f);
    EXPECT_TRUE(app->db().execute(
        "INSERT INTO sessions (title, audio_file_path, status, duration_seconds) VALUES ('Recording', "
        "'recording_locked.wav', 'completed', 1.0)"));
    return app->db().last_insert_rowid();
  }

  std::shared_ptr<FakeApp> app;
};

TEST_P(LockedDatabase, StopRecording) {
  ASSERT_TRUE(db::settings::set(app->db(), "record_system_audio", "false"));
  auto mic = host.add({.name = "Fake Mic", .input_config = audio::backend::StreamConfig{1, 16000,
                                                                                      audio::backend::SampleFormat::F32}});
  host.set_default_input(mic);
  auto started = commands::recording::start_recording(app);
  ASSERT_TRUE(started) << started.error();
  for (int i = 0; i < 200 && !mic->playing(); ++i) std::this_thread::sleep_for(5ms);

  auto held = lock();
  const auto locked_at = Clock::now();
  auto stopped = app->runtime().block_on(commands::recording::stop_recording(app));
  expect_outcome(stopped, locked_at);
  held->release();
  if (GetParam() == Hold::Briefly) {
    EXPECT_EQ(status(*started->session_id), "completed");
  }
}

TEST_P(LockedDatabase, TokenCheckOnTheApisOwnConnection) {
  ASSERT_TRUE(db::api_tokens::create(app->db(), "prlw_locked", "Client", std::nullopt));
  auto api = db::connection::open(data_dir());
  ASSERT_TRUE(api) << api.error();

  auto held = lock();
  const auto locked_at = Clock::now();
  auto found = db::api_tokens::validate(*api, "prlw_locked");
  expect_outcome(found, locked_at);
  held->release();
  if (found) {
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->token, "prlw_locked");
    auto again = db::api_tokens::validate(*api, "prlw_locked");
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE((*again)->last_used_at);
  }
}

TEST_P(LockedDatabase, TranscriptionMarkingItsSession) {
  const auto id = recorded_session();
  auto held = lock();
  const auto locked_at = Clock::now();
  auto r = app->runtime().block_on(commands::transcription::transcribe_session(app, id));
  expect_outcome(r, locked_at);
  held->release();
  EXPECT_EQ(status(id), "completed");
}

TEST_P(LockedDatabase, TranscriptionFinalWrite) {
  const auto id = recorded_session();
  auto run = std::async(std::launch::async,
                        [&] { return app->runtime().block_on(commands::transcription::transcribe_session(app, id)); });
  // The session is marked before the decoding starts; the lock is taken then, so the
  // writes after the decoding meet it.
  ASSERT_TRUE(app->wait_for_events([](const auto& seen) {
    return !seen.empty() && seen.front().name == events::kSessionChanged;
  }));
  auto held = std::make_unique<WriteLock>(data_dir());
  ASSERT_TRUE(held->held());
  const auto locked_at = Clock::now();
  if (GetParam() == Hold::Briefly) {
    // Held on until 300 ms after the decoding is done.
    auto decoded = [&] {
      for (const auto& l : log.lines())
        if (l.find("Transcription complete: ") != std::string::npos) return true;
      return false;
    };
    while (!decoded() && run.wait_for(5ms) != std::future_status::ready) {
    }
    held->release_after(300ms);
  }
  auto r = run.get();
  expect_outcome(r, locked_at);
  held->release();
  EXPECT_EQ(status(id), GetParam() == Hold::Briefly ? "completed" : "transcribing");
}

// A stop whose final write meets a hold past the wait: the recording has ended and its file
// is complete, the row is still `recording`. What comes next finishes the row with the
// length of the file.
enum class Next { Stop, StopThroughTheApi, Cancel, Start, StartUp };

class AStopsFinalWriteFailed : public FakeHostTest, public ::testing::WithParamInterface<Next> {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
    ASSERT_TRUE(db::settings::set(app->db(), "record_system_audio", "false"));
    ASSERT_TRUE(db::settings::set(app->db(), "auto_transcribe", "false"));
    mic = host.add({.name = "Fake Mic",
                    .input_config = audio::backend::StreamConfig{1, 16000, audio::backend::SampleFormat::F32}});
    host.set_default_input(mic);
  }
  void TearDown() override {
    (void)commands::api::stop_api_server(*app);
    FakeApp::release(app);
  }

  std::string row(std::int64_t id) {
    auto st = app->db().query("SELECT status || ' ' || COALESCE(duration_seconds, 'NULL') FROM sessions WHERE id = ?1", id);
    auto s = st->one([](db::Row& r) { return r.text(0); });
    return s ? *s : s.error().display();
  }

  std::shared_ptr<FakeApp> app;
  std::shared_ptr<audio::fake_backend::FakeDevice> mic;
};

TEST_P(AStopsFinalWriteFailed, TheNextCommandOrStartUpFinishesTheRow) {
  auto started = commands::recording::start_recording(app);
  ASSERT_TRUE(started) << started.error();
  const auto id = *started->session_id;
  mic->deliver_f32(std::vector<float>(8000, 0.25f));
  {
    WriteLock held(app->dir() / "data");
    ASSERT_TRUE(held.held());
    auto stopped = app->runtime().block_on(commands::recording::stop_recording(app));
    ASSERT_FALSE(stopped);
    EXPECT_THAT(stopped.error(), HasSubstr("database is locked"));
    EXPECT_EQ(row(id), "recording NULL");
  }
  const auto changed_before = app->events(events::kSessionChanged).size();

  switch (GetParam()) {
    case Next::Stop: {
      auto again = app->runtime().block_on(commands::recording::stop_recording(app));
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->duration_seconds, 0.5);
      break;
    }
    case Next::StopThroughTheApi: {
      auto api = app->runtime().block_on(commands::api::start_api_server(app, 0));
      ASSERT_TRUE(api) << api.error();
      const auto a = request(*api->port, "POST", "/api/recording/stop", bearer(*api->token));
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, R"({"is_recording":false,"is_paused":false,"duration_seconds":0.5,"session_id":null})");
      break;
    }
    case Next::Cancel:
      EXPECT_EQ(app->runtime().block_on(commands::recording::cancel_recording(app)).error(), "Not recording");
      break;
    case Next::Start: {
      auto next = commands::recording::start_recording(app);
      ASSERT_TRUE(next) << next.error();
      ASSERT_TRUE(app->runtime().block_on(commands::recording::cancel_recording(app)));
      break;
    }
    case Next::StartUp: {
      auto conn = startup::prepare_database(app->dir() / "data");
      ASSERT_TRUE(conn) << conn.error();
      break;
    }
  }
  EXPECT_EQ(row(id), "completed 0.5");
  auto name = app->db().query("SELECT audio_file_path FROM sessions WHERE id = ?1", id)->one([](db::Row& r) {
    return r.text(0);
  });
  ASSERT_TRUE(name) << name.error();
  SF_INFO info{};
  SNDFILE* f = sf_open((app->dir() / "data" / "recordings" / *name).c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.frames, 8000);
  if (GetParam() != Next::StartUp) {
    auto changed = app->events(events::kSessionChanged);
    ASSERT_EQ(changed.size(), changed_before + 1);
    EXPECT_EQ(changed.back().payload, id);
  }
  auto integrity = app->db().query("PRAGMA integrity_check")->one([](db::Row& r) { return r.text(0); });
  EXPECT_EQ(integrity ? *integrity : integrity.error().display(), "ok");
}

std::string name_of(const ::testing::TestParamInfo<Next>& p) {
  constexpr const char* names[] = {"Stop", "StopThroughTheApi", "Cancel", "Start", "StartUp"};
  return names[static_cast<int>(p.param)];
}

INSTANTIATE_TEST_SUITE_P(Nexts, AStopsFinalWriteFailed,
                         ::testing::Values(Next::Stop, Next::StopThroughTheApi, Next::Cancel, Next::Start, Next::StartUp),
                         name_of);

INSTANTIATE_TEST_SUITE_P(Holds, LockedDatabase, ::testing::Values(Hold::Briefly, Hold::PastTheWait),
                         [](const auto& p) { return p.param == Hold::Briefly ? "Briefly" : "PastTheWait"; });

}  // namespace
}  // namespace parlowen::test
