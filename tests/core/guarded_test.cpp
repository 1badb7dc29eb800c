/*
 * Checks when a Guarded value becomes poisoned and what its lock gives afterwards. An exception
 * that leaves the scope of a held guard makes later locks return an error, while other locks and
 * the rest of the state keep working. An exception handled while the guard lives, or one already
 * in flight when the guard is taken, leaves the lock usable.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <thread>

#include "db/sqlite.h"
#include "guarded.h"
#include "state.h"

namespace parlowen {
namespace {

TEST(Guarded, HolderThatThrowsPoisonsOnlyItsOwnLock) {
  auto conn = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn) << conn.error();
  state::AppState app(std::move(*conn));
  Guarded<int> other(41);

  // Unwinding drops the guard before the handler runs. The handler is needed because an exception
  // leaving a thread's function ends the whole program.
  std::thread task([&] {
    try {
      auto db = app.db.lock();
      ASSERT_TRUE(db);
      throw std::runtime_error("task failed while holding the database");
    } catch (const std::runtime_error&) {
    }
  });
  task.join();

  for (int attempt = 0; attempt < 2; ++attempt) {  // it stays poisoned
    auto again = app.db.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "poisoned lock: another task failed inside");
    EXPECT_EQ(again.error().display().size(), 41u);
  }

  auto fine = other.lock();
  ASSERT_TRUE(fine);
  **fine += 1;
  EXPECT_EQ(**fine, 42);
  EXPECT_EQ(app.mic_test_generation.fetch_add(1), 0u);
}

TEST(Guarded, AnExceptionCaughtInsideTheGuardDoesNotPoison) {
  Guarded<int> value(1);
  {
    auto g = value.lock();
    ASSERT_TRUE(g);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      **g = 2;
    }
  }
  // A guard dropped during someone else's unwinding, but taken during it too, is no failure of its holder.
  try {
    // During the outer unwinding std::uncaught_exceptions is 1 both when this guard is taken and
    // when it is dropped. A lock that asked only whether an exception is in flight would be
    // poisoned here.
    struct Cleanup {
      Guarded<int>& v;
      ~Cleanup() {
        auto g = v.lock();
        if (g) **g = 3;
      }
    } cleanup{value};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  // The value 3 also proves that the destructor got the lock, since it skips the write otherwise.
  auto g = value.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 3);
}

}  // namespace
}  // namespace parlowen
