/*
 * Holds the core's shared parts and fixes how they come and go. Both folders start as an error, so
 * asking before set_folders answers that error and not an empty path.
 */
#include "app_handle.h"

#include "paths.h"
#include "runtime.h"
#include "state.h"

namespace parlowen {

namespace {

Result<std::filesystem::path> unresolved() { return error::fail(error::ShellError{"folder not resolved yet"}); }

}  // namespace

AppCore::AppCore(unsigned runtime_threads, unsigned blocking_threads)
    : runtime_(std::make_unique<runtime::Runtime>(runtime_threads, blocking_threads)),
      data_dir_(unresolved()),
      cache_dir_(unresolved()) {}

AppCore::~AppCore() { release_core(); }

Result<std::filesystem::path> AppCore::recordings_dir() const {
  PW_TRY(data, app_data_dir());
  return paths::recordings_dir(*data);
}

void AppCore::set_folders(Result<std::filesystem::path> data_dir, Result<std::filesystem::path> cache_dir) {
  data_dir_ = std::move(data_dir);
  cache_dir_ = std::move(cache_dir);
}

void AppCore::set_state(std::unique_ptr<state::AppState> state) { state_ = std::move(state); }

// May run twice: a shell can call it early, and the destructor then finds both pointers empty.
void AppCore::release_core() {
  runtime_.reset();
  state_.reset();
}

}  // namespace parlowen
