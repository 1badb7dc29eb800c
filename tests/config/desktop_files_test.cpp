#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "config/context.h"
#include "parlowen_fixture_ui.h"
#include "process.h"
#include "support/temp_dir.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) in_group = line == "[Desktop Entry]";
    const auto eq = line.find('=');
    if (in_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// The text of the first <tag>…</tag>.
std::string element(const std::string& xml, const std::string& tag) {
  const auto open = xml.find("<" + tag + ">");
  if (open == std::string::npos) return {};
  const auto start = open + tag.size() + 2;
  return xml.substr(start, xml.find("</" + tag + ">", start) - start);
}

config::Context context() {
  auto c = config::build_context(config::AssetSet(ui_assets::fixture()));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(DesktopFiles, DesktopEntryPassesTheValidatorAndNamesTheProgram) {
  auto out = process::run(process::Command("desktop-file-validate", {PARLOWEN_DESKTOP_FILE}));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
  EXPECT_EQ(out->stdout_text + out->stderr_text, "");

  const config::Context c = context();
  EXPECT_EQ(fs::path(PARLOWEN_DESKTOP_FILE).filename(), c.config.identifier + ".desktop");
  const auto keys = desktop_entry(read(PARLOWEN_DESKTOP_FILE));
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), c.package_info.name);
  EXPECT_EQ(keys.at("Comment"), c.package_info.description);
  EXPECT_EQ(keys.at("Icon"), c.config.identifier);
  EXPECT_EQ(keys.at("StartupWMClass"), c.config.identifier);
  EXPECT_EQ(keys.at("Exec"), "parlowen");
  EXPECT_EQ(keys.at("Terminal"), "false");
  EXPECT_EQ(keys.at("StartupNotify"), "true");
  EXPECT_EQ(keys.at("Categories"), "AudioVideo;Audio;Recorder;");
}

TEST(DesktopFiles, MetainfoPassesTheValidatorAndNamesTheProgram) {
  auto out = process::run(process::Command("appstreamcli", {"validate", "--no-net", PARLOWEN_METAINFO_FILE}));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;

  const config::Context c = context();
  EXPECT_EQ(fs::path(PARLOWEN_METAINFO_FILE).filename(), c.config.identifier + ".metainfo.xml");
  const std::string xml = read(PARLOWEN_METAINFO_FILE);
  EXPECT_NE(xml.find("<component type=\"desktop-application\">"), std::string::npos);
  EXPECT_EQ(element(xml, "id"), c.config.identifier);
  EXPECT_EQ(element(xml, "name"), c.package_info.name);
  EXPECT_EQ(element(xml, "summary"), c.package_info.description);
  EXPECT_EQ(element(xml, "metadata_license"), "CC0-1.0");
  EXPECT_NE(xml.find("<launchable type=\"desktop-id\">" + c.config.identifier + ".desktop</launchable>"),
            std::string::npos);
  EXPECT_NE(xml.find("<content_rating type=\"oars-1.1\"/>"), std::string::npos);
}

// Runs `program` with `args` and expects it to succeed with nothing to say.
void expect_clean_verdict(const std::string& program, std::vector<std::string> args) {
  auto out = process::run(process::Command(program, std::move(args)));
  ASSERT_TRUE(out.has_value()) << program;
  EXPECT_TRUE(out->status.success()) << program << ": " << out->stdout_text << out->stderr_text;
}

// The tree's deployment settings (scripts/release writes them) for the life of the object:
// none, or a release's; what was there before is put back at the end.
class DeploymentSettings {
 public:
  explicit DeploymentSettings(std::optional<std::string> text) {
    if (fs::exists(file_)) before_ = read(file_);
    write(text);
  }
  ~DeploymentSettings() { write(before_); }
  DeploymentSettings(const DeploymentSettings&) = delete;
  DeploymentSettings& operator=(const DeploymentSettings&) = delete;

 private:
  void write(const std::optional<std::string>& text) {
    std::error_code ec;
    if (!text) {
      fs::remove(file_, ec);
      return;
    }
    fs::create_directories(file_.parent_path(), ec);
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << *text;
  }

  const fs::path file_ = fs::path(PARLOWEN_DEPLOYED_PROGRAM).parent_path() / "settings.cmake";
  std::optional<std::string> before_;
};

// Installs this tree into a new prefix, as the README says, and checks that bin/ holds
// `program` and that the desktop finds it: the entry, the metainfo and the icons.
void expect_installed(const fs::path& program) {
  test::TempDir prefix;
  auto out = process::run(
      process::Command(PARLOWEN_CMAKE_COMMAND, {"--install", PARLOWEN_BINARY_DIR, "--prefix", prefix.path().string()}));
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;

  const std::string id = build_config::kAppId;
  const fs::path share = prefix / "share";
  EXPECT_EQ(read(share / "applications" / (id + ".desktop")), read(PARLOWEN_DESKTOP_FILE));
  EXPECT_EQ(read(share / "metainfo" / (id + ".metainfo.xml")), read(PARLOWEN_METAINFO_FILE));
  const fs::path icons = fs::path(PARLOWEN_SOURCE_DIR) / "icons";
  for (const auto& [size, file] :
       {std::pair{"32x32", "32x32.png"}, {"128x128", "128x128.png"}, {"256x256", "128x128@2x.png"}}) {
    const fs::path installed = share / "icons/hicolor" / size / "apps" / (id + ".png");
    EXPECT_EQ(read(installed), read(icons / file)) << installed;
  }

  // The entry's Exec is the installed program, its Icon an installed icon, and the installed
  // entry and metainfo pass their validators where they lie.
  const auto keys = desktop_entry(read(share / "applications" / (id + ".desktop")));
  const fs::path installed = prefix / "bin" / keys.at("Exec");
  EXPECT_EQ(::access(installed.c_str(), X_OK), 0) << installed;
  EXPECT_TRUE(read(installed) == read(program)) << installed << " is not " << program;
  EXPECT_TRUE(fs::exists(share / "icons/hicolor/128x128/apps" / (keys.at("Icon") + ".png")));
  expect_clean_verdict("desktop-file-validate", {(share / "applications" / (id + ".desktop")).string()});
  expect_clean_verdict("appstreamcli",
                       {"validate", "--no-net", (share / "metainfo" / (id + ".metainfo.xml")).string()});
}

TEST(DesktopFiles, InstallPutsTheProgramAndItsFilesWhereTheDesktopLooks) {
  // A tree where no release was made: the default settings' program.
  const DeploymentSettings none(std::nullopt);
  expect_installed(PARLOWEN_DEFAULT_PROGRAM);
}

TEST(DesktopFiles, InstallOfADeploymentsTreePutsTheDeployedProgram) {
  // As scripts/release leaves its tree (build/deploy builds only this program), with a version
  // of its own so that the two programs differ.
  const DeploymentSettings release("set(PARLOWEN_VERSION \"1.5.1-installed\")\n");
  auto built = process::run(
      process::Command(PARLOWEN_CMAKE_COMMAND, {"--build", PARLOWEN_BINARY_DIR, "--target", "parlowen_deployed"}));
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(built->status.success()) << built->stdout_text << built->stderr_text;
  ASSERT_NE(read(PARLOWEN_DEPLOYED_PROGRAM), read(PARLOWEN_DEFAULT_PROGRAM));
  expect_installed(PARLOWEN_DEPLOYED_PROGRAM);
}

}  // namespace
}  // namespace parlowen
