/*
 * These tests pin the configured content security policy and the policy a page is served with. The
 * served one is built from the configured text, the page's script hashes and, if given, the origin
 * that serves recordings, so the expected strings are put together in the same order.
 */
#include <gtest/gtest.h>

#include <cstring>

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
    // The hashes follow 'self' in the order the asset set lists them, each after one space.
    for (const auto& h : set.csp_hashes(page)) expected.append(" ").append(h.text);
    EXPECT_EQ(page_policy(security_config(), set, page), expected) << page;
    EXPECT_EQ(set.csp_hashes(page).size(), 5u);
  }
}

TEST(Security, ServedPagePolicyNamesTheRecordingsOriginLastInMediaSrc) {
  const AssetSet set(ui_assets::fixture());
  const std::string policy = page_policy(security_config(), set, "/index.html", "http://127.0.0.1:4242");
  EXPECT_TRUE(
      policy.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: "
                         "https://asset.localhost http://asset.localhost http://127.0.0.1:4242; script-src 'self' "))
      << policy;
  // media-src is the last directive of kPolicy, so its source list ends at strlen(kPolicy).
  // Inserting the origin there must be the only difference it makes.
  EXPECT_EQ(policy,
            page_policy(security_config(), set, "/index.html").insert(std::strlen(kPolicy), " http://127.0.0.1:4242"));

  SecurityConfig fixed = security_config();
  // With modification disabled the configured text comes back unchanged: no script hashes, and the
  // given origin is left out as well.
  fixed.dangerous_disable_asset_csp_modification = true;
  EXPECT_EQ(page_policy(fixed, set, "/index.html", "http://127.0.0.1:4242"), kPolicy);
}

}  // namespace
}  // namespace parlowen::config
