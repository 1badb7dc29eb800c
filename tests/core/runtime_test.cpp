#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "db/sqlite.h"
#include "guarded.h"
#include "runtime.h"

namespace parlowen {
namespace {

// Counts its copies alive, to catch a capture destroyed twice or never.
struct Tracked {
  static inline std::atomic<int> alive{0};
  Tracked() { ++alive; }
  Tracked(const Tracked&) { ++alive; }
  Tracked(Tracked&&) noexcept { ++alive; }
  ~Tracked() { --alive; }
};

TEST(Runtime, BlockingWorkRunsOffTheTaskThreadAndHandsBackItsResult) {
  runtime::Runtime rt(2, 1);
  const auto caller = std::this_thread::get_id();
  auto task = [&rt, caller]() -> runtime::Task<std::pair<int, bool>> {
    const auto task_thread = std::this_thread::get_id();
    Tracked held;
    // Named: a temporary with a destructor inside a co_await is destroyed twice by g++ 12.
    auto work = [held, task_thread] { return std::pair{41 + 1, std::this_thread::get_id() != task_thread}; };
    auto value = co_await rt.spawn_blocking(std::move(work));
    co_await runtime::Runtime::sleep(std::chrono::milliseconds(5));
    value.second = value.second && std::this_thread::get_id() != caller;
    co_return value;
  };
  for (int i = 0; i < 20; ++i) {
    const auto [v, elsewhere] = rt.block_on(task());
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(elsewhere);
  }
  EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST(Runtime, AFailingDetachedTaskIsContained) {
  runtime::Runtime rt(2, 1);
  std::atomic<bool> after{false};
  rt.run_detached([]() -> runtime::Task<void> {
    throw std::runtime_error("task failed");
    co_return;
  }());
  rt.block_on([&]() -> runtime::Task<void> {
    after = true;
    co_return;
  }());
  EXPECT_TRUE(after);
}

TEST(Runtime, ItsOwnThreadsAreAskedToStopAndJoinedAtItsEnd) {
  std::atomic<bool> ended{false};
  {
    runtime::Runtime rt(1, 1);
    std::promise<void> running;
    rt.start_thread([&](std::stop_token stop) {
      running.set_value();
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock<std::mutex> lk(mutex);
      never.wait(lk, stop, [] { return false; });
      ended = true;
    });
    running.get_future().wait();
  }
  EXPECT_TRUE(ended);
}

TEST(Runtime, ItCanEndOnOneOfItsOwnThreads) {
  auto rt = std::make_shared<runtime::Runtime>(1, 1);
  auto go = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::promise<void>>();
  rt->start_thread([owner = rt, going = go->get_future(), released](std::stop_token) mutable {
    going.wait();
    owner.reset();  // the last owner: the runtime ends here
    released->set_value();
  });
  rt.reset();
  go->set_value();
  EXPECT_EQ(released->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// The thread contract, checked in the test build: a database connection's lock taken on one of
// the runtime's threads ends the program with the place named; taken on the blocking pool, on a
// thread of its own or outside the runtime, it is taken as ever, and so are other locks there.
TEST(RuntimeDeathTest, ADatabaseLockTakenOnARuntimeThreadEndsTheProgram) {
#ifndef PARLOWEN_CHECK_THREADS
  GTEST_SKIP() << "built without the thread checks";
#endif
  // A new process runs the case up to the statement: the runtime's threads are its own there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime::Runtime rt(1, 1);
  Guarded<db::Connection> db;
  Guarded<int> other;
  auto elsewhere = [&]() -> runtime::Task<bool> {
    auto pooled = rt.spawn_blocking([&] { return db.lock().has_value(); });
    const bool on_pool = co_await std::move(pooled);
    auto threaded = runtime::run_on_thread([&](std::stop_token) { return db.lock().has_value(); });
    const bool on_thread = co_await std::move(threaded);
    co_return on_pool&& on_thread&& other.lock().has_value() && runtime::on_runtime_thread();
  };
  EXPECT_TRUE(rt.block_on(elsewhere()));
  EXPECT_TRUE(db.lock());
  EXPECT_FALSE(runtime::on_runtime_thread());

  auto on_the_runtime = [&]() -> runtime::Task<bool> { co_return db.lock().has_value(); };
  EXPECT_DEATH(rt.block_on(on_the_runtime()),
               "Thread contract broken: a database connection's lock taken on a runtime thread");
}

}  // namespace
}  // namespace parlowen
