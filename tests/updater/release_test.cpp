// The release step end to end: scripts/release makes the hosts' folder in this build tree
// (the program relinked with the release's settings), a program built with those settings
// installs the engine and the update from it over loopback HTTPS, and the program it installed
// reports the new version.
#include <gtest/gtest.h>

#include <sstream>

#include "process.h"
#include "support/https_server.h"
#include "support/loopback_release.h"
#include "support/shell_program.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "support/test_engine.h"

namespace parlowen::test {
namespace {

namespace fs = std::filesystem;

const std::string kAppId = PARLOWEN_APP_ID;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Release, TheReleasedFolderInstallsTheEngineAndTheUpdate) {
  (void)built_engine();
  TempDir dir;
  HttpsServer server;
  LoopbackRelease release(server, dir.path());

  // The installed program: the core with the settings of a 1.5.1 release of these hosts.
  ASSERT_EQ(release.make("1.5.1"), "");
  ASSERT_EQ(run_or_fail(process::Command(
                "cmake", {"--build", LoopbackRelease::build_dir().string(), "--target", "parlowen_release_probe"})),
            "");
  const auto installed = dir / "app" / "parlowen";
  fs::create_directories(installed.parent_path());
  fs::copy_file(LoopbackRelease::build_dir() / "deployment" / "parlowen_release_probe", installed);

  // What the hosts serve: a 1.6.0 release.
  ASSERT_EQ(release.make("1.6.0"), "");
  const auto served = release.served("1.6.0");
  const auto archive = served / "updates" / "parlowen-1.6.0-linux-x86_64.tar.gz";
  const auto engine_archive = served / "llama-b8122-bin-ubuntu-x64.tar.gz";
  ASSERT_TRUE(fs::exists(archive));
  ASSERT_TRUE(fs::exists(served / "updates" / "latest.json"));
  EXPECT_EQ(file_text(engine_archive), file_text(built_engine().archive));
  release.serve("1.6.0");

  const auto data = dir / "data";
  const auto cache = dir / "cache";
  process::Command probe(installed.string(),
                         {data.string(), cache.string(), "--ca", server.ca_file().string(), "engine", "update"});
  auto ran = process::run(std::move(probe));
  ASSERT_TRUE(ran) << ran.error().display();
  const auto out = lines_of(ran->stdout_text);
  const auto log = ran->stderr_text;
  auto has = [&](const std::string& line) { return std::ranges::find(out, line) != out.end(); };
  EXPECT_TRUE(has("done engine ok")) << ran->stdout_text << log;
  EXPECT_NE(log.find("SHA-256 verified for llama-server.tar.gz"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(cache / "models" / "llama-server"));
  EXPECT_EQ(server.hits("/llama-b8122-bin-ubuntu-x64.tar.gz"), 1u);

  EXPECT_TRUE(std::ranges::any_of(out, [](const std::string& l) {
    return l.starts_with(R"(found {"version":"1.6.0","body":"# 1.6.0\n- a new version\n","date":")");
  })) << ran->stdout_text;
  const auto started =
      R"(event update {"event":"Started","data":{"contentLength":)" + std::to_string(fs::file_size(archive)) + "}}";
  EXPECT_TRUE(has(started)) << ran->stdout_text;
  EXPECT_TRUE(has(R"(event update {"event":"Finished"})")) << ran->stdout_text;
  ASSERT_TRUE(has("done update ok")) << ran->stdout_text << log;
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));

  // The program now in place is the released one, and says so.
  GuiSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  ASSERT_EQ(prepare_data(desktop, kAppId, {{"setup_completed", "true"}}), "");
  WebDriver driver(desktop, installed.string());
  ASSERT_TRUE(driver.ready()) << driver.error();
  EXPECT_EQ(bridge_call(driver, "plugin:app|version"), (WebDriver::Json{{"ok", "1.6.0"}}));
}

}  // namespace
}  // namespace parlowen::test
