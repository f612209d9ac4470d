// The environment readers (TURN servers, the hub's TCP relay, advertised addresses) and the
// multiconnect interface resolution, on described machines.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "nat/connect_env.hpp"
#include "nat/local_ips.hpp"
#include "signal/tests/client_support.hpp"

namespace quarn {
namespace {

using testing::ScopedEnv;
using platform::AdapterAddress;

// The text must be a valid address literal, since the parse result is dereferenced without a
// check.
AdapterAddress adapter(std::string name, std::uint32_t index, std::string_view ip) {
  return {std::move(name), index, *IpAddress::parse(ip)};
}

// HMAC-SHA1 through OpenSSL's EVP_MAC interface, base64: the TURN server's own check.
std::string hmac_sha1_b64(std::string_view key, std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL takes the digest name as a non-const char pointer, hence the array. The size 0 passed
  // with it makes OpenSSL measure the string itself.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A SHA-1 digest is 20 bytes; only the length reported by the final call is encoded.
  unsigned char out[20];
  std::size_t len = 0;
  EVP_MAC_final(ctx, out, &len, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return base64_encode(std::span<const std::uint8_t>(out, len));
}

TEST(TurnFromEnv, UnsetOrBlankGivesNone) {
  ScopedEnv unset("QUARN_TURN_URL", nullptr);
  EXPECT_TRUE(turn_from_env().empty());
  // The same variable is set again while the first setting is still in scope, and the later value
  // is the one read. Spaces and a tab count as unset.
  ScopedEnv blank("QUARN_TURN_URL", " \t ");
  EXPECT_TRUE(turn_from_env().empty());
}

TEST(TurnFromEnv, StaticCredentialsOnEveryPiece) {
  // The pieces are split at commas and trimmed, and the blank middle one is dropped, which leaves
  // two servers. The transport query stays part of the URL.
  ScopedEnv url("QUARN_TURN_URL", " turn:a.example:3478 , , turns:b.example:5349?transport=tcp ");
  // A blank secret must count as none, or the static user and password would not be used.
  ScopedEnv secret("QUARN_TURN_SECRET", "   ");
  ScopedEnv user("QUARN_TURN_USER", "alice");
  ScopedEnv pass("QUARN_TURN_PASS", "pw");
  const auto servers = turn_from_env();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], (TurnServer{"turn:a.example:3478", "alice", "pw"}));
  EXPECT_EQ(servers[1], (TurnServer{"turns:b.example:5349?transport=tcp", "alice", "pw"}));
}

// A server without credentials is still listed, with empty strings for both. The variables are
// unset explicitly so that the machine's own environment cannot change the result.
TEST(TurnFromEnv, MissingStaticCredentialsAreEmpty) {
  ScopedEnv url("QUARN_TURN_URL", "turn:a.example");
  ScopedEnv secret("QUARN_TURN_SECRET", nullptr);
  ScopedEnv user("QUARN_TURN_USER", nullptr);
  ScopedEnv pass("QUARN_TURN_PASS", nullptr);
  EXPECT_EQ(turn_from_env(), (std::vector<TurnServer>{{"turn:a.example", "", ""}}));
}

TEST(TurnFromEnv, RestCredentialFromTheSecret) {
  ScopedEnv url("QUARN_TURN_URL", "turn:a.example");
  // The secret is trimmed before it becomes the key: the digest expected below is made with
  // "s3cret", and a leftover space or newline would change it.
  ScopedEnv secret("QUARN_TURN_SECRET", "  s3cret\n");
  ScopedEnv user("QUARN_TURN_USER", "ignored");
  // The clock is read on both sides of the call because a second may pass during it. With 1000
  // before and 1001 after, an expiry of 4600 or 4601 is accepted.
  const std::uint64_t before = unix_now_seconds();
  const auto servers = turn_from_env();
  const std::uint64_t after = unix_now_seconds();
  ASSERT_EQ(servers.size(), 1u);
  // With a secret set, the user name is the expiry time in Unix seconds and QUARN_TURN_USER is not
  // used. The credential is the HMAC of exactly that name, so the two must be taken from the same
  // server entry.
  const std::uint64_t expiry = std::stoull(servers[0].user);
  EXPECT_GE(expiry, before + 3600);
  EXPECT_LE(expiry, after + 3600);
  EXPECT_EQ(servers[0].credential, hmac_sha1_b64("s3cret", servers[0].user));
}

// The hub's host with the port the hub told (0: it told none, so the usual 8443).
TEST(RelayTcpFromEnv, HubHostWithTheRelayPort) {
  // Unset, because a setting would win over every row below.
  ScopedEnv relay("QUARN_RELAY_TCP", nullptr);
  struct Row {
    std::string_view url;
    std::uint16_t told;
    std::string_view want;
  } rows[] = {
      {"wss://H:443/ws", 0, "H:8443"},
      {"wss://hub.example/ws", 0, "hub.example:8443"},
      {"wss://[::1]:443/ws", 0, "[::1]:8443"},
      {"wss://user:pw@hub.example:443/ws", 0, "hub.example:8443"},
      {"ws://127.0.0.1:8080/ws", 0, "127.0.0.1:8443"},
      {"hub.example:443/ws", 0, "hub.example:8443"},
      {"wss://hub.example/ws", 9443, "hub.example:9443"},
      {"wss://[::1]:443/ws", 40001, "[::1]:40001"},
      {"ws://user:pw@127.0.0.1:8080/ws", 8080, "127.0.0.1:8080"},
      {"hub.example:443/ws", 1, "hub.example:1"},
  };
  for (const auto& r : rows) EXPECT_EQ(relay_tcp_from_env(r.url, r.told), r.want) << r.url << " " << r.told;
}

// The setting, when not blank, wins over what the hub told.
TEST(RelayTcpFromEnv, SettingWinsTrimmed) {
  ScopedEnv relay("QUARN_RELAY_TCP", "  relay.example:9000 ");
  EXPECT_EQ(relay_tcp_from_env("wss://hub.example/ws"), "relay.example:9000");
  EXPECT_EQ(relay_tcp_from_env("wss://hub.example/ws", 9443), "relay.example:9000");
  // A blank setting does not win: the told port is used again, or 8443 when the argument is left
  // out.
  ScopedEnv blank("QUARN_RELAY_TCP", "  ");
  EXPECT_EQ(relay_tcp_from_env("wss://hub.example/ws"), "hub.example:8443");
  EXPECT_EQ(relay_tcp_from_env("wss://hub.example/ws", 9443), "hub.example:9443");
}

TEST(AdvertiseIps, FromTheSetting) {
  const std::vector<AdapterAddress> lan = {adapter("eth0", 2, "192.168.1.20")};
  ScopedEnv v("QUARN_ADVERTISE_IP", "10.0.0.5, 2001:db8::1");
  EXPECT_EQ(advertise_ips_from_env(50000, lan), "10.0.0.5:50000,[2001:db8::1]:50000");
  // Not an address, so the port goes after the piece's own.
  ScopedEnv with_port("QUARN_ADVERTISE_IP", "10.0.0.5:9000,host.example");
  EXPECT_EQ(advertise_ips_from_env(50000, lan), "10.0.0.5:9000:50000,host.example:50000");
}

TEST(AdvertiseIps, FallsBackToLanThenLoopback) {
  // A setting of nothing but commas and spaces names no address, so the adapters are used.
  ScopedEnv only_commas("QUARN_ADVERTISE_IP", " , ,");
  const std::vector<AdapterAddress> lan = {adapter("lo", 1, "127.0.0.1"), adapter("eth0", 2, "10.1.2.3"),
                                           adapter("eth0", 2, "2001:db8::7"), adapter("eth1", 3, "192.168.0.9")};
  EXPECT_EQ(advertise_ips_from_env(4000, lan), "192.168.0.9:4000,10.1.2.3:4000,[2001:db8::7]:4000");
  ScopedEnv unset("QUARN_ADVERTISE_IP", nullptr);
  EXPECT_EQ(advertise_ips_from_env(50000, {adapter("lo", 1, "127.0.0.1")}), "127.0.0.1:50000");
  // Even a machine without adapters advertises loopback, so the text is not empty.
  EXPECT_EQ(advertise_ips_from_env(50000, {}), "127.0.0.1:50000");
}

TEST(LocalIps, RequestedAddressesAnAdapterHolds) {
  const std::vector<AdapterAddress> machine = {adapter("eth0", 2, "10.0.0.5"), adapter("wlan0", 3, "192.168.1.20"),
                                               adapter("wlan0", 3, "2001:db8::20")};
  const auto got = local_ips({*IpAddress::parse("192.168.1.20"), *IpAddress::parse("10.9.9.9"),
                              *IpAddress::parse("2001:db8::20")},
                             machine);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].label, "wlan0");
  EXPECT_EQ(got[0].index, 3u);
  EXPECT_EQ(got[0].address.ip_string(), "192.168.1.20");
  EXPECT_EQ(got[1].address.ip_string(), "2001:db8::20");
}

TEST(LocalIps, WithoutRequestsEachLanAdapterOnce) {
  const std::vector<AdapterAddress> machine = {adapter("eth0", 2, "10.0.0.5"), adapter("eth0", 2, "10.0.0.6"),
                                               adapter("wlan0", 3, "192.168.1.20"), adapter("wlan0", 3, "2001:db8::1"),
                                               adapter("lo", 1, "127.0.0.1")};
  const auto got = local_ips({}, machine);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].label, "wlan0");
  EXPECT_EQ(got[0].address.ip_string(), "192.168.1.20");
  EXPECT_EQ(got[1].label, "eth0");
  EXPECT_EQ(got[1].address.ip_string(), "10.0.0.5");
  EXPECT_TRUE(local_ips({}, {}).empty());
}

TEST(LocalAddrFor, LoopbackPeerGivesLoopback) {
  // The test starts no listener on port 9, so the lookup must not depend on an answer from the
  // peer. An address that was never filled in gives no result.
  auto v4 = local_addr_for(*SocketAddress::parse("127.0.0.1", 9));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ip_string(), "127.0.0.1");
  EXPECT_NE(v4->port(), 0);
  EXPECT_FALSE(local_addr_for(SocketAddress()));
}

}  // namespace
}  // namespace quarn
