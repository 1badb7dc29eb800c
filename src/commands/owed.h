#pragma once

// Finished work whose last write the database did not take (another program's lock, a full
// disk): kept in the application state with its result, and written by one retry, once a
// second, without waiting for another connection's lock, as soon as the database allows; at
// the exit, by one last attempt that waits a bounded time.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app_handle.h"
#include "state.h"

namespace parlowen::commands::owed {

// How an owed write went: written; not now (kept for the next attempt); or never (dropped,
// its waiter told). `failure` is the reason when it was not written.
struct Written {
  enum How { Yes, Again, Never };
  How how = Yes;
  std::string failure;
};

// Keeps `end`; starts the retry when none runs.
void owe(const AppHandlePtr& app, state::RecordingEnd end);
void owe(const AppHandlePtr& app, state::TranscriptionEnd end);
void owe(const AppHandlePtr& app, state::SummaryEnd end);
void owe(const AppHandlePtr& app, state::TitleEnd end);
void owe(const AppHandlePtr& app, state::DownloadEnd end);

// Makes the writes still owed, oldest first; the first that fails again ends the attempt.
// Answers true once nothing is owed any more. Run by the retry alone.
bool settle(const AppHandlePtr& app);

// Finished work from the moment its result exists until its first write is made or the work
// is owed: the exit waits for it, so nothing finished is lost unseen. Ended (`done`) right
// after the work is owed, or by its end.
class FirstWrite {
 public:
  explicit FirstWrite(AppHandlePtr app);
  ~FirstWrite() { done(); }
  FirstWrite(const FirstWrite&) = delete;
  FirstWrite& operator=(const FirstWrite&) = delete;

  // Whether the write may wait out another connection's lock (SQLite's busy wait): not when
  // other work is owed or on its way already (the database is held, or one wait is enough)
  // nor once the program exits, so that finished work never queues behind a wait after a
  // wait, and the exit waits about one busy wait at most.
  bool may_wait() const;
  void done();

 private:
  AppHandlePtr app_;
};

// How long the exit's last attempt waits for another connection's lock: one busy wait.
inline constexpr std::chrono::milliseconds kExitWait{5000};

// The exit begins: first writes from now on wait for no lock.
void begin_exit(AppHandle& app);

// The exit's last attempt, until `until`: it waits for the first writes in flight, then makes
// every owed write once, oldest first, each waiting for another connection's lock until then;
// what is still not written is logged at WARN, by session. From the exit's own thread, never
// a runtime thread.
void settle_at_exit(const AppHandlePtr& app, std::chrono::steady_clock::time_point until);

// Whether the session's row waits for the delete of a cancel: a read of it alone answers
// it as not found, as the lists leave it out.
bool cancelled(AppHandle& app, std::int64_t session_id);

// `sessions` without those whose row waits for the delete of a cancel.
template <class Session>
void hide_cancelled(AppHandle& app, std::vector<Session>& sessions) {
  auto owed = app.state().owed.lock();
  if (!owed) return;
  std::erase_if(sessions, [&](const Session& s) { return (*owed)->cancelled(s.id); });
}

}  // namespace parlowen::commands::owed
