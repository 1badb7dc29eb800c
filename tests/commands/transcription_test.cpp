/*
 * Drives a whole transcription from a stored session to its segments, with small generated Whisper
 * models and real WAV files in the folders of a fake app. A typical test selects a model, adds a
 * session with its recording, runs the command to its end and then checks the answer, the session
 * row, the files and the events sent. Failures come in three groups: refusals before the session
 * is touched, errors while the audio or model is used, and errors in the final write. Separate
 * tests cover storing, reading, estimating and the model's language without running a model.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <whisper.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include "commands/session.h"
#include "commands/transcription.h"
#include "db/segments.h"
#include "db/settings.h"
#include "fixtures/whisper_model.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/recorded_session.h"

namespace parlowen::test {
namespace {

using namespace commands::transcription;
using db::segments::NewSegment;
using db::segments::Segment;

constexpr const char* kNoModel = "No transcription model selected. Please download one in Settings.";

// Gives a fixed text for a success, so a test that expected an error fails with a readable
// mismatch instead of reading error() from a result that has none.
template <class T>
std::string error_of(const commands::CommandResult<T>& r) {
  return r ? std::string("(no error)") : r.error();
}

// Generated once for the whole program; each test links them into its own cache folder.
class Models {
 public:
  // The function-local static is built on the first call, which writes both models whichever kind
  // is asked for. Tests copy these files and must not change them in place, because later tests
  // use them too.
  static const std::filesystem::path& get(WhisperModelKind kind) {
    static Models models;
    return kind == WhisperModelKind::English ? models.english_ : models.multi_;
  }

 private:
  Models() {
    english_ = dir_ / "english.bin";
    multi_ = dir_ / "multi.bin";
    write_whisper_model(english_, {WhisperModelKind::English});
    write_whisper_model(multi_, {WhisperModelKind::Multilingual});
  }
  TempDir dir_;
  std::filesystem::path english_;
  std::filesystem::path multi_;
};

class TranscribeSession : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the cost of generating the models does not
  // fall into one of the tests.
  static void SetUpTestSuite() {
    use_few_cpus(2);
    (void)Models::get(WhisperModelKind::English);
  }

  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }

  std::filesystem::path recordings() { return app->dir() / "data" / "recordings"; }
  std::filesystem::path whisper_dir() { return app->dir() / "cache" / "models" / "whisper"; }

  // The folder is created first, as a fresh app need not have it yet.
  void write_recording(const std::string& name, double seconds) {
    std::filesystem::create_directories(recordings());
    write_test_recording(recordings() / name, seconds);
  }

  // A missing file name or duration is stored as NULL. The status starts as "completed", so a run
  // that is refused early can be recognised by the status being unchanged.
  std::int64_t add_session(const std::optional<std::string>& file, std::optional<double> duration,
                           const std::string& status = "completed") {
    EXPECT_TRUE(app->db().execute(
        "INSERT INTO sessions (title, audio_file_path, status, duration_seconds, created_at) VALUES ('Recording', ?1, "
        "?2, ?3, '2025-03-14T09:26:53+01:00')",
        file, status, duration));
    return app->db().last_insert_rowid();
  }

  // A recorded session with its WAV file.
  std::int64_t recorded(const std::string& name, double seconds = 2.0) {
    // The stored duration equals the real length of the audio; tests that need the two to differ
    // change the row afterwards.
    write_recording(name, seconds);
    return add_session(name, seconds);
  }

  // Puts a generated model in the cache and selects it under a catalogue id.
  void select(const std::string& id, WhisperModelKind kind, const std::string& file = "ggml-test.bin") {
    // Overwriting matters: some tests delete or damage the copy and call this again to get an
    // intact one. The path stored in the database starts with "whisper/" and is relative to the
    // models folder, not to the cache folder.
    std::filesystem::create_directories(whisper_dir());
    std::filesystem::copy_file(Models::get(kind), whisper_dir() / file,
                               std::filesystem::copy_options::overwrite_existing);
    // The catalogue's size stays: it is for display only, whatever the file's size.
    ASSERT_TRUE(app->db().execute("UPDATE models SET status = 'ready', is_selected = 1, file_path = ?1 WHERE id = ?2",
                                  "whisper/" + file, id));
  }

  // The command is asynchronous; block_on waits for its result, so the checks that follow see the
  // finished state.
  commands::CommandResult<std::vector<Segment>> run(std::int64_t id) {
    return app->runtime().block_on(transcribe_session(app, id));
  }

  std::string status(std::int64_t id) {
    // The handle gets a name so that it outlives the statement made from it; locals are destroyed
    // in reverse order, the statement first. The session must exist, because the result is
    // dereferenced unchecked.
    auto held = app->db();
    auto st = held.query("SELECT status FROM sessions WHERE id = ?1", id);
    return *st->one([](db::Row& r) { return r.text(0); });
  }
  // A column name cannot be bound as a parameter, so it is joined into the SQL; pass fixed names
  // only. The cast lets one helper read numbers and text alike, and NULL stays NULL and comes back
  // as nullopt.
  std::optional<std::string> column(std::int64_t id, const std::string& name) {
    auto held = app->db();
    auto st = held.query("SELECT CAST(" + name + " AS TEXT) FROM sessions WHERE id = ?1", id);
    return *st->one([](db::Row& r) { return r.opt_text(0); });
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.name);
    return out;
  }

  // Equal start times and segments of zero length are accepted. An empty list passes too, so a
  // test that needs words must check for that itself.
  static void expect_in_time_order(const std::vector<Segment>& segments, std::int64_t session_id) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].session_id, session_id);
      EXPECT_FALSE(segments[i].text.empty());
      EXPECT_LE(segments[i].start_time_ms, segments[i].end_time_ms);
      if (i > 0) {
        EXPECT_LE(segments[i - 1].start_time_ms, segments[i].start_time_ms);
      }
    }
  }

  void TearDown() override { FakeApp::release(app); }

  std::shared_ptr<FakeApp> app;
};

TEST_F(TranscribeSession, EnglishModelStoresSegmentsTimeAndNoLanguage) {
  select("whisper-small-en", WhisperModelKind::English);
  const auto id = recorded("recording_a.wav", 2.0);
  // An earlier run left a language and a segment that the new run replaces.
  ASSERT_TRUE(app->db().execute("UPDATE sessions SET language = 'de' WHERE id = ?1", id));
  ASSERT_TRUE(db::segments::insert_batch(app->db(), {{id, std::nullopt, 99000, 99500, "old words", 0.5}}));

  auto r = run(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->empty());
  expect_in_time_order(*r, id);
  for (const auto& s : *r) EXPECT_NE(s.text, "old words");
  // The answer must match what is stored, ids included, so a caller can use it without reading the
  // transcript again.
  EXPECT_EQ(*r, *get_transcript(*app, id));

  EXPECT_EQ(status(id), "completed");
  EXPECT_TRUE(column(id, "transcription_duration_ms"));
  EXPECT_FALSE(column(id, "language"));                                    // the model's language is fixed
  EXPECT_TRUE(std::filesystem::exists(recordings() / "recording_a.wav"));  // keep_audio_files is "true"
  EXPECT_EQ(column(id, "audio_file_path"), "recording_a.wav");

  // The first change marks the start of the run and the last its end, with the estimate between
  // them. 600.0 is 2.0 s * 1000 * 0.3, the default ratio, since a fresh database has no earlier
  // run to measure.
  const auto events = app->events();
  ASSERT_EQ(event_names(), (std::vector<std::string>{"session-changed", "transcription-estimate", "session-changed"}));
  EXPECT_EQ(events[0].payload, id);
  EXPECT_EQ(events[1].payload.dump(),
            R"({"session_id":)" + std::to_string(id) + R"(,"estimate_ms":600.0,"based_on_history":false})");
  EXPECT_EQ(events[2].payload, id);
}

TEST_F(TranscribeSession, MultilingualModelStoresTheDetectedLanguage) {
  select("whisper-large-v3-turbo-q5", WhisperModelKind::Multilingual);
  ASSERT_TRUE(db::settings::set(app->db(), "keep_audio_files", "false"));
  const auto first = recorded("recording_b.wav", 2.0);

  // Created before the run, so that the lines logged during it are counted.
  LogCapture logs;
  auto r = run(first);
  ASSERT_TRUE(r) << r.error();
  expect_in_time_order(*r, first);
  const auto language = column(first, "language");
  ASSERT_TRUE(language);
  // whisper_lang_id answers -1 for a code it does not know. Which language is detected is left
  // open, as the model is generated and its choice carries no meaning.
  EXPECT_GE(whisper_lang_id(language->c_str()), 0) << *language;
  EXPECT_EQ(logs.count("INFO parlowen_lib::commands::transcription: Stored detected language '" + *language +
                       "' for session " + std::to_string(first)),
            1u);

  // The user keeps no audio: the file and its name are gone.
  const auto wav = recordings() / "recording_b.wav";
  EXPECT_FALSE(std::filesystem::exists(wav));
  EXPECT_FALSE(column(first, "audio_file_path"));
  EXPECT_EQ(logs.count("INFO parlowen_lib::commands::transcription: Cleaned up audio file \"" + wav.string() + "\""),
            1u);

  // The next estimate uses the measured ratio.
  const auto ms = std::stod(*column(first, "transcription_duration_ms"));
  const auto second = recorded("recording_c.wav", 1.0);
  // The file holds one second but the row now says 60, which shows that the estimate follows the
  // stored duration. The first run took ms for 2000 ms of audio: if ms were 100, the ratio would
  // be 0.05 and the estimate 60 * 1000 * 0.05 = 3000.
  app->db().execute("UPDATE sessions SET duration_seconds = 60 WHERE id = ?1", second);
  ASSERT_TRUE(run(second));
  const auto estimates = app->events("transcription-estimate");
  ASSERT_EQ(estimates.size(), 2u);
  EXPECT_EQ(estimates[1].payload["session_id"], second);
  EXPECT_DOUBLE_EQ(estimates[1].payload["estimate_ms"].get<double>(), 60.0 * 1000.0 * (ms / 2000.0));
  EXPECT_EQ(estimates[1].payload["based_on_history"], true);
}

// A missing setting keeps the audio, but a value that is present must be exactly "true": "TRUE"
// and "1" both delete the file. When the file goes, its name leaves the session row as well.
TEST_F(TranscribeSession, AudioIsDeletedUnlessKeepAudioFilesIsExactlyTrue) {
  select("whisper-tiny-en", WhisperModelKind::English);
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"true", true}, {"false", false}, {"TRUE", false}, {"1", false}};
  int n = 0;
  for (const auto& [setting, kept] : cases) {
    SCOPED_TRACE(setting.value_or("(missing)"));
    if (setting) {
      ASSERT_TRUE(db::settings::set(app->db(), "keep_audio_files", *setting));
    } else {
      ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = 'keep_audio_files'"));
    }
    // Every case gets its own file, so a recording kept by an earlier case cannot be mistaken for
    // this one.
    const std::string name = "recording_" + std::to_string(n++) + ".wav";
    const auto id = recorded(name, 1.0);
    auto r = run(id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::filesystem::exists(recordings() / name), kept);
    EXPECT_EQ(column(id, "audio_file_path").has_value(), kept);
    EXPECT_EQ(status(id), "completed");
  }
}

// Without a duration there is nothing to multiply by the ratio, so the estimate is skipped and the
// run goes on as usual.
TEST_F(TranscribeSession, UnknownDurationSendsNoEstimate) {
  select("whisper-small-en", WhisperModelKind::English);
  write_recording("recording_d.wav", 1.0);
  const auto id = add_session("recording_d.wav", std::nullopt);
  ASSERT_TRUE(run(id));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"session-changed", "session-changed"}));
}

// The order of the steps matters, as each one removes the obstacle that the previous one met. No
// model is selected for the first four runs, so the answers about a missing session and missing
// audio also show that the session is checked before the model.
TEST_F(TranscribeSession, RefusedBeforeStartingLeaveTheSessionAlone) {
  const auto id = recorded("recording_e.wav");

  auto r = run(id);
  EXPECT_EQ(error_of(r), kNoModel);

  auto r2 = run(9999);
  EXPECT_EQ(error_of(r2), "Session not found: Query returned no rows");

  // A plain sentence for a session without audio: one never stored, one deleted as the window does.
  const auto no_audio = add_session(std::nullopt, 10.0);
  EXPECT_EQ(error_of(run(no_audio)), "Session has no audio");
  const auto deleted = recorded("recording_d.wav");
  ASSERT_TRUE(commands::session::delete_session_audio(*app, deleted));
  // Counted after the deletion, which may send events of its own. The runs from here on must add
  // none.
  const auto deletes_events = app->events().size();
  EXPECT_EQ(error_of(run(deleted)), "Session has no audio");

  ASSERT_TRUE(app->db().execute(
      "UPDATE models SET status = 'ready', is_selected = 1, file_path = NULL WHERE id = 'whisper-small-en'"));
  auto r4 = run(id);
  EXPECT_EQ(error_of(r4), "Transcription model file not found on disk");

  select("whisper-small-en", WhisperModelKind::English);
  // A name that leads out of the recordings folder is refused before anything is opened, although
  // a model is ready by now.
  const auto escaping = add_session("../parlowen.db", 10.0);
  auto r5 = run(escaping);
  EXPECT_EQ(error_of(r5), "Invalid recording file name: ../parlowen.db");

  // The shell's own text, without the prefix of its error kind.
  app->fail_data_dir(true);
  auto r6 = run(id);
  EXPECT_EQ(error_of(r6), "unknown path");
  // Switched back on before the cache folder fails, so that each error has a single possible
  // cause.
  app->fail_data_dir(false);
  app->fail_cache_dir(true);
  auto r7 = run(id);
  EXPECT_EQ(error_of(r7), "unknown path");

  // No refused run may leave a session in another status, since nothing would move it on from
  // there.
  EXPECT_EQ(status(id), "completed");
  EXPECT_EQ(status(no_audio), "completed");
  EXPECT_EQ(status(deleted), "completed");
  EXPECT_EQ(status(escaping), "completed");
  EXPECT_EQ(app->events().size(), deletes_events);
}

// These faults show up only once the run has started, so the session has already been announced as
// changed and must end as "error". The text names the failing stage after a common "Transcription
// failed: " prefix.
TEST_F(TranscribeSession, PipelineFailuresEndTheSessionInError) {
  select("whisper-small-en", WhisperModelKind::English);
  const auto model = whisper_dir() / "ggml-test.bin";
  // Taken while the model is intact. The corrupt copy is filled to the same size, so it is refused
  // for its content and not for its length.
  const auto size = std::filesystem::file_size(model);

  struct Case {
    const char* name;
    std::function<void(const std::string& wav)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"audio file missing", [&](const std::string& wav) { std::filesystem::remove(recordings() / wav); },
       "Transcription failed: Failed to open WAV file: No such file or directory"},
      {"model file missing", [&](const std::string&) { std::filesystem::remove(model); },
       "Transcription failed: Whisper model not found: " + model.string()},
      {"corrupt model", [&](const std::string&) { std::ofstream(model, std::ios::trunc) << std::string(size, 'x'); },
       "Transcription failed: Failed to load Whisper model: not a ggml Whisper model file (bad magic)"},
      {"truncated model", [&](const std::string&) { std::filesystem::resize_file(model, 1000); },
       "Transcription failed: Failed to load Whisper model: the model file is incomplete: it ends inside its mel "
       "filter bank"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the model that the previous case removed or damaged.
    select("whisper-small-en", WhisperModelKind::English);
    const std::string wav = "recording_f" + std::to_string(n++) + ".wav";
    const auto id = recorded(wav);
    // Stands for an earlier transcript, which a failed run must leave in place.
    ASSERT_TRUE(db::segments::insert_batch(app->db(), {{id, std::nullopt, 0, 500, "kept", std::nullopt}}));
    c.damage(wav);

    const auto before = app->events().size();
    auto r = run(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(status(id), "error");
    const auto events = app->events();
    // Start, estimate and end: the last event is sent on failure too, so a window showing the
    // session learns about the error.
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_EQ(events[before + 2].name, "session-changed");
    EXPECT_EQ(get_transcript(*app, id)->size(), 1u);
  }
}

// The model run succeeds here and only storing its result is refused. The second trigger looks at
// the new status, so marking the session as started or failed still works. A refused segment is
// reported with the "Database error: " prefix, a refused completion with the bare message.
TEST_F(TranscribeSession, AFailedFinalWriteEndsInErrorAndKeepsTheEarlierTranscript) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"segments", "CREATE TRIGGER refuse BEFORE INSERT ON segments BEGIN SELECT RAISE(ABORT, 'disk is full'); END;",
       "Database error: disk is full"},
      {"completion",
       "CREATE TRIGGER refuse BEFORE UPDATE OF status ON sessions WHEN NEW.status = 'completed' "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;",
       "disk is full"},
  };
  select("whisper-small-en", WhisperModelKind::English);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = recorded(std::string("recording_") + c.name + ".wav");
    // Inserted before the trigger exists, since the first trigger would refuse this row as well.
    ASSERT_TRUE(db::segments::insert_batch(app->db(), {{id, std::nullopt, 0, 500, "earlier", std::nullopt}}));
    ASSERT_TRUE(app->db().execute_batch(c.trigger));

    auto r = run(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_of(r), c.answer);
    EXPECT_EQ(status(id), "error");
    EXPECT_EQ(app->events().back().name, "session-changed");
    // The old segment can only still be here if its removal was undone together with the refused
    // insert.
    if (std::string(c.name) == "segments") {
      auto kept = get_transcript(*app, id);
      ASSERT_EQ(kept->size(), 1u);
      EXPECT_EQ((*kept)[0].text, "earlier");
    }
    // Both triggers share one name, so the first must go before the second is created.
    ASSERT_TRUE(app->db().execute_batch("DROP TRIGGER refuse"));
  }
  // SQLite answers a single row "ok" when it finds no damage, here after both rolled-back writes.
  EXPECT_EQ(*app->db().query("PRAGMA integrity_check")->one([](db::Row& r) { return r.text(0); }), "ok");
}

// A finished transcript is stored in one transaction: the old segments go, the new ones come
// and the session is completed together, or nothing changes.
TEST(StoredTranscript, OneTransactionForTheSegmentsAndTheSession) {
  auto app = FakeApp::create();
  ASSERT_TRUE(app);
  auto db = app->db();  // nothing else runs
  ASSERT_TRUE(db.execute("INSERT INTO sessions (title, status, created_at) VALUES ('s', 'transcribing', 'now')"));
  const auto id = db.last_insert_rowid();
  ASSERT_TRUE(db::segments::insert_batch(
      db, {{id, std::nullopt, 0, 10, "a", std::nullopt}, {id, std::nullopt, 10, 20, "b", std::nullopt}}));
  // Packs status, duration and language into one string, with "-" for NULL, so one comparison
  // covers the whole session row: "completed 9 en".
  auto row = [&] {
    return *db.query(
                  "SELECT status || ' ' || IFNULL(transcription_duration_ms, '-') || ' ' || IFNULL(language, '-') "
                  "FROM sessions WHERE id = ?1",
                  id)
                ->one([](db::Row& r) { return r.text(0); });
  };

  // The second new row is refused: nothing changes.
  ASSERT_TRUE(
      db.execute_batch("CREATE TRIGGER refuse_x BEFORE INSERT ON segments WHEN NEW.text = 'x' BEGIN SELECT "
                       "RAISE(ABORT, 'refused'); END;"));
  // The first new segment is accepted and the second refused, so the rollback has to undo an
  // insert as well as the removal of "a" and "b".
  auto failed = db::segments::store_transcript(
      db, id, {{id, std::nullopt, 5, 6, "new", std::nullopt}, {id, std::nullopt, 7, 8, "x", std::nullopt}}, 9, "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.display(), "Database error: refused");
  EXPECT_TRUE(failed.error().at_segments);
  auto rows = db::segments::get_by_session(db, id);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text, "a");
  EXPECT_EQ(row(), "transcribing - -");

  // A session that is gone fails at its row.
  auto orphan = db::segments::store_transcript(db, id + 1, {}, 9, "en");
  ASSERT_FALSE(orphan);
  // There were no segments to insert, so the failure belongs to the session row. The flag lets a
  // caller tell the two steps apart.
  EXPECT_FALSE(orphan.error().at_segments);
  ASSERT_TRUE(orphan.error().error.database());
  EXPECT_EQ(orphan.error().error.database()->kind, error::DbError::Kind::NoRows);

  ASSERT_TRUE(db::segments::store_transcript(db, id, {{id, std::nullopt, 30, 40, "c", std::nullopt}}, 9, "en"));
  rows = db::segments::get_by_session(db, id);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text, "c");
  EXPECT_EQ(row(), "completed 9 en");
  // An empty transcript is a valid result: it removes "c", still completes the session, and a
  // missing language clears the "en" stored before.
  ASSERT_TRUE(db::segments::store_transcript(db, id, {}, 3, std::nullopt));
  EXPECT_TRUE(db::segments::get_by_session(db, id)->empty());
  EXPECT_EQ(row(), "completed 3 -");
}

// The segment inserted second starts at 0 ms and must come first, so ordering by id would fail
// here. An unknown session gives an empty list, not an error.
TEST(Transcript, ReadsByStartTimeAndAnswersEmptyForUnknownSessions) {
  auto app = FakeApp::create();
  ASSERT_TRUE(app);
  EXPECT_TRUE(get_transcript(*app, 4242)->empty());
  ASSERT_TRUE(app->db().execute("INSERT INTO sessions (title, status, created_at) VALUES ('s', 'completed', 'now')"));
  const auto id = app->db().last_insert_rowid();
  ASSERT_TRUE(db::segments::insert_batch(
      app->db(), {{id, "A", 2000, 3000, "second", 0.75}, {id, std::nullopt, 0, 1500, "first", std::nullopt}}));
  auto rows = get_transcript(*app, id);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(json_util::array(*rows).dump(),
            R"([{"id":2,"session_id":)" + std::to_string(id) +
                R"(,"speaker_label":null,"start_time_ms":0,"end_time_ms":1500,"text":"first","confidence":null},)"
                R"({"id":1,"session_id":)" +
                std::to_string(id) +
                R"(,"speaker_label":"A","start_time_ms":2000,"end_time_ms":3000,"text":"second","confidence":0.75}])");
  // Reading a transcript sends no events, so a window may reload it in answer to one without
  // causing another.
  EXPECT_TRUE(app->events().empty());

  // A poisoned lock answers its sentence.
  try {
    // Still held while the exception leaves the block, which poisons the lock for the read below.
    auto guard = app->state().db.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(get_transcript(*app, id)), "poisoned lock: another task failed inside");
}

// Seconds times 1000 times the ratio: 60 s gives 18000 ms at the default 0.3 and 30000 ms at a
// measured 0.5. The flag tells which of the two was used.
TEST(TranscriptionEstimate, DefaultRatioOrHistory) {
  EXPECT_EQ(estimate(7, 60.0, std::nullopt), (TranscriptionEstimate{7, 18000.0, false}));
  EXPECT_EQ(estimate(7, 60.0, 0.5), (TranscriptionEstimate{7, 30000.0, true}));
  EXPECT_EQ(to_json(estimate(3, 60.0, 0.5)).dump(),
            R"({"session_id":3,"estimate_ms":30000.0,"based_on_history":true})");
}

// Only a string under "language" counts, and "multi" means that the model has no fixed language. A
// number, a missing key, an array and text that is not JSON all give nullopt instead of an error.
TEST(ModelLanguage, FromTheMetadataString) {
  EXPECT_EQ(model_language(R"({"tier":"fast","language":"en"})"), "en");
  EXPECT_EQ(model_language(R"({"language":"de"})"), "de");
  for (const char* none : {R"({"language":"multi"})", R"({"language":7})", R"({"tier":"x"})", "not json", "[\"en\"]"}) {
    EXPECT_EQ(model_language(std::string(none)), std::nullopt) << none;
  }
  EXPECT_EQ(model_language(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace parlowen::test
