/*
 * Wraps POSIX calls so that the errno of a failed step reaches the caller. Descriptors sit in an
 * Fd, so early returns close them, while a file that was written or flushed is closed explicitly
 * to hear close()'s own error. copy does not flush; put_in_place and create_flushed flush the file
 * first, then its folder through sync_dir, since a name lives in the folder.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace parlowen::files {

namespace {

std::error_code os_error(int err) { return {err, std::system_category()}; }

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code Fd::close() {
  // Ownership is given up before closing, so the destructor cannot close the same number again
  // after another open has reused it.
  const int fd = release();
  if (fd < 0) return {};
  // On Linux the descriptor is already freed when close() reports EINTR, so that counts as closed.
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return os_error(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  // EINVAL means that the file system cannot flush a folder, which is not treated as a failure.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return os_error(errno);
  return fd.close();
}

std::error_code copy(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode,
                     std::uint64_t max_bytes) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return os_error(errno);
  // O_EXCL makes an existing `to` an error here, before `fail` can run, so a file that was already
  // there is not removed.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return os_error(errno);
  auto fail = [&](int err) {
    std::error_code ignored;
    std::filesystem::remove(to, ignored);
    return os_error(err);
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const auto n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // A hole reads as zeros: a sparse source would be written out in full.
    if (static_cast<std::uint64_t>(n) > max_bytes) return fail(EFBIG);
    // The allowance left: with max_bytes 5 and reads of 3 and 4 bytes, 2 remain after the first
    // and the second is EFBIG.
    max_bytes -= static_cast<std::uint64_t>(n);
    if (auto ec = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return fail(ec.value());
  }
  // The umask does not narrow the mode asked for.
  if (::fchmod(out.get(), mode) != 0) return fail(errno);
  if (auto ec = out.close()) return fail(ec.value());
  return {};
}

std::error_code put_in_place(const std::filesystem::path& file, const std::filesystem::path& target,
                             std::optional<mode_t> mode) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return os_error(errno);
  if (mode && ::fchmod(fd.get(), *mode) != 0) return os_error(errno);
  // Flushed before the rename; otherwise a crash could leave `target` naming a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return os_error(errno);
  if (auto ec = fd.close()) return ec;
  if (::rename(file.c_str(), target.c_str()) != 0) return os_error(errno);
  const auto dir = target.parent_path();
  // A bare name such as "a.txt" has an empty parent path, which open() refuses, so the current
  // folder stands in.
  return sync_dir(dir.empty() ? std::filesystem::path(".") : dir);
}

std::error_code create_flushed(const std::filesystem::path& file, mode_t mode) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  if (auto ec = fd.close()) return ec;
  const auto dir = file.parent_path();
  return sync_dir(dir.empty() ? std::filesystem::path(".") : dir);
}

std::optional<std::string> lacks_space(const std::filesystem::path& dir, std::uint64_t needed) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // Blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096 bytes are 4096000
  // bytes.
  const auto free = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  if (needed <= free) return std::nullopt;
  return std::to_string(needed) + " bytes needed, " + std::to_string(free) + " bytes free";
}

}  // namespace parlowen::files
