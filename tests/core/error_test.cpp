/*
 * Checks the texts made from application errors and from escaped exceptions. The first test builds
 * an AppError from each source value in its table and compares its kind, its display form and its
 * debug form. The second hands exception pointers to error::describe, then lets describe_current
 * find the exception being handled by itself. Both fix the exact wording, so a changed message
 * fails here.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "error.h"

namespace parlowen {
namespace {

using error::DbError;

TEST(AppError, DisplayAndDebugFormsOfEachKind) {
  struct Case {
    AppError error;
    AppError::Kind kind;
    std::string display;
    std::string debug;
  };
  // The last row shows how the two forms differ: display gives back the quotes and the line break
  // as they are, debug writes them as \" and \n inside quotes.
  const std::vector<Case> cases = {
      {DbError{DbError::Kind::Sqlite, 1, 1, "no such table: nowhere"}, AppError::Kind::Database,
       "Database error: no such table: nowhere",
       R"(Database(SqliteFailure { code: 1, extended_code: 1, message: "no such table: nowhere" }))"},
      {DbError::no_rows(), AppError::Kind::Database, "Database error: Query returned no rows",
       "Database(QueryReturnedNoRows)"},
      {std::make_error_code(std::errc::permission_denied), AppError::Kind::Io,
       "IO error: Permission denied (os error 13)", R"(Io(Os { code: 13, message: "Permission denied" }))"},
      {error::JsonError{"unexpected end of input"}, AppError::Kind::Json,
       "Serialization error: unexpected end of input", R"(Json(Error("unexpected end of input")))"},
      {error::ShellError{"window not found"}, AppError::Kind::Shell, "GTK error: window not found",
       R"(Shell(Error("window not found")))"},
      {AppError::general("Not recording"), AppError::Kind::General, "Not recording", R"(General("Not recording"))"},
      {AppError::general("say \"hi\"\n"), AppError::Kind::General, "say \"hi\"\n", R"(General("say \"hi\"\n"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Describe, AnEscapedExceptionAsText) {
  // An int has no what() and a null pointer holds no exception, so both give the fallback text.
  const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
      {std::make_exception_ptr(std::runtime_error("disk on fire")), "disk on fire"},
      {std::make_exception_ptr(42), "unknown"},
      {nullptr, "unknown"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(error::describe(e, "unknown"), text);
  // describe_current is given only the fallback, so it has to be called while a handler is active.
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    EXPECT_EQ(error::describe_current("unknown"), "index 7");
  }
}

}  // namespace
}  // namespace parlowen
