/*
 * Runs the project's build tools as child processes and checks what they produce. The fixture
 * copies a UI folder into a temporary directory, builds a small probe program over it, and asks
 * that program for file bytes or script hashes. Since the copy and the build folder last for the
 * whole test, a test can edit a file and build again. The later tests run the application id
 * script and the icon tool directly and judge them by exit status and error text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/csp_hash.h"
#include "process.h"
#include "support/temp_dir.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;

using test::sha256_source;

// The asset-set build step in a project of its own, over a UI folder the test changes.
class AssetSetBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(PARLOWEN_FIXTURE_UI_DIR, ui, fs::copy_options::recursive);
    // The script text must sit between the tags with nothing added, because its hash covers
    // exactly those bytes. The temporary stream closes at the end of the statement, before any
    // build reads the page.
    std::ofstream(ui / "inline.html") << "<!doctype html><html><head><script>" << kInline
                                      << "</script><script type=\"module\" src=\"/assets/main-fixture0.js\"></script>"
                                         "</head></html>";
  }

  process::Output run(const std::string& program, std::vector<std::string> args) {
    auto out = process::run(process::Command(program, std::move(args)));
    EXPECT_TRUE(out.has_value());
    // A program that could not be started is recorded as a failure above, and the caller goes on
    // with an empty Output.
    return out.value_or(process::Output{});
  }

  void build() {
    // Configuring happens on the first call only. A second call goes straight to the build, so the
    // build's own dependency tracking has to notice a changed UI file.
    if (!fs::exists(build_dir)) {
      const auto conf =
          run(PARLOWEN_CMAKE_COMMAND, {"-S", PARLOWEN_PROBE_PROJECT, "-B", build_dir.string(), "-G", "Ninja",
                                       "-DCMAKE_BUILD_TYPE=Release", "-DPARLOWEN_SOURCE_DIR=" PARLOWEN_SOURCE_DIR,
                                       "-DPARLOWEN_ASSET_SET_GEN=" PARLOWEN_ASSET_SET_GEN, "-DUI_DIR=" + ui.string()});
      ASSERT_TRUE(conf.status.success()) << conf.stdout_text << conf.stderr_text;
    }
    const auto b = run(PARLOWEN_CMAKE_COMMAND, {"--build", build_dir.string()});
    ASSERT_TRUE(b.status.success()) << b.stdout_text << b.stderr_text;
  }

  // A path the set lacks comes back as an empty string, since the probe then prints nothing.
  std::string get(const std::string& path) {
    return run((build_dir / "asset_set_probe").string(), {"get", path}).stdout_text;
  }
  std::string hashes(const std::string& page) {
    return run((build_dir / "asset_set_probe").string(), {"hashes", page}).stdout_text;
  }

  static constexpr const char* kInline = "console.log(\"inline\");";
  test::TempDir dir;
  fs::path ui = dir / "ui";
  fs::path build_dir = dir / "build";
};

TEST_F(AssetSetBuild, InlineScriptHashGoesToItsPageAlone) {
  build();
  // The probe ends each hash with a newline. Including it here lets the substr below cut off one
  // whole line and leave just the hashes shared by all pages.
  const std::string inline_hash = sha256_source(kInline) + "\n";
  const std::string page = hashes("/inline.html");
  EXPECT_TRUE(page.starts_with(inline_hash)) << page;
  EXPECT_EQ(page.substr(inline_hash.size()), hashes("/index.html"));
  EXPECT_EQ(hashes("/index.html").find(inline_hash), std::string::npos);
  EXPECT_EQ(hashes("/not-a-page.html"), hashes("/index.html"));
}

TEST_F(AssetSetBuild, ChangedFileIsServedWithItsNewBytesAndHashAfterTheNextBuild) {
  const fs::path script = ui / "assets/main-fixture0.js";
  const std::string before = "export const v = 1;\n";
  // Longer than the first text, so a stale length would show as well as stale bytes.
  const std::string after = "export const v = 2; // changed\n";
  std::ofstream(script, std::ios::trunc) << before;
  build();
  EXPECT_EQ(get("/assets/main-fixture0.js"), before);
  EXPECT_NE(hashes("/index.html").find(sha256_source(before)), std::string::npos);

  std::ofstream(script, std::ios::trunc) << after;
  build();
  EXPECT_EQ(get("/assets/main-fixture0.js"), after);
  const std::string h = hashes("/index.html");
  EXPECT_NE(h.find(sha256_source(after)), std::string::npos) << h;
  // The old hash must disappear, otherwise the page's policy would go on allowing a script that is
  // no longer shipped.
  EXPECT_EQ(h.find(sha256_source(before)), std::string::npos) << h;
}

}  // namespace
}  // namespace parlowen

namespace parlowen {
namespace {

process::Output run_tool(const std::string& program, std::vector<std::string> args) {
  auto out = process::run(process::Command(program, std::move(args)));
  EXPECT_TRUE(out.has_value());
  return out.value_or(process::Output{});
}

TEST(BuildChecks, ApplicationIdRules) {
  const std::string long_id = "a." + std::string(253, 'b');  // 255 characters
  struct Case {
    std::string id;
    bool valid;
  };
  // A valid id has at least two parts joined by dots, none of them empty or starting with a digit,
  // made of ASCII letters, digits, "_" and "-". The limit is 255 characters, so long_id passes and
  // one more letter fails.
  const Case cases[] = {
      {"app.parlowen.Parlowen", true},
      {"a.b", true},
      {"_x.y-z_1", true},
      {"-a.b", true},
      {long_id, true},
      {long_id + "c", false},
      {"parlowen", false},
      {"1app.x", false},
      {"app.1x", false},
      {"app..x", false},
      {"app.x.", false},
      {".app.x", false},
      {"app.pär", false},
      {"app x.y", false},
      {"", false},
      {"app/x.y", false},
  };
  for (const auto& tc : cases) {
    // In CMake's script mode the -D definitions must come before -P, or the script does not see
    // them.
    const auto out = run_tool(PARLOWEN_CMAKE_COMMAND,
                              {"-DPARLOWEN_APP_ID=" + tc.id, "-P", PARLOWEN_SOURCE_DIR "/cmake/app_id.cmake"});
    EXPECT_EQ(out.status.success(), tc.valid) << '"' << tc.id << "\" " << out.stderr_text;
  }
}

TEST(BuildChecks, DefaultWindowIconMustBe32x32) {
  test::TempDir dir;
  const auto ok = run_tool(PARLOWEN_ICON_PIXELS, {PARLOWEN_SOURCE_DIR "/icons/32x32.png", (dir / "ok.cpp").string()});
  EXPECT_TRUE(ok.status.success()) << ok.stderr_text;
  const auto big =
      run_tool(PARLOWEN_ICON_PIXELS, {PARLOWEN_SOURCE_DIR "/icons/128x128.png", (dir / "big.cpp").string()});
  EXPECT_FALSE(big.status.success());
  // Checking the text ties the failure to the size and not to, say, an unreadable file.
  EXPECT_NE(big.stderr_text.find("must be 32 x 32 pixels, not 128 x 128"), std::string::npos) << big.stderr_text;
}

}  // namespace
}  // namespace parlowen
