// Commands while a second connection holds the database's write lock: a short hold is waited
// out, a hold past the connection's 5 s wait fails after the wait, and what an ended job still
// owes its row is written as soon as the hold ends, or by the exit's last attempt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "commands/owed.h"
#include "commands/recording.h"
#include "commands/session.h"
#include "commands/transcription.h"
#include "db/connection.h"
#include "db/settings.h"
#include "events.h"
#include "fixtures/whisper_model.h"
#include "lifecycle.h"
#include "startup.h"
#include "state.h"
#include "support/api_fixture.h"
#include "support/checks.h"
#include "support/fake_app.h"
#include "support/fake_backend.h"
#include "support/fake_host_fixture.h"
#include "support/recorded_session.h"
#include "support/write_lock.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

enum class Hold { Briefly, PastTheWait };
void PrintTo(Hold h, std::ostream* os) { *os << (h == Hold::Briefly ? "a brief hold" : "a hold past the wait"); }

std::string text_of(const std::string& s) { return s; }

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
    auto held = app->db();
    auto st = held.query("SELECT status FROM sessions WHERE id = ?1", id);
    auto s = st->one([](db::Row& r) { return r.text(0); });
    return s ? *s : s.error().display();
  }

  // A selected model and a recorded session with a second of silence.
  std::int64_t recorded_session() {
    const auto models = app->dir() / "cache" / "models" / "whisper";
    std::filesystem::create_directories(models);
    write_whisper_model(models / "ggml-test.bin");
    EXPECT_TRUE(
        app->db().execute("UPDATE models SET status = 'ready', is_selected = 1, file_path = 'whisper/ggml-test.bin' "
                          "WHERE id = 'whisper-small-en'"));

    std::filesystem::create_directories(data_dir() / "recordings");
    write_recording_wav(data_dir() / "recordings" / "recording_locked.wav", std::vector<short>(2 * 16000));
    EXPECT_TRUE(app->db().execute(
        "INSERT INTO sessions (title, audio_file_path, status, duration_seconds) VALUES ('Recording', "
        "'recording_locked.wav', 'completed', 1.0)"));
    return app->db().last_insert_rowid();
  }

  std::shared_ptr<FakeApp> app;
};

TEST_P(LockedDatabase, StopRecording) {
  ASSERT_TRUE(db::settings::set(app->db(), "record_system_audio", "false"));
  ASSERT_TRUE(db::settings::set(app->db(), "auto_transcribe", "false"));
  auto mic = host.add(
      {.name = "Fake Mic", .input_config = audio::backend::StreamConfig{1, 16000, audio::backend::SampleFormat::F32}});
  host.set_default_input(mic);
  auto started = commands::recording::start_recording(app);
  ASSERT_TRUE(started) << started.error();
  for (int i = 0; i < 200 && !mic->playing(); ++i) std::this_thread::sleep_for(5ms);

  auto held = lock();
  const auto locked_at = Clock::now();
  auto stopped = app->runtime().block_on(commands::recording::stop_recording(app));
  expect_outcome(stopped, locked_at);
  // The capture has ended and the tray shows it, whatever the database did.
  EXPECT_FALSE(mic->playing());
  EXPECT_EQ(app->tray_texts().back(), "Start Recording");
  if (!stopped) {
    EXPECT_THAT(stopped.error(), HasSubstr("it will be completed as soon as the database allows"));
  }
  held->release();
  // Completed by the stop, or by the retry once the hold is gone, without anything else.
  EXPECT_TRUE(eventually([&] { return status(*started->session_id) == "completed"; })) << status(*started->session_id);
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

// The hold is taken once the session is marked and lasts past the decoding: a brief one is
// waited out; a long one leaves the transcript owed, kept and stored once the hold ends,
// without any further command, in place of the earlier one.
TEST_P(LockedDatabase, TranscriptionFinalWrite) {
  const auto id = recorded_session();
  ASSERT_TRUE(app->db().execute(
      "INSERT INTO segments (session_id, start_time_ms, end_time_ms, text) VALUES (?1, 0, 500, 'earlier')", id));
  auto run = std::async(std::launch::async,
                        [&] { return app->runtime().block_on(commands::transcription::transcribe_session(app, id)); });
  ASSERT_TRUE(app->wait_for_events(
      [](const auto& seen) { return !seen.empty() && seen.front().name == events::kSessionChanged; }));
  auto held = std::make_unique<WriteLock>(data_dir());
  ASSERT_TRUE(held->held());
  auto logged = [&](const std::string& what) {
    for (const auto& l : log.lines())
      if (l.find(what) != std::string::npos) return true;
    return false;
  };
  if (GetParam() == Hold::Briefly) {
    // Held on until 300 ms after the decoding is done.
    while (!logged("Transcription complete: ") && run.wait_for(5ms) != std::future_status::ready) {
    }
    held->release_after(300ms);
  } else {
    ASSERT_TRUE(eventually([&] { return logged("could not be stored yet ("); }));
    // Owed: still being transcribed for the windows and the API, the earlier transcript kept.
    EXPECT_EQ(status(id), "transcribing");
    EXPECT_TRUE(commands::transcription::is_running(*app, id));
    EXPECT_NE(run.wait_for(1500ms), std::future_status::ready);
  }
  held->release();
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(status(id), "completed");
  ASSERT_FALSE(r->empty());
  for (const auto& segment : *r) EXPECT_NE(segment.text, "earlier");
  auto stored = app->db().query("SELECT COUNT(*) FROM segments WHERE session_id = ?1", id)->one([](db::Row& row) {
    return row.int64(0);
  });
  EXPECT_EQ(stored ? *stored : -1, static_cast<std::int64_t>(r->size()));
  auto integrity = app->db().query("PRAGMA integrity_check")->one([](db::Row& row) { return row.text(0); });
  EXPECT_EQ(integrity ? *integrity : integrity.error().display(), "ok");
}

// A stop whose final write meets a hold past the wait: the recording has ended, its file is
// complete and the tray shows it; the row is still `recording`. Once the hold ends the row is
// finished with the length of the file, once: by the retry on its own, or by the next command
// when that comes first.
enum class Next { Nothing, Stop, StopThroughTheApi, Cancel, Start };

// A recording on the fake microphone, system audio and automatic transcription off.
class RecordingBesideAHold : public FakeHostTest {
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
    auto held = app->db();
    auto st = held.query("SELECT status || ' ' || COALESCE(duration_seconds, 'NULL') FROM sessions WHERE id = ?1", id);
    auto s = st->one([](db::Row& r) { return r.text(0); });
    return s ? *s : s.error().display();
  }

  std::size_t changes_of(std::int64_t id) {
    std::size_t n = 0;
    for (const auto& e : app->events(events::kSessionChanged)) n += e.payload == id;
    return n;
  }

  std::shared_ptr<FakeApp> app;
  std::shared_ptr<audio::fake_backend::FakeDevice> mic;
};

class AStopsFinalWriteFailed : public RecordingBesideAHold, public ::testing::WithParamInterface<Next> {};

TEST_P(AStopsFinalWriteFailed, TheRowIsFinishedOnceTheHoldEnds) {
  auto started = commands::recording::start_recording(app);
  ASSERT_TRUE(started) << started.error();
  const auto id = *started->session_id;
  mic->deliver_f32(std::vector<float>(8000, 0.25f));
  {
    WriteLock held(app->dir() / "data");
    ASSERT_TRUE(held.held());
    auto stopped = app->runtime().block_on(commands::recording::stop_recording(app));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(),
              "Recording stopped, but its session could not be saved yet (database is locked); it will be "
              "completed as soon as the database allows");
    EXPECT_EQ(row(id), "recording NULL");
    EXPECT_FALSE(mic->playing());
    EXPECT_EQ(app->tray_texts().back(), "Start Recording");
  }

  switch (GetParam()) {
    case Next::Nothing:
      break;
    case Next::Stop:
      // Nothing records: a stop says so, whatever an earlier stop still owes.
      EXPECT_EQ(app->runtime().block_on(commands::recording::stop_recording(app)).error(), "Not recording");
      break;
    case Next::StopThroughTheApi: {
      auto api = app->runtime().block_on(commands::api::start_api_server(app, 0));
      ASSERT_TRUE(api) << api.error();
      const auto a = request(*api->port, "POST", "/api/recording/stop", bearer(*api->token));
      EXPECT_EQ(a.status, 409) << a.body;
      EXPECT_EQ(a.body, R"({"error":"Not currently recording"})");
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
  }
  EXPECT_TRUE(eventually([&] { return row(id) == "completed 0.5"; })) << row(id);
  EXPECT_EQ(changes_of(id), 1u);
  auto name = app->db().query("SELECT audio_file_path FROM sessions WHERE id = ?1", id)->one([](db::Row& r) {
    return r.text(0);
  });
  ASSERT_TRUE(name) << name.error();
  SF_INFO info{};
  SNDFILE* f = sf_open((app->dir() / "data" / "recordings" / *name).c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.frames, 8000);
  auto integrity = app->db().query("PRAGMA integrity_check")->one([](db::Row& r) { return r.text(0); });
  EXPECT_EQ(integrity ? *integrity : integrity.error().display(), "ok");
}

class AnotherProgramHoldsTheDatabase : public RecordingBesideAHold {};

// Another program holds the write lock through a recording while six API clients keep
// asking: the windows' recording status keeps coming, the window's stop ends the capture at
// once, and the session is completed once the lock is gone, without anything else. What each
// took is printed; the bounds are those a blocked runtime thread (one lock wait, 5 s) breaks.
TEST_F(AnotherProgramHoldsTheDatabase, RecordingStaysInTheUsersHands) {
  race_rate_clock(*app);
  auto api = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(api) << api.error();
  std::mutex mutex;
  std::vector<Clock::time_point> ticks;
  app->on_emit([&](const FakeApp::Event& e) {
    if (e.name != events::kRecordingStatus || !e.payload["is_recording"].get<bool>()) return;
    std::lock_guard<std::mutex> lk(mutex);
    ticks.push_back(Clock::now());
  });
  auto started = commands::recording::start_recording(app);
  ASSERT_TRUE(started) << started.error();
  const auto id = *started->session_id;
  for (int i = 0; i < 200 && !mic->playing(); ++i) std::this_thread::sleep_for(5ms);

  auto held = std::make_unique<WriteLock>(app->dir() / "data");
  ASSERT_TRUE(held->held());
  const auto locked_at = Clock::now();
  std::atomic<bool> done{false};
  std::atomic<long> slowest_ms{0};
  std::vector<long> statuses(6);
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      const char* path = c % 2 ? "/api/sessions" : "/api/recording/status";
      while (!done) {
        const auto asked = Clock::now();
        const auto a = request(*api->port, "GET", path, bearer(*api->token));
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        for (long s = slowest_ms; ms > s && !slowest_ms.compare_exchange_weak(s, ms);) {
        }
        if (a.status != 200) statuses[static_cast<std::size_t>(c)] = a.status;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  auto ticks_since = [&](Clock::time_point t) {
    std::lock_guard<std::mutex> lk(mutex);
    return std::count_if(ticks.begin(), ticks.end(), [t](auto at) { return at > t; });
  };
  ASSERT_TRUE(eventually([&] { return ticks_since(locked_at) >= 20; }));

  auto stopping =
      std::async(std::launch::async, [&] { return app->runtime().block_on(commands::recording::stop_recording(app)); });
  const auto stop_asked = Clock::now();
  ASSERT_TRUE(eventually([&] { return !mic->playing(); }));
  const auto capture_ended = Clock::now();
  auto stopped = stopping.get();
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error(), HasSubstr("it will be completed as soon as the database allows"));
  EXPECT_EQ(row(id), "recording NULL");

  const auto released_at = Clock::now();
  held.reset();
  ASSERT_TRUE(eventually([&] { return row(id).starts_with("completed "); })) << row(id);
  const auto completed_at = Clock::now();
  done = true;
  for (auto& t : clients) t.join();

  Clock::duration widest{};
  {
    std::lock_guard<std::mutex> lk(mutex);
    for (std::size_t i = 1; i < ticks.size(); ++i)
      if (ticks[i - 1] >= locked_at) widest = std::max(widest, ticks[i] - ticks[i - 1]);
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "widest gap between recording-status events: " << ms(widest) << " ms; capture ended "
            << ms(capture_ended - stop_asked) << " ms after the stop; session completed "
            << ms(completed_at - released_at) << " ms after the release; slowest API answer " << slowest_ms << " ms\n";
  const auto wait = std::chrono::milliseconds(db::connection::kBusyTimeoutMs);
  EXPECT_LT(widest, wait);
  EXPECT_LT(capture_ended - stop_asked, wait);
  EXPECT_LT(std::chrono::milliseconds(slowest_ms.load()), wait);
  EXPECT_EQ(statuses, std::vector<long>(6, 0));
  auto integrity = app->db().query("PRAGMA integrity_check")->one([](db::Row& r) { return r.text(0); });
  EXPECT_EQ(integrity ? *integrity : integrity.error().display(), "ok");
}

// Four API clients rename the session while another program holds the lock, then one stops
// the recording: the token checks do not queue behind the renames' lock waits, so the capture
// ends at once; the session is completed once the lock is gone.
TEST_F(AnotherProgramHoldsTheDatabase, AStopThroughTheApiIsNotHeldUpByOtherRequests) {
  race_rate_clock(*app);
  auto api = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(api) << api.error();
  auto started = commands::recording::start_recording(app);
  ASSERT_TRUE(started) << started.error();
  const auto id = *started->session_id;
  ASSERT_TRUE(eventually([&] { return mic->playing(); }));

  auto held = std::make_unique<WriteLock>(app->dir() / "data");
  ASSERT_TRUE(held->held());
  std::vector<std::thread> clients;
  std::atomic<int> sent{0};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      auto headers = bearer(*api->token);
      headers.push_back({"Content-Type", "application/json"});
      ++sent;
      (void)request(*api->port, "PUT", "/api/sessions/" + std::to_string(id), headers,
                    R"({"title":"Renamed )" + std::to_string(c) + R"("})");
    });
  }
  // The renames are let in first (their stamps meet the lock), so their writes are ahead of
  // the stop in the API's order.
  auto stamps_refused = [&] {
    return std::ranges::count_if(log.lines(), [](const std::string& l) {
      return l.find("Failed to record the use of an API token") != std::string::npos;
    });
  };
  ASSERT_TRUE(eventually([&] { return sent == 4 && stamps_refused() >= 4; }));
  std::this_thread::sleep_for(100ms);
  const auto stop_asked = Clock::now();
  auto stopping = std::async(std::launch::async,
                             [&] { return request(*api->port, "POST", "/api/recording/stop", bearer(*api->token)); });
  ASSERT_TRUE(eventually([&] { return !mic->playing(); }));
  const auto capture_ended = Clock::now();
  EXPECT_LT(capture_ended - stop_asked, std::chrono::milliseconds(db::connection::kBusyTimeoutMs))
      << "the stop waited behind the renames";
  const auto answer = stopping.get();
  EXPECT_THAT(answer.body, HasSubstr("it will be completed as soon as the database allows")) << answer.status;
  held.reset();
  for (auto& t : clients) t.join();
  EXPECT_TRUE(eventually([&] { return row(id).starts_with("completed "); })) << row(id);
}

// A cancel whose row delete meets the lock: the recording is gone from every list and every
// read of it at once, and a copy of the data folder taken then (what a kill leaves) starts
// without it: it does not come back as an `error` session. Once the lock is gone the row goes
// too.
TEST_F(AnotherProgramHoldsTheDatabase, ACancelledRecordingStaysCancelled) {
  auto api = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(api) << api.error();
  auto started = commands::recording::start_recording(app);
  ASSERT_TRUE(started) << started.error();
  const auto id = *started->session_id;
  mic->deliver_f32(std::vector<float>(8000, 0.25f));
  const auto data = app->dir() / "data";
  const auto frozen = app->dir() / "frozen";
  {
    WriteLock held(data);
    ASSERT_TRUE(held.held());
    auto cancelled = app->runtime().block_on(commands::recording::cancel_recording(app));
    ASSERT_FALSE(cancelled);
    EXPECT_THAT(cancelled.error(), HasSubstr("it will be removed as soon as the database allows"));
    EXPECT_EQ(row(id), "recording NULL");

    auto listed = commands::session::get_sessions(*app);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(std::ranges::none_of(*listed, [&](const auto& s) { return s.id == id; }));
    const auto a = request(*api->port, "GET", "/api/sessions", bearer(*api->token));
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr("\"id\":" + std::to_string(id) + ",")));
    // Nor does a read of it alone show it.
    auto alone = commands::session::get_session(*app, id);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_FALSE(alone->has_value());
    for (const std::string path : {"", "/context"}) {
      const auto one = request(*api->port, "GET", "/api/sessions/" + std::to_string(id) + path, bearer(*api->token));
      EXPECT_EQ(one.status, 404) << path << " " << one.body;
      EXPECT_EQ(one.body, R"({"error":"Session not found"})") << path;
    }

    std::filesystem::copy(data, frozen, std::filesystem::copy_options::recursive);
  }
  auto restarted = startup::prepare_database(frozen);
  ASSERT_TRUE(restarted) << restarted.error();
  auto left =
      restarted->query("SELECT COUNT(*) FROM sessions WHERE id = ?1", id)->one([](db::Row& r) { return r.int64(0); });
  EXPECT_EQ(left ? *left : -1, 0);
  EXPECT_TRUE(std::filesystem::is_empty(frozen / "recordings"));

  EXPECT_TRUE(eventually([&] { return row(id).find("no rows") != std::string::npos; })) << row(id);
  EXPECT_TRUE(std::filesystem::is_empty(data / "recordings"));
}

// Quit while another program holds the lock, with a stopped recording's end owed or a
// recording running: the exit makes one last attempt at what is owed, waiting for the lock a
// bounded time. A hold that ends within it lets the row be written before the exit returns;
// one that outlasts it is named at WARN, by session.
struct AtQuit {
  bool recording;         // a recording runs at the quit; else a stop's end is owed
  bool released_in_time;  // the hold ends within the exit's wait
};
void PrintTo(const AtQuit& q, std::ostream* os) {
  *os << (q.recording ? "a running recording" : "an owed end") << (q.released_in_time ? ", released" : ", held");
}

class Quit : public RecordingBesideAHold, public ::testing::WithParamInterface<AtQuit> {};

TEST_P(Quit, SettlesWhatIsOwedOrSaysWhatItCouldNot) {
  // Beside it, an ended transcription of another session owes that session's `error`.
  ASSERT_TRUE(app->db().execute("INSERT INTO sessions (title, status) VALUES ('Transcribed', 'transcribing')"));
  const auto transcribed = app->db().last_insert_rowid();
  auto started = commands::recording::start_recording(app);
  ASSERT_TRUE(started) << started.error();
  const auto id = *started->session_id;
  mic->deliver_f32(std::vector<float>(8000, 0.25f));
  auto held = std::make_unique<WriteLock>(app->dir() / "data");
  ASSERT_TRUE(held->held());
  if (!GetParam().recording) {
    auto stopped = app->runtime().block_on(commands::recording::stop_recording(app));
    ASSERT_FALSE(stopped);
    EXPECT_THAT(stopped.error(), HasSubstr("it will be completed as soon as the database allows"));
  }
  commands::owed::owe(app, state::TranscriptionEnd{transcribed, std::nullopt, {}});
  if (GetParam().released_in_time) held->release_after(1000ms);
  const auto quit = Clock::now();
  lifecycle::on_exit(app);
  std::cout << "the exit took " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quit).count()
            << " ms\n";

  const auto warn =
      "WARN parlowen_lib::commands::owed: Not written before the exit: the end of the recording of "
      "session " +
      std::to_string(id) + " (database is locked)";
  const auto warn_transcribed =
      "WARN parlowen_lib::commands::owed: Not written before the exit: the failure of the transcription of session " +
      std::to_string(transcribed) + " (Database error: database is locked)";
  EXPECT_FALSE(mic->playing());
  if (GetParam().released_in_time) {
    EXPECT_EQ(row(id), "completed 0.5");
    EXPECT_EQ(changes_of(id), 1u);
    EXPECT_EQ(row(transcribed), "error NULL");
    EXPECT_EQ(log.count(warn) + log.count(warn_transcribed), 0u);
  } else {
    EXPECT_EQ(row(id), "recording NULL");
    EXPECT_EQ(row(transcribed), "transcribing NULL");
    EXPECT_EQ(log.count(warn), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count(warn_transcribed), 1u);
  }
  held->release();
  auto integrity = app->db().query("PRAGMA integrity_check")->one([](db::Row& r) { return r.text(0); });
  EXPECT_EQ(integrity ? *integrity : integrity.error().display(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Cases, Quit,
                         ::testing::Values(AtQuit{false, true}, AtQuit{false, false}, AtQuit{true, true},
                                           AtQuit{true, false}),
                         [](const auto& p) {
                           return std::string(p.param.recording ? "ARecording" : "AnOwedEnd") +
                                  (p.param.released_in_time ? "Released" : "Held");
                         });

std::string name_of(const ::testing::TestParamInfo<Next>& p) {
  constexpr const char* names[] = {"Nothing", "Stop", "StopThroughTheApi", "Cancel", "Start"};
  return names[static_cast<int>(p.param)];
}

INSTANTIATE_TEST_SUITE_P(Nexts, AStopsFinalWriteFailed,
                         ::testing::Values(Next::Nothing, Next::Stop, Next::StopThroughTheApi, Next::Cancel,
                                           Next::Start),
                         name_of);

INSTANTIATE_TEST_SUITE_P(Holds, LockedDatabase, ::testing::Values(Hold::Briefly, Hold::PastTheWait),
                         [](const auto& p) { return p.param == Hold::Briefly ? "Briefly" : "PastTheWait"; });

}  // namespace
}  // namespace parlowen::test
