// The API page in Debian's chromium, driven by playwright-core from the UI's packages.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"
#include "support/api_fixture.h"

namespace parlowen::test {
namespace {

const std::filesystem::path kSource = PARLOWEN_SOURCE_DIR;

TEST_F(ApiTest, ThePageShowsTheDocumentAndTriesARouteWithAToken) {
  process::Command cmd(
      PARLOWEN_NODE, {(kSource / "tests/api/page_browser.mjs").string(), (kSource / "ui").string(), "/usr/bin/chromium",
                      std::to_string(port), token, (std::filesystem::current_path() / "api_page.png").string()});
  auto out = process::run(std::move(cmd));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n" << out->stdout_text << out->stderr_text;
}

}  // namespace
}  // namespace parlowen::test
