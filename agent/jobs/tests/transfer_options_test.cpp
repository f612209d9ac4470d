// One transfer's options: the settings, with each field a front end gives in their place, and the
// send-rate cap from Mbit/s.
#include "agent/jobs/transfer_options.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "signal/tests/client_support.hpp"

namespace quarn {
namespace {

using testing::ScopedEnv;

// Each value here differs from what a default AppSettings gives, so a field that transfer_options
// failed to carry over would show. The interface list mixes an address with a name, since just the
// address can be bound.
AppSettings every_setting_on() {
  AppSettings s;
  s.relay = true;
  s.force_turn = true;
  s.no_fallback = true;
  s.multiconnect = true;
  s.transport = "https";
  s.selected_ifaces = std::vector<std::string>{"10.0.0.2", "wlan0"};
  // 8 Mbit/s is 8,000,000 bits, so 1,000,000 bytes per second: the rate_cap expected below.
  s.bandwidth_mbps = 8;
  s.cipher = "chacha20";
  s.security_profile = "paranoid";
  s.enforce_verification = true;
  return s;
}

TEST(TransferOptionsBuild, TheSettingsFillWhatTheFrontEndLeavesUnset) {
  // The TURN server comes from the environment, not from AppSettings, so this guard has to live
  // while transfer_options runs.
  ScopedEnv turn("QUARN_TURN_URL", "turn:relay.example:3478");
  ScopedEnv secret("QUARN_TURN_SECRET", nullptr);
  const TransferOptions o = transfer_options(every_setting_on(), TransferOverrides{});
  const ConnectOptions& c = o.connect;
  EXPECT_FALSE(c.signal_timeout);
  EXPECT_FALSE(c.lan);  // no setting holds the local-network mode
  EXPECT_TRUE(c.force_relay && c.force_turn && c.no_fallback && c.multiconnect);
  EXPECT_EQ(c.transport, TransportSetting::Https);
  // "wlan0" is no address and drops out, leaving one entry of two.
  ASSERT_EQ(c.interfaces.size(), 1u);
  EXPECT_EQ(c.interfaces[0].to_string(), "10.0.0.2");
  EXPECT_EQ(o.rate_cap, 1'000'000u);
  EXPECT_EQ(c.cipher, (CipherPolicy{CipherChoice::ChaCha20Poly1305, 0, 0}));
  EXPECT_EQ(c.security, (SecurityOptions{SecurityProfile::Paranoid, true}));
  ASSERT_EQ(c.turn_servers.size(), 1u);
  EXPECT_EQ(c.turn_servers[0].url, "turn:relay.example:3478");

  // With neither settings nor overrides the options stay at their defaults, and a bandwidth nobody
  // set gives a cap of 0.
  const TransferOptions plain = transfer_options(AppSettings{}, TransferOverrides{});
  EXPECT_FALSE(plain.connect.force_relay || plain.connect.force_turn || plain.connect.no_fallback ||
               plain.connect.multiconnect);
  EXPECT_EQ(plain.connect.transport, TransportSetting::Auto);
  EXPECT_TRUE(plain.connect.interfaces.empty());
  EXPECT_EQ(plain.rate_cap, 0u);
  EXPECT_EQ(plain.connect.security, SecurityOptions{});
}

// The overrides here are mostly false, zero or empty, the values easily mistaken for "not given".
// They must still beat settings that are all on.
TEST(TransferOptionsBuild, EachFieldTheFrontEndGivesWins) {
  ScopedEnv turn("QUARN_TURN_URL", nullptr);
  TransferOverrides given;
  given.wait = std::chrono::seconds(45);
  given.lan = true;
  given.relay = false;
  given.force_turn = false;
  given.no_fallback = false;
  given.multiconnect = false;
  given.transport = TransportSetting::Quic;
  given.interfaces = std::vector<IpAddress>{};
  given.bandwidth_mbps = 0;
  given.cipher = CipherPolicy{CipherChoice::Aes128Gcm, 0, 0};
  given.security = SecurityOptions{SecurityProfile::Simple, false};
  const TransferOptions o = transfer_options(every_setting_on(), given);
  const ConnectOptions& c = o.connect;
  EXPECT_EQ(c.signal_timeout, std::chrono::milliseconds(45'000));
  EXPECT_TRUE(c.lan);
  EXPECT_FALSE(c.force_relay || c.force_turn || c.no_fallback || c.multiconnect);
  EXPECT_EQ(c.transport, TransportSetting::Quic);
  EXPECT_TRUE(c.interfaces.empty());
  EXPECT_EQ(o.rate_cap, 0u);
  EXPECT_EQ(c.cipher, (CipherPolicy{CipherChoice::Aes128Gcm, 0, 0}));
  EXPECT_EQ(c.security, (SecurityOptions{SecurityProfile::Simple, false}));
  EXPECT_TRUE(c.turn_servers.empty());
}

TEST(TransferOptionsBuild, BandwidthInBytesPerSecond) {
  struct Case {
    double mbps;
    std::uint64_t bytes;
  };
  // The cap is mbps * 1,000,000 / 8, so 0.001 gives 125 and 1.5 gives 187,500. Negative values and
  // NaN give 0, while infinity and 1e300 stop at the largest uint64, because converting a double
  // beyond the integer's range is undefined in C++.
  for (const Case& c : {Case{0, 0}, Case{-1, 0}, Case{8, 1'000'000}, Case{0.5, 62'500}, Case{0.001, 125},
                        Case{1.5, 187'500}, Case{std::nan(""), 0}, Case{-std::numeric_limits<double>::infinity(), 0},
                        Case{std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
                        Case{1e300, std::numeric_limits<std::uint64_t>::max()}}) {
    SCOPED_TRACE(c.mbps);
    EXPECT_EQ(mbps_to_bytes_per_second(c.mbps), c.bytes);
    // The same figure given as an override must reach rate_cap unchanged by the path through
    // transfer_options.
    TransferOverrides given;
    given.bandwidth_mbps = c.mbps;
    EXPECT_EQ(transfer_options(AppSettings{}, given).rate_cap, c.bytes);
  }
}

TEST(TransferOptionsBuild, BindAddressesKeepOnlyAddresses) {
  // The name "eth0" and the scoped "fe80::1%eth0" are both left out, without an error, and the
  // remaining addresses keep their order.
  const auto ips = bind_addresses({"192.168.1.5", "eth0", "fe80::1%eth0", "2001:db8::7"});
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[0].to_string(), "192.168.1.5");
  EXPECT_EQ(ips[1].to_string(), "2001:db8::7");
}

}  // namespace
}  // namespace quarn
