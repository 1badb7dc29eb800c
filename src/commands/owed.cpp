#include "commands/owed.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "commands/common.h"
#include "commands/model.h"
#include "commands/recording.h"
#include "commands/summary.h"
#include "commands/transcription.h"
#include "db/connection.h"
#include "logging.h"

namespace parlowen::commands::owed {

namespace {

constexpr const char* kTarget = "parlowen_lib::commands::owed";
using Clock = std::chrono::steady_clock;
template <class End>
using List = std::vector<End> state::Owed::*;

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

// The owed recording ends, copied: each stays listed (a cancel's session hidden) until its
// write is made.
std::vector<state::RecordingEnd> recordings(AppHandle& app, std::size_t most) {
  auto owed = app.state().owed.lock();
  if (!owed) return {};
  const auto& list = (*owed)->recordings;
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(most, list.size()))};
}

void forget(AppHandle& app, const state::RecordingEnd& end) {
  auto owed = app.state().owed.lock();
  if (!owed) return;
  auto& list = (*owed)->recordings;
  auto it = std::ranges::find_if(
      list, [&](const state::RecordingEnd& e) { return e.session_id == end.session_id && e.how == end.how; });
  if (it != list.end()) list.erase(it);
}

// The oldest `most` owed ends of a kind, taken out: a run that owes its end waits for it, so
// what it does still counts as running meanwhile.
template <class End>
std::vector<End> take(AppHandle& app, List<End> list, std::size_t most) {
  auto owed = app.state().owed.lock();
  if (!owed) return {};
  auto& from = (**owed).*list;
  const auto n = static_cast<std::ptrdiff_t>(std::min(most, from.size()));
  std::vector<End> taken(std::make_move_iterator(from.begin()), std::make_move_iterator(from.begin() + n));
  from.erase(from.begin(), from.begin() + n);
  return taken;
}

// Puts ends that were not written back before those owed since, in their order.
template <class End>
void put_back(AppHandle& app, List<End> list, std::vector<End> ends) {
  if (ends.empty()) return;
  auto owed = app.state().owed.lock();
  if (!owed) return;
  auto& to = (**owed).*list;
  to.insert(to.begin(), std::make_move_iterator(ends.begin()), std::make_move_iterator(ends.end()));
}

// What the exit's log says of an end it could not write.
std::string what(const state::RecordingEnd& e) {
  switch (e.how) {
    case state::RecordingEnd::How::Cancelled:
      return fmt::format("the removal of the cancelled recording of session {}", e.session_id);
    case state::RecordingEnd::How::FailedWithoutFile:
      return fmt::format("the failure of the recording of session {}", e.session_id);
    case state::RecordingEnd::How::Stopped:
    case state::RecordingEnd::How::FailedWithFile:
      break;
  }
  return fmt::format("the end of the recording of session {}", e.session_id);
}
std::string what(const state::TranscriptionEnd& e) {
  if (e.transcript) return fmt::format("the transcript of session {}", e.session_id);
  return fmt::format("the failure of the transcription of session {}", e.session_id);
}
std::string what(const state::SummaryEnd& e) {
  return fmt::format("the {} summary of session {}", e.template_name, e.session_id);
}
std::string what(const state::TitleEnd& e) { return fmt::format("the title of session {}", e.session_id); }
std::string what(const state::DownloadEnd& e) {
  if (e.file_path) return fmt::format("the finished download of model {}", e.model_id);
  return fmt::format("the failed download of model {}", e.model_id);
}

// Each write of a pass waits for another connection's lock: not at all (the retry), or until
// the exit's time is up.
class Pass {
 public:
  explicit Pass(std::optional<Clock::time_point> until = std::nullopt) : until_(until) {}

  // The oldest `most` ends of each kind in turn, each written once on `conn`; answers whether
  // all of them were. What was not written stays owed; the retry stops at the first, the exit
  // tries every one and logs a line for each.
  bool run(const AppHandlePtr& app, db::Connection& conn, std::size_t most) {
    for (const auto& end : recordings(*app, most)) {
      auto written = [&] {
        const db::connection::BusyWaitFor wait(conn, left());
        // Nothing new starts at the exit.
        return recording::write_owed_end(app, conn, end, !until_);
      }();
      if (written) {
        forget(*app, end);
        continue;
      }
      unwritten(what(end), written.error());
      if (!until_) return false;
    }
    (void)(kind(app, conn, &state::Owed::transcriptions, transcription::write_owed_end, most) &&
           kind(app, conn, &state::Owed::summaries, summary::write_owed_end, most) &&
           kind(app, conn, &state::Owed::titles, summary::write_owed_title, most) &&
           kind(app, conn, &state::Owed::downloads, model::write_owed_end, most));
    return all_;
  }

 private:
  template <class End, class Write>
  bool kind(const AppHandlePtr& app, db::Connection& conn, List<End> list, Write write, std::size_t most) {
    auto ends = take(*app, list, most);
    std::vector<End> again;
    for (auto& end : ends) {
      const db::connection::BusyWaitFor wait(conn, left());
      auto written = write(app, conn, end);
      if (written.how != Written::Again) continue;
      unwritten(what(end), written.failure);
      again.push_back(std::move(end));
    }
    const bool all = again.empty();
    put_back(*app, list, std::move(again));
    // Whether to go on: at the exit every kind gets its attempt.
    return all || until_.has_value();
  }

  std::chrono::milliseconds left() const {
    if (!until_) return std::chrono::milliseconds(0);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(*until_ - Clock::now()));
  }

  void unwritten(const std::string& what, const std::string& failure) {
    all_ = false;
    if (until_) log::warn(kTarget, "Not written before the exit: {} ({})", what, failure);
  }

  std::optional<Clock::time_point> until_;
  bool all_ = true;
};

}  // namespace

void owe(const AppHandlePtr& app, state::RecordingEnd end) {
  keep(app, [&](state::Owed& owed) { owed.recordings.push_back(end); });
}

void owe(const AppHandlePtr& app, state::TranscriptionEnd end) {
  keep(app, [&](state::Owed& owed) { owed.transcriptions.push_back(std::move(end)); });
}

void owe(const AppHandlePtr& app, state::SummaryEnd end) {
  keep(app, [&](state::Owed& owed) { owed.summaries.push_back(std::move(end)); });
}

void owe(const AppHandlePtr& app, state::TitleEnd end) {
  keep(app, [&](state::Owed& owed) { owed.titles.push_back(std::move(end)); });
}

void owe(const AppHandlePtr& app, state::DownloadEnd end) {
  keep(app, [&](state::Owed& owed) { owed.downloads.push_back(std::move(end)); });
}

bool cancelled(AppHandle& app, std::int64_t session_id) {
  auto owed = app.state().owed.lock();
  return owed && (*owed)->cancelled(session_id);
}

bool settle(const AppHandlePtr& app) {
  auto& state = app->state();
  // One end at a time, the lock taken anew for each: the windows' commands come in between.
  for (bool more = true; more;) {
    auto db = state.db.lock();
    if (!db) return true;  // poisoned: nothing can be written any more
    {
      auto owed = state.owed.lock();
      if (!owed) return true;
      more = !(*owed)->empty();
    }
    if (more && !Pass().run(app, **db, 1)) return false;
  }
  auto owed = state.owed.lock();
  if (!owed) return true;
  if (!(*owed)->empty()) return false;
  (*owed)->retrying = false;
  return true;
}

FirstWrite::FirstWrite(AppHandlePtr app) : app_(std::move(app)) {
  if (auto owed = app_->state().owed.lock()) ++(*owed)->first_writes;
}

bool FirstWrite::may_wait() const {
  auto owed = app_->state().owed.lock();
  return owed && !(*owed)->exiting && (*owed)->empty() && (*owed)->first_writes <= 1;
}

void FirstWrite::done() {
  if (!app_) return;
  if (auto owed = app_->state().owed.lock()) --(*owed)->first_writes;
  app_.reset();
}

void begin_exit(AppHandle& app) {
  if (auto owed = app.state().owed.lock()) (*owed)->exiting = true;
}

void settle_at_exit(const AppHandlePtr& app, Clock::time_point until) {
  auto& state = app->state();
  // A first write in flight ends soon (it waits for no lock any more): written, or owed.
  for (;;) {
    {
      auto owed = state.owed.lock();
      if (!owed) return;
      if ((*owed)->first_writes == 0) {
        if ((*owed)->empty()) return;
        break;
      }
      // One busy wait begun before the exit may end a little after its bound.
      if (Clock::now() >= until + std::chrono::seconds(1)) {
        log::warn(kTarget, "Not written before the exit: {} finished work still on its way to the database",
                  (*owed)->first_writes);
        if ((*owed)->empty()) return;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Pass pass(until);
  auto db = state.db.lock();
  if (!db) {
    auto owed = state.owed.lock();
    if (!owed) return;
    const auto failure = db.error().display();
    auto say = [&](const auto& list) {
      for (const auto& end : list) log::warn(kTarget, "Not written before the exit: {} ({})", what(end), failure);
    };
    say((*owed)->recordings);
    say((*owed)->transcriptions);
    say((*owed)->summaries);
    say((*owed)->titles);
    say((*owed)->downloads);
    return;
  }
  (void)pass.run(app, **db, SIZE_MAX);
}

}  // namespace parlowen::commands::owed
