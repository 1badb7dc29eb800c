#include "commands/owed.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "commands/common.h"
#include "commands/recording.h"
#include "commands/transcription.h"
#include "db/connection.h"

namespace parlowen::commands::owed {

namespace {

// Starts the retry when none runs; `add` puts the end in place under the lock.
template <class Add>
void keep(const AppHandlePtr& app, Add add) {
  bool first = false;
  {
    auto owed = app->state().owed.lock();
    if (!owed) return;
    add(**owed);
    first = !std::exchange((*owed)->retrying, true);
  }
  if (first) retry_each_second(app, [](const AppHandlePtr& a) { return settle(a); });
}

// The oldest owed recording end, copied: it stays listed (a cancel's session hidden) until
// its write is made.
std::optional<state::RecordingEnd> first_recording(AppHandle& app) {
  auto owed = app.state().owed.lock();
  if (!owed || (*owed)->recordings.empty()) return std::nullopt;
  return (*owed)->recordings.front();
}

void forget(AppHandle& app, const state::RecordingEnd& end) {
  auto owed = app.state().owed.lock();
  if (!owed) return;
  auto& list = (*owed)->recordings;
  auto it = std::ranges::find_if(
      list, [&](const state::RecordingEnd& e) { return e.session_id == end.session_id && e.how == end.how; });
  if (it != list.end()) list.erase(it);
}

// The oldest owed transcription end, taken out; the run that owes a transcript waits for it,
// so the session still counts as being transcribed meanwhile.
std::optional<state::TranscriptionEnd> take_transcription(AppHandle& app) {
  auto owed = app.state().owed.lock();
  if (!owed || (*owed)->transcriptions.empty()) return std::nullopt;
  auto& list = (*owed)->transcriptions;
  auto end = std::move(list.front());
  list.erase(list.begin());
  return end;
}

void put_back(AppHandle& app, state::TranscriptionEnd end) {
  auto owed = app.state().owed.lock();
  if (!owed) return;
  auto& list = (*owed)->transcriptions;
  list.insert(list.begin(), std::move(end));
}

}  // namespace

void owe(const AppHandlePtr& app, state::RecordingEnd end) {
  keep(app, [&](state::Owed& owed) { owed.recordings.push_back(end); });
}

void owe(const AppHandlePtr& app, state::TranscriptionEnd end) {
  keep(app, [&](state::Owed& owed) { owed.transcriptions.push_back(std::move(end)); });
}

bool cancelled(AppHandle& app, std::int64_t session_id) {
  auto owed = app.state().owed.lock();
  return owed && (*owed)->cancelled(session_id);
}

bool settle(const AppHandlePtr& app) {
  auto& state = app->state();
  for (bool more = true; more;) {
    auto db = state.db.lock();
    if (!db) return true;  // poisoned: nothing can be written any more
    const db::connection::WithoutBusyWait once(**db);
    if (auto end = first_recording(*app)) {
      if (!recording::write_owed_end(app, **db, *end)) return false;
      forget(*app, *end);
    } else if (auto t = take_transcription(*app)) {
      switch (transcription::write_owed_end(app, **db, *t)) {
        case transcription::Written::Again:
          put_back(*app, std::move(*t));
          return false;
        case transcription::Written::Yes:
          if (t->done) t->done(true);
          break;
        case transcription::Written::Never:
          if (t->done) t->done(false);
          break;
      }
    } else {
      more = false;
    }
  }
  auto owed = state.owed.lock();
  if (!owed) return true;
  if (!(*owed)->empty()) return false;
  (*owed)->retrying = false;
  return true;
}

}  // namespace parlowen::commands::owed
