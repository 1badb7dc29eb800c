#pragma once

// Guarded<T>: a value behind its own mutex, poisoned for good when a holder fails inside; each
// locked field of the application state is one.

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "error.h"

namespace parlowen {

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
