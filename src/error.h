#pragma once

// The program's errors: AppError with its kinds (database, I/O, JSON, shell, general), the
// two result types, and the texts that logs and commands show.
//
// Which result to answer: `Result<T>` when the failure is one of the program's AppError kinds
// (a caller may ask which, and shows its display text); `Expected<T>` when the failure is
// already the text a user or caller sees (a command's error text, a parser's complaint, a
// layer's own message). A command of the windows answers `CommandResult<T>`, the same type.

#include <exception>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace parlowen::error {

// A text as debug forms and log lines show it: in double quotes, with quotes, backslashes
// and control characters escaped.
std::string quoted(std::string_view s);

// What an escaped exception says about itself: its what(), or `unknown` when it is not a
// std::exception.
std::string describe(const std::exception_ptr& e, std::string_view unknown);
// The same for the exception being handled; call it inside a catch block.
inline std::string describe_current(std::string_view unknown) { return describe(std::current_exception(), unknown); }

// A failure reported by SQLite or by the row reader of our binding.
struct DbError {
  enum class Kind {
    Sqlite,         // a statement failed inside SQLite
    NoRows,         // a single-row query found no row
    InvalidColumn,  // a column value does not fit the field it is read into
  };

  Kind kind = Kind::Sqlite;
  int code = 0;           // primary result code (Sqlite only)
  int extended_code = 0;  // extended result code (Sqlite only)
  std::string message;    // SQLite's own message, or the column detail

  static DbError no_rows() { return DbError{Kind::NoRows, 0, 0, {}}; }

  std::string display() const;
  std::string debug() const;
};

// A file-system or operating-system failure.
struct IoError {
  std::error_code code;
  std::string detail;  // optional: what was being done, shown in the debug form only

  std::string display() const;
  std::string debug() const;
};

// A JSON encoding or decoding failure.
struct JsonError {
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
};

// A failure reported by the desktop shell.
struct ShellError {
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
};

// The program's one error type. Causes convert into their kind implicitly.
class AppError {
 public:
  enum class Kind { Database, Io, Json, Shell, General };

  AppError(DbError e) : cause_(std::move(e)) {}              // NOLINT(google-explicit-constructor)
  AppError(IoError e) : cause_(std::move(e)) {}              // NOLINT(google-explicit-constructor)
  AppError(JsonError e) : cause_(std::move(e)) {}            // NOLINT(google-explicit-constructor)
  AppError(ShellError e) : cause_(std::move(e)) {}           // NOLINT(google-explicit-constructor)
  AppError(std::error_code ec) : cause_(IoError{ec, {}}) {}  // NOLINT(google-explicit-constructor)

  // A ready sentence, shown unchanged.
  static AppError general(std::string sentence);

  Kind kind() const { return static_cast<Kind>(cause_.index()); }

  // The text commands, logs and the HTTP API show.
  std::string display() const;
  // Kind name with the cause's debug form, as fatal start-up failures print it.
  std::string debug() const;

  const DbError* database() const { return std::get_if<DbError>(&cause_); }
  const IoError* io() const { return std::get_if<IoError>(&cause_); }
  const ShellError* shell() const { return std::get_if<ShellError>(&cause_); }

  friend std::ostream& operator<<(std::ostream& os, const AppError& e) { return os << e.display(); }

 private:
  struct General {
    std::string sentence;
  };
  explicit AppError(General g) : cause_(std::move(g)) {}

  std::variant<DbError, IoError, JsonError, ShellError, General> cause_;
};

template <class T>
using Result = std::expected<T, AppError>;

// A value, or the text that says why there is none.
template <class T>
using Expected = std::expected<T, std::string>;

// Shorthand for returning an error from a function that answers Result<T>.
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace parlowen::error

// Evaluates a Result expression into `var`; on failure, returns its error from the
// enclosing function (which must answer a Result).
#define PW_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return ::parlowen::error::fail(std::move(var).error())

namespace parlowen {
using error::AppError;
using error::Expected;
using error::Result;
}  // namespace parlowen
