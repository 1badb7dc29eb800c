#pragma once

// The runtime every command and background task runs on: coroutine tasks on Boost.Asio, a pool
// for blocking work, and threads of their own that the runtime joins at its end.
//
// Which primitive for which work:
// - Work that awaits (sockets, timers, other tasks): a `Task` on the runtime's threads, which
//   nothing may block; one started and left (a job, a ticker): `Runtime::run_detached`.
// - A short blocking call (a file, a child's exit, a command's database work), awaited:
//   `spawn_blocking`; from a caller outside the tasks, the job handing on its own result:
//   `post_blocking`. Jobs that keep their order (one window's commands): a `make_serial`
//   order given to either; the API's database work (its routes, its token checks):
//   `make_own_serial`, orders on threads of their own.
// - Work of minutes, on the CPU or waiting long (a transcription, a summary, a download),
//   awaited: `run_on_thread`; a loop until stopped (the recording, the microphone test):
//   `start_thread`. The runtime's end stops and joins both.
// - A callback's completion, awaited: `await_done`; a pause: `sleep`; a task run to its end
//   from outside the runtime (the exit, tests): `block_on`. Work on the GTK thread is the
//   shell's (`shell::Loop`).
//
// The thread contract: nothing on a runtime thread waits for the database. Its steps go to
// the blocking pool (or an order of it) or to the owed-work retry; builds with
// PARLOWEN_CHECK_THREADS (debug and test builds) end the program where a connection's lock
// is taken on a runtime thread (`expect_off_runtime_thread`, called by `Guarded::lock`).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace parlowen::runtime {

// A task. Await only named values (`auto pending = f(x); co_await std::move(pending);`):
// g++ 12 destroys temporaries inside a co_await expression twice. tests/support/check_awaits
// holds the sources to this.
template <class T>
using Task = boost::asio::awaitable<T>;

// Whether the calling thread is one of a Runtime's threads, which run its tasks.
bool on_runtime_thread() noexcept;

// The completion of an awaited operation: call it once, from any thread.
template <class T>
using Done = std::move_only_function<void(T)>;

// Suspends the calling task until the Done handed to `start` (called at once) is called,
// and resumes it on its own executor with that value.
template <class T, class Start>
Task<T> await_done(Start start) {
  auto resumed = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        start(Done<T>([handler = std::move(handler), ex](T value) mutable {
          boost::asio::post(ex, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        }));
      },
      boost::asio::use_awaitable);
  co_return co_await std::move(resumed);
}

// The threads of their own that tasks of one execution context started. When the
// context ends (a Runtime's end), each is asked to stop and joined, so none outlives it.
class Threads : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit Threads(boost::asio::execution_context& context);
  ~Threads() override;

  // Runs `fn` (which must not throw) on a new thread; throws std::system_error when none
  // can be started.
  void start(std::move_only_function<void(std::stop_token)> fn);

 private:
  struct Entry {
    std::jthread thread;
    // Set by the thread as its last step; shared, since a thread that ends the context
    // itself is left to finish after it.
    std::shared_ptr<std::atomic<bool>> done;
  };
  void shutdown() override;

  std::mutex mutex_;
  std::list<Entry> entries_;
  bool ended_ = false;
};

// Runs `fn(std::stop_token)` on a thread of its own and resumes the caller with its result.
// `fn` should return soon once its token is asked to stop: that happens when the caller's
// runtime ends. Throws std::system_error when no thread can be started.
template <class F>
Task<std::invoke_result_t<F, std::stop_token>> run_on_thread(F fn) {
  using R = std::invoke_result_t<F, std::stop_token>;
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto& threads = boost::asio::use_service<Threads>(boost::asio::query(executor, boost::asio::execution::context));
  auto started = await_done<Outcome>([&](Done<Outcome> done) {
    auto shared = std::make_shared<Done<Outcome>>(std::move(done));
    try {
      threads.start([fn = std::move(fn), shared](std::stop_token stop) mutable {
        Outcome outcome;
        try {
          outcome.value.emplace(fn(stop));
        } catch (...) {
          outcome.error = std::current_exception();
        }
        (*shared)(std::move(outcome));
      });
    } catch (...) {
      (*shared)(Outcome{std::nullopt, std::current_exception()});
    }
  });
  auto outcome = co_await std::move(started);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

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
  void run_detached(Task<void> task);
  void run_detached(std::function<Task<void>()> make);

  // Runs `fn(std::stop_token)` (which must not throw) on a thread of its own; at the
  // runtime's end its token is asked to stop and the thread is joined, so `fn` should
  // return soon then. Throws std::system_error when no thread can be started.
  void start_thread(std::move_only_function<void(std::stop_token)> fn);
  Threads& threads() { return boost::asio::use_service<Threads>(io_); }

  // Runs `fn` on the blocking pool and resumes the caller with its result. For short
  // blocking calls; work of minutes goes to a thread of its own (`run_on_thread`).
  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    auto job = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
    auto done = boost::asio::co_spawn(blocking_.get_executor(), std::move(job), boost::asio::use_awaitable);
    co_return co_await std::move(done);
  }

  // Runs `fn` on the blocking pool; `fn` hands on its own result. For callers outside the
  // runtime's tasks, whom spawn_blocking would answer through its threads. An exception that
  // escapes `fn` is logged, never rethrown.
  template <class F>
  void post_blocking(F fn) {
    post_reported(blocking_.get_executor(), std::move(fn));
  }

  // An order on the blocking pool: jobs posted to one `Serial` run one at a time, in the
  // order they were posted, on any of the pool's threads. Copies share the order.
  using Serial = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  Serial make_serial() { return boost::asio::make_strand(blocking_.get_executor()); }

  // An order of its own on threads beside the blocking pool, for one connection's short
  // database work: jobs that wait long on the pool (for a sound server, a lock) never hold it
  // up. Orders made here share two threads, so one order's wait (the API's routes behind
  // another program's lock) leaves the other (its token checks) running.
  Serial make_own_serial() { return boost::asio::make_strand(ordered_.get_executor()); }

  // As spawn_blocking, after the jobs posted to `serial` before it.
  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(const Serial& serial, F fn) {
    using R = std::invoke_result_t<F>;
    auto job = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
    auto done = boost::asio::co_spawn(serial, std::move(job), boost::asio::use_awaitable);
    co_return co_await std::move(done);
  }

  // As post_blocking, after the jobs posted to `serial` before it.
  template <class F>
  void post_blocking(const Serial& serial, F fn) {
    post_reported(serial, std::move(fn));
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
  // Logs the failure of a detached task or job.
  static void report(std::exception_ptr e);

  template <class Executor, class F>
  static void post_reported(const Executor& executor, F fn) {
    boost::asio::post(executor, [fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        report(std::current_exception());
      }
    });
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool ordered_{2};
  std::vector<std::thread> threads_;
};

}  // namespace parlowen::runtime
