#pragma once

// Work handed to the GTK event-loop thread from any other thread.

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "error.h"

namespace parlowen::shell {

// Runs work on the event-loop thread (the main context's owner). From that thread itself a
// call runs at once; from any other it is posted and, for `call`, waited for. Once the
// loop has ended, posted work is dropped and waiting callers get the Shell error at once.
class Loop {
 public:
  // Posts `fn` to the loop thread; answers false when the loop has ended.
  bool post(std::function<void()> fn);

  // Runs `fn` on the loop thread and answers its value, or the Shell error once the loop
  // has ended (also when it ends while the caller waits).
  template <class T>
  Result<T> call(std::function<Result<T>()> fn) {
    if (on_loop_thread()) return fn();
    struct Slot {
      std::optional<Result<T>> value;
    };
    auto slot = std::make_shared<Slot>();
    auto posted = wait_posted([slot, fn = std::move(fn)](bool run) mutable {
      if (run) slot->value.emplace(fn());
    });
    if (!posted || !slot->value) return error::fail(error::ShellError{"the event loop has ended"});
    return std::move(*slot->value);
  }

  bool on_loop_thread() const;
  // Marks the loop as ended and releases every waiting caller.
  void end();
  bool ended() const;

 private:
  struct Pending;
  // Posts `work` (called with true on the loop, or false when dropped) and waits until it
  // ran or was dropped; answers whether it ran.
  bool wait_posted(std::function<void(bool)> work);
  bool wait_posted_impl(bool wait, std::function<void(bool)> work);
  static gboolean dispatch(gpointer data);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::set<Pending*> pending_;
};

}  // namespace parlowen::shell
