#include <gtest/gtest.h>

#include "config/security.h"
#include "parlowen_fixture_ui.h"

namespace parlowen::config {
namespace {

constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: https://asset.localhost "
    "http://asset.localhost";

TEST(Security, Settings) {
  const SecurityConfig s = security_config();
  EXPECT_EQ(s.csp, kPolicy);
  EXPECT_FALSE(s.dev_csp.has_value());
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.dangerous_disable_asset_csp_modification);
  EXPECT_TRUE(s.asset_protocol.enable);
  EXPECT_EQ(s.asset_protocol.scope.allow, std::vector<std::string>{"$APPDATA/recordings/**"});
  EXPECT_TRUE(s.asset_protocol.scope.deny.empty());
  EXPECT_EQ(s.pattern, PagePattern::Direct);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_FALSE(s.headers.has_value());
}

TEST(Security, ServedPagePolicyAddsTheScriptHashes) {
  const AssetSet set(ui_assets::fixture());
  for (const char* page : {"/index.html", "/overlay.html", "/update.html", "/setup.html"}) {
    std::string expected = kPolicy;
    expected += "; script-src 'self'";
    for (const auto& h : set.csp_hashes(page)) expected.append(" ").append(h.text);
    EXPECT_EQ(page_policy(security_config(), set, page), expected) << page;
    EXPECT_EQ(set.csp_hashes(page).size(), 5u);
  }
}

}  // namespace
}  // namespace parlowen::config
