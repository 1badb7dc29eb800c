/*
 * Fetches the llama-server archive, checks and unpacks it, and copies its libraries and then its
 * executable into the models directory. The ensure and reinstall calls both go through
 * `exclusive_install`, which lets one run per directory work while later callers wait for its
 * result. The run downloads on one thread and unpacks on a second, so the awaiting task does not
 * block. The executable's presence is the only sign of a complete install: it is put in place
 * last, and a reinstall deletes it first. The table's mutex and a run's mutex are not held
 * together, and waiters are called with neither held.
 */
#include "summarization/binary.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "archive.h"
#include "build_config.h"
#include "files.h"
#include "http/client.h"
#include "logging.h"
#include "models/downloader.h"
#include "text.h"

namespace parlowen::summarization::binary {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "parlowen_lib::summarization::binary";

// The system's own text of a failure, without the kind's prefix.
std::string os_text(std::error_code ec) { return error::IoError{ec, {}}.display(); }

// The temporary file lies in the target's own folder, with the prefix and suffix that
// `remove_install_leftovers` looks for, so a copy cut short by a kill is cleared by the next
// install.
fs::path temp_name(const fs::path& target) {
  return target.parent_path() / (std::string(kTempPrefix) + target.filename().string() + kTempSuffix);
}

// Copies `from` (links followed) beside `to` under a temporary name with `mode` (else the
// source's) and puts it in place; `to` appears whole or not at all. With a `budget`, the copy
// writes no more than it holds (EFBIG) and takes what it wrote from it.
std::error_code copy_into_place(const fs::path& from, const fs::path& to, std::optional<fs::perms> mode,
                                std::uint64_t* budget) {
  const auto tmp = temp_name(to);
  std::error_code ec;
  // The link itself is looked at, not what it points to: only a plain file left under this name is
  // removed.
  if (fs::is_regular_file(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
  auto perms = mode;
  if (!perms) {
    // The mask keeps the read, write and execute bits and drops set-user-ID, set-group-ID and
    // sticky.
    perms = fs::status(from, ec).permissions() & fs::perms::all;
    if (ec) return ec;
  }
  const auto max_bytes = budget ? *budget : std::numeric_limits<std::uint64_t>::max();
  ec = files::copy(from, tmp, static_cast<mode_t>(*perms), max_bytes);
  std::uint64_t written = 0;
  // Measured before the move, while the temporary name still exists.
  if (!ec) written = fs::file_size(tmp, ec);
  if (!ec) ec = files::put_in_place(tmp, to);
  if (ec) {
    // A separate error code, so that the clean-up cannot overwrite the failure being returned.
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(tmp, ignored))) fs::remove(tmp, ignored);
    return ec;
  }
  // Charged only once the file is in place, so a failed copy costs nothing; the minimum keeps the
  // unsigned budget from wrapping below zero.
  if (budget) *budget -= std::min(written, *budget);
  return {};
}

// One planned copy. `from` may be a link at any depth of the unpacked tree; `to` lies directly in
// the target folder, so the tree is flattened.
struct Library {
  fs::path from;
  fs::path to;
};

// The library files below `source` (links followed) and where each goes in `target`, in
// listing order, depth first: the first file of each name that `target` does not hold yet.
void collect_libs(const fs::path& source, const fs::path& target, std::vector<Library>& out,
                  std::set<fs::path>& names) {
  std::error_code ec;
  fs::directory_iterator it(source, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const auto& path = it->path();
    std::error_code st_ec;
    // Links are not followed here, so a link to a folder is not descended into and cannot cause an
    // endless walk.
    const auto st = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (fs::is_directory(st)) {
      collect_libs(path, target, out, names);
      continue;
    }
    // Here links are followed: a `libx.so` that points to `libx.so.1` is collected under its own
    // name, and a link to nothing is skipped.
    if (!is_library_name(text::utf8_lossy(path.filename().string())) || !fs::is_regular_file(it->status(st_ec)) ||
        st_ec)
      continue;
    const auto dest = target / path.filename();
    // Even a dangling link in the target counts as holding the name. `names` is shared by the
    // whole recursion, so of two folders that both contain `libx.so` the first one listed wins.
    if (fs::exists(fs::symlink_status(dest, st_ec)) || !names.insert(path.filename()).second) continue;
    out.push_back({path, dest});
  }
}

// Why the install refuses the member `m` before anything is written; none when it takes it.
std::optional<std::string> refusal(const archive::Member& m) {
  const auto name = archive::inner_name(m.name);
  // A name that `inner_name` rejects is still shown in the message; the rejection itself comes
  // after the switch, so a hard link or sparse file is reported as such first.
  const auto shown = name ? *name : m.name;
  const std::string not_a_file = "the archive holds an entry that leaves it or is not a file: ";
  switch (m.kind) {
    case archive::Kind::File:
    case archive::Kind::Folder:
      break;
    case archive::Kind::Symlink: {
      // The link is resolved by text alone, from the member's folder: in `lib/a.so`, `../b.so`
      // becomes `b.so` and passes, while `../../b.so` becomes `../b.so` and is refused.
      const auto target = (fs::path(shown).parent_path() / m.link).lexically_normal();
      if (fs::path(m.link).is_absolute() || target.empty() || *target.begin() == "..") return not_a_file + shown;
      break;
    }
    case archive::Kind::HardLink:
      return "the archive holds a hard link: " + shown;
    case archive::Kind::Sparse:
      return "the archive holds a sparse file: " + shown;
    default:
      return not_a_file + shown;
  }
  if (!name) return not_a_file + shown;
  return std::nullopt;
}

std::string extract_failure(const archive::Failure& f) {
  if (!f.started) return "Failed to run tar: " + f.message;
  return "Failed to extract llama-server: " + f.message;
}

// Missing files are no error, and links inside the tree are deleted themselves, not what they
// point to.
void remove_leftovers(const fs::path& archive, const fs::path& extract) {
  std::error_code ignored;
  fs::remove(archive, ignored);
  fs::remove_all(extract, ignored);
}

// Everything after the download; blocking.
Expected<fs::path> unpack_and_install(const fs::path& dir, std::uint64_t unpacked_max_bytes) {
  const auto exe = dir / kExecutableName;
  const auto archive = dir / kArchiveFile;
  const auto extract = dir / kExtractDir;
  std::error_code ec;
  // An older tree must go first: the checks and the search for the executable below go through the
  // whole folder and would take its files for this archive's.
  fs::remove_all(extract, ec);
  if (!ec) fs::create_directories(extract, ec);
  if (ec) return std::unexpected(os_text(ec));

  // Whatever the outcome, the archive and the unpacked tree go: a failed run must not keep
  // the space its retry needs.
  struct Cleanup {
    // References to the two locals above, which are declared earlier and so outlive this object.
    const fs::path& archive;
    const fs::path& extract;
    ~Cleanup() { remove_leftovers(archive, extract); }
  } cleanup{archive, extract};
  // Read and bounded before anything is written.
  auto listed = archive::list(archive, unpacked_max_bytes);
  if (!listed) return std::unexpected(extract_failure(listed.error()));
  std::uint64_t unpacked_bytes = 0;
  // All members are judged before the first is unpacked. The sum must not exceed
  // `unpacked_max_bytes`, the bound `list` was given, or the budget's subtraction below would
  // wrap.
  for (const auto& m : *listed) {
    if (auto why = refusal(m)) return std::unexpected("Failed to extract llama-server: " + *why);
    unpacked_bytes += archive::disk_bytes(m);
  }
  if (auto unpacked = archive::extract(archive, extract); !unpacked) {
    return std::unexpected(extract_failure(unpacked.error()));
  }
  // Only listed members were judged by `refusal`, so anything else found on the disk fails the
  // install.
  if (auto other = archive::unlisted_entry(extract, *listed)) {
    return std::unexpected("Failed to extract llama-server: it unpacked what it does not list: " + other->string());
  }
  // Checked on the disk as well, before the search and the copies below follow any link.
  if (auto bad = archive::foreign_entry(extract)) {
    return std::unexpected(
        "Failed to extract llama-server: the archive holds an entry that leaves it or is not a file: " + bad->string());
  }
  const auto found = find_binary_recursive(extract, kExecutableName);
  if (!found) return std::unexpected("Could not find llama-server binary in downloaded archive");
  // The copies count against the same bound as the unpacked tree: each library name a link
  // reaches is a copy of its own.
  std::uint64_t budget = unpacked_max_bytes - unpacked_bytes;
  {
    // A rehearsal of the copies, so that an install that is too large fails before the models
    // directory gets its first file.
    std::vector<Library> libs;
    std::set<fs::path> names;
    collect_libs(extract, dir, libs, names);
    bool over = false;
    std::uint64_t needed = 0;
    auto count = [&](const fs::path& file) {
      const auto size = fs::file_size(file, ec);
      if (ec) return false;
      // Comparing with what remains avoids an overflowing sum. With a bound of 100 and 70
      // unpacked, the budget is 30: files of 20 and 10 fit, and one more byte sets `over`.
      // Counting then goes on, so an unreadable file is reported ahead of the size.
      if (size > budget - needed) over = true;
      if (!over) needed += size;
      return true;
    };
    if (!count(*found)) return std::unexpected("Failed to copy llama-server binary: " + os_text(ec));
    for (const auto& lib : libs) {
      if (!count(lib.from)) {
        return std::unexpected("Failed to copy " + text::utf8_lossy(lib.from.filename().string()) + ": " + os_text(ec));
      }
    }
    if (over) {
      return std::unexpected("Failed to extract llama-server: it unpacks to more than " +
                             http::size_text(unpacked_max_bytes));
    }
  }
  // Libraries first, on the disk before the executable: its presence says the install is
  // complete.
  if (auto libs = copy_libs_recursive(extract, dir, &budget); !libs) return std::unexpected(libs.error());
  // The mode is set here whatever the archive gave the file, and the copy may use only what the
  // libraries left of the budget.
  if (auto copied = copy_into_place(*found, exe, fs::perms(0755), &budget)) {
    return std::unexpected("Failed to copy llama-server binary: " + os_text(copied));
  }
  log::info(kTarget, "llama-server installed at {}", exe.string());
  return exe;
}

runtime::Task<Expected<fs::path>> install(fs::path dir, models::downloader::ProgressCallback on_progress,
                                          ReleaseSource source) {
  auto exe = dir / kExecutableName;
  std::error_code ec;
  // An executable already there ends the install with no download; an error while looking counts
  // as absent.
  if (fs::exists(exe, ec)) co_return exe;
  log::info(kTarget, "Downloading llama-server {}", kReleaseTag);
  fs::create_directories(dir, ec);
  if (ec) co_return std::unexpected(os_text(ec));
  // Without a checksum nothing is fetched.
  if (source.sha256.empty()) {
    co_return std::unexpected("Failed to download llama-server: no checksum is configured for " + asset_name());
  }
  // This also removes an earlier `.part` file, so the fetch starts from nothing.
  remove_install_leftovers(dir);
  // The thread owns what it reads: at the runtime's end this task is not resumed.
  auto fetching = runtime::run_on_thread([dir, source, on_progress](std::stop_token stop) {
    return models::downloader::fetch(
        source.url, dir, kArchiveFile, source.sha256,
        [&on_progress](std::uint64_t received, std::optional<std::uint64_t> total, bool done) {
          // The callback may be empty. The reference is good for the whole fetch, since the
          // enclosing closure owns the copy.
          if (on_progress) on_progress(models::downloader::progress_of(kProgressId, received, total, done));
        },
        {.max_bytes = source.max_bytes}, std::move(stop));
  });
  auto downloaded = co_await std::move(fetching);
  if (!downloaded) {
    std::error_code ignored;
    fs::remove(dir / (std::string(kArchiveFile) + ".part"), ignored);
    co_return std::unexpected("Failed to download llama-server: " + downloaded.error().display());
  }
  // The stop token is not passed on: once begun, unpacking runs to its end.
  auto unpacked = runtime::run_on_thread(
      [dir, bound = source.unpacked_max_bytes](std::stop_token) { return unpack_and_install(dir, bound); });
  co_return co_await std::move(unpacked);
}

// An install that runs, which later callers join.
struct Run {
  // Guards both fields below. A caller finds either the result or a list that `finish` has yet to
  // take, so no waiter is forgotten.
  std::mutex mutex;
  std::optional<Expected<fs::path>> result;
  std::vector<runtime::Done<Expected<fs::path>>> waiters;
};

}  // namespace

// Held by shared pointer, so a run still under way can remove its entry after the `Installs`
// object is gone.
struct Installs::Table {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Run>> runs;  // by models directory
};

Installs::Installs() : table_(std::make_shared<Table>()) {}
Installs::~Installs() = default;

namespace {

// Different spellings of one directory should meet in one run: `/data/x/../models` and
// `/data/models` give the same key. Links are not resolved, and if no absolute path can be made
// the given one is used.
std::string run_key(const fs::path& dir) {
  std::error_code ec;
  auto absolute = fs::absolute(dir, ec);
  return (ec ? dir : absolute).lexically_normal().string();
}

runtime::Task<Expected<fs::path>> join(std::shared_ptr<Run> run) {
  auto joined = runtime::await_done<Expected<fs::path>>([run](runtime::Done<Expected<fs::path>> done) {
    std::unique_lock<std::mutex> lock(run->mutex);
    if (run->result) {
      // Copied out and unlocked first, so that `done` does not run under the run's mutex.
      Expected<fs::path> r = *run->result;
      lock.unlock();
      done(std::move(r));
      return;
    }
    run->waiters.push_back(std::move(done));
  });
  co_return co_await std::move(joined);
}

// Ends a run and hands its result to those who joined it, also when the install's task is
// dropped on the way (the runtime ending).
class RunSlot {
 public:
  RunSlot(std::shared_ptr<Installs::Table> table, std::string key, std::shared_ptr<Run> run)
      : table_(std::move(table)), key_(std::move(key)), run_(std::move(run)) {}
  // A copy would end the same run twice.
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  ~RunSlot() {
    if (run_) finish(std::unexpected(std::string("Failed to download llama-server: the install was stopped")));
  }

  // The entry leaves the table before the result is set. In the other order a waiting reinstall
  // could wake, find the finished run still listed and join it again.
  void finish(const Expected<fs::path>& outcome) {
    {
      std::lock_guard<std::mutex> lock(table_->mutex);
      table_->runs.erase(key_);
    }
    std::vector<runtime::Done<Expected<fs::path>>> waiters;
    {
      std::lock_guard<std::mutex> lock(run_->mutex);
      run_->result = outcome;
      waiters = std::move(run_->waiters);
    }
    // Called outside the locks, because a waiter may go straight back to the table.
    for (auto& w : waiters) w(outcome);
    // Tells the destructor that the run has been ended.
    run_.reset();
  }

 private:
  std::shared_ptr<Installs::Table> table_;
  std::string key_;
  std::shared_ptr<Run> run_;
};

runtime::Task<Expected<fs::path>> exclusive_install(std::shared_ptr<Installs::Table> table, fs::path dir,
                                                    models::downloader::ProgressCallback on_progress,
                                                    ReleaseSource source, bool force) {
  const auto key = run_key(dir);
  for (;;) {
    std::shared_ptr<Run> running;
    auto mine = std::make_shared<Run>();
    {
      // Lookup and insertion share one hold, so two callers cannot both become the runner for a
      // directory.
      std::lock_guard<std::mutex> lock(table->mutex);
      if (auto it = table->runs.find(key); it != table->runs.end()) {
        running = it->second;
      } else {
        table->runs.emplace(key, mine);
      }
    }
    if (running) {
      auto joined = join(running);
      auto outcome = co_await std::move(joined);
      // A plain request accepts the other run's outcome, a failure included, and its own
      // `on_progress` is not called.
      if (!force) co_return outcome;
      continue;  // reinstall once that one is done
    }
    // From here the slot owns the table entry: leaving by any path, even a dropped task, frees the
    // directory and answers the waiters.
    RunSlot slot(table, key, mine);
    // Done only after the slot is taken, so it cannot disturb another run; without it `install`
    // would return the existing executable at once.
    if (force) remove_llama_server(dir);
    auto installing = install(dir, std::move(on_progress), source);
    auto outcome = co_await std::move(installing);
    if (!outcome) log::warn(kTarget, "llama-server {} was not installed: {}", kReleaseTag, outcome.error());
    slot.finish(outcome);
    co_return outcome;
  }
}

void find_into(const fs::path& dir, std::string_view name, std::optional<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  // `found` is shared by all levels, so the first match ends the whole search.
  for (; it != end && !found; it.increment(ec)) {
    if (ec) return;
    const auto& path = it->path();
    std::error_code st_ec;
    // A link to a regular file matches too; a folder of this name does not, and is searched below.
    if (path.filename() == name && fs::is_regular_file(it->status(st_ec)) && !st_ec) {
      found = path;
      return;
    }
    if (fs::is_directory(it->symlink_status(st_ec)) && !st_ec) find_into(path, name, found);
  }
}

}  // namespace

std::string asset_name() { return std::string("llama-") + kReleaseTag + "-bin-ubuntu-x64.tar.gz"; }

// Sets only the address and the checksum; the size bounds keep their defaults.
ReleaseSource release_source() {
  return {std::string("https://") + build_config::kModelHost + "/" + asset_name(), build_config::kEngineSha256};
}

// `installs` must live until the task has begun; from then on the run holds the shared table
// instead.
runtime::Task<Expected<fs::path>> ensure_llama_server(Installs& installs, fs::path models_dir,
                                                      models::downloader::ProgressCallback on_progress,
                                                      ReleaseSource source) {
  auto installing =
      exclusive_install(installs.table(), std::move(models_dir), std::move(on_progress), std::move(source), false);
  co_return co_await std::move(installing);
}

// Waits for any run in progress on the directory, then installs anew instead of taking over its
// result.
runtime::Task<Expected<fs::path>> reinstall_llama_server(Installs& installs, fs::path models_dir,
                                                         models::downloader::ProgressCallback on_progress,
                                                         ReleaseSource source) {
  auto installing =
      exclusive_install(installs.table(), std::move(models_dir), std::move(on_progress), std::move(source), true);
  co_return co_await std::move(installing);
}

// `install` calls this while its run holds the directory, so the temporary files it deletes are
// not those of another run in this process.
void remove_install_leftovers(const fs::path& models_dir) {
  remove_leftovers(models_dir / kArchiveFile, models_dir / kExtractDir);
  std::error_code ec;
  fs::remove(models_dir / (std::string(kArchiveFile) + ".part"), ec);
  for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() > 2 && name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix)) {
      std::error_code ignored;
      if (fs::is_regular_file(it->symlink_status(ignored))) fs::remove(it->path(), ignored);
    }
  }
}

void remove_llama_server(const fs::path& models_dir) {
  std::error_code ignored;
  fs::remove(models_dir / kExecutableName, ignored);
}

std::optional<fs::path> find_binary_recursive(const fs::path& dir, std::string_view name) {
  std::optional<fs::path> found;
  find_into(dir, name, found);
  return found;
}

// A null `budget` sets no limit. The first failure stops the copying; libraries already placed
// stay, and a later call skips them.
Expected<void> copy_libs_recursive(const fs::path& source, const fs::path& target, std::uint64_t* budget) {
  std::vector<Library> libs;
  std::set<fs::path> names;
  collect_libs(source, target, libs, names);
  for (const auto& lib : libs) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(lib.to, ec))) continue;  // never overwritten
    if (auto copied = copy_into_place(lib.from, lib.to, std::nullopt, budget)) {
      return std::unexpected("Failed to copy " + text::utf8_lossy(lib.from.filename().string()) + ": " +
                             os_text(copied));
    }
  }
  return {};
}

// Accepts `libx.so` and `libx.so.1.2` but not `libx.so1`, as a version must follow a dot.
bool is_library_name(std::string_view name) {
  return name.ends_with(".so") || name.find(".so.") != std::string_view::npos;
}

}  // namespace parlowen::summarization::binary
