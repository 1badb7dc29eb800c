/*
 * Tests how llama-server is installed: archives are packed with tar during the test, served over
 * HTTPS by a local server, and installed into a fake app's models directory, whose names and
 * contents are then compared. In the Install fixture, serve() publishes an archive and returns its
 * address and digest as a source, which install() or command() runs to its end on the app's
 * runtime. An executable that is already there stops an unforced install, so loops take a fresh
 * app for each round. The concurrent tests start both calls without waiting, and the helper tests
 * call the unpacking, copying and removing functions directly.
 */
#include "summarization/binary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "archive.h"
#include "commands/model.h"
#include "commands/summary.h"
#include "events.h"
#include "http/client.h"
#include "models/manager.h"
#include "process.h"
#include "startup.h"
#include "support/checks.h"
#include "support/fake_app.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "updater/service.h"

namespace parlowen::summarization::binary {
namespace {

namespace fs = std::filesystem;
using test::FakeApp;
using test::HttpsServer;
using test::read_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counted in the captured log to tell how many calls got as far as a download.
constexpr const char* kDownloading = "INFO parlowen_lib::summarization::binary: Downloading llama-server b8122";

// Makes the parent directories, so a tree can be described by its file paths alone. An existing
// file is overwritten, which tests use to mark what an install replaced or kept.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string sha256_of(const std::string& data) {
  auto out = process::run([&] {
    process::Command c("sha256sum");
    c.input = data;
    return c;
  }());
  // sha256sum prints 64 hex digits and then a file name; only the digits are kept.
  return out->stdout_text.substr(0, 64);
}

// The files directly in `dir` (names), sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so only a sorted list can be compared with a literal
  // one. Names starting with a dot are listed too, so a leftover temporary copy would show.
  std::sort(names.begin(), names.end());
  return names;
}

// An archive the test makes from a tree: `tar -czf` of everything under the tree's root.
struct Archive {
  std::string bytes;
  // Passed on as the expected digest; a case can change it without touching the bytes to cause a
  // mismatch.
  std::string sha256;
};

Archive pack(const std::function<void(const fs::path& root)>& fill, std::vector<std::string> tar_options = {}) {
  test::TempDir tree;
  fill(tree.path());
  // The archive is written outside the tree, or tar would meet its own output among the files it
  // packs.
  test::TempDir out;
  // Extra options come first, because the f in -czf takes the next word as the archive's name.
  // That name is relative to the working directory set below, while -C makes the members relative
  // to the tree's root.
  std::vector<std::string> args = std::move(tar_options);
  for (const auto& a : {"-czf", "archive.tgz", "-C"}) args.emplace_back(a);
  args.push_back(tree.path().string());
  args.emplace_back(".");
  process::Command c("tar", args);
  c.cwd = out.path();
  auto ran = process::run(std::move(c));
  // A fatal ASSERT cannot be used here, since it returns without a value and this function must
  // return an Archive.
  EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_text : ran.error().display());
  Archive a;
  a.bytes = read_file(out / "archive.tgz");
  a.sha256 = sha256_of(a.bytes);
  return a;
}

// Installed executables are compared with this text, which tells a file from the archive apart
// from an older one such as "old engine".
const std::string kEngine = "#!/bin/sh\necho engine\n";

std::string random_text(std::size_t n) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(7);
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void standard_tree(const fs::path& root) {
  write_file(root / "build/bin/llama-server", kEngine);
  write_file(root / "build/bin/libllama.so", "llama");
  write_file(root / "build/bin/libggml-base.so.0.9.4", "ggml");
}

class Install : public ::testing::Test {
 protected:
  // The client has to accept the local server's certificate. The bundle is a process-wide default,
  // so TearDown clears it before other tests run.
  void SetUp() override { http::set_default_ca_bundle(server.ca_file()); }
  void TearDown() override {
    http::set_default_ca_bundle(std::nullopt);
    FakeApp::release(app);
  }

  std::string path() const { return "/llama-b8122-bin-ubuntu-x64.tar.gz"; }
  // The path is the same for every call, so in a loop each new archive takes the place of the one
  // before.
  ReleaseSource serve(const Archive& a) {
    server.route(path(), HttpsServer::Reply::with(200, a.bytes));
    return {server.url(path()), a.sha256};
  }
  fs::path models() const { return models::manager::models_dir(*app->app_cache_dir()); }
  // Calls the installer directly, so a test can read its error text and the path it returns.
  Expected<fs::path> install(const ReleaseSource& source) {
    return app->runtime().block_on(
        ensure_llama_server(*app->state().engine_installs, models(), commands::model::progress_events(app), source));
  }
  // Goes through the command instead, where `force` may be left out (nullopt), false or true.
  commands::CommandResult<commands::Null> command(std::optional<bool> force, const ReleaseSource& source) {
    return app->runtime().block_on(commands::summary::download_llama_server_from(app, force, source));
  }

  HttpsServer server;
  std::shared_ptr<FakeApp> app = FakeApp::create();
};

struct ArchiveCase {
  std::string name;
  // A function, so each archive is packed only when its case runs, under the trace that names the
  // case.
  std::function<Archive()> make;
  std::string error;                   // empty: installs
  std::vector<std::string> installed;  // the models directory afterwards
  // Left out where the list of names says enough.
  std::function<void(const fs::path& models)> check = {};
};

TEST_F(Install, ArchiveTable) {
  const std::vector<ArchiveCase> cases = {
      {"executable and libraries in several subdirectories",
       [] {
         // Libraries from any depth end up side by side in the models directory. A name must end
         // in ".so" or go on with ".so.", so libstatic.a, README.md and not-a-library.sox stay
         // behind.
         return pack([](const fs::path& r) {
           write_file(r / "a/b/c/llama-server", kEngine);
           write_file(r / "lib/libllama.so", "1");
           write_file(r / "lib/deep/libggml.so.0.9.4", "2");
           write_file(r / "other/libmtmd.so.0", "3");
           write_file(r / "other/libstatic.a", "no");
           write_file(r / "other/README.md", "no");
           write_file(r / "other/not-a-library.sox", "no");
         });
       },
       "",
       {"libggml.so.0.9.4", "libllama.so", "libmtmd.so.0", "llama-server"}},
      {"a directory named llama-server is no executable",
       [] {
         // The directory must not be taken for the executable, yet it is still searched:
         // libin-dir.so inside it is installed, and the content check shows that the executable is
         // the file under z.
         return pack([](const fs::path& r) {
           write_file(r / "a/llama-server/libin-dir.so", "1");
           write_file(r / "z/llama-server", kEngine);
         });
       },
       "",
       {"libin-dir.so", "llama-server"},
       [](const fs::path& m) { EXPECT_EQ(read_file(m / "llama-server"), kEngine); }},
      {"no executable",
       [] { return pack([](const fs::path& r) { write_file(r / "build/bin/libllama.so", "1"); }); },
       "Could not find llama-server binary in downloaded archive",
       {}},
      {
          "not a gzip file",
          [] {
            // The digest fits the bytes, so the download succeeds and the failure comes from
            // unpacking.
            return Archive{"plain text", sha256_of("plain text")};
          },
          "Failed to extract llama-server: ",
          {},
      },
      {"a wrong digest",
       [] {
         auto a = pack(standard_tree);
         // The archive itself is good. Only the expected digest differs, and that counts as a
         // failed download, not a failed extraction.
         a.sha256 = std::string(64, '0');
         return a;
       },
       "Failed to download llama-server: ",
       {}},
      {"an executable linking out of the tree",
       [] {
         return pack([](const fs::path& r) {
           fs::create_directories(r / "build/bin");
           // The link's target exists on the system, so following it would install a shell as the
           // engine.
           fs::create_symlink("/bin/sh", r / "build/bin/llama-server");
         });
       },
       "Failed to extract llama-server: the archive holds an entry that leaves it or is not a file: "
       "build/bin/llama-server",
       {}},
      {"a library linking to a system file",
       [] {
         return pack([](const fs::path& r) {
           // The executable is a proper file here; one library that links outside is enough to
           // refuse the whole archive.
           write_file(r / "build/bin/llama-server", kEngine);
           fs::create_symlink("/etc/passwd", r / "build/bin/libsecret.so");
         });
       },
       "Failed to extract llama-server: the archive holds an entry that leaves it or is not a file: "
       "build/bin/libsecret.so",
       {}},
      {"a pipe",
       [] {
         return pack([](const fs::path& r) {
           // Everything an install needs is present, and the pipe's name is neither the
           // executable's nor a library's, but its presence alone refuses the archive.
           standard_tree(r);
           ::mkfifo((r / "build/bin/fifo").c_str(), 0644);
         });
       },
       "Failed to extract llama-server: the archive holds an entry that leaves it or is not a file: build/bin/fifo",
       {}},
      {"links inside the tree are followed",
       [] {
         return pack([](const fs::path& r) {
           standard_tree(r);
           fs::create_symlink("libggml-base.so.0.9.4", r / "build/bin/libggml-base.so.0");
           fs::create_symlink("libggml-base.so.0", r / "build/bin/libggml-base.so");
         });
       },
       "",
       {"libggml-base.so", "libggml-base.so.0", "libggml-base.so.0.9.4", "libllama.so", "llama-server"},
       [](const fs::path& m) {
         // The chain runs from libggml-base.so over libggml-base.so.0 to libggml-base.so.0.9.4.
         // Each name is installed as a file of its own with the content found at the end.
         EXPECT_FALSE(fs::is_symlink(m / "libggml-base.so"));
         EXPECT_EQ(read_file(m / "libggml-base.so"), "ggml");
       }},
      {"members owned by another user",
       [] {
         // With --numeric-owner the archive carries only the number 4321, not a user or group
         // name.
         return pack(standard_tree, {"--owner=4321", "--group=4321", "--numeric-owner"});
       },
       "",
       {"libggml-base.so.0.9.4", "libllama.so", "llama-server"},
       [](const fs::path& m) {
         struct stat st {};
         ASSERT_EQ(::stat((m / "llama-server").c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, ::geteuid());
         ASSERT_EQ(::stat((m / "libllama.so").c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, ::geteuid());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app starts with no executable in its models directory. With the previous case's
    // llama-server still there, the install would have nothing to do and the case would prove
    // nothing.
    FakeApp::release(app);
    app = FakeApp::create();
    const auto source = serve(c.make());
    const auto outcome = install(source);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, models() / "llama-server");
      // write_file makes files without an execute bit, so this mode has to come from the install
      // and not from the archive.
      EXPECT_EQ(fs::status(*outcome).permissions(), fs::perms(0755));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_THAT(outcome.error(), StartsWith(c.error));
    }
    // A failed case may not have made the directory at all. Where it exists the names must match
    // exactly, which also rules out a leftover archive, unpacked tree or temporary copy.
    if (fs::exists(models())) {
      EXPECT_EQ(listing(models()), c.installed);
    }
    if (c.check) c.check(models());
  }
}

TEST_F(Install, WhatAnEarlierRunLeftUnpackedIsNotInstalled) {
  // The new archive holds a library but no executable. If the old tree were still there when the
  // unpacked files are searched, old/llama-server would be found and installed.
  write_file(models() / kExtractDir / "old/llama-server", "stale engine");
  const auto outcome = install(serve(pack([](const fs::path& r) { write_file(r / "build/bin/libllama.so", "1"); })));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Could not find llama-server binary in downloaded archive");
  EXPECT_FALSE(fs::exists(models() / "llama-server"));
}

TEST_F(Install, TarsMessageFollowsTheExtractText) {
  // The table checks only how this error begins; the reason that follows the prefix must be passed
  // on as well.
  const auto outcome = install(serve(Archive{"plain text", sha256_of("plain text")}));
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), HasSubstr("gzip"));
}

TEST_F(Install, CommandInstallsOnceAndForceReinstallsKeepingLibraries) {
  test::LogCapture log;
  const auto source = serve(pack(standard_tree));

  ASSERT_TRUE(command(std::nullopt, source));
  EXPECT_EQ(listing(models()), (std::vector<std::string>{"libggml-base.so.0.9.4", "libllama.so", "llama-server"}));
  EXPECT_EQ(log.count(kDownloading), 1u);
  EXPECT_EQ(log.count("INFO parlowen_lib::summarization::binary: llama-server installed at " +
                      (models() / "llama-server").string()),
            1u);
  const auto progress = app->events(events::kModelDownloadProgress);
  ASSERT_FALSE(progress.empty());
  for (const auto& e : progress) EXPECT_EQ(e.payload["model_id"], "llama-server");
  EXPECT_EQ(server.hits(path()), 1u);

  // With the executable in place, an unforced call must do nothing that can be seen: no log line,
  // no event and no request, so all three counts stay as they are.
  const auto lines = log.lines().size();
  const auto sent = app->events().size();
  ASSERT_TRUE(command(false, source));
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(app->events().size(), sent);
  EXPECT_EQ(server.hits(path()), 1u);

  // Both files are changed so that a forced install shows what it replaces: the executable is
  // written anew, while a library already present keeps its content.
  write_file(models() / "libllama.so", "changed");
  write_file(models() / "llama-server", "old engine");
  ASSERT_TRUE(command(true, source));
  EXPECT_EQ(server.hits(path()), 2u);
  EXPECT_EQ(read_file(models() / "llama-server"), kEngine);
  EXPECT_EQ(read_file(models() / "libllama.so"), "changed");
}

TEST_F(Install, WithoutAChecksumNothingIsDownloaded) {
  auto source = serve(pack(standard_tree));
  // The refusal has to come before any request: the server would answer this path, yet its hit
  // count stays 0.
  source.sha256.clear();
  const auto outcome = install(source);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "Failed to download llama-server: no checksum is configured for llama-b8122-bin-ubuntu-x64.tar.gz");
  EXPECT_EQ(server.hits(path()), 0u);
}

// A failure while the libraries or the executable are put in place leaves no executable, so
// the next call installs again.
TEST_F(Install, AFailureAfterTheDownloadLeavesNoExecutable) {
  const auto source = serve(pack(standard_tree));
  // One round fails while a library is copied, the other while the executable itself is.
  for (const std::string blocked : {"libllama.so", "llama-server"}) {
    SCOPED_TRACE(blocked);
    FakeApp::release(app);
    app = FakeApp::create();
    // A directory where the file's temporary copy would go makes the copy fail.
    const auto blocker = models() / (std::string(kTempPrefix) + blocked + kTempSuffix);
    // The file inside keeps the directory from being removed as an empty one would be, so the copy
    // stays blocked until remove_all clears it.
    write_file(blocker / "inside", "x");
    const auto failed = install(source);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(blocked == "llama-server" ? "Failed to copy llama-server binary: "
                                                                     : "Failed to copy libllama.so: "));
    // The system's own text, without the kind's prefix.
    EXPECT_THAT(failed.error(), ::testing::Not(HasSubstr("IO error")));
    EXPECT_FALSE(fs::exists(models() / "llama-server"));
    fs::remove_all(blocker);
    // Runs in the same models directory and without force, so it succeeds only because the failed
    // install left no executable behind.
    const auto again = install(source);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_file(*again), kEngine);
  }
}

// Unpacking never hands files to the archive's owners (tar keeps them when run as root).
TEST(InstallHelpers, UnpackedFilesBelongToTheUser) {
  const auto packed = pack(standard_tree, {"--owner=4321", "--group=4321", "--numeric-owner"});
  test::TempDir dir;
  write_file(dir / "a.tar.gz", packed.bytes);
  fs::create_directories(dir / "x");
  // Unpacks without the install's copying step, which would make new files and so hide who owns
  // the unpacked ones.
  ASSERT_TRUE(archive::extract(dir / "a.tar.gz", dir / "x"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x/build/bin/llama-server").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
}

// A failed or killed install leaves nothing that holds space: the next start removes what a
// kill left, and a failure on a full disk removes what it wrote, with the system's own reason.
TEST_F(Install, WhatAFailedOrKilledInstallLeftGoes) {
  const std::vector<std::string> left = {kArchiveFile, std::string(kArchiveFile) + ".part", kExtractDir,
                                         ".libllama.so.tmp"};
  // The extraction directory gets a file deep inside it, so the clean-up has to remove a whole
  // tree there and a single file for the other names.
  for (const auto& name : left)
    write_file(models() / (name == kExtractDir ? name + "/build/bin/llama-server" : name), "left");
  write_file(models() / "libkept.so", "an earlier install's");
  // The updater's leftover lies next to the program file, outside the app's cache directory, and
  // the same start-up call has to clear both places.
  const auto beside_program = updater::program_file().parent_path() / ".parlowen-update-startup-test";
  write_file(beside_program / "parlowen", "left");
  startup::finish_interrupted_downloads(app->db(), *app->app_cache_dir());
  for (const auto& name : left) EXPECT_FALSE(fs::exists(models() / name)) << name;
  EXPECT_TRUE(fs::exists(models() / "libkept.so"));
  EXPECT_FALSE(fs::exists(beside_program));

  test::SmallDisk disk(app->dir() / "disk", "4m");
  // The start-up half has already run by now, so only the full-disk half is skipped.
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.error() << "); the test needs root";
  // Incompressible: the archive, the unpacked tree and the copies take 1.5 MiB each.
  const auto source = serve(pack([&](const fs::path& root) {
    write_file(root / "build/bin/llama-server", kEngine);
    write_file(root / "build/bin/libllama.so", random_text(1536 * 1024));
  }));
  const auto on_disk = app->dir() / "disk" / "models";
  auto failed = app->runtime().block_on(ensure_llama_server(*app->state().engine_installs, on_disk, {}, source));
  ASSERT_FALSE(failed);
  // The archive and the unpacked tree take 3 MiB of the 4 MiB disk, so the library's 1.5 MiB copy
  // cannot fit in what is left.
  EXPECT_EQ(failed.error(), "Failed to copy libllama.so: No space left on device (os error 28)");
  // The models directory itself stays, but the archive, the tree and the partial copy are gone.
  EXPECT_EQ(listing(on_disk), std::vector<std::string>{});
}

// A second command while the first one's download is held at its gate.
struct TwoCalls {
  bool first_ok = false;
  bool second_ok = false;
};

// Starts one install, holds its download at the server, starts a second call and then lets both
// finish. `force` applies to the second call only.
TwoCalls while_held(HttpsServer& server, std::shared_ptr<FakeApp>& app, const std::string& path, bool force) {
  const auto archive = pack(standard_tree);
  auto reply = HttpsServer::Reply::with(200, archive.bytes);
  reply.piece = 1024;
  // The pointer is shared, so opening the gate through this local reply also releases the one
  // given to the server.
  reply.gate = std::make_shared<test::Gate>();
  server.route(path, reply);
  const ReleaseSource source{server.url(path), archive.sha256};
  auto call = [&](std::optional<bool> f) {
    // Returns a future at once. Blocking on the first call here would wait for a download that
    // only the later gate opening lets finish.
    return boost::asio::co_spawn(app->runtime().executor(),
                                 commands::summary::download_llama_server_from(app, f, source),
                                 boost::asio::use_future);
  };
  auto first = call(false);
  // The first request must have reached the server before the second call starts, or the two might
  // not overlap.
  EXPECT_TRUE(test::eventually([&] { return server.hits(path) == 1; }));
  auto second = call(force ? std::optional<bool>(true) : std::nullopt);
  // Opened before the futures are read, since get() would otherwise wait on a held download. It
  // stays open, so a forced second download passes too.
  reply.gate->open();
  TwoCalls r;
  r.first_ok = first.get().has_value();
  r.second_ok = second.get().has_value();
  return r;
}

TEST_F(Install, ConcurrentCallsShareOneInstall) {
  test::LogCapture log;
  const auto calls = while_held(server, app, path(), false);
  EXPECT_TRUE(calls.first_ok);
  EXPECT_TRUE(calls.second_ok);
  // One request for two successful calls: the second used the first one's install.
  EXPECT_EQ(server.hits(path()), 1u);
  EXPECT_EQ(log.count(kDownloading), 1u);
  EXPECT_EQ(read_file(models() / "llama-server"), kEngine);
  EXPECT_EQ(fs::status(models() / "llama-server").permissions(), fs::perms(0755));
}

TEST_F(Install, ForceWhileAnInstallRunsWaitsThenInstallsAgain) {
  test::LogCapture log;
  const auto calls = while_held(server, app, path(), true);
  EXPECT_TRUE(calls.first_ok);
  EXPECT_TRUE(calls.second_ok);
  // One request for each call: a forced call does not settle for the install it waited for.
  EXPECT_EQ(server.hits(path()), 2u);
  EXPECT_EQ(log.count(kDownloading), 2u);
  EXPECT_EQ(read_file(models() / "llama-server"), kEngine);
}

// A hole reads as zeros: a copy stops at its budget, whatever the file's length says, and
// leaves nothing.
TEST(InstallHelpers, CopiesWriteNoMoreThanTheirBudget) {
  test::TempDir dir;
  write_file(dir / "from/libhole.so", "");
  // Sets the length to 16 GiB without writing any data, so the file takes almost no disk space.
  fs::resize_file(dir / "from/libhole.so", std::uintmax_t{1} << 34);
  fs::create_directories(dir / "to");
  // 1 MiB, far below the file's length of 16 GiB, so the copy must fail.
  std::uint64_t budget = 1 << 20;
  const auto copied = copy_libs_recursive(dir / "from", dir / "to", &budget);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Failed to copy libhole.so: File too large (os error 27)");
  EXPECT_EQ(listing(dir / "to"), std::vector<std::string>{});
  // A failed copy uses up none of the budget.
  EXPECT_EQ(budget, std::uint64_t{1} << 20);
}

// A library name ends in ".so" or contains ".so."; no "lib" prefix is needed, so a.so.b passes. In
// libx.sox and x.so-old something other than a dot follows ".so", and plain "so" lacks the dot in
// front.
TEST(InstallHelpers, LibraryNames) {
  for (const char* yes : {"libllama.so", "libggml.so.0", "libggml-base.so.0.9.4", "a.so.b"})
    EXPECT_TRUE(is_library_name(yes)) << yes;
  for (const char* no : {"libllama.a", "so", "libx.sox", "llama-server", "libx.dylib", "x.so-old"})
    EXPECT_FALSE(is_library_name(no)) << no;
}

// Libraries without an executable beside them are left alone, and a directory that does not exist
// is accepted quietly.
TEST(InstallHelpers, RemoveWithoutExecutableDoesNothing) {
  test::TempDir dir;
  write_file(dir / "libllama.so", "1");
  remove_llama_server(dir.path());
  remove_llama_server(dir / "missing");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"libllama.so"});
}

}  // namespace
}  // namespace parlowen::summarization::binary
