#include "db/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace parlowen::db::connection {

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

// Creates `dir` and its missing parents. Parents get the usual mode; the data directory
// itself is private to the user, since the database holds the API tokens in the clear.
Result<void> create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return error::fail(error::IoError{ec, "create " + dir.parent_path().string()});
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return error::fail(error::IoError{last_errno(), "create " + dir.string()});
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return error::fail(error::IoError{std::make_error_code(std::errc::not_a_directory), dir.string()});
  }
  return {};
}

// SQLite gives its WAL and shared-memory files the mode of the database file, so a
// database file created 0600 keeps all three private.
Result<void> create_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return error::fail(error::IoError{last_errno(), "create " + file.string()});
  ::close(fd);
  return {};
}

}  // namespace

Result<Connection> open(const std::filesystem::path& data_dir) {
  if (auto r = create_private_dir(data_dir); !r) return error::fail(r.error());
  const auto path = data_dir / kDatabaseFile;
  if (auto r = create_private_file(path); !r) return error::fail(r.error());

  auto conn = Connection::open(path.string(),
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  sqlite3_extended_result_codes(conn->raw(), 1);
  sqlite3_busy_timeout(conn->raw(), 5000);

  if (auto r = conn->execute_batch("PRAGMA journal_mode=WAL;"); !r) return error::fail(r.error());
  if (auto r = conn->execute_batch("PRAGMA foreign_keys=ON;"); !r) return error::fail(r.error());
  return conn;
}

Result<void> sync_normal(Connection& conn) { return conn.execute_batch("PRAGMA synchronous=NORMAL;"); }

}  // namespace parlowen::db::connection
