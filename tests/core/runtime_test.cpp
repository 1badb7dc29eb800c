#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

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
  rt.spawn([]() -> runtime::Task<void> {
    throw std::runtime_error("task failed");
    co_return;
  }());
  rt.block_on([&]() -> runtime::Task<void> {
    after = true;
    co_return;
  }());
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace parlowen
