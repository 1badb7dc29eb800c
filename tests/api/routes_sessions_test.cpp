// The session, transcript, summary and template routes over loopback. Rows are written
// through the application's connection, so every read also shows that the API's own
// connection sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/routes_sessions.h"
#include "api/routes_summaries.h"
#include "api/routes_templates.h"
#include "api/server.h"
#include "commands/transcription.h"
#include "runtime.h"
#include "state.h"
#include "support/api_fixture.h"
#include "support/checks.h"
#include "support/recorded_session.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;

// Wraps a message in the JSON object that the routes answer on failure: error("Session not found")
// gives {"error":"Session not found"}. The text goes in unescaped, so a message holding a quote or
// a backslash would not match a real answer.
std::string error(const std::string& text) { return R"({"error":")" + text + R"("})"; }

// Each test seeds rows through app->db(), sends requests with call(), and then checks the answer,
// the rows or the log. The helpers that insert rows use EXPECT rather than ASSERT because some
// return a value, and gtest's ASSERT macros need a void function.
class Routes : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    race_rate_clock(*app);
  }

  // Binds created_at to both stamps, which is why session_json takes a single stamp. No audio path
  // or language is set, so both read back as null. The returned id comes from the connection that
  // did the insert, so it must be read before another insert on it.
  std::int64_t add_session(const std::string& title, const std::string& created_at,
                           const std::string& status = "completed") {
    EXPECT_TRUE(app->db().execute(
        "INSERT INTO sessions (title, status, duration_seconds, created_at, updated_at) VALUES (?1, ?2, 300.0, ?3, ?3)",
        title, status, created_at));
    return app->db().last_insert_rowid();
  }
  // The end is always 900 ms after the start, so a start of 5000 gives 5900. A nullopt speaker is
  // stored as NULL and an empty string stays an empty string; the transcript text treats the two
  // differently.
  void add_segment(std::int64_t session, std::optional<std::string> speaker, std::int64_t start,
                   const std::string& text) {
    EXPECT_TRUE(
        app->db().execute("INSERT INTO segments (session_id, speaker_label, start_time_ms, end_time_ms, text) VALUES "
                          "(?1, ?2, ?3, ?4, ?5)",
                          session, speaker, start, start + 900, text));
  }
  // Leaves template_id NULL and model_used unset, so both are null in the expected JSON. The
  // creation stamp is a parameter because the summary lists are ordered by it.
  std::int64_t add_summary(std::int64_t session, const std::string& content, const std::string& created_at) {
    EXPECT_TRUE(app->db().execute(
        "INSERT INTO summaries (session_id, template_id, template_name, content, generation_duration_ms, created_at) "
        "VALUES (?1, NULL, 'General', ?2, 1200, ?3)",
        session, content, created_at));
    return app->db().last_insert_rowid();
  }
  // Runs a one-column SELECT as a scalar subquery cast to text, so counts are compared as strings
  // such as "0". NULL and a query without rows both give "NULL". A failed query gives its error
  // text, which then shows up in the failed comparison.
  std::string text(const std::string& sql) {
    auto v = app->db().query("SELECT CAST((" + sql + ") AS TEXT)")->one([](db::Row& r) {
      return r.opt_text(0).value_or("NULL");
    });
    return v ? *v : v.error().display();
  }
  // Sends an authorized request. Content-Type is added only when there is a body; a test that
  // needs a request without the token calls request() directly.
  Answer call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
              const std::string& content_type = "application/json") {
    auto headers = auth();
    if (body) headers.push_back({"Content-Type", content_type});
    return request(port, method, path, std::move(headers), std::move(body));
  }
  // Waits (bounded) until the log holds a line starting with `prefix`; answers it.
  std::string wait_for_line(const std::string& prefix) {
    // 6000 rounds of 10 ms give the background work at least a minute. On timeout the result is a
    // text naming the prefix, so the caller's comparison fails with a readable message instead of
    // hanging.
    for (int i = 0; i < 6000; ++i) {
      for (const auto& l : log.lines())
        if (l.starts_with(prefix)) return l;
      std::this_thread::sleep_for(10ms);
    }
    return "(no line " + prefix + ")";
  }
  // Counts lines that contain the part anywhere, each line once however often it occurs there. The
  // tests compare it with zero to show that a refused request started no job.
  std::size_t lines_with(const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(part) != std::string::npos;
    return n;
  }
};

// Spells out the whole object because answers are compared as text, so key order and number format
// count too. The duration is passed as text so that a caller can ask for null as well as 300.0.
// The title is not escaped.
std::string session_json(std::int64_t id, const std::string& title, const std::string& stamp,
                         const std::string& duration = "300.0", const std::string& status = "completed") {
  return R"({"id":)" + std::to_string(id) + R"(,"title":")" + title + R"(","status":")" + status +
         R"(","duration_seconds":)" + duration + R"(,"audio_file_path":null,"language":null,"created_at":")" + stamp +
         R"(","updated_at":")" + stamp + R"("})";
}

// ---- Sessions ----

TEST_F(Routes, ListIsNewestFirstAndSkipsUnreadableRows) {
  EXPECT_EQ(call("GET", "/api/sessions").body, R"({"sessions":[]})");
  // The insertion order differs from the date order: the expected list is second, third, first,
  // then last inserted. Sorting by id in either direction would therefore fail.
  const auto older = add_session("Older", "2025-01-01 10:00:00");
  const auto newer = add_session("Newer", "2025-02-01 10:00:00");
  const auto whole = add_session("Whole", "2025-01-15 10:00:00");
  // A whole number written to the column must still be answered as 300.0, the same as the rows
  // inserted with a fraction.
  ASSERT_TRUE(app->db().execute("UPDATE sessions SET duration_seconds = 300 WHERE id = ?1", whole));
  const auto no_stamp = add_session("No stamp", "2025-03-01 10:00:00");
  // A session without updated_at cannot be read as a record. It is left out of the list, and
  // asking for it by id answers as if it did not exist.
  ASSERT_TRUE(app->db().execute("UPDATE sessions SET updated_at = NULL WHERE id = ?1", no_stamp));
  const auto texty = add_session("Texty", "2025-04-01 10:00:00");
  // Text that is no number stays text in SQLite, so this duration cannot be read and the row is
  // skipped like the one above.
  ASSERT_TRUE(app->db().execute("UPDATE sessions SET duration_seconds = 'long' WHERE id = ?1", texty));
  const auto unknown = add_session("Unknown", "2024-12-01 10:00:00");
  // A NULL duration, unlike a NULL stamp, is a legal value: the row stays in the list and its
  // duration is null.
  ASSERT_TRUE(app->db().execute("UPDATE sessions SET duration_seconds = NULL WHERE id = ?1", unknown));

  auto a = call("GET", "/api/sessions");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  // The two unreadable rows have the latest dates, March and April, so they would stand at the
  // head of this list if they were not skipped. One bad row does not fail the whole request.
  EXPECT_EQ(a.body, R"({"sessions":[)" + session_json(newer, "Newer", "2025-02-01 10:00:00") + "," +
                        session_json(whole, "Whole", "2025-01-15 10:00:00") + "," +
                        session_json(older, "Older", "2025-01-01 10:00:00") + "," +
                        session_json(unknown, "Unknown", "2024-12-01 10:00:00", "null") + "]}");

  // The same rows read one by one. An unreadable row and an id that no row has (texty + 100) get
  // the same 404, so a client cannot tell them apart.
  struct Case {
    std::int64_t id;
    long status;
    std::string body;
  } cases[] = {
      {whole, 200, session_json(whole, "Whole", "2025-01-15 10:00:00")},
      {no_stamp, 404, error("Session not found")},
      {texty, 404, error("Session not found")},
      {texty + 100, 404, error("Session not found")},
  };
  for (const auto& c : cases) {
    auto got = call("GET", "/api/sessions/" + std::to_string(c.id));
    EXPECT_EQ(got.status, c.status) << c.id;
    EXPECT_EQ(got.body, c.body) << c.id;
  }
}

TEST_F(Routes, RenameTakesTheTitleUnchanged) {
  const auto id = add_session("Old", "2000-01-01 00:00:00");
  // An empty title is accepted and spaces are not trimmed. The second body is an array: the
  // record's fields may also be given by position, so ["New"] means the title "New".
  struct Case {
    std::string body;
    std::string title;
  } cases[] = {{R"({"title":""})", ""}, {R"(["New"])", "New"}, {R"({"title":"  Spaced  "})", "  Spaced  "}};
  for (const auto& c : cases) {
    auto a = call("PUT", "/api/sessions/" + std::to_string(id), c.body);
    ASSERT_EQ(a.status, 200) << c.body << a.body;
    // Seen by the application's connection at once.
    EXPECT_EQ(text("SELECT title FROM sessions WHERE id = " + std::to_string(id)), c.title);
    // The row was created with a stamp from the year 2000, so a rename that sets the current time
    // is sure to differ from it.
    const auto stamp = text("SELECT updated_at FROM sessions WHERE id = " + std::to_string(id));
    EXPECT_NE(stamp, "2000-01-01 00:00:00");
    auto json = nlohmann::ordered_json::parse(a.body);
    EXPECT_EQ(json["title"], c.title);
    // The answer must carry the stamp that was stored, not one taken separately, while created_at
    // keeps its first value.
    EXPECT_EQ(json["updated_at"], stamp);
    EXPECT_EQ(json["created_at"], "2000-01-01 00:00:00");
  }
  // There is one session in the table, so id + 1 is unknown. The rename must answer 404 and must
  // not create a row.
  auto missing = call("PUT", "/api/sessions/" + std::to_string(id + 1), R"({"title":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error("Session not found"));
  EXPECT_EQ(text("SELECT count(*) FROM sessions WHERE title = 'x'"), "0");
}

TEST_F(Routes, DeleteTakesSegmentsAndSummariesButLeavesTheRecording) {
  // The id is fixed at 7 so that the message "Session 7 deleted" can be written out. The stored
  // audio path is just a file name; the file itself is created below under data/recordings.
  ASSERT_TRUE(app->db().execute(
      "INSERT INTO sessions (id, title, status, audio_file_path) VALUES (7, 'Seven', 'completed', 'seven.wav')"));
  const auto wav = app->dir() / "data" / "recordings" / "seven.wav";
  std::filesystem::create_directories(wav.parent_path());
  write_test_recording(wav, 0.1);
  add_segment(7, std::nullopt, 0, "Hello");
  add_summary(7, "# Notes", "2025-01-01 10:00:00");

  auto first = call("DELETE", "/api/sessions/7");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"status":"deleted","message":"Session 7 deleted"})");
  // Deleting again finds no row and answers 404, so a client that retries a delete must expect
  // this status after a success.
  auto second = call("DELETE", "/api/sessions/7");
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, error("Session not found"));
  EXPECT_EQ(text("SELECT count(*) FROM sessions WHERE id = 7"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM segments WHERE session_id = 7"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM summaries WHERE session_id = 7"), "0");
  // Only the rows go; the recording on disk outlives its session.
  EXPECT_TRUE(std::filesystem::exists(wav));
}

TEST_F(Routes, TranscriptAsSegmentsAndAsText) {
  const auto id = add_session("Talk", "2025-01-01 10:00:00");
  // Written out of order; read by start time.
  add_segment(id, "Speaker", 3'600'000, "Hour");
  // The times probe the m:ss format. 75,300 ms is 75.3 s and reads 1:15; 3,599,999 ms reads 59:59,
  // cut and not rounded up; 3,600,000 ms reads 60:00, because minutes run on past an hour.
  add_segment(id, std::nullopt, 75'300, "Hello");
  add_segment(id, "", 3'599'999, "Blank");
  add_segment(id, "Speaker", 5'000, "Early");
  // One segment gets a confidence, and 0.5 has an exact binary form, so it prints as 0.5. The
  // others keep NULL and must read as null.
  ASSERT_TRUE(app->db().execute("UPDATE segments SET confidence = 0.5 WHERE text = 'Early'"));

  auto segments =
      nlohmann::ordered_json::parse(call("GET", "/api/sessions/" + std::to_string(id) + "/transcript").body);
  ASSERT_EQ(segments["segments"].size(), 4u);
  const auto& early = segments["segments"][0];
  EXPECT_EQ(
      early.dump(),
      R"({"id":)" + std::to_string(early["id"].get<std::int64_t>()) +
          R"(,"speaker_label":"Speaker","start_time_ms":5000,"end_time_ms":5900,"text":"Early","confidence":0.5})");
  // Index 1 is "Hello" at 75,300 ms, the segment stored without a speaker. As JSON it stays null;
  // the word Unknown appears only in the text form.
  EXPECT_EQ(segments["segments"][1]["speaker_label"], nullptr);
  EXPECT_EQ(segments["segments"][1]["confidence"], nullptr);

  auto a = call("GET", "/api/sessions/" + std::to_string(id) + "/transcript/text");
  EXPECT_EQ(a.status, 200);
  // A NULL speaker becomes "Unknown", while an empty one is kept, which leaves its line starting
  // with a space before the bracket. Lines are joined by a newline with none after the last.
  EXPECT_EQ(
      a.body,
      R"({"session_id":)" + std::to_string(id) +
          R"(,"text":"Speaker [0:05]: Early\nUnknown [1:15]: Hello\n [59:59]: Blank\nSpeaker [60:00]: Hour","segment_count":4})");

  // The two transcript routes do not report an unknown session: they answer with no segments. The
  // context route answers with the session itself, so there an unknown id is a 404.
  EXPECT_EQ(call("GET", "/api/sessions/999/transcript").body, R"({"segments":[]})");
  EXPECT_EQ(call("GET", "/api/sessions/999/transcript/text").body, R"({"session_id":999,"text":"","segment_count":0})");
  auto context = call("GET", "/api/sessions/999/context");
  EXPECT_EQ(context.status, 404);
  EXPECT_EQ(context.body, error("Session not found"));
}

TEST_F(Routes, ContextHoldsSessionTranscriptAndSummariesNewestFirst) {
  const auto id = add_session("Talk", "2025-01-01 10:00:00");
  add_segment(id, std::nullopt, 0, "Hi");
  const auto old_summary = add_summary(id, "# Old", "2025-01-01 11:00:00");
  const auto new_summary = add_summary(id, "# New", "2025-01-02 11:00:00");
  auto a = call("GET", "/api/sessions/" + std::to_string(id) + "/context");
  EXPECT_EQ(a.status, 200);
  auto json = nlohmann::ordered_json::parse(a.body);
  EXPECT_EQ(json["session"].dump(), session_json(id, "Talk", "2025-01-01 10:00:00"));
  EXPECT_EQ(json["transcript"]["segments"].size(), 1u);
  // Builds the expected summary as text; the id, content and stamp vary, and the session is the
  // one captured from the test.
  auto summary = [&](std::int64_t s, const char* content, const char* stamp) {
    return R"({"id":)" + std::to_string(s) + R"(,"session_id":)" + std::to_string(id) +
           R"(,"template_id":null,"template_name":"General","content":")" + content +
           R"(","model_used":null,"created_at":")" + stamp + R"("})";
  };
  EXPECT_EQ(json["summaries"].dump(), "[" + summary(new_summary, "# New", "2025-01-02 11:00:00") + "," +
                                          summary(old_summary, "# Old", "2025-01-01 11:00:00") + "]");
  // ordered_json keeps keys in the order they were parsed, so this checks the order on the wire.
  // Plain nlohmann::json would sort them and hide a change.
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "transcript", "summaries"}));
}

TEST_F(Routes, TranscribeRefusesBusySessions) {
  const auto recording = add_session("Busy", "2025-01-01 10:00:00", "recording");
  auto a = call("POST", "/api/sessions/" + std::to_string(recording) + "/transcribe");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, error("Session is currently recording"));
  auto missing = call("POST", "/api/sessions/999/transcribe");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error("Session not found"));
  // Neither the 409 nor the 404 may leave a trace of a transcription in the log.
  EXPECT_EQ(lines_with("API-triggered transcription"), 0u);

  // A row left `transcribing` by a run that has ended (its end not written) may be transcribed
  // again; while that new run is under way, the session is busy.
  const auto left = add_recorded_session(*app, "left.wav", 1.0);
  // The status column alone says busy here, but no run is registered for this session, so the
  // route has to go by the running state to accept it.
  ASSERT_TRUE(app->db().execute("UPDATE sessions SET status = 'transcribing' WHERE id = ?1", left));
  const auto path = "/api/sessions/" + std::to_string(left) + "/transcribe";
  {
    // The lock must be taken before the first request. Without it the run could finish before the
    // second request arrives, which would then be accepted instead of refused. The routes still
    // answer meanwhile because they read through their own connection.
    auto held = app->state().db.lock();  // the new run waits here, under way
    auto again = call("POST", path);
    EXPECT_EQ(again.status, 200) << again.body;
    // The answer may arrive before the run is registered, so the test waits for it before asking
    // for the 409.
    ASSERT_TRUE(eventually([&] { return commands::transcription::is_running(*app, left); }));
    auto busy = call("POST", path);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, error("Session is currently transcribing"));
  }
  // Leaving the block released the lock, so the run can go on to its end. Waiting here checks that
  // the session stops being busy and keeps the run from outliving the test.
  EXPECT_TRUE(eventually([&] { return !commands::transcription::is_running(*app, left); }));
}

TEST_F(Routes, TranscribeWithoutAudioSaysSoAndStartsNothing) {
  // The recording was deleted (or never made): nothing to transcribe, and the answer says so.
  const auto id = add_session("No audio", "2025-01-01 10:00:00", "error");
  auto a = call("POST", "/api/sessions/" + std::to_string(id) + "/transcribe");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, error("Session has no audio"));
  EXPECT_EQ(wait_for_line("INFO parlowen_lib::api::routes_sessions: "),
            "INFO parlowen_lib::api::routes_sessions: API transcription not started for session " + std::to_string(id) +
                ": Session has no audio");
  EXPECT_EQ(lines_with("API-triggered transcription"), 0u);
  // The log gives the reason in the same words as the answer and does not mention the database
  // column behind it.
  EXPECT_EQ(lines_with("audio_file_path"), 0u);
  // The refused request leaves the status as it was; it is not moved to transcribing first.
  EXPECT_EQ(text("SELECT status FROM sessions WHERE id = " + std::to_string(id)), "error");
}

TEST_F(Routes, TranscribeRunsTheModelAfterTheAnswer) {
  select_test_whisper_model(*app);
  const auto id = add_recorded_session(*app, "talk.wav", 2.0);
  auto a = call("POST", "/api/sessions/" + std::to_string(id) + "/transcribe");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string status;
  // Polls through the API as a client would, since the answer comes before the work is done. A
  // status of "error" also ends the loop, so a failed run is reported at once rather than after
  // all 6000 rounds.
  for (int i = 0; i < 6000 && status != "completed" && status != "error"; ++i) {
    status = nlohmann::json::parse(call("GET", "/api/sessions/" + std::to_string(id)).body)["status"];
    if (status != "completed") std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(status, "completed");
  // The log line and the stored status are separate steps, so the line may not be there yet when
  // the status reads completed; hence the wait.
  EXPECT_EQ(wait_for_line("INFO parlowen_lib::api::routes_sessions: "),
            "INFO parlowen_lib::api::routes_sessions: API-triggered transcription complete for session " +
                std::to_string(id));
  auto segments =
      nlohmann::json::parse(call("GET", "/api/sessions/" + std::to_string(id) + "/transcript").body)["segments"];
  // Starts below any valid time so that the first segment passes. Equal start times are allowed;
  // only going backwards fails.
  std::int64_t last = -1;
  for (const auto& s : segments) {
    EXPECT_GE(s["start_time_ms"].get<std::int64_t>(), last);
    last = s["start_time_ms"];
  }
  // The API must return as many segments as are stored, so none was dropped as unreadable.
  EXPECT_EQ(text("SELECT count(*) FROM segments WHERE session_id = " + std::to_string(id)),
            std::to_string(segments.size()));
  // Neither window event of the command nor an automatic summary.
  EXPECT_EQ(app->events("transcription-complete").size(), 0u);
  EXPECT_EQ(text("SELECT count(*) FROM summaries"), "0");
}

// ---- Path ids ----

TEST_F(Routes, PathIdsAreWholeSigned64BitIntegers) {
  // A sign is accepted only as a minus, and spaces count even when percent-encoded: %205 is a
  // space before the 5. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can
  // hold.
  for (const char* bad : {"abc", "1.5", "+5", "0x10", "%205", "9223372036854775808", "5%20"}) {
    // Puts the bad id in each position: the session of a one-id route, the session of a two-id
    // route, and the summary.
    for (const std::string& path :
         {std::string("/api/sessions/") + bad, std::string("/api/sessions/") + bad + "/summaries/1",
          std::string("/api/sessions/1/summaries/") + bad}) {
      auto a = call("GET", path);
      EXPECT_EQ(a.status, 400) << path;
      EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8") << path;
      EXPECT_NE(a.body.find(" is not a 64-bit integer"), std::string::npos) << path << a.body;
      // Without the token the same path gives 401, so authorization is checked before the ids are
      // parsed.
      EXPECT_EQ(request(port, "GET", path).status, 401) << path;
    }
  }
  EXPECT_EQ(call("GET", "/api/sessions/abc").body, "Invalid path parameter `id`: abc is not a 64-bit integer");
  EXPECT_EQ(call("GET", "/api/sessions/1/summaries/x").body,
            "Invalid path parameter `summary_id`: x is not a 64-bit integer");
  // Refused before the body is looked at.
  EXPECT_EQ(call("PUT", "/api/sessions/abc", "not json", "text/plain").status, 400);
  // A negative number is a well-formed id, so it passes the parser and fails only at the lookup,
  // with 404 instead of 400.
  EXPECT_EQ(call("GET", "/api/sessions/-3").body, error("Session not found"));
  // The stamps "c" and "u" show that they are handed through as text and not parsed as dates.
  ASSERT_TRUE(
      app->db().execute("INSERT INTO sessions (id, title, status, created_at, updated_at) VALUES "
                        "(7, 'Seven', 'completed', 'c', 'u')"));
  // Leading zeros are accepted, so 007 finds session 7, and the answer carries the plain number.
  EXPECT_EQ(call("GET", "/api/sessions/007").status, 200);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/sessions/007").body)["id"], 7);
}

// ---- Summaries and templates ----

TEST_F(Routes, SummariesByIdWhicheverSessionTheyBelongTo) {
  const auto three = add_session("Three", "2025-01-01 10:00:00");
  const auto four = add_session("Four", "2025-01-02 10:00:00");
  const auto older = add_summary(four, "# A", "2025-01-02 11:00:00");
  const auto newer = add_summary(four, "# B", "2025-01-03 11:00:00");
  auto list = nlohmann::ordered_json::parse(call("GET", "/api/sessions/" + std::to_string(four) + "/summaries").body);
  ASSERT_EQ(list["summaries"].size(), 2u);
  EXPECT_EQ(list["summaries"][0]["id"], newer);
  EXPECT_EQ(list["summaries"][1]["id"], older);
  EXPECT_EQ(call("GET", "/api/sessions/999/summaries").body, R"({"summaries":[]})");

  // The path names session three, but the summary belongs to session four. It is found by its own
  // id, and the answer's session_id is that of its real owner. The session id in the path must
  // still be a valid integer.
  auto a = call("GET", "/api/sessions/" + std::to_string(three) + "/summaries/" + std::to_string(older));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"id":)" + std::to_string(older) + R"(,"session_id":)" + std::to_string(four) +
          R"(,"template_id":null,"template_name":"General","content":"# A","model_used":null,"created_at":"2025-01-02 11:00:00"})");
  auto missing = call("GET", "/api/sessions/" + std::to_string(four) + "/summaries/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error("Summary not found"));
}

TEST_F(Routes, SummarizeStartsAJobThatReportsToTheLog) {
  const auto empty = add_session("Empty", "2025-01-01 10:00:00");
  const auto talk = add_session("Talk", "2025-01-01 11:00:00");
  add_segment(talk, std::nullopt, 0, "Hello");
  // The braces are part of the message: {session_id} is answered literally and not replaced by the
  // id.
  const std::string generating =
      R"({"status":"generating","message":"Summary generation started. Poll GET /api/sessions/{session_id}/summaries for results."})";

  // The session is looked up before the answer, so an unknown one is a 404 and starts no job; the
  // log check for session 999 further down confirms it.
  auto missing = call("POST", "/api/sessions/999/summarize", R"({"template_id":1})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error("Session not found"));

  const std::string prefix = "ERROR parlowen_lib::api::routes_summaries: API-triggered summary failed for session ";
  // The template is looked up by the job, not by the handler, so an unknown one still gets 200 and
  // shows up only in the log. This session has a segment, so the job does not fail for want of a
  // transcript.
  auto a = call("POST", "/api/sessions/" + std::to_string(talk) + "/summarize", R"({"template_id":999})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, generating);
  // A find result of 0 means the line starts with this text; what follows "Template not found: "
  // is left open.
  EXPECT_EQ(wait_for_line(prefix + std::to_string(talk)).find(prefix + std::to_string(talk) + ": Template not found: "),
            0u);

  // This session has no segments, so the job ends with the missing transcript as its reason, again
  // after a 200.
  auto b = call("POST", "/api/sessions/" + std::to_string(empty) + "/summarize", R"({"template_id":1})");
  EXPECT_EQ(b.body, generating);
  EXPECT_EQ(wait_for_line(prefix + std::to_string(empty)),
            prefix + std::to_string(empty) + ": No transcript available. Please transcribe the session first.");
  EXPECT_EQ(lines_with("session 999"), 0u);
  EXPECT_EQ(text("SELECT count(*) FROM summaries"), "0");
}

TEST_F(Routes, TemplatesBySortOrderWithoutPrompts) {
  // Mine and Tie share a sort order to test the tie. Huge has 2^32, too large for 32 bits, and
  // Texty has a word as its default flag; both are unreadable and must be skipped.
  ASSERT_TRUE(app->db().execute_batch(
      "INSERT INTO summary_templates (name, slug, description, system_prompt, is_default, sort_order) VALUES "
      "('Mine', 'mine', 'My own', 'p', 2, 10), ('Tie', 'tie', NULL, 'p', 0, 10), "
      "('Huge', 'huge', NULL, 'p', 0, 4294967296), ('Texty', 'texty', NULL, 'p', 'yes', 11);"));
  auto a = call("GET", "/api/templates");
  EXPECT_EQ(a.status, 200);
  auto templates = nlohmann::ordered_json::parse(a.body)["templates"];
  // Four templates with sort orders 0 to 3 are already in the table. Mine and Tie make six; Huge
  // and Texty are missing.
  ASSERT_EQ(templates.size(), 6u) << a.body;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(templates[i]["sort_order"], i);
  // A default flag of 2 reads as true, since any nonzero number does. The exact text also shows
  // that system_prompt is not sent.
  EXPECT_EQ(templates[4].dump(),
            R"({"id":)" + templates[4]["id"].dump() +
                R"(,"name":"Mine","slug":"mine","description":"My own","is_default":true,"sort_order":10})");
  EXPECT_EQ(templates[5]["slug"], "tie");
  EXPECT_EQ(templates[5]["is_default"], false);
  // With equal sort orders the lower id comes first, so Mine stands before Tie.
  EXPECT_LT(templates[4]["id"].get<std::int64_t>(), templates[5]["id"].get<std::int64_t>());
}

// ---- Bodies ----

TEST_F(Routes, BodiesAreReadStrictly) {
  const auto id = add_session("Old", "2025-01-01 10:00:00");
  const auto session = "/api/sessions/" + std::to_string(id);
  // The status tells how far the body got: 415 for the wrong content type, 400 for text that is
  // not readable JSON, 422 for JSON that does not fit the record. A repeated key, an id of 2^63,
  // 1.0 and true are all 422, but 1e999 is 400 because the number itself is out of range for the
  // parser.
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string content_type;
    long status;
    std::string starts;  // the start of the plain-text refusal; empty for a JSON answer
  } cases[] = {
      {"PUT", session, R"({"title":"a"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"PUT", session, R"({"title":"a"} x)", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"PUT", session, R"({"title":"a","title":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"PUT", session, R"({"title":7})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", session + "/summarize", R"({"template_id":9223372036854775808})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", session + "/summarize", R"({"template_id":1.0})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", session + "/summarize", R"({"template_id":true})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", session + "/summarize", R"({"template_id":1e999})", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"POST", session + "/summarize", R"({"template_id":1})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_TRUE(a.body.starts_with(c.starts)) << c.body << ": " << a.body;
  }
  // The refusal of a repeated key names the key, so the client can find it.
  EXPECT_NE(call("PUT", session, R"({"title":"a","title":"b"})").body.find("title"), std::string::npos);
  // None of the refused renames may have touched the row, not even the one whose first title was
  // valid.
  EXPECT_EQ(text("SELECT title FROM sessions WHERE id = " + std::to_string(id)), "Old");
  EXPECT_EQ(lines_with("API-triggered"), 0u);
}

TEST_F(Routes, DeeplyNestedBodiesAreRefusedAndTheServerLives) {
  const auto id = add_session("Old", "2025-01-01 10:00:00");
  const auto session = "/api/sessions/" + std::to_string(id);
  // arrays(2) gives [[]], so the depth is the number of nested levels.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // objects(2) gives {"a":{"a":1}}; the innermost value is a number and adds no level.
  auto objects = [](std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
    return out + "1" + std::string(depth, '}');
  };
  // The outermost object counts as a level: an object around 64 arrays makes 65 and is refused,
  // and around 63 arrays it makes 64 and is read.
  const std::string too_deep = "Failed to parse the request body as JSON: nesting deeper than 64 levels";
  // Depth is checked for the whole document, even under a key the record does not have. Such a key
  // is otherwise ignored, which is why the 64-level body can succeed and set the title.
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    long status;
    std::string answer;
  } cases[] = {
      {"title of 200,000 arrays", session, R"({"title":)" + arrays(200000) + "}", 400, too_deep},
      {"title of 100,000 arrays", session, R"({"title":)" + arrays(100000) + "}", 400, too_deep},
      {"200,000 objects", session, objects(200000), 400, too_deep},
      {"a bare array of 200,000", session, arrays(200000), 400, too_deep},
      {"under a key no record has", session, R"({"x":)" + arrays(100000) + R"(,"title":"a"})", 400, too_deep},
      {"template id of 200,000 arrays", session + "/summarize", R"({"template_id":)" + arrays(200000) + "}", 400,
       too_deep},
      {"one-element array of 200,000", session + "/summarize", "[" + arrays(200000) + "]", 400, too_deep},
      {"65 levels", session, R"({"x":)" + arrays(64) + R"(,"title":"a"})", 400, too_deep},
      // The deepest document read: an object holding 63 arrays.
      {"64 levels", session, R"({"x":)" + arrays(63) + R"(,"title":"Deep enough"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.path.ends_with("summarize") ? "POST" : "PUT", c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
    // A parser that recurses once per level could exhaust the stack and take the process down, so
    // another request is made after each body.
    EXPECT_EQ(call("GET", "/api/info").status, 200);
  }
  // The last case is the only one accepted, so its title is the one stored.
  EXPECT_EQ(text("SELECT title FROM sessions WHERE id = " + std::to_string(id)), "Deep enough");
  EXPECT_EQ(lines_with("API-triggered"), 0u);
}

TEST_F(Routes, TheBodyLimitOverTheWire) {
  const auto id = add_session("Old", "2025-01-01 10:00:00");
  const auto url = "http://127.0.0.1:" + std::to_string(port) + "/api/sessions/" + std::to_string(id);
  // Writes a JSON body of exactly the given size. Head and tail take 10 and 2 bytes, so the title
  // is size - 12 letters long. The stream is a temporary, closed at the end of its statement, so
  // the file is complete before curl reads it. The leading @ makes curl send the file's content.
  auto body_file = [&](std::size_t size) {
    const std::string head = R"({"title":")", tail = R"("})";
    const auto file = app->dir() / ("body" + std::to_string(size) + ".json");
    std::ofstream(file, std::ios::binary) << head << std::string(size - head.size() - tail.size(), 'a') << tail;
    return std::string("@").append(file.string());
  };
  // 2 MiB is 2,097,152 bytes, and the limit is inclusive: a body of exactly this size is accepted,
  // one byte more is a 413.
  const std::size_t limit = 2 * 1024 * 1024;
  // Given a header name with nothing after the colon, curl leaves that header out. So the cases
  // cover a declared length, chunked framing where no length is known ahead, and a client that
  // first waits for 100-continue, each at the limit and one byte over.
  struct Case {
    std::size_t size;
    const char* framing;
    const char* expect;
    std::string status;
  } cases[] = {
      {limit, "Transfer-Encoding:", "Expect:", "200"},
      {limit, "Transfer-Encoding: chunked", "Expect:", "200"},
      {limit, "Transfer-Encoding:", "Expect: 100-continue", "200"},
      {limit + 1, "Transfer-Encoding:", "Expect:", "413"},
      {limit + 1, "Transfer-Encoding: chunked", "Expect:", "413"},
      {limit + 1, "Transfer-Encoding:", "Expect: 100-continue", "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.framing + " " + c.expect);
    // The body of the answer is thrown away and the status code is printed, so curl's output is
    // just that number.
    const auto out = curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H", c.framing, "-H", c.expect, "-H",
                           "Content-Type: application/json", "-H", "Authorization: Bearer " + token, "--data-binary",
                           body_file(c.size), url});
    EXPECT_EQ(out, c.status);
  }
  // The title is still 2,097,140 letters long, from the accepted bodies; the larger ones were not
  // stored in part.
  EXPECT_EQ(text("SELECT length(title) FROM sessions WHERE id = " + std::to_string(id)), std::to_string(limit - 12));

  // A declared length over the limit is refused with nothing of the body sent.
  Raw raw(port);
  raw.send("PUT /api/sessions/" + std::to_string(id) + " HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " +
           token + "\r\nContent-Type: application/json\r\nContent-Length: 3000000000\r\n\r\n");
  auto refused = raw.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(status_of(*refused), 413);
  EXPECT_NE(refused->find("Failed to buffer the request body: length limit exceeded"), std::string::npos) << *refused;

  // A body cut short.
  Raw cut(port);
  cut.send("PUT /api/sessions/" + std::to_string(id) + " HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " +
           token + "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"title\":");
  cut.shutdown_send();
  auto broken = cut.read_to_close();
  ASSERT_TRUE(broken);
  EXPECT_EQ(status_of(*broken), 400);
  EXPECT_NE(broken->find("Failed to buffer the request body: "), std::string::npos) << *broken;
  EXPECT_EQ(text("SELECT length(title) FROM sessions WHERE id = " + std::to_string(id)), std::to_string(limit - 12));
}

// ---- Faults ----

TEST_F(Routes, FailingStatementsAnswerTheirTexts) {
  const auto id = add_session("Talk", "2025-01-01 10:00:00");
  // RAISE(ABORT) makes the statement fail with the given text, a way to force an error in one kind
  // of statement while reads of the same table keep working.
  ASSERT_TRUE(app->db().execute_batch(
      "CREATE TRIGGER no_rename BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'renames are off'); END;"
      "CREATE TRIGGER no_delete BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'deletes are off'); END;"));
  const auto path = "/api/sessions/" + std::to_string(id);
  // For these two routes the text is answered bare, without the "Database error: " that other
  // routes put before it.
  EXPECT_EQ(call("PUT", path, R"({"title":"x"})").body, error("renames are off"));
  EXPECT_EQ(call("DELETE", path).body, error("deletes are off"));

  // Renaming a table makes the statements that use it fail. The sessions table stays for now,
  // because the context route reads the session first and must get past that to fail on the
  // segments.
  ASSERT_TRUE(
      app->db().execute_batch("ALTER TABLE segments RENAME TO segments_gone;"
                              "ALTER TABLE summary_templates RENAME TO templates_gone;"));
  // The wording differs by route: transcript and context errors carry the "Database error: "
  // prefix, the template list does not. Clients see these texts, so the difference is pinned here.
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {path + "/transcript", error("Database error: no such table: segments")},
      {path + "/transcript/text", error("Database error: no such table: segments")},
      {path + "/context", error("Database error: no such table: segments")},
      {"/api/templates", error("no such table: summary_templates")},
  };
  for (const auto& c : cases) {
    auto a = call("GET", c.path);
    EXPECT_EQ(a.status, 500) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // The sessions table goes last, once the routes that need it have been checked. The session list
  // answers the bare text and the summary list the prefixed one.
  ASSERT_TRUE(
      app->db().execute_batch("ALTER TABLE summaries RENAME TO summaries_gone;"
                              "ALTER TABLE sessions RENAME TO sessions_gone;"));
  EXPECT_EQ(call("GET", "/api/sessions").body, error("no such table: sessions"));
  EXPECT_EQ(call("GET", path + "/summaries").body, error("Database error: no such table: summaries"));
}

TEST_F(Routes, APoisonedApiConnectionIsALockErrorInEveryHandler) {
  // The observer must be set before a server starts, so the fixture's running server is stopped
  // and started again.
  stop();
  std::optional<api::auth::ApiState> state;
  // Keeps a copy of the state the server was built with, which gives the test access to the API's
  // own connection. The callback refers to a local variable, so it is cleared right after the
  // start.
  api::server::set_state_observer([&](const api::auth::ApiState& s) { state = s; });
  ASSERT_TRUE(start());
  api::server::set_state_observer(nullptr);
  ASSERT_TRUE(state);
  // The guard is destroyed while the exception unwinds, which marks the lock as poisoned. From
  // then on, taking it reports an error instead of giving access to the connection.
  try {
    auto held = state->db->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  using api::Handler;
  // The handlers are called directly with valid parameters and bodies, so each gets past its input
  // checks and reaches the lock.
  struct Case {
    const char* name;
    Handler handler;
    std::vector<std::pair<std::string, std::string>> params;
    std::string body;
  } cases[] = {
      {"list", api::routes_sessions::list, {}, ""},
      {"get", api::routes_sessions::get, {{"id", "1"}}, ""},
      {"update", api::routes_sessions::update, {{"id", "1"}}, R"({"title":"x"})"},
      {"delete", api::routes_sessions::remove, {{"id", "1"}}, ""},
      {"transcript", api::routes_sessions::get_transcript, {{"id", "1"}}, ""},
      {"transcript text", api::routes_sessions::get_transcript_text, {{"id", "1"}}, ""},
      {"context", api::routes_sessions::get_context, {{"id", "1"}}, ""},
      {"transcribe", api::routes_sessions::transcribe, {{"id", "1"}}, ""},
      {"summaries", api::routes_summaries::list, {{"session_id", "1"}}, ""},
      {"summary", api::routes_summaries::get, {{"session_id", "1"}, {"summary_id", "1"}}, ""},
      {"summarize", api::routes_summaries::summarize, {{"session_id", "1"}}, R"({"template_id":1})"},
      {"templates", api::routes_templates::list, {}, ""},
  };
  for (auto& c : cases) {
    api::RouteRequest req;
    req.params = c.params;
    // Stands in for the HTTP layer's header lookup and knows content-type alone, in lower case.
    // The returned view points at a string literal, so it stays valid after the call.
    req.header = [](std::string_view name) -> std::optional<std::string_view> {
      if (name == "content-type") return "application/json";
      return std::nullopt;
    };
    // The coroutine reads the body from the closure, not from a copy of its own, so the closure
    // must outlive the task. It is held by req, which lives until block_on has returned.
    req.read_body = [body = c.body]() -> runtime::Task<std::expected<std::string, api::types::BodyRefusal>> {
      co_return body;
    };
    auto answer = app->runtime().block_on(c.handler(*state, req));
    EXPECT_EQ(answer.status, 500u) << c.name;
    EXPECT_EQ(answer.body, error("Lock error")) << c.name;
  }
  // The transcribe and summarize handlers must stop at the lock error without starting a job.
  EXPECT_EQ(lines_with("API-triggered"), 0u);
}

}  // namespace
}  // namespace parlowen::test
