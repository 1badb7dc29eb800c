#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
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

}  // namespace
}  // namespace parlowen
