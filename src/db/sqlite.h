#pragma once

// Our SQLite binding: a connection, prepared statements with positional parameters, and
// type-checked column reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace parlowen::db {

class Statement;
class Row;

// One SQLite connection. Not thread-safe by itself: the owner serialises access
// (the application keeps it behind a Guarded lock).
class Connection {
 public:
  // Opens `path` with SQLite's open flags; the connection is closed again if it fails.
  static Result<Connection> open(const std::string& path, int flags);

  Connection() = default;
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // Runs a batch of statements, one after another, stopping at the first failure.
  Result<void> execute_batch(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds ?1.. in order, runs to completion; answers the number of changed rows.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args);

  // Prepares `sql` and binds ?1.. in order, ready to be stepped or read.
  template <class... Args>
  Result<Statement> query(std::string_view sql, const Args&... args);

  std::int64_t last_insert_rowid() const;

  // The connection's most recent failure as a database error.
  error::DbError last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are positional (?1, ?2, ...); columns are read with
// type checks, so a value that does not fit its field ends the read with an error.
class Statement {
 public:
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, std::nullopt_t);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    Result<void> r;
    int index = 0;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done; answers the number of rows changed.
  Result<std::int64_t> run();
  // Clears the last run so the statement can be bound and stepped again.
  void reset();

  // Typed column readers for the current row (0-based index).
  Result<std::int64_t> get_int64(int col) const;
  Result<std::int32_t> get_int32(int col) const;  // INTEGER within the 32-bit range
  Result<double> get_double(int col) const;       // INTEGER or REAL
  Result<bool> get_bool(int col) const;           // INTEGER, non-zero is true
  Result<std::string> get_text(int col) const;
  Result<std::optional<std::int64_t>> get_opt_int64(int col) const;
  Result<std::optional<double>> get_opt_double(int col) const;
  Result<std::optional<std::string>> get_opt_text(int col) const;
  bool is_null(int col) const;

  // Reads every row with `read` (Row& -> T); the first failing column ends the read.
  template <class F>
  auto collect(F read) -> Result<std::vector<std::invoke_result_t<F, Row&>>>;

  // Every readable row with `read`: a row whose column does not fit is left out. A failure
  // of the first step is the error; a later one ends the list with the rows read so far.
  template <class F>
  auto collect_readable(F read) -> Result<std::vector<std::invoke_result_t<F, Row&>>>;

  // The first row read with `read`, or none; further rows are ignored. Like collect and
  // one, it answers with the statement reset, so no read stays open.
  template <class F>
  auto first(F read) -> Result<std::optional<std::invoke_result_t<F, Row&>>>;

  // Exactly one row: no row is the "Query returned no rows" error.
  template <class F>
  auto one(F read) -> Result<std::invoke_result_t<F, Row&>>;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  // Resets the statement when a read answers. A statement left on a row keeps its read
  // open, and SQLite does not wait for a lock held by another connection while a read of
  // the same connection is open: the next write would fail at once with "database is locked".
  struct ResetOnReturn {
    Statement& stmt;
    ~ResetOnReturn() { stmt.reset(); }
  };

  Result<void> check_bind(int rc) const;
  error::DbError column_error(int col, const char* wanted) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The current row of a statement. Readers return the value, or a default after
// recording the first failure, so a record can be built in one expression and checked once.
class Row {
 public:
  explicit Row(const Statement& stmt) : stmt_(stmt) {}

  std::int64_t int64(int col) { return take(stmt_.get_int64(col)); }
  std::int32_t int32(int col) { return take(stmt_.get_int32(col)); }
  double real(int col) { return take(stmt_.get_double(col)); }
  bool boolean(int col) { return take(stmt_.get_bool(col)); }
  std::string text(int col) { return take(stmt_.get_text(col)); }
  std::optional<std::int64_t> opt_int64(int col) { return take(stmt_.get_opt_int64(col)); }
  std::optional<double> opt_real(int col) { return take(stmt_.get_opt_double(col)); }
  std::optional<std::string> opt_text(int col) { return take(stmt_.get_opt_text(col)); }

  const std::optional<AppError>& error() const { return error_; }

 private:
  template <class T>
  T take(Result<T> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = std::move(r.error());
    return T{};
  }

  const Statement& stmt_;
  std::optional<AppError> error_;
};

template <class F>
auto Statement::collect(F read) -> Result<std::vector<std::invoke_result_t<F, Row&>>> {
  std::vector<std::invoke_result_t<F, Row&>> out;
  const ResetOnReturn done{*this};
  for (;;) {
    auto more = step();
    if (!more) return error::fail(more.error());
    if (!*more) return out;
    Row row(*this);
    auto value = read(row);
    if (row.error()) return error::fail(*row.error());
    out.push_back(std::move(value));
  }
}

template <class F>
auto Statement::collect_readable(F read) -> Result<std::vector<std::invoke_result_t<F, Row&>>> {
  std::vector<std::invoke_result_t<F, Row&>> out;
  const ResetOnReturn done{*this};
  for (bool first = true;; first = false) {
    auto more = step();
    if (!more && first) return error::fail(more.error());
    if (!more || !*more) return out;
    Row row(*this);
    auto value = read(row);
    if (!row.error()) out.push_back(std::move(value));
  }
}

template <class F>
auto Statement::first(F read) -> Result<std::optional<std::invoke_result_t<F, Row&>>> {
  using T = std::invoke_result_t<F, Row&>;
  const ResetOnReturn done{*this};
  auto more = step();
  if (!more) return error::fail(more.error());
  if (!*more) return std::optional<T>{};
  Row row(*this);
  auto value = read(row);
  if (row.error()) return error::fail(*row.error());
  return std::optional<T>(std::move(value));
}

template <class F>
auto Statement::one(F read) -> Result<std::invoke_result_t<F, Row&>> {
  auto row = first(std::move(read));
  if (!row) return error::fail(row.error());
  if (!*row) return error::fail(error::DbError::no_rows());
  return std::move(**row);
}

template <class... Args>
Result<Statement> Connection::query(std::string_view sql, const Args&... args) {
  PW_TRY(stmt, prepare(sql));
  PW_TRY(bound, stmt->bind_all(args...));
  return stmt;
}

template <class... Args>
Result<std::int64_t> Connection::execute(std::string_view sql, const Args&... args) {
  PW_TRY(stmt, query(sql, args...));
  return stmt->run();
}

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // "BEGIN DEFERRED" on the connection; fails if one is already open.
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace parlowen::db
