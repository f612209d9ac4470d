// The connection of a transfer to or from a person: the relay choices of the settings and the
// environment's TURN servers, nothing else.
#include "agent/jobs/tag_transfer.hpp"

#include <gtest/gtest.h>

#include "signal/tests/client_support.hpp"

namespace quarn {
namespace {

using testing::ScopedEnv;

TEST(TagTransferOptions, OnlyTheRelayChoicesOfTheSettingsReachIt) {
  ScopedEnv turn("QUARN_TURN_URL", "turn:relay.example:3478");
  ScopedEnv user("QUARN_TURN_USER", "u");
  ScopedEnv pass("QUARN_TURN_PASS", "p");
  ScopedEnv secret("QUARN_TURN_SECRET", nullptr);
  AppSettings settings;
  settings.relay = true;
  settings.force_turn = true;
  settings.multiconnect = true;
  settings.transport = "https";
  settings.selected_ifaces = std::vector<std::string>{"127.0.0.1"};
  settings.security_profile = "paranoid";
  const ConnectOptions o = tag_transfer_options(settings);
  EXPECT_EQ(o.signal_timeout, std::chrono::milliseconds(600'000));
  EXPECT_TRUE(o.force_relay);
  EXPECT_TRUE(o.force_turn);
  EXPECT_FALSE(o.no_fallback);
  EXPECT_FALSE(o.multiconnect);
  EXPECT_FALSE(o.lan);
  EXPECT_EQ(o.transport, TransportSetting::Auto);
  EXPECT_TRUE(o.interfaces.empty());
  EXPECT_EQ(o.security.profile, ConnectOptions{}.security.profile);
  ASSERT_EQ(o.turn_servers.size(), 1u);
  EXPECT_EQ(o.turn_servers[0].url, "turn:relay.example:3478");

  // Each build reads what it is given now: a relay switched off reaches only later transfers.
  settings.relay = false;
  settings.no_fallback = true;
  const ConnectOptions later = tag_transfer_options(settings);
  EXPECT_FALSE(later.force_relay);
  EXPECT_TRUE(later.no_fallback);
  EXPECT_TRUE(o.force_relay);
}

TEST(TagTransferOptions, UnsetSettingsAndNoTurnServerGiveAPlainConnection) {
  ScopedEnv turn("QUARN_TURN_URL", nullptr);
  const ConnectOptions o = tag_transfer_options(AppSettings{});
  EXPECT_EQ(o.signal_timeout, std::chrono::milliseconds(600'000));
  EXPECT_FALSE(o.force_relay || o.no_fallback || o.force_turn);
  EXPECT_TRUE(o.turn_servers.empty());
}

}  // namespace
}  // namespace quarn
