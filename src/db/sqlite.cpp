/*
 * Wraps the SQLite C API in owning objects: a connection closes its handle, a statement finalizes
 * its own, and a transaction rolls back unless it was committed. A statement is prepared, bound,
 * stepped, and reset before it is bound again; its columns are read while a row is current. SQLite
 * failures become error values built from the result code and the connection's latest message. The
 * typed getters check a column's storage class first, so a mismatch is an error and not a silent
 * conversion.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

namespace parlowen::db {

namespace {

error::DbError error_of(sqlite3* db, int rc) {
  error::DbError e;
  e.kind = error::DbError::Kind::Sqlite;
  // The low byte of an extended code is its primary code: 2067, a unique constraint violation,
  // gives 2067 & 0xff = 19, the general constraint error.
  e.code = rc & 0xff;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. The message lives in it, so it is
    // read before the close, and the handle has to be closed all the same.
    auto e = error_of(db, rc);
    sqlite3_close(db);
    return error::fail(e);
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    // Emptying the source leaves one owner, so the handle is not closed twice.
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // The v2 close waits for statements that are not yet finalized, so a statement destroyed after
  // its connection still has a valid handle.
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Connection::execute_batch(const std::string& sql) {
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return error::fail(error_of(db_, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a view need not end in a NUL. Only the first statement in `sql`
  // is compiled; `execute_batch` is the one that runs several.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error::fail(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

error::DbError Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return error::fail(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }

Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view's buffer may go away
  // before the statement runs.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::nullopt_t) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error::fail(error_of(db_, rc));
}

Result<std::int64_t> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return error::fail(more.error());
    if (!*more) break;
  }
  // SQLite reports the rows of the connection's latest INSERT, UPDATE or DELETE, so the number
  // means something only when this statement was one of these.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
  // The result is ignored because it only repeats a failure that the last step already returned. A
  // reset keeps the old bindings; clearing them makes a parameter that is not bound again NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

error::DbError Statement::column_error(int col, const char* wanted) const {
  error::DbError e;
  e.kind = error::DbError::Kind::InvalidColumn;
  const char* name = sqlite3_column_name(stmt_, col);
  e.message = std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) +
              " at index: " + std::to_string(col) + ", name: " + (name ? name : "?") + " (wanted " + wanted + ")";
  return e;
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::int64_t> Statement::get_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return error::fail(column_error(col, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::int32_t> Statement::get_int32(int col) const {
  PW_TRY(v, get_int64(col));
  // SQLite integers have 64 bits: 3000000000 passes `get_int64` but exceeds 2147483647, and the
  // cast would change its value.
  if (*v < INT32_MIN || *v > INT32_MAX) {
    error::DbError e;
    e.kind = error::DbError::Kind::InvalidColumn;
    const char* name = sqlite3_column_name(stmt_, col);
    e.message = "Integer " + std::to_string(*v) + " out of range at index: " + std::to_string(col) +
                ", name: " + (name ? name : "?");
    return error::fail(std::move(e));
  }
  return static_cast<std::int32_t>(*v);
}

Result<double> Statement::get_double(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  // Integers are accepted too, so a duration stored as 60 reads as 60.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return error::fail(column_error(col, "Real"));
  return sqlite3_column_double(stmt_, col);
}

Result<bool> Statement::get_bool(int col) const {
  auto v = get_int64(col);
  if (!v) return error::fail(v.error());
  return *v != 0;
}

Result<std::string> Statement::get_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return error::fail(column_error(col, "Text"));
  // The text is fetched before its byte count, the order SQLite recommends, and copied because the
  // pointer does not outlast the next step or reset. Using the count keeps embedded NULs.
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<std::optional<std::int64_t>> Statement::get_opt_int64(int col) const {
  // Only NULL becomes none; a value of another wrong type still fails in the getter below.
  if (is_null(col)) return std::optional<std::int64_t>{};
  PW_TRY(v, get_int64(col));
  return std::optional<std::int64_t>(std::move(*v));
}

Result<std::optional<double>> Statement::get_opt_double(int col) const {
  if (is_null(col)) return std::optional<double>{};
  PW_TRY(v, get_double(col));
  return std::optional<double>(std::move(*v));
}

Result<std::optional<std::string>> Statement::get_opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>{};
  PW_TRY(v, get_text(col));
  return std::optional<std::string>(std::move(*v));
}

Result<Transaction> Transaction::begin(Connection& conn) {
  // A deferred transaction takes no lock yet, so a busy database can show up at a later statement.
  // SQLite does not nest BEGIN, so a second one on the same connection fails.
  if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r) return error::fail(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // A null `conn_` marks a committed transaction. Otherwise the connection is used here, so it
  // must still exist; a destructor cannot report a failure, so the result is dropped.
  if (conn_) (void)conn_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto r = conn_->execute_batch("COMMIT");
  // A failed COMMIT, for example on a busy database, can leave the transaction open. Keeping
  // `conn_` then allows another attempt or the rollback on destruction; after a success, commit
  // must not be called again.
  if (r) conn_ = nullptr;
  return r;
}

}  // namespace parlowen::db
