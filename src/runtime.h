#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace parlowen::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

// The asynchronous runtime every command and background task runs on: a few threads
// running coroutines, timers, and a separate pool for blocking work.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Starts a detached task. An exception that escapes it is logged, never rethrown.
  void spawn(Task<void> task);
  void spawn(std::function<Task<void>()> make);

  // Runs `fn` on the blocking pool and resumes the caller with its result.
  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
    auto job = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
    auto done = boost::asio::co_spawn(blocking_.get_executor(), std::move(job), boost::asio::use_awaitable);
    co_return co_await std::move(done);
  }

  // Suspends the calling task for `d` on a timer.
  static Task<void> sleep(std::chrono::steady_clock::duration d);

  // Runs a task to completion from outside the runtime and answers its result
  // (for synchronous callers such as tests; never call it from a runtime thread).
  template <class T>
  T block_on(Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace parlowen::runtime
