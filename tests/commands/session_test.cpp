/*
 * Exercises the session commands against a fake application that owns a real database and a
 * recordings folder. Tests insert rows with plain SQL and put files on disk separately, so a row
 * may name a file that doesn't exist. Each command is then judged by its result, the rows left
 * behind, the files on disk and the events the fake recorded. Expected failures come back as error
 * text inside the result, so tests read error() instead of catching exceptions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "commands/session.h"
#include "db/segments.h"
#include "db/summaries.h"
#include "support/fake_app.h"

namespace parlowen::test {
namespace {

using namespace commands::session;

class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }

  // Writes the row with SQL and returns its id; a missing file name is stored as NULL. The insert
  // is checked with EXPECT because ASSERT macros contain a bare return and can't be used in a
  // function that returns a value.
  std::int64_t add(const std::string& title, const std::string& created_at,
                   const std::optional<std::string>& file = std::nullopt) {
    auto r = app->db().execute(
        "INSERT INTO sessions (title, audio_file_path, status, created_at) VALUES (?1, ?2, 'completed', ?3)", title,
        file, created_at);
    EXPECT_TRUE(r);
    return app->db().last_insert_rowid();
  }

  std::filesystem::path recordings() { return *app->recordings_dir(); }

  // Creates the folder on first use. Four bytes are enough because these tests depend on the
  // file's existence, not on its audio.
  void touch(const std::string& name) {
    std::filesystem::create_directories(recordings());
    std::ofstream(recordings() / name) << "RIFF";
  }

  void TearDown() override { FakeApp::release(app); }

  std::shared_ptr<FakeApp> app;
};

TEST_F(SessionCommands, ListsNewestFirstWithTheWindowsFields) {
  EXPECT_TRUE(get_sessions(*app)->empty());
  const auto older = add("Older", "2025-03-14T09:26:53.482913+01:00", "recording_2025-03-14T09-26-53.wav");
  const auto newer = add("Newer", "2025-03-15T10:00:00+01:00");
  // Only the older row gets a duration and a language, so the two comparisons below cover both
  // filled and null fields.
  ASSERT_TRUE(app->db().execute("UPDATE sessions SET duration_seconds = 61.5, language = 'de' WHERE id = ?1", older));

  auto list = get_sessions(*app);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, newer);
  // Comparing the dumped text pins the key order and shows that absent values are written as null,
  // not left out.
  EXPECT_EQ(
      to_json((*list)[0]).dump(),
      R"({"id":)" + std::to_string(newer) +
          R"(,"title":"Newer","status":"completed","duration_seconds":null,"language":null,"audio_file_path":null,"created_at":"2025-03-15T10:00:00+01:00"})");
  EXPECT_EQ((*list)[1], (Session{older, "Older", "completed", 61.5, "de", "recording_2025-03-14T09-26-53.wav",
                                 "2025-03-14T09:26:53.482913+01:00"}));

  // One unreadable created_at must fail the whole listing instead of dropping that row, and the
  // error must not carry the "Database error: " prefix.
  ASSERT_TRUE(app->db().execute("UPDATE sessions SET created_at = 42 WHERE id = ?1", newer));
  auto broken = get_sessions(*app);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().starts_with("Database error: ")) << broken.error();
}

TEST_F(SessionCommands, OneSessionByIdOrNoneWhenGone) {
  const auto id = add("One", "2025-03-15T10:00:00+01:00", "recording_one.wav");
  add("Other", "2025-03-16T10:00:00+01:00");
  auto one = get_session(*app, id);
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(*one);
  // With newest first, back() is the session dated the 15th, so both commands must build the same
  // value for it.
  EXPECT_EQ(**one, get_sessions(*app)->back());
  ASSERT_TRUE(delete_session(*app, id));
  // A missing id is a success holding nullopt here, unlike the audio commands, which answer
  // "Session not found".
  EXPECT_EQ(*get_session(*app, id), std::nullopt);
}

TEST_F(SessionCommands, RenameAndDelete) {
  const auto id = add("Recording 14 Mar 2025 09:26", "2025-03-14T09:26:53+01:00", "recording_x.wav");
  touch("recording_x.wav");
  // Gives the session a segment and a summary, so that the delete below has dependent rows to take
  // along.
  ASSERT_TRUE(db::segments::insert_batch(app->db(), {{id, std::nullopt, 0, 1000, "hello", std::nullopt}}));
  ASSERT_TRUE(db::summaries::insert(app->db(), id, 4, "General", "# Hi", std::nullopt, std::nullopt));

  // Titles must come back unchanged: outer spaces kept, empty accepted, no length cut. The long
  // one is 2000 times 13 bytes, 26000 in all, with a two-byte letter in each repeat.
  std::string long_title;
  for (int i = 0; i < 2000; ++i) long_title += "Wöchentlich ";
  for (const std::string& title : std::vector<std::string>{"  spaced  ", "", "Weekly sync", long_title}) {
    ASSERT_TRUE(rename_session(*app, id, title));
    EXPECT_EQ(get_sessions(*app)->front().title, title);
  }
  // Renaming or deleting an unknown id succeeds without effect, and the one real session stays.
  EXPECT_TRUE(rename_session(*app, 9999, "nobody"));
  EXPECT_TRUE(delete_session(*app, 9999));
  EXPECT_EQ(get_sessions(*app)->size(), 1u);

  ASSERT_TRUE(delete_session(*app, id));
  EXPECT_TRUE(get_sessions(*app)->empty());
  EXPECT_TRUE(db::segments::get_by_session(app->db(), id)->empty());
  EXPECT_FALSE(*db::summaries::has_summaries(app->db(), id));
  // Deleting a session removes its database rows but leaves the recording on disk, and it sends no
  // event.
  EXPECT_TRUE(std::filesystem::exists(recordings() / "recording_x.wav"));
  EXPECT_TRUE(app->events().empty());
}

TEST_F(SessionCommands, AudioPathIsNullWhenThereIsNoFile) {
  const auto with_file = add("a", "2025-01-01T00:00:01+00:00", "recording_a.wav");
  const auto file_gone = add("b", "2025-01-01T00:00:02+00:00", "recording_b.wav");
  const auto no_name = add("c", "2025-01-01T00:00:03+00:00");
  touch("recording_a.wav");

  // The row stores a bare file name; the answer is the full path, given only while the file
  // exists.
  EXPECT_EQ(*get_session_audio_path(*app, with_file), (recordings() / "recording_a.wav").string());
  EXPECT_EQ(*get_session_audio_path(*app, file_gone), std::nullopt);
  EXPECT_EQ(*get_session_audio_path(*app, no_name), std::nullopt);
  EXPECT_EQ(get_session_audio_path(*app, 9999).error(), "Session not found: Query returned no rows");

  // Once the data folder can't be resolved, even a session whose file exists answers with that
  // error, not with nullopt.
  app->fail_data_dir(true);
  EXPECT_EQ(get_session_audio_path(*app, with_file).error(), "GTK error: unknown path");
}

TEST_F(SessionCommands, DeleteAudioClearsTheNameAndTellsTheWindows) {
  const auto with_file = add("a", "2025-01-01T00:00:01+00:00", "recording_a.wav");
  const auto file_gone = add("b", "2025-01-01T00:00:02+00:00", "recording_b.wav");
  const auto no_name = add("c", "2025-01-01T00:00:03+00:00");
  touch("recording_a.wav");

  // A file already gone and a row without a name both count as success, so deleting audio can be
  // repeated.
  for (auto id : {with_file, file_gone, no_name}) {
    auto r = delete_session_audio(*app, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*get_session_audio_path(*app, id), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(recordings() / "recording_a.wav"));
  // The path lookup above also answers nullopt when just the file is missing, so the column itself
  // is counted to show that the names were cleared.
  auto stored = app->db().query("SELECT COUNT(*) FROM sessions WHERE audio_file_path IS NULL")->one([](db::Row& r) {
    return r.int64(0);
  });
  EXPECT_EQ(*stored, 3);
  // One event per call, in loop order, with the bare session id as payload. The session that had
  // no name is announced too.
  auto changed = app->events("session-changed");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].payload, with_file);
  EXPECT_EQ(changed[2].payload, no_name);

  EXPECT_EQ(delete_session_audio(*app, 9999).error(), "Session not found: Query returned no rows");
  EXPECT_EQ(app->events().size(), 3u);
}

TEST_F(SessionCommands, DeleteAudioThatFailsKeepsTheRowAndSendsNothing) {
  const auto id = add("a", "2025-01-01T00:00:01+00:00", "recording_a.wav");
  touch("recording_a.wav");
  // Removing a file needs write permission on its folder, so mode 0500 makes the deletion fail
  // while the file stays visible.
  ASSERT_EQ(::chmod(recordings().c_str(), 0500), 0);
  if (::access((recordings() / "probe").c_str(), F_OK) == 0 || ::geteuid() == 0) {
    // Root ignores directory permissions; stand in with a directory of that name.
    ASSERT_EQ(::chmod(recordings().c_str(), 0700), 0);
    // The file must go before a directory can take its name. The child keeps that directory
    // non-empty, so it can't be removed by a plain remove either.
    std::filesystem::remove(recordings() / "recording_a.wav");
    std::filesystem::create_directories(recordings() / "recording_a.wav" / "inside");
  }
  // The result is kept and the mode restored before any assertion, since a failing ASSERT returns
  // at once and would leave the folder read-only.
  auto r = delete_session_audio(*app, id);
  ::chmod(recordings().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to delete audio file: ")) << r.error();
  auto rows = get_sessions(*app);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().audio_file_path, "recording_a.wav");
  EXPECT_TRUE(app->events().empty());
}

TEST_F(SessionCommands, DeleteAudioNeverRemovesADirectory) {
  const auto id = add("a", "2025-01-01T00:00:01+00:00", "recording_a.wav");
  // The directory is empty, which std::filesystem::remove would delete without complaint, so the
  // command has to tell directories from files itself.
  std::filesystem::create_directories(recordings() / "recording_a.wav");
  auto r = delete_session_audio(*app, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to delete audio file: " + std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_TRUE(std::filesystem::is_directory(recordings() / "recording_a.wav"));
  EXPECT_EQ(get_sessions(*app)->front().audio_file_path, "recording_a.wav");
  EXPECT_TRUE(app->events().empty());
}

TEST_F(SessionCommands, StoredNamesThatLeaveTheRecordingsFolderAreNotFollowed) {
  std::filesystem::create_directories(app->dir() / "data");
  std::ofstream(app->dir() / "data" / "parlowen-keep.txt") << "keep";
  // The names cover a climb to the parent, an absolute path (which replaces the left side when
  // paths are joined), a subfolder and the parent itself. Looking one up answers nullopt, while
  // deleting it is an error.
  for (const std::string name : {"../parlowen-keep.txt", "/etc/hostname", "sub/x.wav", ".."}) {
    const auto id = add("evil", "2025-01-01T00:00:04+00:00", name);
    EXPECT_EQ(*get_session_audio_path(*app, id), std::nullopt) << name;
    EXPECT_FALSE(delete_session_audio(*app, id)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(app->dir() / "data" / "parlowen-keep.txt"));
}

TEST_F(SessionCommands, PoisonedDatabaseLockAnswersItsSentence) {
  // The exception unwinds while the lock is held, which poisons it. Later commands must return the
  // sentence as an error instead of throwing.
  try {
    auto db = app->state().db.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_sessions(*app).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(rename_session(*app, 1, "x").error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(delete_session_audio(*app, 1).error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace parlowen::test
