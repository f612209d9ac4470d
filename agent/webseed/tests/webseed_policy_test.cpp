// Web-seed address policy: the address rule, the two resolving checks, origin keys and the settings.

#include "agent/webseed/webseed_policy.hpp"

#include <gtest/gtest.h>

#include "agent/webseed/tests/webseed_fixture.hpp"

namespace quarn {
namespace {

using testing::ScopedEnv;
using testing::table_resolver;

// One row of the address table: a literal and the verdict the rule must give it. The same flag is
// read inverted for the allow check.
struct AddressCase {
  const char* address;
  bool disallowed;
};

class AddressRule : public ::testing::TestWithParam<AddressCase> {};

// Each literal goes through three routes: the bare rule, the yes-or-no check on a URL, and the
// check that pins endpoints. A change that reaches only one route makes the routes disagree here.
TEST_P(AddressRule, RuleAndBothChecksAgree) {
  ScopedEnv local("QUARN_WEBSEED_ALLOW_LOCAL", nullptr);
  const auto [text, disallowed] = GetParam();
  EXPECT_EQ(is_disallowed_addr(boost::asio::ip::make_address(text)), disallowed);

  // The literal is handed out as the answer for a name, so the URL itself gives no hint of the
  // address.
  auto resolver = table_resolver({{"seed.example", {text}}});
  EXPECT_EQ(seed_address_allowed("https://seed.example/object?X-Amz-Signature=abc", resolver), !disallowed);
  auto r = resolve_seed_host("https://seed.example/object", resolver);
  if (disallowed) {
    ASSERT_TRUE(std::holds_alternative<SeedRefusal>(r));
    // The refusal names the host but neither the address it resolved to nor the path.
    EXPECT_EQ(std::get<SeedRefusal>(r).text, "web-seed: seed.example resolves to a disallowed address");
  } else {
    ASSERT_TRUE(std::holds_alternative<SeedPin>(r));
    const auto& pin = std::get<SeedPin>(r);
    EXPECT_EQ(pin.host, "seed.example");
    ASSERT_EQ(pin.endpoints.size(), 1u);
    // Both sides are printed by the address library, so a different spelling of the same IPv6
    // address cannot fail the comparison.
    EXPECT_EQ(pin.endpoints[0].address.to_string(), boost::asio::ip::make_address(text).to_string());
    // The URL has no port, so 443 has to come from the https scheme.
    EXPECT_EQ(pin.endpoints[0].port, 443);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AddressRule,
                         ::testing::Values(AddressCase{"100.64.0.1", true}, AddressCase{"169.254.1.1", true},
                                           AddressCase{"127.0.0.2", true}, AddressCase{"224.0.0.1", true},
                                           AddressCase{"239.255.255.255", true}, AddressCase{"0.0.0.0", true},
                                           AddressCase{"255.255.255.255", true}, AddressCase{"::", true},
                                           AddressCase{"::1", true}, AddressCase{"fe80::1", true},
                                           AddressCase{"ff02::1", true}, AddressCase{"::ffff:127.0.0.1", true},
                                           AddressCase{"10.0.0.5", false}, AddressCase{"172.16.1.1", false},
                                           AddressCase{"192.168.1.1", false}, AddressCase{"fc00::1", false},
                                           AddressCase{"240.0.0.1", false}, AddressCase{"0.1.2.3", false},
                                           AddressCase{"100.128.0.1", false}, AddressCase{"203.0.113.5", false},
                                           AddressCase{"2001:db8::5", false}, AddressCase{"::ffff:10.0.0.5", false}));

TEST(SeedHost, OneBadAddressOrNoneRefusesTheHost) {
  ScopedEnv local("QUARN_WEBSEED_ALLOW_LOCAL", nullptr);
  // The allowed address comes first in the mixed list, so a check that stopped at the first good
  // answer would fail. An empty answer is refused with the same text as a bad one.
  auto resolver = table_resolver({{"mixed.example", {"203.0.113.5", "127.0.0.1"}}, {"empty.example", {}}});
  for (const char* url : {"http://mixed.example/f", "http://empty.example/f"}) {
    EXPECT_FALSE(seed_address_allowed(url, resolver)) << url;
    auto r = resolve_seed_host(url, resolver);
    ASSERT_TRUE(std::holds_alternative<SeedRefusal>(r)) << url;
    EXPECT_TRUE(std::get<SeedRefusal>(r).text.ends_with("resolves to a disallowed address")) << url;
  }
  // A failed lookup has its own text, with the resolver's message at the end. The port is left
  // out.
  auto r = resolve_seed_host("http://unknown.example:8080/f", resolver);
  ASSERT_TRUE(std::holds_alternative<SeedRefusal>(r));
  EXPECT_EQ(std::get<SeedRefusal>(r).text, "web-seed: cannot resolve unknown.example: no such host");
}

// The client connects to the pinned list, so the resolver's order has to survive.
TEST(SeedHost, SeveralAllowedAddressesArePinnedInOrderWithTheExplicitPort) {
  auto resolver = table_resolver({{"multi.example", {"2001:db8::5", "203.0.113.5"}}});
  // The table's key is lower case and its lookup is exact, so this succeeds only if the host is
  // lowered before the resolver is asked.
  auto r = resolve_seed_host("http://MULTI.example:8080/f", resolver);
  ASSERT_TRUE(std::holds_alternative<SeedPin>(r));
  const auto& pin = std::get<SeedPin>(r);
  EXPECT_EQ(pin.host, "multi.example");
  ASSERT_EQ(pin.endpoints.size(), 2u);
  EXPECT_EQ(pin.endpoints[0].address.to_string(), "2001:db8::5");
  EXPECT_EQ(pin.endpoints[1].port, 8080);
}

TEST(SeedHost, SchemesHostsAndLiterals) {
  ScopedEnv local("QUARN_WEBSEED_ALLOW_LOCAL", nullptr);
  auto resolver = table_resolver({{"seed.example", {"203.0.113.5"}}});
  // Acceptance becomes a text too, so a URL that slips through shows up as a readable mismatch.
  auto refusal = [&](const char* url) {
    auto r = resolve_seed_host(url, resolver);
    return std::holds_alternative<SeedRefusal>(r) ? std::get<SeedRefusal>(r).text : std::string("(accepted)");
  };
  EXPECT_FALSE(seed_address_allowed("ftp://seed.example/f", resolver));
  EXPECT_EQ(refusal("ftp://seed.example/f"), "web-seed: scheme not allowed");
  EXPECT_EQ(refusal("not a url"), "web-seed: unparseable url");
  // With a single slash the rest is a path, so the URL parses but has no host. That is a different
  // refusal from text that does not parse.
  EXPECT_EQ(refusal("http:/just/a/path"), "web-seed: url has no host");
  EXPECT_TRUE(seed_address_allowed("HTTPS://seed.example/f", resolver));
  EXPECT_TRUE(std::holds_alternative<SeedPin>(resolve_seed_host("HTTPS://seed.example/f", resolver)));

  // Literals are not resolved, so nothing is pinned, but they are vetted all the same.
  EXPECT_TRUE(std::holds_alternative<SeedNoPin>(resolve_seed_host("http://203.0.113.5/f", resolver)));
  // The table has no entry for this literal, so asking the resolver would end in a refusal instead
  // of SeedNoPin.
  EXPECT_TRUE(std::holds_alternative<SeedNoPin>(resolve_seed_host("http://[2001:db8::5]:81/f", resolver)));
  EXPECT_EQ(refusal("http://127.0.0.1/f"), "web-seed: 127.0.0.1 resolves to a disallowed address");
  // An IPv6 literal keeps its brackets in the message, as in the URL.
  EXPECT_EQ(refusal("http://[::1]/f"), "web-seed: [::1] resolves to a disallowed address");
  EXPECT_FALSE(seed_address_allowed("http://127.0.0.1/f", resolver));
  EXPECT_FALSE(seed_address_allowed("http://[fe80::1]/f", resolver));

  // This guard is destroyed before the one at the top, so the variable is first removed again and
  // then gets its value from before the test.
  ScopedEnv allow("QUARN_WEBSEED_ALLOW_LOCAL", "1");
  EXPECT_TRUE(seed_address_allowed("http://127.0.0.1/f", resolver));
}

// Ejection works on this key. Scheme and host are lowered and a default port is written out; a
// scheme without a known port gets 0, and text that does not parse is its own key.
TEST(SeedOrigin, SameSchemeHostAndPortShareAKey) {
  EXPECT_EQ(seed_origin_key("https://Seed.Example/a?X-Amz-Signature=1"), "https://seed.example:443");
  EXPECT_EQ(seed_origin_key("http://seed.example:8080/b"), "http://seed.example:8080");
  EXPECT_EQ(seed_origin_key("gopher://seed.example/b"), "gopher://seed.example:0");
  EXPECT_EQ(seed_origin_key("not a url"), "not a url");

  EjectedSeeds ejected;
  eject_webseed(ejected, "https://seed.example/a?sig=1");
  // Another path, another signature and a spelled-out default port still hit the ejected origin;
  // another port or scheme misses.
  EXPECT_TRUE(webseed_lookup(ejected, "https://seed.example:443/other?sig=2"));
  EXPECT_TRUE(webseed_lookup(ejected, "HTTPS://SEED.example/b"));
  EXPECT_FALSE(webseed_lookup(ejected, "https://seed.example:8443/a"));
  EXPECT_FALSE(webseed_lookup(ejected, "http://seed.example/a"));
}

// Only "1" and "true" in any letter case count. Spaces are not trimmed, so " 1" stays off.
TEST(WebSeedSettings, AllowLocal) {
  const std::pair<const char*, bool> cases[] = {{"TRUE", true}, {"1", true},     {"tRuE", true}, {" 1", false},
                                                {"yes", false}, {"true ", false}, {"", false},    {nullptr, false}};
  for (const auto& [value, allowed] : cases) {
    ScopedEnv env("QUARN_WEBSEED_ALLOW_LOCAL", value);
    EXPECT_EQ(webseed_allow_local(), allowed) << (value ? value : "(unset)");
  }
}

TEST(WebSeedSettings, PullSecs) {
  using K = PullSecsSetting::Kind;
  // Here, unlike the switch above, surrounding spaces are trimmed and a plus sign is accepted.
  // Zero means no deadline, while unusable text counts as unset. The largest 64-bit value is kept,
  // and one more is unset instead of wrapping to 0.
  const std::tuple<const char*, K, std::uint64_t> cases[] = {
      {" 45 ", K::Seconds, 45}, {"+45", K::Seconds, 45},  {"0", K::Disabled, 0},  {"-5", K::Unset, 0},
      {"4.5", K::Unset, 0},     {"", K::Unset, 0},        {"+", K::Unset, 0},     {"18446744073709551616", K::Unset, 0},
      {"12s", K::Unset, 0},     {"\xff", K::Unset, 0},    {nullptr, K::Unset, 0}, {"18446744073709551615", K::Seconds, UINT64_MAX}};
  for (const auto& [value, kind, secs] : cases) {
    ScopedEnv env("QUARN_WEBSEED_PULL_SECS", value);
    const auto got = read_webseed_pull_secs();
    EXPECT_EQ(got.kind, kind) << (value ? value : "(unset)");
    EXPECT_EQ(got.secs, secs) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace quarn
