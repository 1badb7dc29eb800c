#pragma once

// Guarded<T>: a value behind its own mutex, poisoned for good when a holder fails inside; each
// locked field of the application state is one.

#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "error.h"

namespace parlowen {

namespace db {
class Connection;
}
namespace runtime {
// Ends the program with `what` when called on one of a runtime's threads (runtime.cpp).
void expect_off_runtime_thread(const char* what) noexcept;
}  // namespace runtime

// Whether a Guarded<T>'s lock is never to be taken on a runtime thread: its holder may wait
// seconds for another program (a database connection, through SQLite's busy wait), and every
// task on that thread would wait with it. Checked where PARLOWEN_CHECK_THREADS is defined.
template <class T>
inline constexpr bool locked_off_runtime = std::is_same_v<T, db::Connection>;

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// Whether a Guarded<T> holds its value by std::unique_ptr.
template <class T>
inline constexpr bool held_by_pointer = false;
template <class U>
inline constexpr bool held_by_pointer<std::unique_ptr<U>> = true;

// A value behind its own mutex. When an exception unwinds through a guard, the lock is
// marked poisoned for good and every later lock() answers kPoisonedLock instead.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    // A part held by pointer (a Guarded<std::unique_ptr<U>>, whose holder need not know U)
    // is reached through `->` as the U itself; `*` still gives the pointer.
    decltype(auto) operator->() const {
      if constexpr (held_by_pointer<T>) {
        return (owner_->value_);
      } else {
        return &owner_->value_;
      }
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    int uncaught_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is free; answers the poisoned-lock error when a previous
  // holder failed inside.
  Result<Guard> lock() {
#ifdef PARLOWEN_CHECK_THREADS
    if constexpr (locked_off_runtime<T>) runtime::expect_off_runtime_thread("a database connection's lock");
#endif
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return error::fail(AppError::general(kPoisonedLock));
    }
    return Guard(this);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace parlowen
