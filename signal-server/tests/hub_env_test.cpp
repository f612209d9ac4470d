/*
 * Checks how hub settings are read from environment variables, mostly through a lookup backed by a
 * map. The tests of the whole configuration pass that lookup to read_hub_env with a Console whose
 * first callback gathers lines into err, then compare the filled HubConfig and the exact text
 * written. The last test goes through EnvOverride and process_env() instead.
 */
#include "signal-server/base/hub_env.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"

namespace quarn::hub {
namespace {

// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
// A missing name gives nullopt, while an empty value counts as present.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(HubEnv, TrustProxySwitch) {
  // " Yes " shows that outer blanks and letter case don't matter. A word outside the accepted
  // ones, such as "enabled", reads as off.
  const std::pair<std::string, bool> cases[] = {{"", false},    {"   ", false}, {" Yes ", true}, {"1", true},
                                                {"ON", true},   {"true", true}, {"0", false},    {"no", false},
                                                {"false", false}, {"enabled", false}};
  for (const auto& [value, want] : cases)
    EXPECT_EQ(env_switch(env_of({{"QUARN_TRUST_PROXY", value}}), "QUARN_TRUST_PROXY"), want) << '"' << value << '"';
  EXPECT_FALSE(env_switch(env_of({}), "QUARN_TRUST_PROXY"));
}

TEST(HubEnv, ReadsTextsUntrimmedAndBlankAsAbsent) {
  std::string err;
  Console console{[&](std::string_view l) { err.append(l).append("\n"); }, [](std::string_view) {}};
  HubConfig config;
  read_hub_env(env_of({{"QUARN_PG", "  "},
                       {"QUARN_ADMIN_TOKEN", " secret"},
                       {"QUARN_FORGET_TOKEN", "f"},
                       {"QUARN_GEOIP_DB", "/g.mmdb"},
                       {"QUARN_TRUSTED_PROXIES", "10.0.0.0/8, fd00::/8\t,bad"}}),
               config, console);
  // Blankness decides only whether a text is present: two spaces leave pg_url unset, yet " secret"
  // keeps its leading space.
  EXPECT_FALSE(config.pg_url);
  EXPECT_EQ(config.admin_token, " secret");
  EXPECT_EQ(config.forget_token, "f");
  EXPECT_FALSE(config.usage_token);
  EXPECT_EQ(config.geoip_db, "/g.mmdb");
  // Of three entries the first two are accepted, with the space and tab around fd00::/8 dropped.
  // The size is asserted first because the next line indexes element 1.
  ASSERT_EQ(config.trusted_proxies.size(), 2u);
  EXPECT_EQ(config.trusted_proxies[1].prefix, 8);
  EXPECT_EQ(err,
            "quarn-signal: WARNING — ignoring malformed QUARN_TRUSTED_PROXIES entry bad\n"
            "quarn-signal: trusting forwarding headers only from 2 proxy network(s)\n");
}

TEST(HubEnv, NoCountLineWithoutAcceptedNetworks) {
  std::string err;
  Console console{[&](std::string_view l) { err.append(l).append("\n"); }, [](std::string_view) {}};
  HubConfig config;
  // Both pieces around the comma are blank, so they are skipped without a warning, and a count of
  // zero isn't announced.
  read_hub_env(env_of({{"QUARN_TRUSTED_PROXIES", " , "}}), config, console);
  EXPECT_TRUE(config.trusted_proxies.empty());
  EXPECT_EQ(err, "");
}

TEST(HubEnv, InvalidUtf8CountsAsUnset) {
  // The byte 0xff can't occur in UTF-8, so that variable reads as unset; c3 a9 is a valid two-byte
  // sequence.
  EnvOverride values({{"QUARN_TEST_NOT_UNICODE", "ab\xff"}, {"QUARN_TEST_UNICODE", "h\xc3\xa9"}});
  auto env = process_env();
  EXPECT_FALSE(env("QUARN_TEST_NOT_UNICODE"));
  EXPECT_EQ(env("QUARN_TEST_UNICODE"), "h\xc3\xa9");
}

}  // namespace
}  // namespace quarn::hub
