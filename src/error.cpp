/*
 * Turns failures into text in two forms: a display form for people and a debug form that names the
 * kind and quotes its message. AppError picks the cause it holds, asks it for its own form and
 * puts the kind in front. Messages in debug forms pass through one escaping routine, so a line
 * break inside a message cannot split a log line.
 */
#include "error.h"

#include <cstdio>

namespace parlowen::error {

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const std::exception_ptr& e, std::string_view unknown) {
  // Rethrowing a null exception_ptr is undefined, so this check must come first.
  if (!e) return std::string(unknown);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return std::string(unknown);
  }
}

std::string DbError::display() const {
  switch (kind) {
    case Kind::NoRows:
      // no_rows() leaves the message empty, so the text is fixed here.
      return "Query returned no rows";
    case Kind::Sqlite:
    case Kind::InvalidColumn:
      return message;
  }
  return message;
}

std::string DbError::debug() const {
  switch (kind) {
    case Kind::NoRows:
      return "QueryReturnedNoRows";
    case Kind::InvalidColumn:
      return "InvalidColumnType(" + quoted(message) + ")";
    case Kind::Sqlite:
      return "SqliteFailure { code: " + std::to_string(code) + ", extended_code: " + std::to_string(extended_code) +
             ", message: " + quoted(message) + " }";
  }
  return message;
}

// On Linux, code 2 of the system category gives "No such file or directory (os error 2)".
std::string IoError::display() const { return code.message() + " (os error " + std::to_string(code.value()) + ")"; }

std::string IoError::debug() const {
  std::string out = "Os { code: " + std::to_string(code.value()) + ", message: " + quoted(code.message());
  if (!detail.empty()) out += ", detail: " + quoted(detail);
  return out + " }";
}

std::string JsonError::debug() const { return "Error(" + quoted(message) + ")"; }

std::string ShellError::debug() const { return "Error(" + quoted(message) + ")"; }

AppError AppError::general(std::string sentence) { return AppError(General{std::move(sentence)}); }

std::string AppError::display() const {
  // kind() is the variant's index cast to Kind, so the enumerators and the variant's alternatives
  // must keep the same order; otherwise std::get throws.
  switch (kind()) {
    case Kind::Database:
      return "Database error: " + std::get<DbError>(cause_).display();
    case Kind::Io:
      return "IO error: " + std::get<IoError>(cause_).display();
    case Kind::Json:
      return "Serialization error: " + std::get<JsonError>(cause_).display();
    case Kind::Shell:
      return "GTK error: " + std::get<ShellError>(cause_).display();
    case Kind::General:
      return std::get<General>(cause_).sentence;
  }
  return {};
}

std::string AppError::debug() const {
  switch (kind()) {
    case Kind::Database:
      return "Database(" + std::get<DbError>(cause_).debug() + ")";
    case Kind::Io:
      return "Io(" + std::get<IoError>(cause_).debug() + ")";
    case Kind::Json:
      return "Json(" + std::get<JsonError>(cause_).debug() + ")";
    case Kind::Shell:
      return "Shell(" + std::get<ShellError>(cause_).debug() + ")";
    case Kind::General:
      return "General(" + quoted(std::get<General>(cause_).sentence) + ")";
  }
  return {};
}

}  // namespace parlowen::error
