// The program's core in a child process: what another process reading the database and a
// fresh data folder under a permissive umask see of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "db/connection.h"
#include "e2e/core_probe_support.h"
#include "process.h"
#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

namespace fs = std::filesystem;

// Whether /proc/locks lists a lock of `pid` on the file `path`.
bool holds_lock(pid_t pid, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::istringstream locks(read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, advisory, access, owner, file;
    fields >> id >> kind;
    if (kind == "->") fields >> kind;  // a waiting lock
    fields >> advisory >> access >> owner >> file;
    const auto inode = file.substr(file.rfind(':') + 1);
    if (owner == std::to_string(pid) && inode == std::to_string(st.st_ino)) return true;
  }
  return false;
}

TEST(OutsideReader, LeavesTheLiveWalAndTheLocksOfBothConnectionsAlone) {
  TempDir dir;
  const auto data = dir / "data";
  const auto db_file = data / "parlowen.db";
  const auto out = dir / "probe.out";
  auto probe =
      start_probe(data, dir / "cache",
                  {"sql", "INSERT INTO sessions (title, status, created_at) VALUES ('before', 'completed', 'x')", "api",
                   "wait-file", (dir / "go").string(), "sql",
                   "INSERT INTO sessions (title, status, created_at) VALUES ('after', 'completed', 'x')", "hang"},
                  out);
  ASSERT_TRUE(probe_said(out, "done api ok")) << read_file(out);

  // A database browser, a backup or a sync tool: reads and goes away.
  auto outside = process::run(process::Command("sqlite3", {db_file.string(), "SELECT title FROM sessions;"}));
  ASSERT_TRUE(outside) << outside.error().display();
  EXPECT_TRUE(outside->status.success()) << outside->stderr_text;
  EXPECT_EQ(outside->stdout_text, "before\n");

  EXPECT_TRUE(fs::exists(data / "parlowen.db-wal"));
  EXPECT_TRUE(holds_lock(probe.pid(), db_file)) << read_file("/proc/locks");

  create_file(dir / "go", "");
  ASSERT_TRUE(probe_said(out, "done sql ok\ndone hang")) << read_file(out);
  probe.kill();

  auto conn = db::connection::open(data);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(all_texts(*conn, "SELECT title FROM sessions ORDER BY id"), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(one_text(*conn, "PRAGMA integrity_check"), "ok");
}

TEST(DataFolder, IsTheUsersAloneUnderAPermissiveUmask) {
  TempDir dir;
  const auto data = dir / "data";
  const auto out = dir / "probe.out";
  const auto old_mask = ::umask(022);
  auto probe =
      start_probe(data, dir / "cache",
                  {"sql", "UPDATE settings SET value = 'false' WHERE key IN ('record_system_audio', 'auto_transcribe')",
                   "api", "record", "stop", "hang"},
                  out);
  ::umask(old_mask);
  ASSERT_TRUE(probe_said(out, "done hang")) << read_file(out);
  probe.kill();
  EXPECT_NE(read_file(out).find("done stop ok"), std::string::npos) << read_file(out);

  std::vector<std::string> wrong;
  const auto check = [&](const fs::path& p) {
    const bool folder = fs::is_directory(p);
    if (const auto mode = mode_of(p); mode != (folder ? 0700u : 0600u)) {
      std::ostringstream line;
      line << fs::relative(p, dir.path()).string() << " " << std::oct << mode;
      wrong.push_back(line.str());
    }
  };
  check(data);
  for (const auto& e : fs::recursive_directory_iterator(data)) check(e.path());
  EXPECT_EQ(wrong, std::vector<std::string>{});
  // Every kind of file the program writes there was looked at.
  for (const char* file : {"parlowen.db", "parlowen.db-wal", "parlowen.db-shm"})
    EXPECT_TRUE(fs::exists(data / file)) << file;
  for (const char* folder : {"logs", "recordings"}) EXPECT_FALSE(fs::is_empty(data / folder)) << folder;

  auto conn = db::connection::open(data);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(one_text(*conn, "SELECT status FROM sessions"), "completed");
  EXPECT_EQ(one_text(*conn, "PRAGMA integrity_check"), "ok");
}

// The processes, other than this one, that have `file` open.
std::vector<pid_t> holding(const fs::path& file) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(e.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec) == file) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

// The child of `parent` whose command line begins with `name`, if any.
pid_t child_named(pid_t parent, const std::string& name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(read_file(e.path() / "stat"));
    std::string id, comm, state;
    pid_t ppid = 0;
    stat >> id >> comm >> state >> ppid;
    if (ppid == parent && read_file(e.path() / "cmdline").starts_with(name + '\0')) return std::stoi(pid);
  }
  return 0;
}

TEST(KilledUnpack, EndsWithTheProgram) {
  TempDir dir;
  // 512 MiB of zeros in a small archive: an unpack that takes a while.
  const auto tree = dir / "tree";
  fs::create_directories(tree);
  std::ofstream(tree / "big").close();
  fs::resize_file(tree / "big", 512u << 20);
  const auto archive = dir / "big.tar.gz";
  process::Command pack("tar", {"-czf", archive.string(), "-C", tree.string(), "big"});
  auto packed = process::run(std::move(pack));
  ASSERT_TRUE(packed && packed->status.success());
  fs::create_directories(dir / "into");

  auto probe = start_probe(dir / "data", dir / "cache", {"unpack", archive.string(), (dir / "into").string()},
                           dir / "probe.out");
  ASSERT_GT(probe.pid(), 0);
  pid_t tar = 0;
  ASSERT_TRUE(eventually([&] { return (tar = child_named(probe.pid(), "tar")) != 0; })) << read_file(dir / "probe.out");
  // Held where it is, so that it cannot finish on its own before the kill.
  ASSERT_EQ(::kill(tar, SIGSTOP), 0);
  probe.kill();
  // Neither tar nor its gzip goes on once the program is gone.
  const bool ended = eventually([&] { return holding(archive).empty(); });
  if (!ended) ::kill(tar, SIGKILL);
  EXPECT_TRUE(ended) << "tar outlived the program";
}

}  // namespace
}  // namespace parlowen::test
