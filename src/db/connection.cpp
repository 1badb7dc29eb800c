#include "db/connection.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "paths.h"

namespace parlowen::db::connection {

namespace {

// The database holds the API tokens in the clear: its file, and with it the WAL and
// shared-memory files that SQLite creates with the file's mode, is 0600. By path only: a
// descriptor of the file opened and closed here would drop every lock that SQLite holds on
// it for the process's connections, and another process could then delete the live WAL.
void keep_private(const std::filesystem::path& db_file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto file = db_file.native() + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600) ::chmod(file.c_str(), 0600);
  }
}

}  // namespace

Result<Connection> open(const std::filesystem::path& data_dir) {
  if (auto ec = paths::create_private_dirs(data_dir))
    return error::fail(error::IoError{ec, "create " + data_dir.string()});
  const auto path = data_dir / kDatabaseFile;

  auto conn = Connection::open(path.string(),
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  keep_private(path);
  sqlite3_extended_result_codes(conn->raw(), 1);
  sqlite3_busy_timeout(conn->raw(), kBusyTimeoutMs);

  if (auto r = conn->execute_batch("PRAGMA journal_mode=WAL;"); !r) return error::fail(r.error());
  if (auto r = conn->execute_batch("PRAGMA foreign_keys=ON;"); !r) return error::fail(r.error());
  return conn;
}

bool is_locked(const AppError& e) {
  const auto* db = e.database();
  return db && db->kind == error::DbError::Kind::Sqlite && (db->code == SQLITE_BUSY || db->code == SQLITE_LOCKED);
}

bool may_pass(const AppError& e) {
  const auto* db = e.database();
  return is_locked(e) ||
         (db && db->kind == error::DbError::Kind::Sqlite && (db->code == SQLITE_FULL || db->code == SQLITE_IOERR));
}

WithoutBusyWait::WithoutBusyWait(Connection& conn) : conn_(conn) { sqlite3_busy_timeout(conn_.raw(), 0); }
WithoutBusyWait::~WithoutBusyWait() { sqlite3_busy_timeout(conn_.raw(), kBusyTimeoutMs); }

StoppableBusyWait::StoppableBusyWait(Connection& conn, std::stop_token stop) : conn_(conn), stop_(std::move(stop)) {
  sqlite3_busy_handler(conn_.raw(), on_busy, this);
}

StoppableBusyWait::~StoppableBusyWait() { sqlite3_busy_timeout(conn_.raw(), kBusyTimeoutMs); }

// SQLite's own wait sleeps in growing steps up to 100 ms; this one in steps short enough
// that a stop is seen at once.
int StoppableBusyWait::on_busy(void* self, int tries) {
  using namespace std::chrono;
  constexpr auto kStep = milliseconds(10);
  auto* wait = static_cast<StoppableBusyWait*>(self);
  if (wait->stop_.stop_requested()) return 0;
  const auto now = steady_clock::now();
  if (tries == 0) wait->began_ = now;
  const auto left = milliseconds(kBusyTimeoutMs) - (now - wait->began_);
  if (left <= nanoseconds::zero()) return 0;
  std::this_thread::sleep_for(std::min<steady_clock::duration>(left, kStep));
  return 1;
}
BusyWaitFor::BusyWaitFor(Connection& conn, std::chrono::milliseconds wait) : conn_(conn) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max());
  sqlite3_busy_timeout(conn_.raw(), static_cast<int>(ms));
}
BusyWaitFor::~BusyWaitFor() { sqlite3_busy_timeout(conn_.raw(), kBusyTimeoutMs); }

}  // namespace parlowen::db::connection
