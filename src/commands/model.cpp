#include "commands/model.h"

#include "events.h"
#include "json_util.h"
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

    if (const auto& stored = (*record)->file_path) {
      auto cache = app.app_cache_dir();
      if (!cache) return reject_shell(cache.error());
      // A stored path that leads out of the models directory is never followed.
      auto path = models::manager::model_file_path(*cache, *stored);
      if (!path) return reject(path.error());
      auto removed = models::manager::delete_model_file(*path);
      if (!removed) return reject(removed.error());
    }

    auto reset = db::models::reset_to_available(conn, model_id);
    if (!reset) return reject(reset.error());
    return Null{};
  });
}

runtime::Task<CommandResult<Null>> download_model(AppHandlePtr app, std::string model_id) {
  ModelRecord record;
  std::string file_name;
  {
    auto db = app->state().db.lock();
    if (!db) co_return reject(db.error());
    auto found = db::models::get_by_id(**db, model_id);
    if (!found) co_return reject(found.error());
    if (!*found) co_return reject("Model not found: " + model_id);
    record = std::move(**found);
    if (record.status == db::models::status::kReady) co_return Null{};

    auto name = models::downloader::file_name_from_url(record.download_url);
    if (!name) co_return reject(name.error());
    file_name = std::move(*name);

    auto marked = db::models::set_status(**db, model_id, db::models::status::kDownloading);
    if (!marked) co_return reject(marked.error());
  }

  const auto subdir = models::registry::model_subdir(record.model_type);
  Result<void> outcome;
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

  co_return with_db(*app, [&](db::Connection& conn) -> CommandResult<Null> {
    if (outcome) {
      auto stored = db::models::set_file_path(conn, model_id, subdir + "/" + file_name);
      if (!stored) return reject(stored.error());
      auto ready = db::models::set_status(conn, model_id, db::models::status::kReady);
      if (!ready) return reject(ready.error());
      return Null{};
    }
    auto failed = db::models::set_status(conn, model_id, db::models::status::kError);
    if (!failed) return reject(failed.error());
    // Only the cache folder fails with a shell error here.
    return reject_shell(outcome.error());
  });
}

models::downloader::ProgressCallback progress_events(const AppHandlePtr& app) {
  std::weak_ptr<AppHandle> weak = app;
  return [weak](const models::downloader::DownloadProgress& p) {
    if (auto a = weak.lock()) (void)a->emit(events::kModelDownloadProgress, models::downloader::to_json(p));
  };
}

}  // namespace parlowen::commands::model
