#include "runtime.h"

#include "logging.h"

namespace parlowen::runtime {

namespace {

void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error("parlowen_lib::runtime", "Background task failed: {}", ex.what());
  } catch (...) {
    log::error("parlowen_lib::runtime", "Background task failed");
  }
}

}  // namespace

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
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
}

void Runtime::spawn(Task<void> task) { boost::asio::co_spawn(io_, std::move(task), report); }

void Runtime::spawn(std::function<Task<void>()> make) { boost::asio::co_spawn(io_, std::move(make), report); }

Task<void> Runtime::sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace parlowen::runtime
