#include "runtime.h"

#include "logging.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace parlowen::runtime {

namespace {
thread_local bool tl_runtime_thread = false;
}

bool on_runtime_thread() noexcept { return tl_runtime_thread; }

void expect_off_runtime_thread(const char* what) noexcept {
  if (!tl_runtime_thread) return;
  // As an assertion does: the message and where it came from, on standard error, then the end.
  std::fprintf(stderr, "Thread contract broken: %s taken on a runtime thread\n", what);
  void* frames[48];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 48), STDERR_FILENO);
  std::abort();
}

void Runtime::report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error("parlowen_lib::runtime", "Background task failed: {}", ex.what());
  } catch (...) {
    log::error("parlowen_lib::runtime", "Background task failed");
  }
}

Threads::Threads(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

Threads::~Threads() { shutdown(); }

void Threads::start(std::move_only_function<void(std::stop_token)> fn) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (ended_) throw std::system_error(std::make_error_code(std::errc::operation_canceled), "runtime ended");
  // Threads that have finished only need their join.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  auto entry = entries_.emplace(entries_.end());
  entry->done = std::make_shared<std::atomic<bool>>(false);
  try {
    entry->thread = std::jthread([done = entry->done, fn = std::move(fn)](std::stop_token stop) mutable {
      fn(stop);
      done->store(true);
    });
  } catch (...) {
    entries_.erase(entry);
    throw;
  }
}

void Threads::shutdown() {
  std::list<Entry> all;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    ended_ = true;
    all.splice(all.end(), entries_);
  }
  for (auto& e : all) e.thread.request_stop();
  for (auto& e : all) {
    // The context may end on one of its own threads (its last owner let go there).
    if (e.thread.get_id() == std::this_thread::get_id())
      e.thread.detach();
    else if (e.thread.joinable())
      e.thread.join();
  }
}

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      tl_runtime_thread = true;
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& ex) {
          log::error("parlowen_lib::runtime", "Runtime thread caught: {}", ex.what());
        }
      }
    });
  }
}

// Threads started with run_on_thread are stopped and joined when io_ ends, before the
// tasks waiting for them are destroyed.
Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    // The last owner of the runtime may be a task on one of its own threads.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  blocking_.join();
  ordered_.join();
}

void Runtime::start_thread(std::move_only_function<void(std::stop_token)> fn) { threads().start(std::move(fn)); }

void Runtime::run_detached(Task<void> task) { boost::asio::co_spawn(io_, std::move(task), report); }

void Runtime::run_detached(std::function<Task<void>()> make) { boost::asio::co_spawn(io_, std::move(make), report); }

Task<void> Runtime::sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
}

}  // namespace parlowen::runtime
