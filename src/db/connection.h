#pragma once

// Opening the program's database, parlowen.db in the data folder, and its lock waits.

#include <chrono>
#include <filesystem>
#include <stop_token>

#include "db/sqlite.h"

namespace parlowen::db::connection {

inline constexpr const char* kDatabaseFile = "parlowen.db";

// How long a connection waits for a lock held by another connection.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens (creating if needed) parlowen.db in `data_dir`, creating the directory and its
// missing parents first. The connection runs in WAL mode with foreign keys on, commits
// with a sync of the log (SQLite's default, FULL), and waits up to kBusyTimeoutMs for a lock
// held by another connection.
Result<Connection> open(const std::filesystem::path& data_dir);

// Whether a failure may pass by itself, so that the write is worth making again: another
// connection's lock, a full disk or a failed write of the disk.
bool may_pass(const AppError& e);

// Whether the failure is another connection's lock.
bool is_locked(const AppError& e);

// While it lives, `conn` does not wait for another connection's lock: a statement that
// meets one fails at once with "database is locked". For bookkeeping that may be skipped.
class WithoutBusyWait {
 public:
  explicit WithoutBusyWait(Connection& conn);
  ~WithoutBusyWait();
  WithoutBusyWait(const WithoutBusyWait&) = delete;
  WithoutBusyWait& operator=(const WithoutBusyWait&) = delete;

 private:
  Connection& conn_;
};

// While it lives, `conn` waits for another connection's lock as long as it does by default,
// but no longer than until `stop` is requested: a statement that waits then fails at once
// with "database is locked".
class StoppableBusyWait {
 public:
  StoppableBusyWait(Connection& conn, std::stop_token stop);
  ~StoppableBusyWait();
  StoppableBusyWait(const StoppableBusyWait&) = delete;
  StoppableBusyWait& operator=(const StoppableBusyWait&) = delete;

 private:
  static int on_busy(void* self, int tries);

  Connection& conn_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point began_;
};

// While it lives, `conn` waits at most `wait` for another connection's lock (the exit's last
// attempt at the writes still owed).
class BusyWaitFor {
 public:
  BusyWaitFor(Connection& conn, std::chrono::milliseconds wait);
  ~BusyWaitFor();
  BusyWaitFor(const BusyWaitFor&) = delete;
  BusyWaitFor& operator=(const BusyWaitFor&) = delete;

 private:
  Connection& conn_;
};

}  // namespace parlowen::db::connection
