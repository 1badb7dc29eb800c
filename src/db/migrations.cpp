/*
 * Brings a database of any age to the current schema without a stored version number. Column
 * additions run first with their errors ignored, then one batch creates whatever tables and
 * indexes are absent. Both halves can be repeated, so a run that failed midway is completed by the
 * next one.
 */
#include "db/migrations.h"

namespace parlowen::db::migrations {

namespace {

// Columns that databases of earlier versions lack. Each addition fails harmlessly when the
// column already exists or the table does not exist yet.
constexpr const char* kColumnAdditions[] = {
    "ALTER TABLE models ADD COLUMN sha256_hash TEXT",
    "ALTER TABLE sessions ADD COLUMN transcription_duration_ms INTEGER",
    "ALTER TABLE summaries ADD COLUMN generation_duration_ms INTEGER",
    "ALTER TABLE sessions ADD COLUMN language TEXT",
};

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added here reaches older
// databases only through a matching entry in kColumnAdditions. The ON DELETE rules need foreign
// keys switched on for the connection, as connection::open does: deleting a session then removes
// its segments and summaries, while deleting a template keeps its summaries with a NULL
// template_id and their own template_name. A session cannot hold two segments with the same start
// and end.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL DEFAULT 'Untitled Session',
    audio_file_path TEXT,
    duration_seconds REAL,
    sample_rate INTEGER DEFAULT 16000,
    status TEXT NOT NULL DEFAULT 'recording',
    transcription_duration_ms INTEGER,
    language TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    speaker_label TEXT,
    start_time_ms INTEGER NOT NULL,
    end_time_ms INTEGER NOT NULL,
    text TEXT NOT NULL,
    confidence REAL,
    UNIQUE(session_id, start_time_ms, end_time_ms)
);

CREATE TABLE IF NOT EXISTS summary_templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    slug TEXT NOT NULL UNIQUE,
    description TEXT,
    system_prompt TEXT NOT NULL,
    is_default INTEGER DEFAULT 0,
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS summaries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    template_id INTEGER REFERENCES summary_templates(id) ON DELETE SET NULL,
    template_name TEXT NOT NULL,
    content TEXT NOT NULL,
    model_used TEXT,
    generation_duration_ms INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS models (
    id TEXT PRIMARY KEY,
    model_type TEXT NOT NULL,
    display_name TEXT NOT NULL,
    file_path TEXT,
    file_size_bytes INTEGER,
    download_url TEXT,
    sha256_hash TEXT,
    status TEXT NOT NULL DEFAULT 'available',
    is_selected INTEGER DEFAULT 0,
    metadata TEXT
);

CREATE TABLE IF NOT EXISTS api_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token TEXT NOT NULL UNIQUE,
    client_name TEXT NOT NULL,
    client_description TEXT,
    is_active INTEGER DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_used_at DATETIME,
    expires_at DATETIME
);

CREATE INDEX IF NOT EXISTS idx_segments_session ON segments(session_id);
CREATE INDEX IF NOT EXISTS idx_summaries_session ON summaries(session_id);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);
CREATE INDEX IF NOT EXISTS idx_api_tokens_token ON api_tokens(token);
)sql";

}  // namespace

Result<void> run(Connection& conn) {
  // On a new database all four fail, since no table exists yet, and the schema below creates the
  // columns itself. On an older one ALTER TABLE puts the column last, so sha256_hash may stand
  // after metadata instead of before status; queries should name their columns rather than rely on
  // table order.
  for (const char* sql : kColumnAdditions) {
    (void)conn.execute_batch(sql);
  }
  // Unlike the additions, a failure here is real and goes to the caller.
  return conn.execute_batch(kSchema);
}

}  // namespace parlowen::db::migrations
