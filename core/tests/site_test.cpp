/*
 * Checks which values of the environment variable may replace the built-in site address, and how
 * an address and a page's path are joined.
 */
#include "core/site.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/version.hpp"

namespace quarn {
namespace {

TEST(SiteOrigin, EnvironmentReplacesItOnlyTowardsLoopback) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string want;
  };
  // The macro is the built-in address; the same name in quotes below is the environment variable.
  // A refused value gives the built-in address, not an error.
  const std::string built_in = QUARN_SITE_URL;
  const std::vector<Case> cases = {
      {"unset", std::nullopt, built_in},
      {"loopback http with port", "http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"trailing slash", "http://localhost:9000/", "http://localhost:9000"},
      {"IPv6 loopback", "https://[::1]:4443", "https://[::1]:4443"},
      {"another host", "https://evil.example", built_in},
      {"loopback look-alike", "http://127.0.0.1.evil.example", built_in},
      {"user part", "http://evil.example@127.0.0.1:80", built_in},
      {"a path", "http://127.0.0.1:80/x", built_in},
      {"not http", "file:///etc/passwd", built_in},
      {"empty", "", built_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so each case's value lasts for one pass only.
    EnvOverride env({{"QUARN_SITE_URL", c.value}});
    EXPECT_EQ(site_origin(), c.want);
  }
}

TEST(SiteOrigin, BuiltInIsHttps) { EXPECT_TRUE(std::string_view(QUARN_SITE_URL).starts_with("https://")); }

TEST(SiteUrl, JoinsOriginAndPath) {
  EnvOverride env({{"QUARN_SITE_URL", "http://127.0.0.1:8123"}});
  EXPECT_EQ(site_url(SitePage::Tutorial), "http://127.0.0.1:8123/tutorial");
  // The origin carries no trailing slash, so the home page gets exactly one.
  EXPECT_EQ(site_url(SitePage::Home), "http://127.0.0.1:8123/");
}

}  // namespace
}  // namespace quarn
