// What a peer's offer may carry: its security-code key, its pairing token, its addresses; and the
// millisecond settings reader.

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "nat/peer_input.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Checks how text from a peer's offer is decoded and judged before use, and how a millisecond
// setting is read. This helper encodes n equal bytes, so the key and token tests can vary the
// length alone. Both fields must be padded base64 of exactly 32 bytes, but the key has one message
// for every fault while the token tells bad encoding from wrong length. The address and setting
// tests are tables with one input and its expected result per row.
std::string b64_of(std::size_t n, std::uint8_t fill = 7) {
  std::vector<std::uint8_t> bytes(n, fill);
  return base64_encode(bytes);
}

TEST(PeerSasKey, AcceptsExactly32CanonicalBytes) {
  const std::string good = b64_of(32);
  // 32 bytes are ten groups of three and two left over: 11 groups of 4 characters, the last ending
  // in one "=".
  ASSERT_EQ(good.size(), 44u);
  auto key = peer_sas_key(good);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 7);

  // Dropping that "=" loses no key bits, yet the text is refused because it is no longer
  // canonical.
  const std::string unpadded = good.substr(0, 43);
  for (const std::string& bad : {unpadded, b64_of(31), b64_of(33), std::string(), std::string("!!!!")}) {
    auto r = peer_sas_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "https: peer offer/answer missing/invalid SAS ephemeral key");
  }
}

TEST(PeerSasKey, NamesThePath) {
  // The second argument only changes the message's prefix, which is "https" when left out.
  EXPECT_EQ(peer_sas_key("", "connect").error().message,
            "connect: peer offer/answer missing/invalid SAS ephemeral key");
  EXPECT_EQ(peer_sas_key(b64_of(31), "relay").error().message,
            "relay: peer offer/answer missing/invalid SAS ephemeral key");
}

TEST(PeerHttpsToken, MalformedAndWrongLengthDiffer) {
  EXPECT_TRUE(peer_https_token(b64_of(32)));
  EXPECT_EQ(peer_https_token("not base64!").error().message, "https: peer sent a malformed token");
  EXPECT_EQ(peer_https_token(b64_of(32).substr(0, 43)).error().message, "https: peer sent a malformed token");
  EXPECT_EQ(peer_https_token(b64_of(16)).error().message, "https: peer token is not 32 bytes");
  // Empty text decodes to zero bytes, so it counts as a wrong length and not as malformed.
  EXPECT_EQ(peer_https_token("").error().message, "https: peer token is not 32 bytes");
}

TEST(UsablePeerIp, Table) {
  struct Row {
    std::string_view ip;
    bool usable;
  } rows[] = {
      {"::ffff:169.254.1.1", false}, {"64:ff9b::a9fe:0101", false}, {"::a9fe:0101", false},
      {"fe80::1", false},            {"ff02::1", false},            {"::", false},
      {"0.0.0.0", false},            {"255.255.255.255", false},    {"169.254.10.1", false},
      {"224.0.0.251", false},        {"239.255.42.99", false},      {"::ffff:224.0.0.1", false},
      {"::1", true},                 {"fd00::1", true},             {"::0a00:0005", true},
      {"127.0.0.1", true},           {"10.0.0.5", true},            {"192.168.1.1", true},
      {"64:ff9b::10.0.0.5", true},   {"::ffff:10.0.0.5", true},     {"2001:db8::1", true},
      {"febf::1", false},            {"fec0::1", true},
  };
  for (const auto& r : rows) {
    auto ip = IpAddress::parse(r.ip);
    // Unusable addresses must parse too, so a refusal comes from the check and not from the
    // parser.
    ASSERT_TRUE(ip) << r.ip;
    EXPECT_EQ(is_usable_peer_ip(*ip), r.usable) << r.ip;
  }
}

TEST(MsSetting, Table) {
  // Equals the 7 s fallback passed below. Unreadable text gives this value, while zero gives an
  // empty optional.
  const auto def = std::optional<std::chrono::milliseconds>(7000ms);
  struct Row {
    std::optional<std::string_view> text;
    std::optional<std::chrono::milliseconds> want;
  } rows[] = {
      {" 2500 ", 2500ms},
      {"+2500", 2500ms},
      {"\t2500\u00a0", 2500ms},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-1", def},
      {"2.5s", def},
      {"", def},
      {"   ", def},
      {"+", def},
      {"-", def},
      {"++1", def},
      {"123456789012345678901", def},  // 21 digits: beyond 64 bits
      {"18446744073709551615", std::chrono::milliseconds::max()},
      {std::nullopt, def},
  };
  // 18446744073709551615 still fits 64 unsigned bits but not the signed millisecond count, so it
  // is capped at the maximum; longer numbers fall back to the default.
  for (const auto& r : rows) EXPECT_EQ(ms_setting(r.text, 7s), r.want) << r.text.value_or("<unset>");
}

}  // namespace
}  // namespace quarn
