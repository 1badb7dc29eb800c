#include "shell/loop.h"

namespace parlowen::shell {

struct Loop::Pending {
  Loop* loop;
  std::function<void(bool)> work;
  bool done = false;
  bool ran = false;
};

bool Loop::on_loop_thread() const { return g_main_context_is_owner(g_main_context_default()) != 0; }

bool Loop::ended() const {
  std::lock_guard lk(mutex_);
  return ended_;
}

gboolean Loop::dispatch(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  Loop* loop = p->loop;
  {
    std::lock_guard lk(loop->mutex_);
    if (loop->ended_ || p->done) return G_SOURCE_REMOVE;
    loop->pending_.erase(p);
  }
  p->work(true);
  {
    std::lock_guard lk(loop->mutex_);
    p->ran = true;
    p->done = true;
  }
  loop->changed_.notify_all();
  return G_SOURCE_REMOVE;
}

bool Loop::post(std::function<void()> fn) {
  if (on_loop_thread() && !ended()) {
    fn();
    return true;
  }
  return wait_posted_impl(false, [fn = std::move(fn)](bool run) {
    if (run) fn();
  });
}

bool Loop::wait_posted(std::function<void(bool)> work) { return wait_posted_impl(true, std::move(work)); }

bool Loop::wait_posted_impl(bool wait, std::function<void(bool)> work) {
  auto shared = std::make_shared<Pending>(Pending{this, std::move(work)});
  {
    std::lock_guard lk(mutex_);
    if (ended_) return false;
    pending_.insert(shared.get());
  }
  // The source owns a reference; the pending entry dies with the last of the two.
  auto* ref = new std::shared_ptr<Pending>(shared);
  // Always through a source, never at once in this thread: between the loop's runs the
  // context has no owner, and invoking would then run the work here.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source, [](gpointer d) { return dispatch(static_cast<std::shared_ptr<Pending>*>(d)->get()); }, ref,
      [](gpointer d) { delete static_cast<std::shared_ptr<Pending>*>(d); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  if (!wait) return true;
  std::unique_lock lk(mutex_);
  changed_.wait(lk, [&] { return shared->done; });
  return shared->ran;
}

void Loop::end() {
  {
    std::lock_guard lk(mutex_);
    ended_ = true;
    for (auto* p : pending_) p->done = true;
    pending_.clear();
  }
  changed_.notify_all();
}

}  // namespace parlowen::shell
