// The recording routes on the scripted audio layer: the route x phase table, what a
// recording through the API leaves behind, and a stop while a request is in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "commands/recording.h"
#include "db/settings.h"
#include "events.h"
#include "fake_mic_api.h"
#include "state.h"

namespace parlowen::test {
namespace {

using audio::backend::SampleFormat;
using audio::backend::StreamConfig;
using namespace std::chrono_literals;

// Drives the recording routes over HTTP with a fake microphone and compares the answers with what
// is left in the database, the WAV files, the window and tray calls and the events. The fixture
// sends authorised requests, feeds in 0.1 s of audio, reads single values by SQL and matches files
// with rows once recordings have ended. Tests that loop over cases share one server and database,
// so they cancel what is still running or clear the rows between cases. Later tests race requests
// against each other, hold the recorder lock or write to a raw socket.
class RecordingRoutes : public FakeMicApiTest {
 protected:
  Answer call(const std::string& method, const std::string& path) { return request(port, method, path, bearer(token)); }
  Answer post(const std::string& route) { return call("POST", "/api/recording/" + route); }
  Answer status() { return call("GET", "/api/recording/status"); }

  // Some audio through the fake microphone, and the wait until the recorder counted it.
  void record_some() {
    // Audio is delivered once the stream plays, and the loop after it polls until the recorder has
    // counted some. The waits last at most 2.5 s and 5 s and then simply return, so a caller's own
    // checks have to notice audio that never arrived.
    for (int i = 0; i < 500 && !mic->playing(); ++i) std::this_thread::sleep_for(5ms);
    mic->deliver_f32(std::vector<float>(1600, 0.25f));
    for (int i = 0; i < 1000 && commands::recording::get_recording_status(*app)->duration_seconds == 0; ++i)
      std::this_thread::sleep_for(5ms);
  }

  // Reads the first column of one row. NULL becomes the word "NULL" and a failed query its error
  // text, so either shows up in the caller's comparison. Callers append || '' to counts and ids to
  // have SQLite return them as text.
  std::string text(const std::string& sql) {
    auto v = app->db().query(sql)->one([](db::Row& r) { return r.opt_text(0).value_or("NULL"); });
    return v ? *v : v.error().display();
  }

  // Once every recording has ended: each row is `completed` and names a WAV whose length is
  // its duration (within 0.2 s), each WAV has its row, and the database is sound.
  void expect_every_file_with_its_row() {
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    std::set<std::string> files;
    // With an error code, a directory that does not exist yields no entries instead of an
    // exception; that is fine when there are no rows either.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(app->dir() / "data" / "recordings", ec))
      files.insert(e.path().filename().string());
    // The replacements for NULL cannot pass the checks below: an empty name matches no listed
    // file, and -1 is more than 0.2 away from the length of any file.
    auto rows = app->db()
                    .query("SELECT COALESCE(audio_file_path, ''), status, COALESCE(duration_seconds, -1) FROM sessions")
                    ->collect([](db::Row& r) {
                      return std::tuple{r.text(0), r.text(1), r.real(2)};
                    });
    ASSERT_TRUE(rows) << rows.error();
    for (const auto& [name, status, seconds] : *rows) {
      SCOPED_TRACE(name);
      EXPECT_EQ(status, "completed");
      // erase returns 1 only while the name is still in the set, so two rows naming the same file
      // fail on the second. What remains after the loop is the files without a row.
      ASSERT_EQ(files.erase(name), 1u) << "no file";
      SF_INFO info{};
      SNDFILE* f = sf_open((app->dir() / "data" / "recordings" / name).c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
      sf_close(f);
      EXPECT_NEAR(static_cast<double>(info.frames) / 16000.0, seconds, 0.2);
    }
    EXPECT_THAT(files, ::testing::IsEmpty()) << "files without a row";
  }
};

// Answers are compared as whole strings, so the order of the fields and the form of the numbers
// count too. The duration is passed as text for that reason: "0.0" is not the same answer as "0".
std::string body(bool recording, bool paused, const std::string& duration, const std::string& session) {
  return std::string(R"({"is_recording":)") + (recording ? "true" : "false") + R"(,"is_paused":)" +
         (paused ? "true" : "false") + R"(,"duration_seconds":)" + duration + R"(,"session_id":)" + session + "}";
}

std::string error(const std::string& text) { return R"({"error":")" + text + R"("})"; }

enum class Phase { Idle, Recording, Paused };

TEST_F(RecordingRoutes, EachRouteInEachPhase) {
  // The recorded audio is 0.1 s (1600 frames at 16 kHz) in every case that records.
  struct Case {
    const char* route;
    Phase phase;
    long status;
    std::string expected;  // "{id}" stands for the new session's id
  };
  const Case cases[] = {
      {"start", Phase::Idle, 200, body(true, false, "0.0", "{id}")},
      {"start", Phase::Recording, 409, error("Already recording")},
      {"start", Phase::Paused, 409, error("Already recording")},
      {"stop", Phase::Idle, 409, error("Not currently recording")},
      {"stop", Phase::Recording, 200, body(false, false, "0.1", "null")},
      {"stop", Phase::Paused, 200, body(false, false, "0.1", "null")},
      {"cancel", Phase::Idle, 409, error("Not currently recording")},
      {"cancel", Phase::Recording, 200, body(false, false, "0.0", "null")},
      {"cancel", Phase::Paused, 200, body(false, false, "0.0", "null")},
      {"pause", Phase::Idle, 409, error("Not actively recording (idle or already paused)")},
      {"pause", Phase::Recording, 200, body(true, true, "0.1", "null")},
      {"pause", Phase::Paused, 409, error("Not actively recording (idle or already paused)")},
      {"resume", Phase::Idle, 409, error("Not currently paused")},
      {"resume", Phase::Recording, 409, error("Not currently paused")},
      {"resume", Phase::Paused, 200, body(true, false, "0.1", "null")},
      {"status", Phase::Recording, 200, body(true, false, "0.1", "null")},
      {"status", Phase::Paused, 200, body(true, true, "0.1", "null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " in phase " + std::to_string(static_cast<int>(c.phase)));
    if (c.phase != Phase::Idle) {
      // Each case begins idle, because the end of the loop cancels whatever the last one left
      // running. For "start" in Paused, this block sends start and pause, the tested start gets
      // 409, the row count stays the same, and the cancel below clears up.
      ASSERT_EQ(post("start").status, 200);
      record_some();
      if (c.phase == Phase::Paused) {
        ASSERT_EQ(post("pause").status, 200);
      }
    }
    // Counted after the set-up start has made its row, so that a refused request can be shown to
    // add and remove nothing.
    const auto sessions_before = text("SELECT COUNT(*) || '' FROM sessions");
    auto a = std::string(c.route) == "status" ? status() : post(c.route);
    std::string expected = c.expected;
    // Looked up after the request, when the row that the start made has the highest id.
    if (auto at = expected.find("{id}"); at != std::string::npos)
      expected.replace(at, 4, text("SELECT MAX(id) || '' FROM sessions"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, expected);
    EXPECT_EQ(a.header("content-type"), "application/json");
    if (c.status == 409) {
      EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions"), sessions_before);
    }
    if (std::string(c.route) == "stop" && c.status == 200) {
      // Completed rows of earlier stop cases stay in the table, so the newest one is picked by id.
      EXPECT_EQ(text("SELECT status || ' ' || duration_seconds FROM sessions ORDER BY id DESC LIMIT 1"),
                "completed 0.1");
    }
    if (commands::recording::get_recording_status(*app)->is_recording) {
      ASSERT_EQ(post("cancel").status, 200);
    }
  }
}

TEST_F(RecordingRoutes, StatusBeforeDuringAndAfterARecording) {
  EXPECT_EQ(status().body, body(false, false, "0.0", "null"));
  auto started = post("start");
  ASSERT_EQ(started.status, 200);
  const auto id = nlohmann::json::parse(started.body)["session_id"].get<std::int64_t>();
  EXPECT_EQ(text("SELECT id || ' ' || status FROM sessions"), std::to_string(id) + " recording");
  // Only the start's answer carries the session id; the status reports null even while that
  // session is recording.
  EXPECT_EQ(nlohmann::json::parse(status().body)["session_id"], nullptr);
  record_some();
  auto stopped = post("stop");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(status().body, body(false, false, "0.1", "null"));
  EXPECT_EQ(app->tray_texts(), (std::vector<std::string>{"Stop Recording", "Start Recording"}));
  // The one event belongs to the stop: a start followed by a cancel leaves none, as the cancel
  // test checks.
  EXPECT_EQ(app->events(events::kSessionChanged).size(), 1u);
}

TEST_F(RecordingRoutes, TheOverlayIsShownOnlyWhenHiddenAndAllowed) {
  struct Case {
    std::optional<std::string> setting;
    bool visible;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {std::nullopt, false, {"show overlay", "focus overlay"}},
      {"true", false, {"show overlay", "focus overlay"}},
      {"false", false, {}},
      {std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(missing)") + (c.visible ? " visible" : " hidden"));
    // No value means that the row is deleted, and a missing setting allows the overlay just as
    // "true" does.
    if (c.setting)
      ASSERT_TRUE(db::settings::set(app->db(), "show_recorder_on_start", *c.setting));
    else
      ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = 'show_recorder_on_start'"));
    app->set_window_visible("overlay", c.visible);
    // The fake app's list of window calls keeps growing over the cases, so only the calls added
    // after this point are compared.
    const auto before = app->window_calls().size();
    ASSERT_EQ(post("start").status, 200);
    const auto all = app->window_calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.calls);
    ASSERT_EQ(post("cancel").status, 200);
  }
}

TEST_F(RecordingRoutes, CancelRemovesTheFileAndTheRowSilently) {
  ASSERT_EQ(post("start").status, 200);
  record_some();
  // The name has to be read while the recording runs, since the cancel deletes the row that holds
  // it.
  const auto file = app->dir() / "data" / "recordings" / text("SELECT audio_file_path FROM sessions");
  ASSERT_EQ(post("cancel").status, 200);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions"), "0");
  EXPECT_TRUE(app->events(events::kSessionChanged).empty());
  EXPECT_EQ(app->tray_texts().back(), "Start Recording");
}

TEST_F(RecordingRoutes, StopAndCancelActOnTheNewestRecordingRow) {
  for (const char* route : {"stop", "cancel"}) {
    SCOPED_TRACE(route);
    ASSERT_TRUE(app->db().execute("DELETE FROM sessions"));
    // This older row has the status 'recording' as well, so status alone cannot tell the two
    // apart. Only the row with the higher id may change.
    ASSERT_TRUE(app->db().execute("INSERT INTO sessions (title, status, created_at) VALUES ('old', 'recording', 'x')"));
    ASSERT_EQ(post("start").status, 200);
    record_some();
    ASSERT_EQ(post(route).status, 200);
    const std::string newest = std::string(route) == "stop" ? "new completed" : "";
    // Reduces the table to one line in id order: "old recording, new completed" after a stop, and
    // just "old recording" after a cancel.
    EXPECT_EQ(text("SELECT group_concat(CASE title WHEN 'old' THEN 'old' ELSE 'new' END || ' ' || status, ', ') "
                   "FROM (SELECT * FROM sessions ORDER BY id)"),
              std::string("old recording") + (newest.empty() ? "" : ", " + newest));
  }
}

TEST_F(RecordingRoutes, AStopAndACancelSentTogetherMakeOneDecision) {
  race_rate_clock(*app);
  int stops = 0;
  for (int pair = 0; pair < 200; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    ASSERT_EQ(post("start").status, 200);
    mic->deliver_f32(std::vector<float>(1600, 0.25f));
    // Neither thread sends until both have arrived, which brings the two requests as close
    // together as possible. The latch is used by reference, and the get() calls below end both
    // threads before it goes out of scope.
    std::latch both(2);
    auto send = [&](const char* route) {
      both.arrive_and_wait();
      return post(route);
    };
    auto stop = std::async(std::launch::async, send, "stop");
    auto cancel = std::async(std::launch::async, send, "cancel");
    const auto stopped = stop.get();
    const auto cancelled = cancel.get();
    // Either request may win, so the statuses are compared without order: one 200 and one 409. Two
    // successes would mean that the same recording had been ended twice.
    ASSERT_EQ((std::multiset<long>{stopped.status, cancelled.status}), (std::multiset<long>{200, 409}))
        << stopped.body << " " << cancelled.body;
    EXPECT_EQ((stopped.status == 200 ? cancelled : stopped).body, error("Not currently recording"));
    if (stopped.status == 200) ++stops;
  }
  expect_every_file_with_its_row();
  // A stop that wins keeps its row and a cancel that wins deletes it, so the rows left must equal
  // the stops counted.
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions"), std::to_string(stops));
}

// Clients that send whatever they like at once: a request that loses its race is refused
// with its route's 409, and every recording that ended keeps its file with its row.
TEST_F(RecordingRoutes, AStormOfRequestsFromSeveralClients) {
  race_rate_clock(*app);
  const std::map<std::string, std::string> refusals = {
      {"start", "Already recording"},        {"stop", "Not currently recording"},
      {"cancel", "Not currently recording"}, {"pause", "Not actively recording (idle or already paused)"},
      {"resume", "Not currently paused"},
  };
  std::atomic<bool> storming{true};
  std::thread sound([&] {
    while (storming) {
      // 160 frames are 10 ms of sound at 16 kHz, and the sleep is as long, so audio arrives at
      // roughly the pace of a real microphone.
      mic->deliver_f32(std::vector<float>(160, 0.25f));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      // The seeds 1 to 4 give each client the same sequence of routes in every run; only the way
      // the sequences interleave differs.
      std::minstd_rand pick(c + 1);
      for (int i = 0; i < 50; ++i) {
        auto it = refusals.begin();
        std::advance(it, pick() % refusals.size());
        const auto a = post(it->first);
        // Any route may succeed or be refused, depending on what the other clients have just done.
        // Another status, or the refusal text of a different route, is a failure.
        if (a.status == 200 || (a.status == 409 && a.body == error(it->second))) continue;
        // The four client threads share this list; the test reads it only after joining them.
        std::lock_guard<std::mutex> lk(mutex);
        wrong.push_back(it->first + ": " + std::to_string(a.status) + " " + a.body);
      }
    });
  }
  for (auto& c : clients) c.join();
  storming = false;
  sound.join();
  EXPECT_THAT(wrong, ::testing::IsEmpty());
  // The storm can end with a recording still open, and a paused one also reports is_recording as
  // true. It must be stopped first, because the check below expects every row to be completed.
  if (nlohmann::json::parse(status().body)["is_recording"].get<bool>()) {
    ASSERT_EQ(post("stop").status, 200);
  }
  expect_every_file_with_its_row();
}

// A start waiting on a sound server slow to list its devices holds no thread of the
// runtime and not the recorder: meanwhile the status answers that nothing records yet, a
// pause is refused, the server answers its other routes, and a second start waits for the
// first and is refused after it.
TEST_F(RecordingRoutes, AStartWaitingOnTheSoundServerHoldsUpNoOtherRoute) {
  // A microphone chosen by name: the start lists the devices.
  ASSERT_TRUE(db::settings::set(app->db(), "input_device", "Fake Mic"));
  // The function tells whether the calling thread is one of the runtime's, and the count checked
  // at the end of the test relies on it.
  use_slow_enumeration([this] { return app->runtime().executor().running_in_this_thread(); });
  auto started = std::async(std::launch::async, [&] { return post("start"); });
  // The second start is sent only when the first is already inside the device listing, which
  // settles which of the two succeeds.
  enumerating.wait();
  auto again = std::async(std::launch::async, [&] { return post("start"); });
  // The listing is released only after these three answers, so a status, pause or info request
  // that had to wait for the first start would never get through here.
  EXPECT_EQ(status().body, body(false, false, "0.0", "null"));
  EXPECT_EQ(post("pause").status, 409);
  EXPECT_EQ(call("GET", "/api/info").status, 200);
  release_enumeration.set_value();
  EXPECT_EQ(started.get().status, 200);
  // The second start can be refused this way only once the first has really begun recording;
  // before that, the phase is still idle.
  EXPECT_EQ(again.get().body, error("Already recording"));
  EXPECT_EQ(nlohmann::json::parse(status().body)["is_recording"], true);
  EXPECT_EQ(enumerations_on_runtime, 0) << "the start listed the devices on a thread of the runtime";
}

TEST_F(RecordingRoutes, APoisonedRecorderLockIsAnInternalError) {
  // The exception destroys the guard while the stack unwinds, and that marks the lock as poisoned.
  // Nothing is recording, so stop or pause would otherwise answer 409; the 500 shows that the lock
  // is checked before the phase.
  try {
    auto held = app->state().recorder.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  for (const char* route : {"start", "stop", "cancel", "pause", "resume", "status"}) {
    auto a = std::string(route) == "status" ? status() : post(route);
    EXPECT_EQ(a.status, 500) << route;
    EXPECT_EQ(a.body, error("poisoned lock: another task failed inside")) << route;
  }
}

TEST_F(RecordingRoutes, ABodyIsIgnoredAndTheConnectionGoesOn) {
  Raw raw(port);
  // The body contains text that looks like a request. If the server left these bytes unread, it
  // would take them for the start of the next request and the status sent right behind them would
  // not be answered properly.
  const std::string body_text = R"({"anything":"GET /api/info HTTP/1.1\r\n\r\n"})";
  raw.send("POST /api/recording/start HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_text.size()) + "\r\n\r\n" +
           body_text + "GET /api/recording/status HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " + token +
           "\r\n\r\n");
  auto started = raw.read_response();
  auto next = raw.read_response();
  ASSERT_TRUE(started && next);
  EXPECT_EQ(status_of(*started), 200);
  EXPECT_NE(started->find(R"("is_recording":true)"), std::string::npos) << *started;
  EXPECT_EQ(status_of(*next), 200);
  EXPECT_NE(next->find(R"("is_recording":true,"is_paused":false)"), std::string::npos) << *next;
}

TEST_F(RecordingRoutes, AnIgnoredBodyIsDrainedUpToTheLimitElseTheConnectionCloses) {
  const std::string next =
      "GET /api/recording/status HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " + token + "\r\n\r\n";
  std::string chunked;
  // Chunk sizes are hexadecimal: 80000 is 524288 bytes, so four chunks make exactly 2 MiB and the
  // fifth goes past it.
  for (int i = 0; i < 5; ++i) chunked += "80000\r\n" + std::string(0x80000, 'x') + "\r\n";  // 2.5 MiB
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string framing;  // header lines
    std::string body;
    bool kept;  // the connection goes on, the next request is answered
  };
  const Case cases[] = {
      {"1.5 MiB, above Beast's default limit", "Content-Length: 1572864\r\n", std::string(1572864, 'x'), true},
      {"declared above 2 MiB", "Content-Length: 3000000\r\n", std::string(1000, 'x'), false},
      {"chunked past 2 MiB", "Transfer-Encoding: chunked\r\n", chunked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(port);
    // The sending has a thread of its own because a large body can fill the socket buffers and
    // block, while the server may answer before it has taken in everything.
    std::thread sender([&] {
      raw.send("POST /api/recording/pause HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " + token + "\r\n" +
               c.framing + "\r\n" + c.body + next);
    });
    auto first = raw.read_response();
    ASSERT_TRUE(first);
    // Nothing is recording, so the pause is refused in every case, and only the handling of the
    // body differs. With 3000000 declared and far fewer bytes sent, the answer must come from the
    // declared length, without waiting for the rest.
    EXPECT_EQ(status_of(*first), 409);
    EXPECT_EQ(first->find("Connection: close") == std::string::npos, c.kept) << *first;
    // After a refusal to drain, the follow-up request sent behind the body must get no answer: the
    // connection ends with nothing more to read.
    auto second = c.kept ? raw.read_response() : raw.read_to_close();
    sender.join();
    ASSERT_TRUE(second);
    if (c.kept) {
      EXPECT_EQ(status_of(*second), 200) << *second;
    } else {
      EXPECT_EQ(*second, "");
    }
  }
}

TEST_F(RecordingRoutes, ARequestInFlightAtTheStopIsAnsweredAndNothingMoreIsRead) {
  // Cleared so that the loop below can see the moment when the token check stamps it again.
  ASSERT_TRUE(app->db().execute("UPDATE api_tokens SET last_used_at = NULL"));
  Raw raw(port);
  {
    // The route waits for the recorder lock held here; the token check's stamp shows that
    // the request has been read and is being handled.
    auto held = app->state().recorder.lock();
    ASSERT_TRUE(held);
    // Both requests go out in one write, so the second has already been sent when the server is
    // told to stop. It must stay unanswered, which the empty read at the end confirms.
    raw.send("GET /api/recording/status HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " + token +
             "\r\n\r\nGET /api/info HTTP/1.1\r\n" + host_line(port) + "\r\n");
    // Waits up to 10 s (2000 times 5 ms); stopping before the stamp appears could catch the
    // request unread, which is a different case.
    for (int i = 0; i < 2000 && text("SELECT last_used_at FROM api_tokens") == "NULL"; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_NE(text("SELECT last_used_at FROM api_tokens"), "NULL");
    (void)commands::api::stop_api_server(*app);
  }
  // The block has just released the lock, so the status route can go on. stop_api_server returned
  // while that request was still waiting, and the answer still arrives, now marked as the last on
  // this connection.
  auto answered = raw.read_response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(status_of(*answered), 200);
  EXPECT_NE(answered->find("Connection: close"), std::string::npos) << *answered;
  EXPECT_NE(answered->find(R"("is_recording":false)"), std::string::npos) << *answered;
  EXPECT_EQ(raw.read_to_close(), "");
}

}  // namespace
}  // namespace parlowen::test
