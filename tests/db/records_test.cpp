// Record reads and writes: settings, catalogue, segments, summaries, sessions and API tokens.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "api/auth.h"
#include "db/api_tokens.h"
#include "db/connection.h"
#include "db/models.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/settings.h"
#include "db/summaries.h"
#include "db_fixture.h"

namespace parlowen::test {
namespace {

using Records = PreparedDb;
using db::segments::NewSegment;

TEST_F(Records, SettingsGetSetAndGetAll) {
  EXPECT_EQ(*db::settings::get(conn, "api_port"), "9876");
  // The outer result tells whether the read worked, the inner optional whether the key exists. A
  // missing key is therefore a success without a value.
  EXPECT_EQ(*db::settings::get(conn, "no_such_key"), std::nullopt);

  ASSERT_TRUE(db::settings::set(conn, "api_port", "9900"));
  ASSERT_TRUE(db::settings::set(conn, "custom_key", "x"));
  EXPECT_EQ(*db::settings::get(conn, "api_port"), "9900");
  // The second write to an existing key replaced its row instead of adding one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE key = 'api_port'"), 1);

  auto all = db::settings::get_all(conn);
  ASSERT_TRUE(all);
  // 15 seeded settings plus custom_key; the change to api_port added none.
  EXPECT_EQ(all->size(), 16u);
  EXPECT_EQ(all->at("custom_key"), "x");
  EXPECT_EQ(all->at("time_format"), "24h");
}

TEST(SettingsSwitches, EachRuleOnlyTakesTheExactTrue) {
  // The bool is the answer for a switch that defaults to on. The exact text "true" turns it on,
  // and so does a missing value; other spellings and the empty text turn it off.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"true", true}, {"True", false}, {"TRUE", false},
      {"yes", false},       {"1", false},   {"", false},     {"false", false},
  };
  for (const auto& [value, missing_or_true] : cases) {
    EXPECT_EQ(db::settings::is_on(db::settings::kAutoTranscribe, value), missing_or_true)
        << value.value_or("<missing>");
    // Here a missing value means off, so the expected answer differs from the one above just in
    // the first case.
    EXPECT_EQ(db::settings::is_on(db::settings::kSetupCompleted, value), value == std::optional<std::string>("true"))
        << value.value_or("<missing>");
    // This key is not a switch, so even "true" does not turn it on.
    EXPECT_FALSE(db::settings::is_on(db::settings::kTimeFormat, value));
  }
}

TEST_F(Records, CatalogueListsAndSelection) {
  auto names = [](const std::vector<db::models::ModelRecord>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.display_name);
    return out;
  };
  auto llms = db::models::get_by_type(conn, "summarization");
  ASSERT_TRUE(llms);
  // The list is ordered by display name, so the comparison depends on the order as well as on the
  // names.
  EXPECT_EQ(names(*llms), (std::vector<std::string>{"Llama 3.2 3B (Lite)", "Phi-4 Mini (Long Context)",
                                                    "Qwen3 4B (Default)", "Qwen3 8B (Quality)"}));
  auto all = db::models::get_all(conn);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8u);
  // The full list is grouped by type, with summarization before transcription.
  EXPECT_EQ(all->front().model_type, "summarization");
  EXPECT_EQ(all->back().model_type, "transcription");

  // Nothing is selected or ready after seeding, which the steps below rely on: they change the
  // status and the selection one at a time.
  EXPECT_EQ(*db::models::get_selected(conn, "transcription"), std::nullopt);
  EXPECT_FALSE(*db::models::has_ready_model(conn, "transcription"));

  exec("UPDATE models SET status = 'ready', file_path = 'whisper/ggml-tiny.en.bin' WHERE id = 'whisper-tiny-en'");
  EXPECT_TRUE(*db::models::has_ready_model(conn, "transcription"));
  // Readiness is judged per type: a ready transcription model does not count for summarization.
  EXPECT_FALSE(*db::models::has_ready_model(conn, "summarization"));

  ASSERT_TRUE(db::models::select_model(conn, "whisper-tiny-en", "transcription"));
  // Selecting a second model of the type clears the first, so one selected row remains. This model
  // was not made ready, which shows that selecting does not ask for the status.
  ASSERT_TRUE(db::models::select_model(conn, "whisper-small-en", "transcription"));
  auto selected = db::models::get_selected(conn, "transcription");
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ((*selected)->id, "whisper-small-en");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM models WHERE is_selected = 1"), 1);

  // An id of the other type: clears the given type's selection and marks the other model.
  ASSERT_TRUE(db::models::select_model(conn, "qwen3-4b-q4", "transcription"));
  EXPECT_EQ(*db::models::get_selected(conn, "transcription"), std::nullopt);
  // The mark goes by id and the clearing by the given type, so the two can touch different types.
  EXPECT_EQ((*db::models::get_selected(conn, "summarization"))->id, "qwen3-4b-q4");

  auto tiny = db::models::get_by_id(conn, "whisper-tiny-en");
  ASSERT_TRUE(tiny && *tiny);
  EXPECT_EQ((*tiny)->file_path, "whisper/ggml-tiny.en.bin");
  EXPECT_EQ((*tiny)->status, "ready");
  EXPECT_EQ((*tiny)->file_size_bytes, 75000000);
  EXPECT_EQ((*tiny)->sha256_hash, std::nullopt);
  EXPECT_EQ(*db::models::get_by_id(conn, "nope"), std::nullopt);

  // Any non-zero selection flag reads as selected; a NULL in a required column fails the whole read.
  exec("UPDATE models SET is_selected = 7 WHERE id = 'whisper-tiny-en'");
  EXPECT_TRUE((*db::models::get_by_id(conn, "whisper-tiny-en"))->is_selected);
  exec("UPDATE models SET download_url = NULL WHERE id = 'qwen3-8b-q4'");
  auto broken = db::models::get_all(conn);
  ASSERT_FALSE(broken);
  // One unreadable row makes the list an error rather than a shorter list.
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Database);
}

TEST(ModelLimits, MetadataOrDefaults) {
  struct Case {
    std::optional<std::string> metadata;
    std::uint32_t max_tokens;
    std::uint32_t context_size;
  };
  // Each limit is read on its own, so one can come from the metadata while the other takes its
  // default of 1024 or 4096. Negative numbers and strings give the default. A number too large for
  // 32 bits wraps: 4294967297 is 2^32 + 1 and gives 1.
  const std::vector<Case> cases = {
      {std::nullopt, 1024, 4096},
      {"not json", 1024, 4096},
      {"[1, 2]", 1024, 4096},
      {R"({"max_tokens":1536,"context_size":8192})", 1536, 8192},
      {R"({"max_tokens":-5,"context_size":4096.0})", 1024, 4096},
      {R"({"max_tokens":"512","context_size":null})", 1024, 4096},
      {R"({"max_tokens":4294967297})", 1, 4096},
      {R"({"context_size":32768})", 1024, 32768},
  };
  for (const auto& c : cases) {
    db::models::ModelRecord m;
    m.metadata = c.metadata;
    EXPECT_EQ(db::models::get_max_tokens(m), c.max_tokens) << c.metadata.value_or("<none>");
    EXPECT_EQ(db::models::get_context_size(m), c.context_size) << c.metadata.value_or("<none>");
  }
}

TEST_F(Records, CatalogueLimitsOfTheSeededModels) {
  // The context size comes first and the token limit second, the reverse of the order in the test
  // above; both are plain integers, so a swap would compile.
  const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> expected = {
      {"llama-3.2-3b-q4", 4096, 1024},
      {"qwen3-4b-q4", 8192, 1536},
      {"qwen3-8b-q4", 8192, 1536},
      {"phi-4-mini-q4", 32768, 2048},
  };
  for (const auto& [id, context, tokens] : expected) {
    auto m = db::models::get_by_id(conn, id);
    // First the read must have worked, then the row must exist; the double dereference below needs
    // both.
    ASSERT_TRUE(m && *m) << id;
    EXPECT_EQ(db::models::get_context_size(**m), context) << id;
    EXPECT_EQ(db::models::get_max_tokens(**m), tokens) << id;
  }
}

// Makes a segment without a speaker label or confidence, for tests that care about times and text
// alone.
NewSegment seg(std::int64_t session, std::int64_t start, std::int64_t end, std::string text) {
  return NewSegment{session, std::nullopt, start, end, std::move(text), std::nullopt};
}

TEST_F(Records, SegmentBatchInsertAndReadBack) {
  const auto sid = new_session();
  EXPECT_TRUE(db::segments::get_by_session(conn, sid)->empty());
  // An unknown session reads as an empty list, not as an error, just like a session without
  // segments.
  EXPECT_TRUE(db::segments::get_by_session(conn, 9999)->empty());
  // An empty batch succeeds and needs no special care from callers.
  ASSERT_TRUE(db::segments::insert_batch(conn, {}));

  // The first and third entries share session, start and end, so the later text replaces the
  // earlier one: four entries leave three rows. They are given out of order to show that reading
  // sorts them by start time.
  ASSERT_TRUE(db::segments::insert_batch(conn, {seg(sid, 2000, 3000, "second"),
                                                seg(sid, 0, 1000, "first"),
                                                seg(sid, 2000, 3000, "second, corrected"),
                                                {sid, "Speaker 1", 4000, 5000, "third", 0.5}}));
  auto rows = db::segments::get_by_session(conn, sid);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].text, "first");
  EXPECT_EQ((*rows)[1].text, "second, corrected");
  EXPECT_EQ((*rows)[2].speaker_label, "Speaker 1");
  EXPECT_EQ((*rows)[2].confidence, 0.5);
  EXPECT_EQ((*rows)[0].speaker_label, std::nullopt);
  EXPECT_EQ((*rows)[0].session_id, sid);

  // A later batch with a stored session/start/end replaces the row under a new id.
  const auto old_id = (*rows)[0].id;
  ASSERT_TRUE(db::segments::insert_batch(conn, {seg(sid, 0, 1000, "first, again")}));
  rows = db::segments::get_by_session(conn, sid);
  EXPECT_EQ((*rows)[0].text, "first, again");
  // The id changes on replacement, so an id kept from before no longer finds the segment.
  EXPECT_NE((*rows)[0].id, old_id);
}

TEST_F(Records, SegmentBatchWithAFailingRowLeavesNothing) {
  const auto sid = new_session();
  std::vector<NewSegment> batch;
  // Entry 4 names a session that does not exist and breaks the foreign key. Entries 0 to 3 are
  // valid and go in before it, so a count of zero afterwards proves that they were rolled back.
  for (int i = 0; i < 8; ++i) batch.push_back(seg(i == 4 ? sid + 100 : sid, i * 1000, i * 1000 + 900, "line"));
  auto r = db::segments::insert_batch(conn, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM segments"), 0);

  // The connection is usable afterwards: no transaction was left open.
  batch[4].session_id = sid;
  // With the bad entry mended, the same batch stores its 8 rows. A transaction left open by the
  // failure would make this call fail, as the next test shows.
  ASSERT_TRUE(db::segments::insert_batch(conn, batch));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM segments"), 8);
}

TEST_F(Records, SegmentBatchRefusesToNestInAnOpenTransaction) {
  const auto sid = new_session();
  exec("BEGIN");
  // The batch opens a transaction of its own, which SQLite refuses inside another. Callers must
  // therefore finish theirs first.
  auto r = db::segments::insert_batch(conn, {seg(sid, 0, 1, "x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Database error: cannot start a transaction within a transaction");
  // This succeeds just because the refused call left the outer transaction open; ending it remains
  // the caller's job.
  exec("ROLLBACK");
}

TEST_F(Records, DeletesCascadeToSegmentsAndSummaries) {
  const auto keep = new_session("keep");
  const auto gone = new_session("gone");
  // Both sessions get two segments and one summary, so half of the 4 segments and 2 summaries must
  // survive the deletion.
  for (auto sid : {keep, gone}) {
    ASSERT_TRUE(db::segments::insert_batch(conn, {seg(sid, 0, 1, "a"), seg(sid, 1, 2, "b")}));
    ASSERT_TRUE(db::summaries::insert(conn, sid, 4, "General", "# Summary", std::nullopt, std::nullopt));
  }
  exec("DELETE FROM sessions WHERE id = ?1", gone);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM segments"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM summaries"), 1);
  EXPECT_FALSE(*db::summaries::has_summaries(conn, gone));

  // Deleting a template keeps its summaries, without the template id but with its name.
  exec("DELETE FROM summary_templates WHERE id = 4");
  auto left = db::summaries::get_by_session(conn, keep);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  // The name is stored in the summary itself, so it outlives the template, while the reference to
  // it is cleared.
  EXPECT_EQ(left->front().template_id, std::nullopt);
  EXPECT_EQ(left->front().template_name, "General");
}

TEST_F(Records, SummariesInsertListAndCount) {
  const auto sid = new_session();
  EXPECT_FALSE(*db::summaries::has_summaries(conn, sid));
  auto first = db::summaries::insert(conn, sid, 1, "Action Items", "- [ ] ship it", "Qwen3 4B (Default)", 1234);
  ASSERT_TRUE(first);
  // A summary may have no template, model or duration; these are stored as NULL and read back as
  // no value.
  auto second = db::summaries::insert(conn, sid, std::nullopt, "Custom", "text", std::nullopt, std::nullopt);
  ASSERT_TRUE(second);
  // Insert answers the id of the new row, which the later steps use to address it.
  EXPECT_GT(*second, *first);
  // Make the first one older so that the newest-first order is defined.
  exec("UPDATE summaries SET created_at = '2020-01-01 00:00:00' WHERE id = ?1", *first);

  auto list = db::summaries::get_by_session(conn, sid);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, *second);
  EXPECT_EQ((*list)[0].template_id, std::nullopt);
  EXPECT_EQ((*list)[0].model_used, std::nullopt);
  EXPECT_TRUE(std::regex_match((*list)[0].created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << (*list)[0].created_at;
  // Compares the whole record in member order, so the given creation time also shows that the
  // stored text is returned unchanged.
  EXPECT_EQ((*list)[1], (db::summaries::Summary{*first, sid, 1, "Action Items", "- [ ] ship it", "Qwen3 4B (Default)",
                                                1234, "2020-01-01 00:00:00"}));
  EXPECT_TRUE(*db::summaries::has_summaries(conn, sid));

  exec("DELETE FROM summaries WHERE session_id = ?1", sid);
  EXPECT_FALSE(*db::summaries::has_summaries(conn, sid));
}

TEST_F(Records, SessionDurationAndTranscriptionRatio) {
  const auto sid = new_session();
  auto none = db::sessions::get_duration_seconds(conn, sid);
  ASSERT_TRUE(none);
  // A session without a duration gives a success with no value, whereas an unknown session below
  // is an error. Callers can tell the two apart.
  EXPECT_EQ(*none, std::nullopt);

  auto missing = db::sessions::get_duration_seconds(conn, 9999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Database error: Query returned no rows");

  // With no usable session there is no average, rather than zero.
  EXPECT_EQ(*db::sessions::avg_transcription_ratio(conn), std::nullopt);
  // 30000 ms for 100 s of audio is 30 / 100 = 0.3.
  exec("UPDATE sessions SET duration_seconds = 100.0, transcription_duration_ms = 30000 WHERE id = ?1", sid);
  exec("INSERT INTO sessions (duration_seconds, transcription_duration_ms) VALUES (10, 1000)");  // ratio 0.1
  exec("INSERT INTO sessions (duration_seconds, transcription_duration_ms) VALUES (0, 5000)");   // no audio time
  exec("INSERT INTO sessions (duration_seconds, transcription_duration_ms) VALUES (NULL, 5000)");
  exec("INSERT INTO sessions (duration_seconds) VALUES (60)");  // never transcribed
  EXPECT_DOUBLE_EQ(**db::sessions::get_duration_seconds(conn, sid), 100.0);
  // The mean of the single ratios, (0.3 + 0.1) / 2 = 0.2, not total time over total audio, which
  // would be 31 / 110, about 0.28. The rows with zero or missing values are left out, which also
  // avoids a division by zero.
  EXPECT_DOUBLE_EQ(**db::sessions::avg_transcription_ratio(conn), 0.2);
}

TEST_F(Records, ApiTokenCreateListAndActive) {
  auto first = db::api_tokens::create(conn, "prlw_first", "Client A", "for tests");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->client_description, "for tests");
  EXPECT_TRUE(first->is_active);
  EXPECT_EQ(first->last_used_at, std::nullopt);
  EXPECT_EQ(first->expires_at, std::nullopt);
  // The answered record carries local RFC 3339 time; the row keeps its UTC default.
  EXPECT_TRUE(std::regex_match(first->created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
      << first->created_at;

  auto second = db::api_tokens::create(conn, "prlw_second", "Client B", std::nullopt);
  ASSERT_TRUE(second);
  // The token is unique in the table whatever the client is called, so a repeat is refused and
  // stores nothing, as the count of two below confirms.
  auto dup = db::api_tokens::create(conn, "prlw_first", "Client C", std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "Database error: UNIQUE constraint failed: api_tokens.token");

  // While both are active the earlier token is answered; once it is switched off, the next one
  // takes its place.
  EXPECT_EQ((*db::api_tokens::get_active(conn))->token, "prlw_first");
  exec("UPDATE api_tokens SET is_active = 0 WHERE id = ?1", first->id);
  EXPECT_EQ((*db::api_tokens::get_active(conn))->token, "prlw_second");

  auto all = db::api_tokens::get_all(conn);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Rows read back hold SQLite's own format, with a space and no offset, unlike the record that
  // create() answered. The two texts must not be compared directly.
  for (const auto& t : *all) {
    EXPECT_TRUE(std::regex_match(t.created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << t.created_at;
  }
  // Inactive tokens stay in the full list, marked as such.
  EXPECT_FALSE(
      std::find_if(all->begin(), all->end(), [](const auto& t) { return t.token == "prlw_first"; })->is_active);
}

TEST_F(Records, ApiTokenRegenerateReplacesEveryToken) {
  ASSERT_TRUE(db::api_tokens::create(conn, "prlw_old1", "A", std::nullopt));
  ASSERT_TRUE(db::api_tokens::create(conn, "prlw_old2", "B", std::nullopt));
  auto fresh = db::api_tokens::regenerate(conn, api::auth::generate_token());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->client_name, "Parlowen");
  EXPECT_EQ(fresh->client_description, std::nullopt);
  EXPECT_EQ(fresh->token.size(), 69u);

  auto all = db::api_tokens::get_all(conn);
  // Both old tokens are deleted, not merely switched off: one row is left.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().token, fresh->token);
  EXPECT_TRUE(all->front().is_active);
  EXPECT_EQ(*db::api_tokens::find_active(conn, "prlw_old1"), std::nullopt);
  EXPECT_TRUE(*db::api_tokens::find_active(conn, fresh->token));
}

TEST_F(Records, ApiTokenRegenerateThatFailsKeepsTheOldTokens) {
  ASSERT_TRUE(db::api_tokens::create(conn, "prlw_old", "A", std::nullopt));
  // The trigger makes the insert of the new token fail. The old one survives just if its deletion
  // and the insert share a transaction that is rolled back together.
  exec("CREATE TRIGGER no_new_tokens BEFORE INSERT ON api_tokens BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto r = db::api_tokens::regenerate(conn, api::auth::generate_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Database error: disk says no");
  EXPECT_TRUE(*db::api_tokens::find_active(conn, "prlw_old"));
}

TEST(SecondConnection, SeesTheRowsOfTheFirstAndWaitsForItsLock) {
  // Declared first, so destroyed last: both connections are closed before the directory goes.
  TempDir dir;
  auto app = startup::prepare_database(dir / "data");
  ASSERT_TRUE(app) << app.error();
  auto api = db::connection::open(dir / "data");
  ASSERT_TRUE(api) << api.error();

  ASSERT_TRUE(db::api_tokens::create(*app, "prlw_shared", "A", std::nullopt));
  // The row was committed by the first connection, so the second sees it without being reopened.
  EXPECT_TRUE(*db::api_tokens::find_active(*api, "prlw_shared"));

  // A write while the other connection holds the write lock waits instead of failing at once.
  ASSERT_TRUE(app->execute_batch("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('k', 'v')"));
  // The lock is held for 300 ms on another thread, since the write below blocks this one. That is
  // short enough for the connection's 5 s wait.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)app->execute_batch("COMMIT");
  });
  auto write = db::settings::set(*api, "k", "w");
  // Joined before the assertion, because leaving with a joinable thread would end the process.
  release.join();
  ASSERT_TRUE(write) << write.error();
  // The waiting write came after the commit of "v" and replaced it, so the last writer's value
  // stands.
  EXPECT_EQ(*db::settings::get(*app, "k"), "w");
}

}  // namespace
}  // namespace parlowen::test
