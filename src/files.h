#pragma once

// Files that are reported done only once they are on the disk: whole writes that report the
// system's reason (ENOSPC as such), files flushed before they are renamed into place, flushed
// folders, and the free space a download needs.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace parlowen::files {

// The one owner of a file descriptor: closed when it goes, movable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now, reporting what close() says.
  std::error_code close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`; the system's error when a write fails (a write that takes no
// byte is EIO).
std::error_code write_all(int fd, std::string_view data);

// Flushes the folder's entries (a rename or a new file in it) to the disk.
std::error_code sync_dir(const std::filesystem::path& dir);

// Copies the regular file `from` (links followed) to the new file `to` with `mode`, in a
// read/write loop, writing no more than `max_bytes` (a longer source is EFBIG); a failure
// removes `to` and answers the system's error.
std::error_code copy(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode,
                     std::uint64_t max_bytes = UINT64_MAX);

// Puts the regular file `file` in place of `target`: given `mode` when one is asked for,
// flushed, renamed over `target`, and the folder's entry flushed. `target` is the old file or
// the new one whole; the system's error when a step fails.
std::error_code put_in_place(const std::filesystem::path& file, const std::filesystem::path& target,
                             std::optional<mode_t> mode = std::nullopt);

// Creates the file `file` with `mode` (an existing one is kept as it is, a link is refused),
// then flushes it and its folder's entry: a marker that is on the disk once this answers no
// error, before anything that relies on it happens.
std::error_code create_flushed(const std::filesystem::path& file, mode_t mode);

// "<needed> bytes needed, <free> bytes free" when the file system of `dir` cannot take
// `needed` more bytes; none when it can or cannot be asked.
std::optional<std::string> lacks_space(const std::filesystem::path& dir, std::uint64_t needed);

}  // namespace parlowen::files
