#pragma once

// Finished work whose last write the database did not take (another program's lock, a full
// disk): kept in the application state with its result, and written by one retry, once a
// second, without waiting for another connection's lock, as soon as the database allows.

#include <cstdint>
#include <vector>

#include "app_handle.h"
#include "state.h"

namespace parlowen::commands::owed {

// Keeps `end`; starts the retry when none runs.
void owe(const AppHandlePtr& app, state::RecordingEnd end);
void owe(const AppHandlePtr& app, state::TranscriptionEnd end);

// Makes the writes still owed, oldest first; the first that fails again ends the attempt.
// Answers true once nothing is owed any more. Run by the retry alone.
bool settle(const AppHandlePtr& app);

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
