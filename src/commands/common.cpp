/*
 * Repeats an attempt in a detached task that holds the application only weakly between tries, so a
 * pending retry does not prolong its life.
 */
#include "commands/common.h"

#include <chrono>

#include "runtime.h"

namespace parlowen::commands {

namespace {

runtime::Task<void> retry(std::weak_ptr<AppHandle> weak, std::function<bool(const AppHandlePtr&)> attempt) {
  for (;;) {
    auto pause = runtime::Runtime::sleep(std::chrono::seconds(1));
    co_await std::move(pause);
    auto app = weak.lock();
    if (!app) co_return;
    // The task is awaited within this round, so the referenced locals outlive it.
    auto trying = app->runtime().spawn_blocking([&app, &attempt] { return attempt(app); });
    if (co_await std::move(trying)) co_return;
  }
}

}  // namespace

void retry_each_second(const AppHandlePtr& app, std::function<bool(const AppHandlePtr&)> attempt) {
  app->runtime().run_detached(retry(app, std::move(attempt)));
}

}  // namespace parlowen::commands
