/*
 * Brings a model file into its folder through a partial file, and lets calls that want the same
 * file at once share one transfer. download_model looks the partial path up in the Flights table
 * under its mutex; the call that finds no entry adds one and starts a thread, and the others leave
 * a callback there. The thread runs fetch, which downloads, checks and renames, and then land()
 * removes the entry and hands the result to the callbacks. Each entry must be landed, or later
 * calls for that file would wait without end.
 */
#include "models/downloader.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "http/client.h"
#include "http/download.h"
#include "logging.h"
#include "paths.h"
#include "record.h"
#include "text.h"

namespace parlowen::models::downloader {

namespace {

constexpr const char* kTarget = "parlowen_lib::models::downloader";
using Done = runtime::Done<Result<void>>;

// Held by download_model while its thread reads it by reference.
struct Job {
  std::string url;
  std::filesystem::path target_dir;
  std::string file_name;
  std::optional<std::string> expected_sha256;
  std::string model_id;
  ProgressCallback on_progress;
  Options options;
};

// A download's failure in the words of a model download.
AppError failure_error(const http::DownloadFailure& f, const std::string& file_name,
                       const std::filesystem::path& part) {
  using Kind = http::DownloadFailure::Kind;
  switch (f.kind) {
    case Kind::Client:
      return AppError::general("Failed to create HTTP client: " + f.text);
    case Kind::Status:
      return AppError::general("Download failed with status: " + http::status_text(f.status));
    case Kind::NoRoom:
      return AppError::general("Not enough disk space for " + file_name + ": " + f.text);
    case Kind::File:
      // A failed write or close is named by its step alone; other steps are followed by the
      // partial file's path.
      return error::IoError{f.error, f.step == "write" || f.step == "close" ? f.step : f.step + " " + part.string()};
    case Kind::Short:
      return AppError::general("File size mismatch: expected " + std::to_string(f.announced) + " bytes, got " +
                               std::to_string(f.bytes) + " bytes");
    // Leaves the switch, as the wording depends on the stage at which the transfer failed.
    case Kind::Transfer:
      break;
  }
  if (f.transfer.stage == http::Failure::Stage::Request)
    return AppError::general("Download request failed: " + f.transfer.message);
  return AppError::general("Download stream error: " + f.transfer.message);
}

// Turns whatever is thrown into a failed result, so that the thread goes on to land(); an escaping
// exception would leave the entry and its waiters behind.
Result<void> transfer_catching(const Job& job, std::stop_token stop) {
  try {
    const auto& on_progress = job.on_progress;
    const auto& id = job.model_id;
    return fetch(
        job.url, job.target_dir, job.file_name, job.expected_sha256,
        [&](std::uint64_t received, std::optional<std::uint64_t> total, bool done) {
          // The callback may be empty, and calling an empty std::function throws.
          if (on_progress) on_progress(progress_of(id, received, total, done));
        },
        job.options, std::move(stop));
  } catch (const std::exception& e) {
    return error::fail(AppError::general(std::string("Download stream error: ") + e.what()));
  } catch (...) {
    return error::fail(AppError::general("Download stream error"));
  }
}

// A download in progress: who else is waiting for it.
struct Flight {
  std::string url;
  // Together with the URL this decides whether a later call may share the result or has to start
  // again afterwards.
  std::optional<std::string> expected_sha256;
  std::vector<Done> waiters;
};

}  // namespace

struct Flights::Table {
  // Guards the map and also the waiters of each Flight in it.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Flight>> by_file;
};

Flights::Flights() : table_(std::make_shared<Table>()) {}
Flights::~Flights() = default;

namespace {

// Takes the entry out before calling anyone, so a waiter that looks again no longer finds it. The
// callbacks run after the lock is released, since a waiter may go on to lock the same table. An
// unknown key does nothing.
void land(Flights::Table& f, const std::string& key, const Result<void>& result) {
  std::vector<Done> waiters;
  {
    std::lock_guard<std::mutex> lk(f.mutex);
    auto it = f.by_file.find(key);
    if (it != f.by_file.end()) {
      waiters = std::move(it->second->waiters);
      f.by_file.erase(it);
    }
  }
  for (auto& w : waiters) w(result);
}

}  // namespace

nlohmann::ordered_json to_json(const DownloadProgress& p) {
  using record::field;
  return record::write(
      p, field("model_id", &DownloadProgress::model_id), field("downloaded_bytes", &DownloadProgress::downloaded_bytes),
      field("total_bytes", &DownloadProgress::total_bytes), field("progress", &DownloadProgress::progress));
}

DownloadProgress progress_of(std::string id, std::uint64_t received, std::optional<std::uint64_t> total, bool done) {
  // With 50 of 200 bytes received this gives 0.25. The done flag matters only when no total is
  // known.
  const double progress = total ? static_cast<double>(received) / static_cast<double>(*total) : (done ? 1.0 : 0.0);
  return {std::move(id), received, total, progress};
}

Result<void> fetch(const std::string& url, const std::filesystem::path& target_dir, const std::string& file_name,
                   const std::optional<std::string>& expected_sha256,
                   const http::DownloadListener::Progress& on_progress, const Options& options, std::stop_token stop) {
  const auto final_path = target_dir / file_name;
  // Kept in the same folder as the final file, so that the closing rename stays within one
  // directory.
  const auto part_path = target_dir / (file_name + ".part");
  auto got = http::download(url, part_path, {options.max_bytes, options.stall, options.low_speed},
                            {.on_progress = on_progress}, std::move(stop));
  std::error_code ec;
  if (!got) {
    // Only a short transfer has its partial file removed here; after other failures it is as
    // http::download left it.
    if (got.error().kind == http::DownloadFailure::Kind::Short) std::filesystem::remove(part_path, ec);
    return error::fail(failure_error(got.error(), file_name, part_path));
  }
  // Checked on the partial file, so a bad transfer never replaces a good copy.
  if (expected_sha256) {
    // Compared as text, so the expected digest has to be in lower case; the same digest in
    // capitals would count as a mismatch and the download would be deleted.
    if (got->sha256 != *expected_sha256) {
      std::filesystem::remove(part_path, ec);
      return error::fail(AppError::general("SHA-256 mismatch: expected " + *expected_sha256 + ", got " + got->sha256 +
                                           ". The download may be corrupted."));
    }
    log::info(kTarget, "SHA-256 verified for {}", file_name);
  } else if (auto why = model_file::not_of_kind(part_path, options.kind)) {
    std::filesystem::remove(part_path, ec);
    // The reason is itself a format text with a place for the file name, known only at run time.
    return error::fail(AppError::general("Downloaded file is not " + fmt::format(fmt::runtime(*why), file_name)));
  }
  // Reached only once the digest or the kind check has passed; until then an existing copy under
  // the final name is untouched.
  if (auto placed = files::put_in_place(part_path, final_path))
    return error::fail(error::IoError{placed, "rename " + part_path.string()});
  return {};
}

std::uint64_t model_bound(std::optional<std::int64_t> catalogue_size) {
  // A size of zero or less counts as no size, which also keeps a negative number out of the
  // unsigned conversion below.
  if (!catalogue_size || *catalogue_size <= 0) return http::limits::kModelMaxBytes;
  return static_cast<std::uint64_t>(*catalogue_size) * http::limits::kModelSizeFactor;
}

Result<std::string> file_name_from_url(std::string_view url) {
  // The query goes first, because it may hold slashes: "/a/b.bin?x=/y" is cut to "/a/b.bin" and
  // gives "b.bin". A path ending in a slash leaves an empty name, which is refused.
  auto path = url.substr(0, url.find_first_of("?#"));
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!paths::is_plain_file_name(name)) {
    return error::fail(AppError::general("Invalid file name in download URL: " + std::string(url)));
  }
  return std::string(name);
}

// Apart from flights, the arguments are taken by value, so the coroutine keeps its own copies
// while it is suspended.
runtime::Task<Result<void>> download_model(Flights& flights, std::string url, std::filesystem::path target_dir,
                                           std::string file_name, std::optional<std::string> expected_sha256,
                                           std::string model_id, ProgressCallback on_progress, Options options) {
  // The name is joined to target_dir below, and one with separators could lead out of that folder.
  if (!paths::is_plain_file_name(file_name)) {
    co_return error::fail(AppError::general("Invalid download file name: " + file_name));
  }
  std::error_code ec;
  std::filesystem::create_directories(target_dir, ec);
  if (ec) co_return error::fail(error::IoError{ec, "create " + target_dir.string()});

  // Resolves links and dots, so two spellings of one folder give the same key. The partial file
  // need not exist yet. If this fails, the path is only tidied as text.
  auto key_path = std::filesystem::weakly_canonical(target_dir / (file_name + ".part"), ec);
  const std::string key = ec ? (target_dir / (file_name + ".part")).lexically_normal().string() : key_path.string();

  Job job{std::move(url),
          std::move(target_dir),
          std::move(file_name),
          std::move(expected_sha256),
          std::move(model_id),
          std::move(on_progress),
          options};
  const auto table = flights.table();

  for (;;) {
    // Join the running download of this file, or wait for it and start over.
    bool joined = false;
    // Three outcomes follow: joined returns the other download's result, owner starts a transfer,
    // and neither means the wait was for a different URL or digest.
    bool owner = false;
    auto look = runtime::await_done<Result<void>>([&](Done done) {
      auto& f = *table;
      // Looking up and adding happen under one lock, so two calls cannot both become the owner.
      std::lock_guard<std::mutex> lk(f.mutex);
      auto it = f.by_file.find(key);
      if (it != f.by_file.end()) {
        joined = it->second->url == job.url && it->second->expected_sha256 == job.expected_sha256;
        it->second->waiters.push_back(std::move(done));
        return;
      }
      owner = true;
      f.by_file.emplace(key, std::make_shared<Flight>(Flight{job.url, job.expected_sha256, {}}));
      done({});  // nothing to wait for
    });
    auto waited = co_await std::move(look);
    if (joined) co_return waited;
    // The other download's result is of no use here. The table is looked at again, because another
    // waiter may have become the owner first.
    if (!owner) continue;

    Result<void> result;
    try {
      // The thread hands the result to the waiters itself: at the runtime's end this task
      // is not resumed.
      auto fetch = runtime::run_on_thread([&job, key, table](std::stop_token stop) {
        auto r = transfer_catching(job, std::move(stop));
        land(*table, key, r);
        return r;
      });
      result = co_await std::move(fetch);
    } catch (const std::system_error& e) {
      // If the thread could not be started, nothing in it will call land(), so the entry is
      // removed and the waiters are answered here.
      result = error::fail(error::IoError{e.code(), "start download thread"});
      land(*table, key, result);
    }
    co_return result;
  }
}

}  // namespace parlowen::models::downloader
