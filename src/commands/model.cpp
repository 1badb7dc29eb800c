/*
 * Serves the model commands on top of the model table, the models cache folder and the downloader.
 * The short commands run inside `with_db` and turn each failure into a rejected answer. A download
 * takes three steps: its row is marked, the file is transferred with no database work under way,
 * and the end is written to the row. An end the database refuses for now goes to the owed list,
 * where the retry finishes it through `write_owed_end`. `write_end` serves both routes, so a late
 * end leaves the row as a prompt one would.
 */
#include "commands/model.h"

#include "commands/owed.h"
#include "db/connection.h"
#include "events.h"
#include "json_util.h"
#include "logging.h"
#include "models/downloader.h"
#include "models/manager.h"
#include "models/registry.h"
#include "state.h"

namespace parlowen::commands::model {

using db::models::ModelRecord;

CommandResult<std::vector<ModelRecord>> get_models(AppHandle& app) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<std::vector<ModelRecord>> {
    auto list = db::models::get_all(conn);
    if (!list) return reject(list.error());
    return std::move(*list);
  });
}

CommandResult<std::vector<ModelRecord>> get_models_by_type(AppHandle& app, const std::string& model_type) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<std::vector<ModelRecord>> {
    auto list = db::models::get_by_type(conn, model_type);
    if (!list) return reject(list.error());
    return std::move(*list);
  });
}

CommandResult<Null> select_model(AppHandle& app, const std::string& model_id, const std::string& model_type) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    auto record = db::models::get_by_id(conn, model_id);
    // The lookup answers in two layers: the outer one fails with the database, the inner one is
    // empty when no row has this id.
    if (!record) return reject(record.error());
    if (!*record) return reject("Model not found: " + model_id);
    if ((*record)->status != db::models::status::kReady) return reject("Cannot select a model that is not downloaded");
    auto selected = db::models::select_model(conn, model_id, model_type);
    if (!selected) return reject(selected.error());
    return Null{};
  });
}

CommandResult<Null> delete_model(AppHandle& app, const std::string& model_id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    auto record = db::models::get_by_id(conn, model_id);
    if (!record) return reject(record.error());
    if (!*record) return reject("Model not found: " + model_id);

    // A row without a stored path has no file to remove and goes straight to the reset.
    if (const auto& stored = (*record)->file_path) {
      auto cache = app.app_cache_dir();
      if (!cache) return reject_shell(cache.error());
      // A stored path that leads out of the models directory is never followed.
      auto path = models::manager::model_file_path(*cache, *stored);
      if (!path) return reject(path.error());
      auto removed = models::manager::delete_model_file(*path);
      if (!removed) return reject(removed.error());
    }

    // Comes last: a failure to resolve the path or remove the file returns earlier with the row
    // untouched, so the delete can be asked again.
    auto reset = db::models::reset_to_available(conn, model_id);
    if (!reset) return reject(reset.error());
    return Null{};
  });
}

namespace {

constexpr const char* kTarget = "parlowen_lib::commands::model";

// What the first database phase of a download finds.
struct Planned {
  // As read before the mark, so its status is the earlier one, not `downloading`.
  ModelRecord record;
  // Stays empty when `ready` is set.
  std::string file_name;
  bool ready = false;  // nothing to download
};

// Reads the record and marks it `downloading`; a new download of the model takes over the
// `error` that an earlier one still owes.
CommandResult<Planned> plan_download(AppHandle& app, const std::string& model_id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Planned> {
    auto found = db::models::get_by_id(conn, model_id);
    if (!found) return reject(found.error());
    if (!*found) return reject("Model not found: " + model_id);
    Planned planned{std::move(**found), {}, false};
    if (planned.record.status == db::models::status::kReady) {
      planned.ready = true;
      return planned;
    }
    // Worked out before the mark, so a URL that yields no name is refused without leaving the row
    // at `downloading`.
    auto name = models::downloader::file_name_from_url(planned.record.download_url);
    if (!name) return reject(name.error());
    planned.file_name = std::move(*name);

    auto marked = db::models::set_status(conn, model_id, db::models::status::kDownloading);
    if (!marked) return reject(marked.error());
    // Left in the list, the old `error` would be written by the retry over the new `downloading`.
    // An owed end with a file path stays: its file is in place and a command may be waiting for
    // it.
    if (auto owed = app.state().owed.lock()) {
      std::erase_if((*owed)->downloads,
                    [&](const state::DownloadEnd& e) { return e.model_id == model_id && !e.file_path; });
    }
    return planned;
  });
}

// The end of a download in its row: the file's path, then `ready`; or `error`.
Result<void> write_end(db::Connection& conn, const state::DownloadEnd& end) {
  // The path goes first, so a failure between the two writes never leaves a `ready` row without
  // its file. A retry repeats both with the same values.
  if (end.file_path) {
    PW_TRY(stored, db::models::set_file_path(conn, end.model_id, *end.file_path));
    PW_TRY(ready, db::models::set_status(conn, end.model_id, db::models::status::kReady));
    return {};
  }
  PW_TRY(failed, db::models::set_status(conn, end.model_id, db::models::status::kError));
  return {};
}

}  // namespace

runtime::Task<CommandResult<Null>> download_model(AppHandlePtr app, std::string model_id) {
  // The database work runs on the blocking pool: another program may hold the file's lock.
  auto planning = app->runtime().spawn_blocking([&] { return plan_download(*app, model_id); });
  auto planned = co_await std::move(planning);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  if (planned->ready) co_return Null{};
  const auto& record = planned->record;
  const auto& file_name = planned->file_name;

  const auto subdir = models::registry::model_subdir(record.model_type);
  Result<void> outcome;
  // No early return here: the row already says `downloading`, so this failure too must reach the
  // write of `error` below.
  if (auto cache = app->app_cache_dir(); !cache) {
    outcome = error::fail(cache.error());
  } else {
    auto transfer = models::downloader::download_model(
        *app->state().model_downloads, record.download_url, models::manager::models_cache_dir(*cache, subdir),
        file_name, record.sha256_hash, record.id, progress_events(app),
        {.max_bytes = models::downloader::model_bound(record.file_size_bytes),
         .kind = models::model_file::kind_of(record.model_type)});
    outcome = co_await std::move(transfer);
  }

  // Without a file path the end stands for a failure, which `write_end` records as `error`.
  state::DownloadEnd end{model_id, std::nullopt, {}};
  // Relative to the models directory, as `delete_model` resolves it: subdir `a` and file `b.bin`
  // give `a/b.bin`.
  if (outcome) end.file_path = subdir + "/" + file_name;
  // The answer of the transfer's end, once its row shows it.
  auto answer = [&]() -> CommandResult<Null> {
    if (outcome) return Null{};
    // Only the cache folder fails with a shell error here.
    return reject_shell(outcome.error());
  };
  // Counted from here, so an exit waits for this result until it is written or owed. Returns that
  // don't call `done` end it through the destructor.
  owed::FirstWrite first(app);
  // A value is the command's final answer; an empty optional means the end must be owed.
  auto writing = app->runtime().spawn_blocking([&]() -> std::optional<CommandResult<Null>> {
    auto db = app->state().db.lock();
    if (!db) return reject(db.error());
    std::optional<db::connection::WithoutBusyWait> at_once;
    // With two downloads ending together the count of first writes is 2, so `may_wait` is false
    // and neither sits out a busy wait.
    if (!first.may_wait()) at_once.emplace(**db);
    auto written = write_end(**db, end);
    if (written) return answer();
    // A failure that won't pass is answered at once and not owed, since a retry would meet it
    // again.
    if (!db::connection::may_pass(written.error())) return reject(written.error());
    log::warn(kTarget, "The end of the download of model {} could not be written yet ({}); retrying every second",
              model_id, written.error().display());
    return std::nullopt;
  });
  auto written = co_await std::move(writing);
  if (written) co_return std::move(*written);
  if (!outcome) {
    // A failed transfer answers at once; its `error` is owed.
    owed::owe(app, std::move(end));
    co_return answer();
  }
  // The file is in place: the command answers once its row says so.
  auto waiting = runtime::await_done<Expected<void>>([&](runtime::Done<Expected<void>> done) {
    // Set before the end is owed: the retry may write it right away and must find whom to tell.
    end.done = std::move(done);
    owed::owe(app, std::move(end));
    // Only after `owe`, or an exit could see neither a first write nor an owed end and leave. Not
    // left until after the wait either, as the exit would hold back its last attempt for a count
    // that only that write could bring down.
    first.done();
  });
  auto owed_written = co_await std::move(waiting);
  if (!owed_written) co_return std::unexpected(std::move(owed_written.error()));
  co_return Null{};
}

owed::Written write_owed_end(const AppHandlePtr&, db::Connection& conn, state::DownloadEnd& end) {
  auto written = write_end(conn, end);
  // `done` is not called here: the end goes back on the list and its command keeps waiting.
  if (!written && db::connection::may_pass(written.error())) return {owed::Written::Again, written.error().display()};
  if (!written) {
    log::error(kTarget, "The owed end of the download of model {} cannot be written: {}", end.model_id,
               written.error().display());
    // Empty for a failed transfer, whose command has already answered.
    if (end.done) end.done(reject(written.error()));
    return {owed::Written::Never, written.error().display()};
  }
  log::info(kTarget, "The owed end of the download of model {} is written", end.model_id);
  if (end.done) end.done({});
  return {};
}

models::downloader::ProgressCallback progress_events(const AppHandlePtr& app) {
  // Held weakly, so a callback kept by a running transfer doesn't keep the application alive; once
  // it is gone, progress is dropped.
  std::weak_ptr<AppHandle> weak = app;
  return [weak](const models::downloader::DownloadProgress& p) {
    if (auto a = weak.lock()) (void)a->emit(events::kModelDownloadProgress, models::downloader::to_json(p));
  };
}

}  // namespace parlowen::commands::model
