// The client's pure rules: trust, header values, address order, join text and the wire check.

#include <gtest/gtest.h>

#include "signal/client.hpp"
#include "signal/tests/client_support.hpp"

namespace quarn {
namespace {

TEST(TrustRule, Table) {
  // Entries are split at commas, trimmed and lowercased, and the blank ones are dropped, so this
  // value leaves four hosts.
  testing::ScopedEnv env("QUARN_SIGNAL_TRUSTED_HOSTS", " my.HUB.example , ,10.0.0.5,,fd00::7, other:443");
  const std::pair<const char*, bool> rows[] = {
      {"ws://localhost:8080/ws", true},
      {"ws://LOCALHOST/ws", true},
      {"ws://127.0.0.1/ws", true},
      {"ws://127.200.1.9/ws", true},
      {"ws://[::1]:9/ws", true},
      {"ws://[0:0:0:0:0:0:0:1]/ws", true},
      {"ws://128.0.0.1/ws", false},
      {"wss://hub.quarn.app/ws", true},
      {"wss://HUB.quarn.app:8443/ws", true},
      {"wss://signal.quarn.app/ws", true},
      {"ws://hub.quarn.app/ws", false},
      {"wss://my.hub.example/ws", true},
      {"ws://my.hub.example/ws", false},
      {"wss://10.0.0.5/ws", true},
      {"wss://[fd00::7]/ws", true},
      {"wss://other/ws", false},
      {"wss://evil.hub.example/ws", false},
      {"wss:///ws", false},
      {"not a url", false},
  };
  for (auto [url, trusted] : rows) {
    EXPECT_EQ(is_trusted_signal_host(url), trusted) << url;
  }
  EXPECT_EQ(trusted_hosts_from_env(), (std::vector<std::string>{"my.hub.example", "10.0.0.5", "fd00::7", "other:443"}));
}

TEST(TrustRule, HubBasesTable) {
  testing::ScopedEnv env("QUARN_SIGNAL_TRUSTED_HOSTS", "my.hub.example");
  // Same rule with http and https in place of ws and wss: a WebSocket URL is refused here even for
  // loopback or a listed host, and so is a base without a scheme.
  const std::pair<const char*, bool> rows[] = {
      {"http://127.0.0.1:8080/storage", true},
      {"https://[::1]:9/storage", true},
      {"HTTP://localhost/storage", true},
      {"https://hub.quarn.app/storage", true},
      {"http://hub.quarn.app/storage", false},
      {"https://my.hub.example/api", true},
      {"http://my.hub.example/api", false},
      {"https://other.example/storage", false},
      {"wss://my.hub.example/ws", false},
      {"ws://127.0.0.1/ws", false},
      {"https:///storage", false},
      {"my.hub.example/storage", false},
  };
  for (auto [url, trusted] : rows) {
    EXPECT_EQ(is_trusted_hub_base(url), trusted) << url;
  }
}

TEST(TrustRule, UnicodeSpaceIsTrimmed) {
  // UTF-8 for U+00A0 in front and U+3000 behind, which a trim of ASCII blanks would leave on. A
  // hex escape runs on through hex digits, so a host beginning with a to f would need the literal
  // split.
  testing::ScopedEnv env("QUARN_SIGNAL_TRUSTED_HOSTS", "\xc2\xa0hub.example\xe3\x80\x80");
  EXPECT_EQ(trusted_hosts_from_env(), (std::vector<std::string>{"hub.example"}));
}

TEST(BearerHeader, ControlCharactersAreRefused) {
  set_signal_bearer("a\tb");
  EXPECT_EQ(signal_bearer_header(), "Bearer a\tb");
  // Tab is the one control character shown to pass; a token with one of these yields no header at
  // all, not a cleaned one.
  for (const char* bad : {"a\nb", "a\rb", "a\x7f", "a\x01"}) {
    set_signal_bearer(bad);
    EXPECT_FALSE(signal_bearer_header()) << bad;
  }
  // The token is process-wide, so it must not be left set for later tests.
  set_signal_bearer(std::nullopt);
  EXPECT_FALSE(signal_bearer_header());
}

TEST(AddressOrder, FamiliesAlternateStartingWithIpv6) {
  using V = std::vector<std::string>;
  // Each family keeps its own order, and once IPv4 runs out the remaining IPv6 entry follows.
  EXPECT_EQ(interleave_families({"4a", "6:a", "4b", "6:b", "6:c"}), (V{"6:a", "4a", "6:b", "4b", "6:c"}));
  EXPECT_EQ(interleave_families({"4a", "4b", "6:c"}), (V{"6:c", "4a", "4b"}));
  EXPECT_EQ(interleave_families({"4a", "4b"}), (V{"4a", "4b"}));
  EXPECT_EQ(interleave_families({}), V{});
}

TEST(WireCheck, Table) {
  // The arguments are the other side's highest revision, then its lowest: (5, 1) means 1..5, which
  // overlaps our 1..1, while (3, 2) means 2..3 and does not.
  EXPECT_FALSE(wire_mismatch_message(0, 0));
  EXPECT_FALSE(wire_mismatch_message(1, 1));
  EXPECT_FALSE(wire_mismatch_message(5, 1));
  EXPECT_EQ(wire_mismatch_message(3, 2),
            "version mismatch: the other side speaks p2p wire rev 2..3, this build speaks 1..1 — both sides must "
            "update quarn (https://quarn.app/download)");
  // A highest revision of 0 is read as 1, hence "4..1" in the text.
  auto zero = wire_mismatch_message(0, 4);
  ASSERT_TRUE(zero);
  EXPECT_NE(zero->find("wire rev 4..1, this build speaks 1..1"), std::string::npos);
}

TEST(JoinText, SenderWithoutFanout) {
  // Compared as exact text, so key order counts, and a build reporting another version or platform
  // fails here.
  EXPECT_EQ(join_text("C", Role::Sender, false),
            R"({"type":"join","code":"C","role":"sender","payload":{"allowFanout":false,"appVersion":"0.28.1",)"
            R"("code":"C","platform":"linux","role":"sender","sigRev":1,"wireRev":1}})");
  // An empty code is still written, in both places.
  EXPECT_EQ(join_text("", Role::Receiver, true),
            R"({"type":"join","code":"","role":"receiver","payload":{"allowFanout":true,"appVersion":"0.28.1",)"
            R"("code":"","platform":"linux","role":"receiver","sigRev":1,"wireRev":1}})");
}

}  // namespace
}  // namespace quarn
