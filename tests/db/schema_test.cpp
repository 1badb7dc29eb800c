// The database file: where it is made, its schema, its seeds, and what a second start,
// an older database and a failing start-up step do with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "db/connection.h"
#include "db/migrations.h"
#include "db/sessions.h"
#include "db/settings.h"
#include "db_fixture.h"
#include "support/small_disk.h"

namespace parlowen::test {
namespace {

struct Column {
  std::string name;
  std::string type;
  bool not_null;
  std::string default_value;  // as SQLite reports it; empty when none
  // 0 for a column outside the primary key, otherwise its position in the key counted from 1.
  int pk;
  bool operator==(const Column&) const = default;
};

// GoogleTest prints a mismatch through this operator. It finds it by argument-dependent lookup, so
// it has to stay in the same namespace as Column.
std::ostream& operator<<(std::ostream& os, const Column& c) {
  return os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " default=" << c.default_value
            << " pk=" << c.pk;
}

std::vector<Column> table_info(db::Connection& conn, const std::string& table) {
  // notnull is an SQLite keyword and has to be quoted to be read as a column name. Sorting by cid
  // keeps the declaration order, so a vector comparison checks the order of the columns too.
  auto st = conn.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid", table);
  EXPECT_TRUE(st);
  auto rows = st->collect([](db::Row& r) {
    // SQLite reports a default as SQL text, so a string default keeps its quotes: 'recording'
    // arrives with them. An empty-string default would arrive as two quote characters and cannot
    // be mixed up with the empty string used here for no default.
    return Column{r.text(0), r.text(1), r.int64(2) != 0, r.opt_text(3).value_or(""), static_cast<int>(r.int64(4))};
  });
  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<Column>{};
}

// (from column, referenced table, referenced column, on delete)
using ForeignKey = std::tuple<std::string, std::string, std::string, std::string>;

// Gives the foreign keys in the order of SQLite's own ids. SQLite numbers them from the last
// declared to the first, so the result runs against the order in the CREATE TABLE statement.
std::vector<ForeignKey> foreign_keys(db::Connection& conn, const std::string& table) {
  // from, table and to are SQL keywords, hence the quotes.
  auto st =
      conn.query("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1) ORDER BY id", table);
  EXPECT_TRUE(st);
  auto rows = st->collect([](db::Row& r) { return ForeignKey{r.text(0), r.text(1), r.text(2), r.text(3)}; });
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<ForeignKey>{};
}

// Index name (or origin for automatic ones) -> indexed columns, for indexes of `origin`.
std::map<std::string, std::vector<std::string>> indexes(db::Connection& conn, const std::string& table,
                                                        const std::string& origin) {
  std::map<std::string, std::vector<std::string>> out;
  // The origin is 'c' for an index made by CREATE INDEX, 'u' for one behind a UNIQUE constraint
  // and 'pk' for one behind a primary key.
  auto st = conn.query("SELECT name FROM pragma_index_list(?1) WHERE origin = ?2", table, origin);
  EXPECT_TRUE(st);
  auto names = st->collect([](db::Row& r) { return r.text(0); });
  for (const auto& name : *names) {
    // seqno is the column's place within the index. The order matters, since an index on (a, b)
    // serves other lookups than one on (b, a).
    auto cols = conn.query("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", name);
    // Automatic indexes have names SQLite generates, so they are keyed by origin and a running
    // number instead. The size is read before the new entry goes in, so the first is "u:0" and the
    // second "u:1".
    out[origin == "c" ? name : origin + ":" + std::to_string(out.size())] =
        *cols->collect([](db::Row& r) { return r.text(0); });
  }
  return out;
}

// The expected columns per table, in declaration order. Primary keys stand with not_null false
// because SQLite reports only a NOT NULL that was written out. The string defaults carry inner
// quotes for the same reason: they are compared with SQL text.
const std::map<std::string, std::vector<Column>> kSchema = {
    {"settings", {{"key", "TEXT", false, "", 1}, {"value", "TEXT", true, "", 0}}},
    {"sessions",
     {{"id", "INTEGER", false, "", 1},
      {"title", "TEXT", true, "'Untitled Session'", 0},
      {"audio_file_path", "TEXT", false, "", 0},
      {"duration_seconds", "REAL", false, "", 0},
      {"sample_rate", "INTEGER", false, "16000", 0},
      {"status", "TEXT", true, "'recording'", 0},
      {"transcription_duration_ms", "INTEGER", false, "", 0},
      {"language", "TEXT", false, "", 0},
      {"created_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0},
      {"updated_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0}}},
    {"segments",
     {{"id", "INTEGER", false, "", 1},
      {"session_id", "INTEGER", true, "", 0},
      {"speaker_label", "TEXT", false, "", 0},
      {"start_time_ms", "INTEGER", true, "", 0},
      {"end_time_ms", "INTEGER", true, "", 0},
      {"text", "TEXT", true, "", 0},
      {"confidence", "REAL", false, "", 0}}},
    {"summary_templates",
     {{"id", "INTEGER", false, "", 1},
      {"name", "TEXT", true, "", 0},
      {"slug", "TEXT", true, "", 0},
      {"description", "TEXT", false, "", 0},
      {"system_prompt", "TEXT", true, "", 0},
      {"is_default", "INTEGER", false, "0", 0},
      {"sort_order", "INTEGER", false, "0", 0},
      {"created_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0},
      {"updated_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0}}},
    {"summaries",
     {{"id", "INTEGER", false, "", 1},
      {"session_id", "INTEGER", true, "", 0},
      {"template_id", "INTEGER", false, "", 0},
      {"template_name", "TEXT", true, "", 0},
      {"content", "TEXT", true, "", 0},
      {"model_used", "TEXT", false, "", 0},
      {"generation_duration_ms", "INTEGER", false, "", 0},
      {"created_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0}}},
    {"models",
     {{"id", "TEXT", false, "", 1},
      {"model_type", "TEXT", true, "", 0},
      {"display_name", "TEXT", true, "", 0},
      {"file_path", "TEXT", false, "", 0},
      {"file_size_bytes", "INTEGER", false, "", 0},
      {"download_url", "TEXT", false, "", 0},
      {"sha256_hash", "TEXT", false, "", 0},
      {"status", "TEXT", true, "'available'", 0},
      {"is_selected", "INTEGER", false, "0", 0},
      {"metadata", "TEXT", false, "", 0}}},
    {"api_tokens",
     {{"id", "INTEGER", false, "", 1},
      {"token", "TEXT", true, "", 0},
      {"client_name", "TEXT", true, "", 0},
      {"client_description", "TEXT", false, "", 0},
      {"is_active", "INTEGER", false, "1", 0},
      {"created_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0},
      {"last_used_at", "DATETIME", false, "", 0},
      {"expires_at", "DATETIME", false, "", 0}}},
};

using Schema = PreparedDb;

TEST_F(Schema, NewDatabaseHasEveryTableColumnKeyAndIndex) {
  // sqlite_sequence is SQLite's own bookkeeping table for AUTOINCREMENT and would otherwise count
  // as an extra table.
  auto st = conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'");
  auto tables = *st->collect([](db::Row& r) { return r.text(0); });
  // The count catches a table that kSchema does not know; the loop below catches one that is
  // absent or differs.
  EXPECT_EQ(tables.size(), kSchema.size());
  for (const auto& [table, columns] : kSchema) {
    EXPECT_EQ(table_info(conn, table), columns) << table;
  }

  EXPECT_EQ(foreign_keys(conn, "segments"), (std::vector<ForeignKey>{{"session_id", "sessions", "id", "CASCADE"}}));
  // The session key comes second here because it has the higher id, see foreign_keys.
  EXPECT_EQ(foreign_keys(conn, "summaries"),
            (std::vector<ForeignKey>{{"template_id", "summary_templates", "id", "SET NULL"},
                                     {"session_id", "sessions", "id", "CASCADE"}}));

  using Cols = std::vector<std::string>;
  // Only the column list is checked, since the key "u:0" is made up by indexes(). This constraint
  // stops a session from holding two segments with the same start and end.
  EXPECT_EQ(indexes(conn, "segments", "u").begin()->second, (Cols{"session_id", "start_time_ms", "end_time_ms"}));
  EXPECT_EQ(indexes(conn, "summary_templates", "u").begin()->second, (Cols{"slug"}));
  EXPECT_EQ(indexes(conn, "api_tokens", "u").begin()->second, (Cols{"token"}));

  const std::map<std::string, std::map<std::string, Cols>> created = {
      {"segments", {{"idx_segments_session", {"session_id"}}}},
      {"summaries", {{"idx_summaries_session", {"session_id"}}}},
      {"sessions", {{"idx_sessions_status", {"status"}}}},
      {"api_tokens", {{"idx_api_tokens_token", {"token"}}}},
  };
  // The whole map is compared, so an additional created index on one of these tables fails as
  // well.
  for (const auto& [table, expected] : created) EXPECT_EQ(indexes(conn, table, "c"), expected) << table;
  // Automatic indexes have a NULL sql column, so this counts the created ones alone. It covers the
  // tables not listed above: an index added to models would make it 5.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 4);
}

// Without AUTOINCREMENT SQLite gives a new row the highest existing id plus one. If the newest row
// is 5 and is deleted, the next insert would be 5 again; with AUTOINCREMENT it is 6, so an old id
// kept elsewhere cannot come to mean a new row.
TEST_F(Schema, RowIdsAreNeverReused) {
  // Segments and summaries need an existing session, as foreign keys are enforced. The loop
  // deletes only the row it has just inserted, so this session lasts for the later inserts.
  const auto sid = new_session();
  // The random start time, slug and token keep the inserts clear of the UNIQUE constraints.
  // settings and models are left out because their keys are text and not numbered by SQLite.
  const std::vector<std::pair<std::string, std::string>> inserts = {
      {"sessions", "INSERT INTO sessions DEFAULT VALUES"},
      {"segments", "INSERT INTO segments (session_id, start_time_ms, end_time_ms, text) VALUES (" +
                       std::to_string(sid) + ", random(), 0, 'x')"},
      {"summary_templates",
       "INSERT INTO summary_templates (name, slug, system_prompt) VALUES ('n', hex(randomblob(8)), 'p')"},
      {"summaries",
       "INSERT INTO summaries (session_id, template_name, content) VALUES (" + std::to_string(sid) + ", 't', 'c')"},
      {"api_tokens", "INSERT INTO api_tokens (token, client_name) VALUES (hex(randomblob(8)), 'c')"},
  };
  for (const auto& [table, insert] : inserts) {
    exec(insert);
    // Has to be read before the second insert, which replaces the value.
    const auto first = conn.last_insert_rowid();
    exec("DELETE FROM " + table + " WHERE id = ?1", first);
    exec(insert);
    EXPECT_GT(conn.last_insert_rowid(), first) << table;
  }
}

TEST_F(Schema, ConnectionRunsInWalModeWithForeignKeys) {
  auto mode = conn.query("PRAGMA journal_mode")->one([](db::Row& r) { return r.text(0); });
  EXPECT_EQ(*mode, "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
  // The other required columns are filled in, so the absent session 999 is the one thing that can
  // make this insert fail.
  auto orphan =
      conn.execute("INSERT INTO segments (session_id, start_time_ms, end_time_ms, text) VALUES (999, 0, 1, 'x')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().display(), "Database error: FOREIGN KEY constraint failed");
}

TEST_F(Schema, SeedsSettingsTemplatesAndCatalogue) {
  // Sorting by rowid gives the order of insertion, so the seeds must be written in the order of
  // kAll.
  auto settings = conn.query("SELECT key, value FROM settings ORDER BY rowid")->collect([](db::Row& r) {
    return std::pair{r.text(0), r.text(1)};
  });
  std::vector<std::pair<std::string, std::string>> expected_settings;
  for (const auto* s : db::settings::kAll) expected_settings.emplace_back(s->key, s->fallback);
  // The expected list is built from kAll itself, so an entry dropped there would vanish from both
  // sides unnoticed. The literal count prevents that and has to change along with the list of
  // settings.
  ASSERT_EQ(expected_settings.size(), 15u);
  EXPECT_EQ(*settings, expected_settings);

  // The prompts are pinned by length and ending rather than repeated in full. The last 14
  // characters are two newlines plus the 12 of {transcript}. An edit to a built-in prompt
  // therefore usually means a new length below.
  auto templates = conn.query(
                           "SELECT id, name, slug, description, is_default, sort_order, length(system_prompt), "
                           "substr(system_prompt, -14) FROM summary_templates ORDER BY sort_order, id")
                       ->collect([](db::Row& r) {
                         return std::tuple{r.int64(0), r.text(1),  r.text(2),  r.text(3),
                                           r.int64(4), r.int64(5), r.int64(6), r.text(7)};
                       });
  using T = std::tuple<std::int64_t, std::string, std::string, std::string, std::int64_t, std::int64_t, std::int64_t,
                       std::string>;
  const std::vector<T> expected_templates = {
      {1, "Action Items", "action_items", "Extract action items with owners and deadlines", 1, 0, 343,
       "\n\n{transcript}"},
      {2, "Prospecting", "prospecting", "Summarize a sales or prospecting meeting", 1, 1, 361, "\n\n{transcript}"},
      {3, "Project Discussion", "project_discussion", "Summarize a project or technical meeting", 1, 2, 337,
       "\n\n{transcript}"},
      {4, "General", "general", "General-purpose meeting summary", 1, 3, 286, "\n\n{transcript}"},
  };
  EXPECT_EQ(*templates, expected_templates);

  // The last expression folds two NULL checks into one number: 1 when both columns are NULL, 0
  // when either is set. The table has a text key but still a rowid, which keeps the order of
  // insertion.
  auto models = conn.query(
                        "SELECT id, model_type, display_name, file_size_bytes, download_url, status, is_selected, "
                        "file_path IS NULL AND sha256_hash IS NULL FROM models ORDER BY rowid")
                    ->collect([](db::Row& r) {
                      return std::tuple{r.text(0), r.text(1), r.text(2),  r.int64(3),
                                        r.text(4), r.text(5), r.int64(6), r.int64(7)};
                    });
  ASSERT_TRUE(models);
  using M = std::tuple<std::string, std::string, std::string, std::int64_t, std::string>;
  // Holds just the file name of the download address, which is matched by its beginning and end
  // further down.
  const std::vector<M> catalogue = {
      {"whisper-tiny-en", "transcription", "Tiny (English)", 75000000, "ggml-tiny.en.bin"},
      {"whisper-small-en", "transcription", "Small (English)", 466000000, "ggml-small.en.bin"},
      {"whisper-medium-en", "transcription", "Medium (English)", 1500000000, "ggml-medium.en.bin"},
      {"whisper-large-v3-turbo-q5", "transcription", "Large v3 Turbo (Multilingual)", 547000000,
       "ggml-large-v3-turbo-q5_0.bin"},
      {"llama-3.2-3b-q4", "summarization", "Llama 3.2 3B (Lite)", 2000000000, "Llama-3.2-3B-Instruct-Q4_K_M.gguf"},
      {"qwen3-4b-q4", "summarization", "Qwen3 4B (Default)", 2500000000, "Qwen3-4B-Q4_K_M.gguf"},
      {"qwen3-8b-q4", "summarization", "Qwen3 8B (Quality)", 5000000000, "Qwen3-8B-Q4_K_M.gguf"},
      {"phi-4-mini-q4", "summarization", "Phi-4 Mini (Long Context)", 2500000000, "Phi-4-mini-instruct-Q4_K_M.gguf"},
  };
  // Fatal, because the loop indexes both vectors with the same counter and would run past the
  // shorter one.
  ASSERT_EQ(models->size(), catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& [id, type, name, size, file] = catalogue[i];
    const auto& row = (*models)[i];
    EXPECT_EQ(std::get<0>(row), id);
    EXPECT_EQ(std::get<1>(row), type);
    EXPECT_EQ(std::get<2>(row), name);
    EXPECT_EQ(std::get<3>(row), size);
    EXPECT_TRUE(std::get<4>(row).starts_with("https://")) << std::get<4>(row);
    // The added slash makes the name match a whole last path segment, not just the tail of a
    // longer file name.
    EXPECT_TRUE(std::get<4>(row).ends_with("/" + file)) << std::get<4>(row);
    EXPECT_EQ(std::get<5>(row), "available");
    EXPECT_EQ(std::get<6>(row), 0);
    EXPECT_EQ(std::get<7>(row), 1) << id << ": file_path and sha256_hash start NULL";
  }
  auto meta = conn.query("SELECT metadata FROM models WHERE id = 'whisper-small-en'")->one([](db::Row& r) {
    return r.text(0);
  });
  // Compared byte for byte, so the order of the JSON keys and the spacing count too. The three
  // escaped bytes are an em dash in UTF-8.
  EXPECT_EQ(*meta,
            "{\"tier\":\"standard\",\"language\":\"en\",\"description\":\"Recommended \xE2\x80\x94 good balance of "
            "speed and accuracy\"}");
}

// Everything a start writes, except the timestamps that a seeding refreshes on purpose.
std::vector<std::string> dump(db::Connection& conn) {
  // Template ids and created_at are in the dump on purpose. A seeding that deleted and reinserted
  // its rows would take new ids from AUTOINCREMENT and show up as a change. The ifnull calls are
  // needed because joining a NULL with || makes the whole line NULL.
  std::vector<std::string> out;
  for (const char* sql : {
           "SELECT key || '=' || value FROM settings ORDER BY key",
           "SELECT id || '|' || name || '|' || slug || '|' || ifnull(description, '') || '|' || system_prompt || '|' "
           "|| is_default || '|' || sort_order || '|' || created_at FROM summary_templates ORDER BY id",
           "SELECT id || '|' || display_name || '|' || ifnull(file_path, '-') || '|' || status || '|' || is_selected "
           "|| '|' || ifnull(metadata, '') || '|' || download_url FROM models ORDER BY id",
       }) {
    auto rows = conn.query(sql)->collect([](db::Row& r) { return r.text(0); });
    EXPECT_TRUE(rows) << rows.error();
    out.insert(out.end(), rows->begin(), rows->end());
  }
  return out;
}

// Three starts on one folder: the first fills it, the second must leave the dump as it was, and
// the third runs after edits made in between. The third shows which columns a start puts back and
// which it leaves alone.
TEST(SecondStart, ChangesNothingAndKeepsWhatTheUserChanged) {
  TempDir dir;
  const auto data = dir / "data";
  std::vector<std::string> before;
  {
    // The connection lives only in this block, so the next start opens the folder anew.
    auto conn = startup::prepare_database(data);
    ASSERT_TRUE(conn) << conn.error();
    before = dump(*conn);
  }
  {
    auto conn = startup::prepare_database(data);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(dump(*conn), before);

    // What the user did between two starts.
    ASSERT_TRUE(conn->execute("UPDATE settings SET value = 'false' WHERE key = 'auto_transcribe'"));
    ASSERT_TRUE(conn->execute("DELETE FROM settings WHERE key = 'time_format'"));
    ASSERT_TRUE(conn->execute(
        "UPDATE summary_templates SET name = 'Mine', system_prompt = 'edited', sort_order = 9 WHERE slug = 'general'"));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO summary_templates (name, slug, system_prompt, sort_order) VALUES ('Custom', 'custom', 'p', 7)"));
    ASSERT_TRUE(
        conn->execute("UPDATE models SET status = 'ready', file_path = 'whisper/ggml-tiny.en.bin', is_selected = 1, "
                      "display_name = 'old name', metadata = '{}' WHERE id = 'whisper-tiny-en'"));
  }
  auto conn = startup::prepare_database(data);
  ASSERT_TRUE(conn) << conn.error();
  // Reads a single text value. That is why the counts below are joined with an empty string, which
  // turns the number into text.
  auto get = [&](const std::string& sql) { return *conn->query(sql)->one([](db::Row& r) { return r.text(0); }); };

  EXPECT_EQ(get("SELECT value FROM settings WHERE key = 'auto_transcribe'"), "false");
  // Seeding fills in just the missing key: the deleted setting returns with its default, while the
  // changed one above stays 'false'.
  EXPECT_EQ(get("SELECT value FROM settings WHERE key = 'time_format'"), "24h");
  EXPECT_EQ(get("SELECT COUNT(*) || '' FROM settings"), "15");

  // Edits to a built-in template do not last. Name, order and prompt return to the seed (286
  // characters instead of the 6 of 'edited'), but in the same row, since the id is still 4 and
  // summaries refer to templates by id.
  EXPECT_EQ(get("SELECT id || ' ' || name || ' ' || sort_order || ' ' || length(system_prompt) FROM summary_templates "
                "WHERE slug = 'general'"),
            "4 General 3 286");
  // A template whose slug is not among the seeds is left untouched; is_default is 0 from the
  // column's default.
  EXPECT_EQ(get("SELECT name || ' ' || system_prompt || ' ' || sort_order || ' ' || is_default FROM summary_templates "
                "WHERE slug = 'custom'"),
            "Custom p 7 0");
  EXPECT_EQ(get("SELECT COUNT(*) || '' FROM summary_templates WHERE is_default = 1"), "4");

  // A model row has two owners. Status, file path and selection belong to the user and survive,
  // while display_name, and metadata below, are refreshed from the catalogue.
  EXPECT_EQ(get("SELECT status || ' ' || file_path || ' ' || is_selected || ' ' || display_name FROM models WHERE id = "
                "'whisper-tiny-en'"),
            "ready whisper/ggml-tiny.en.bin 1 Tiny (English)");
  EXPECT_EQ(get("SELECT metadata FROM models WHERE id = 'whisper-tiny-en'"),
            R"({"tier":"lite","language":"en","description":"Fast, lower accuracy"})");
}

TEST(OlderDatabase, GainsTheFourLaterColumnsWithNulls) {
  TempDir dir;
  const auto data = dir / "data";
  {
    // Opens the file without the migrations of prepare_database, so the older tables can be
    // created by hand.
    auto conn = db::connection::open(data);
    ASSERT_TRUE(conn) << conn.error();
    // sessions lacks transcription_duration_ms and language, summaries lacks
    // generation_duration_ms, and models lacks sha256_hash. The other four tables are absent
    // altogether. One row per table shows whether old data comes through the upgrade.
    ASSERT_TRUE(conn->execute_batch(R"sql(
      CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL DEFAULT 'Untitled Session',
        audio_file_path TEXT, duration_seconds REAL, sample_rate INTEGER DEFAULT 16000,
        status TEXT NOT NULL DEFAULT 'recording', created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE summaries (id INTEGER PRIMARY KEY AUTOINCREMENT,
        session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
        template_id INTEGER, template_name TEXT NOT NULL, content TEXT NOT NULL, model_used TEXT,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE models (id TEXT PRIMARY KEY, model_type TEXT NOT NULL, display_name TEXT NOT NULL, file_path TEXT,
        file_size_bytes INTEGER, download_url TEXT, status TEXT NOT NULL DEFAULT 'available',
        is_selected INTEGER DEFAULT 0, metadata TEXT);
      INSERT INTO sessions (title, duration_seconds, status) VALUES ('Old meeting', 61.5, 'completed');
      INSERT INTO summaries (session_id, template_name, content) VALUES (1, 'General', 'old summary');
      INSERT INTO models (id, model_type, display_name, status) VALUES ('whisper-tiny-en', 'transcription', 'x', 'ready');
    )sql"));
  }
  auto conn = startup::prepare_database(data);
  ASSERT_TRUE(conn) << conn.error();
  auto get = [&](const std::string& sql) { return *conn->query(sql)->one([](db::Row& r) { return r.text(0); }); };
  // IS NULL yields 1 or 0, and the two digits are joined: "11" means both new columns are NULL,
  // "10" that language has a value. The parentheses are needed because || binds tighter than IS
  // NULL.
  EXPECT_EQ(get("SELECT title || ' ' || (transcription_duration_ms IS NULL) || (language IS NULL) FROM sessions"),
            "Old meeting 11");
  EXPECT_EQ(get("SELECT content || ' ' || (generation_duration_ms IS NULL) FROM summaries"), "old summary 1");
  // The row was there before the catalogue was seeded, so this also checks that seeding keeps the
  // status of an existing model.
  EXPECT_EQ(get("SELECT status || ' ' || (sha256_hash IS NULL) FROM models WHERE id = 'whisper-tiny-en'"), "ready 1");
  for (const char* table : {"sessions", "summaries", "models"}) {
    // Only the number of columns is compared. A column added by ALTER TABLE lands at the end,
    // whereas kSchema has, for example, sha256_hash before status.
    EXPECT_EQ(table_info(*conn, table).size(), kSchema.at(table).size()) << table;
  }
}

TEST(DataDirectory, IsCreatedWithParentsAndKeptPrivate) {
  TempDir dir;
  const auto data = dir / "a" / "b" / "app";
  auto conn = startup::prepare_database(data);
  ASSERT_TRUE(conn) << conn.error();
  // A write makes sure that the -wal and -shm files exist. SQLite normally removes both when the
  // last connection closes, so conn has to stay open until their modes are read.
  ASSERT_TRUE(conn->execute("INSERT INTO api_tokens (token, client_name) VALUES ('t', 'c')"));

  // Keeps the permission bits and drops the file type. If stat fails, the zeroed struct gives 0,
  // which matches neither expected mode.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(data), 0700u);
  // The write-ahead log holds recently written rows, tokens included, so it must be as private as
  // the database itself.
  for (const char* f : {"parlowen.db", "parlowen.db-wal", "parlowen.db-shm"}) {
    EXPECT_EQ(mode(data / f), 0600u) << f;
  }
}

TEST(FullDisk, TheProgramStillStartsAndListsItsSessions) {
  TempDir dir;
  // Declared after dir and therefore destroyed before it, so the mount is dealt with before the
  // folder it sits in.
  SmallDisk disk(dir / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.error() << "); the test needs root";
  const auto data = dir / "disk" / "data";
  {
    // The first start runs while there is room, so the schema, the seeds and two sessions are in
    // place before the disk is filled.
    auto conn = startup::prepare_database(data);
    ASSERT_TRUE(conn) << conn.error();
    for (const char* title : {"Monday", "Tuesday"})
      ASSERT_TRUE(
          conn->execute("INSERT INTO sessions (title, status, duration_seconds, created_at) "
                        "VALUES (?1, 'completed', 60, ?1)",
                        title));
  }
  // Room for the database's shared-memory index (32 KiB), none for a single write.
  disk.fill_leaving(32 * 1024);

  // The second round shows that a start on the full disk leaves a database that can be opened
  // again.
  for (int start = 0; start < 2; ++start) {
    auto conn = startup::prepare_database(data);
    ASSERT_TRUE(conn) << conn.error();
    auto sessions = db::sessions::get_all(*conn);
    ASSERT_TRUE(sessions) << sessions.error().display();
    ASSERT_EQ(sessions->size(), 2u);
    // The insert binds the title as created_at too. As text "Tuesday" sorts after "Monday", so a
    // list with the newest first begins with it.
    EXPECT_EQ((*sessions)[0].title, "Tuesday");
    EXPECT_EQ(*conn->query("PRAGMA integrity_check")->one([](db::Row& r) { return r.text(0); }), "ok");
  }
}

struct FailingStep {
  const char* name;
  std::function<void(db::Connection&)> sabotage;  // run on a migrated database before the next start
  // Compared whole with EXPECT_EQ for the steps in the table, so it has to hold the complete
  // message.
  std::string expected_prefix;
};

// For each step a healthy database is made, damaged so that just this step fails, and started
// again. The error must name the step and carry the debug form of the cause, which is compared
// word for word.
TEST(StartUp, EachFailingStepStopsWithItsMessageAndDebugForm) {
  const std::vector<FailingStep> steps = {
      {"migrations",
       [](db::Connection& c) {
         // Tables and indexes share one set of names in SQLite. A table with the index's name
         // therefore makes the migration fail when it creates the index again.
         ASSERT_TRUE(c.execute_batch("DROP INDEX idx_sessions_status; CREATE TABLE idx_sessions_status (x)"));
       },
       "failed to run migrations: Database(SqliteFailure { code: 1, extended_code: 1, message: \"there is already "
       "a table named idx_sessions_status\" })"},
      {"settings",
       [](db::Connection& c) {
         // Emptying the table first gives the seeding something to insert, so the trigger fires.
         // The extended code 1811 is SQLite's constraint code 19 plus 7 * 256, the variant for a
         // constraint raised by a trigger.
         ASSERT_TRUE(
             c.execute_batch("DELETE FROM settings; CREATE TRIGGER no_settings BEFORE INSERT ON settings "
                             "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END"));
       },
       "failed to seed default settings: Database(SqliteFailure { code: 19, extended_code: 1811, message: "
       "\"settings are read-only\" })"},
      {"templates",
       [](db::Connection& c) {
         // The edit gives the seeding a row to restore. It has to come before the trigger is
         // created, or the trigger would abort the edit itself.
         ASSERT_TRUE(
             c.execute_batch("UPDATE summary_templates SET system_prompt = 'edited' WHERE slug = 'general';"
                             "CREATE TRIGGER no_templates BEFORE UPDATE ON summary_templates "
                             "BEGIN SELECT RAISE(ABORT, 'templates are read-only'); END"));
       },
       "failed to seed default templates: Database(SqliteFailure { code: 19, extended_code: 1811, message: "
       "\"templates are read-only\" })"},
      {"models",
       [](db::Connection& c) {
         // Same order as for the templates: first a display name that differs from the catalogue,
         // then the trigger that blocks its refresh.
         ASSERT_TRUE(
             c.execute_batch("UPDATE models SET display_name = 'old name' WHERE id = 'whisper-tiny-en';"
                             "CREATE TRIGGER no_models BEFORE UPDATE ON models "
                             "BEGIN SELECT RAISE(ABORT, 'models are read-only'); END"));
       },
       "failed to seed model registry: Database(SqliteFailure { code: 19, extended_code: 1811, message: \"models "
       "are read-only\" })"},
  };
  for (const auto& step : steps) {
    // A new folder per step, so that the damage of one does not reach the next.
    TempDir dir;
    {
      auto conn = startup::prepare_database(dir / "data");
      ASSERT_TRUE(conn) << conn.error();
      // A failed ASSERT inside the lambda leaves only the lambda; the test itself goes on to the
      // next start.
      step.sabotage(*conn);
    }
    auto again = startup::prepare_database(dir / "data");
    ASSERT_FALSE(again) << step.name;
    EXPECT_EQ(again.error(), step.expected_prefix) << step.name;
  }

  TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // start below.
  std::ofstream(dir / "file") << "a plain file where the data directory should be";
  auto blocked = startup::prepare_database(dir / "file");
  ASSERT_FALSE(blocked);
  // 20 is ENOTDIR on Linux. Only the beginning is compared, so the rest of the message is free to
  // vary.
  EXPECT_TRUE(blocked.error().starts_with("failed to open database: Io(Os { code: 20, message: \"Not a directory\""))
      << blocked.error();
}

}  // namespace
}  // namespace parlowen::test
