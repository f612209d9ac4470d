// The connection options of a transfer, its cipher policy among them.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "cli/commands/connect_options.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/version.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "transport/cipher.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using quarn::test::ScopedEnv;

// A clean TURN environment for every test.
class ConnectOptionsTest : public quarn::test::LocalStateTest {
 protected:
  // A null value asks for the variable to be absent, so servers configured in the shell that runs
  // the tests cannot reach a test that expects none. A test that needs a value declares its own
  // ScopedEnv, which as a local of the test body ends before these members do.
  ScopedEnv url_{"QUARN_TURN_URL", std::nullopt};
  ScopedEnv secret_{"QUARN_TURN_SECRET", std::nullopt};
  ScopedEnv user_{"QUARN_TURN_USER", std::nullopt};
  ScopedEnv pass_{"QUARN_TURN_PASS", std::nullopt};
};

// Stores a saved benchmark report in otherwise default settings. Only JSON syntax is checked here:
// a report with missing fields is still stored, and it is left to build_connect_options to turn it
// down. ASSERT_TRUE cannot be used in a function that returns a value, so the `if` keeps a failed
// parse from being dereferenced.
AppSettings with_bench(const std::string& report_json) {
  AppSettings s;
  auto value = json::parse(report_json);
  EXPECT_TRUE(value) << report_json;
  if (value) s.hw_bench = std::move(*value);
  return s;
}

// The rates are JSON text spliced in without quotes, so "3000" becomes the number 3000. A null
// `chacha` leaves its key out altogether, which is a different case from a rate of 0.
std::string bench_json(const std::string& crypto, const std::optional<std::string>& chacha) {
  std::string doc = R"({"when_ms":1,"mib":64,"dir":"/tmp","disk":{"write_bps":1,"read_bps":1,"write_head_bps":1,)"
                    R"("write_tail_bps":1,"rand_read_bps":1,"rand_read_iops":1,"rand_write_bps":1,"rand_write_iops":1},)"
                    R"("hash_bps":1,"crypto_bps":)" + crypto;
  if (chacha) doc += R"(,"crypto_chacha_bps":)" + *chacha;
  return doc + "}";
}

TEST_F(ConnectOptionsTest, WaitAbsentZeroOrSeconds) {
  ConnArgs a;
  auto absent = build_connect_options(a, AppSettings{}, SecurityOptions{});
  EXPECT_EQ(absent.wait, std::nullopt);
  EXPECT_EQ(absent.connect.signal_timeout, std::nullopt);

  // Zero asks for a wait with no practical end, expressed as 365 days: 365 × 86,400 = 31,536,000
  // seconds. The signal timeout must carry the same span in milliseconds.
  a.wait = 0;
  auto forever = build_connect_options(a, AppSettings{}, SecurityOptions{});
  EXPECT_EQ(forever.wait, std::chrono::seconds(31'536'000));
  EXPECT_EQ(forever.connect.signal_timeout, std::chrono::milliseconds(31'536'000'000));

  a.wait = 30;
  auto thirty = build_connect_options(a, AppSettings{}, SecurityOptions{});
  EXPECT_EQ(thirty.wait, 30s);
  EXPECT_EQ(thirty.connect.signal_timeout, 30'000ms);

  // A plain conversion to a signed 64-bit count would turn this value into -1, and scaling it to
  // milliseconds would overflow, so the result has to be clamped to the ceiling.
  a.wait = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(build_connect_options(a, AppSettings{}, SecurityOptions{}).wait, WAIT_CEILING);
}

TEST_F(ConnectOptionsTest, BandwidthCapInBytesPerSecond) {
  struct Case {
    double mbps;
    std::uint64_t bytes;
  };
  // The option is in megabits and the cap in bytes: 50 × 1,000,000 / 8 = 6,250,000. Zero, negative
  // and NaN inputs give 0. Values beyond the integer's range stop at its maximum, because casting
  // such a double directly is undefined behaviour in C++.
  const Case cases[] = {
      {0, 0},
      {-3, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {50, 6'250'000},
      {0.1, 12'500},
      {1e-9, 0},  // 0.000125 bytes truncates to 0
      {1e300, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    ConnArgs a;
    a.bandwidth = c.mbps;
    EXPECT_EQ(build_connect_options(a, AppSettings{}, SecurityOptions{}).bandwidth_cap, c.bytes) << c.mbps;
  }
}

TEST_F(ConnectOptionsTest, SwitchesTransportAndInterfacesAreCopied) {
  ConnArgs a;
  a.lan = a.relay = a.no_relay_fallback = a.force_turn = a.multiconnect = true;
  a.transport = TransportMode::Https;
  a.interface = {*IpAddress::parse("10.0.0.5"), *IpAddress::parse("2001:db8::1")};
  const auto o = build_connect_options(a, AppSettings{}, SecurityOptions{}).connect;
  // Two switches change name on the way: `relay` arrives as `force_relay` and `no_relay_fallback`
  // as `no_fallback`. None of the five sets `mobile`.
  EXPECT_TRUE(o.lan && o.force_relay && o.no_fallback && o.force_turn && o.multiconnect);
  EXPECT_FALSE(o.mobile);
  EXPECT_EQ(o.transport, TransportSetting::Https);
  ASSERT_EQ(o.interfaces.size(), 2u);
  EXPECT_EQ(o.interfaces[0], *quarn::IpAddress::parse("10.0.0.5"));
  EXPECT_EQ(o.interfaces[1], *quarn::IpAddress::parse("2001:db8::1"));
  // Forcing TURN adds no server by itself; the list stays empty because the fixture has cleared
  // the environment it is read from.
  EXPECT_TRUE(o.turn_servers.empty());

  ConnArgs plain;
  const auto p = build_connect_options(plain, AppSettings{}, SecurityOptions{}).connect;
  EXPECT_FALSE(p.lan || p.force_relay || p.no_fallback || p.force_turn || p.multiconnect);
  EXPECT_EQ(p.transport, TransportSetting::Auto);
}

TEST_F(ConnectOptionsTest, TheSettingsChooseNoRouteAndNoCap) {
  // The window's and the page's saved route choices and rate cap never reach a command-line transfer.
  AppSettings saved;
  // Each saved value differs from the command-line default, so one that leaked through would show
  // in the checks below. The rate of 8, for instance, would appear as a cap of 1,000,000 bytes per
  // second instead of 0.
  saved.relay = saved.no_fallback = saved.force_turn = saved.multiconnect = true;
  saved.transport = "https";
  saved.selected_ifaces = std::vector<std::string>{"10.0.0.2"};
  saved.bandwidth_mbps = 8;
  const auto o = build_connect_options(ConnArgs{}, saved, SecurityOptions{});
  EXPECT_FALSE(o.connect.force_relay || o.connect.no_fallback || o.connect.force_turn || o.connect.multiconnect);
  EXPECT_EQ(o.connect.transport, TransportSetting::Auto);
  EXPECT_TRUE(o.connect.interfaces.empty());
  EXPECT_FALSE(o.connect.signal_timeout);
  EXPECT_EQ(o.bandwidth_cap, 0u);
}

TEST_F(ConnectOptionsTest, TheCipherChoiceIsTheTransfersOwn) {
  for (Cipher c : {Cipher::Aes128, Cipher::Aes256, Cipher::Chacha20, Cipher::Auto}) {
    ConnArgs a;
    a.cipher = c;
    const auto o = build_connect_options(a, AppSettings{}, SecurityOptions{}).connect;
    // The expected choice is derived from the numeric value of Cipher, so renumbering that enum
    // also changes what this loop expects.
    EXPECT_EQ(o.cipher.choice, cipher_choice_from_byte(static_cast<std::uint8_t>(c)));
  }
}

TEST_F(ConnectOptionsTest, SavedBenchmarkRates) {
  struct Case {
    std::optional<std::string> report;  // the saved hw_bench; none: not set
    double aes, chacha;
  };
  // The two rates are used together or not at all: in the second row a valid AES rate of 5000
  // still ends as 0 because its ChaCha20 partner is missing.
  const Case cases[] = {
      {bench_json("3000", "2000"), 3000, 2000},
      // No ChaCha20 rate, an undecodable report and no report give no rates.
      {bench_json("5000", std::nullopt), 0, 0},
      {R"({"crypto_bps":5000,"crypto_chacha_bps":5000})", 0, 0},
      {std::nullopt, 0, 0},
      // An unusable rate gives zero for both.
      {bench_json("0", "2000"), 0, 0},
  };
  for (const Case& c : cases) {
    ConnArgs a;
    a.cipher = Cipher::Aes256;
    const AppSettings saved = c.report ? with_bench(*c.report) : AppSettings{};
    const auto o = build_connect_options(a, saved, SecurityOptions{}).connect;
    EXPECT_EQ(o.cipher, cipher_policy(CipherChoice::Aes256Gcm, c.aes, c.chacha)) << c.report.value_or("none");
    // Checked apart from the policy comparison above, where both sides could pass through
    // cipher_policy and lose the rate in the same way.
    EXPECT_EQ(o.cipher.aes_gcm_bps, c.aes) << c.report.value_or("none");
  }
}

TEST_F(ConnectOptionsTest, TheSavedSettingsAreLoadedByTheOneArgumentForm) {
  // The overload without an AppSettings argument reads this file itself, so it must be written
  // before the call.
  quarn::test::write_bytes(root() / "gui_settings.json", R"({"hw_bench":)" + bench_json("700", "900") + "}");
  const auto o = build_connect_options(ConnArgs{}, SecurityOptions{}).connect;
  EXPECT_EQ(o.cipher, cipher_policy(CipherChoice::Auto, 700, 900));
}

TEST_F(ConnectOptionsTest, TurnServersFromTheEnvironment) {
  // The blank entry between the commas is dropped, so three pieces give two servers. Both share
  // the one user and password.
  ScopedEnv url("QUARN_TURN_URL", "turn:a, ,turn:b");
  ScopedEnv user("QUARN_TURN_USER", "u");
  ScopedEnv pass("QUARN_TURN_PASS", "p");
  auto plain = build_connect_options(ConnArgs{}, AppSettings{}, SecurityOptions{}).connect.turn_servers;
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].url, "turn:a");
  EXPECT_EQ(plain[1].url, "turn:b");
  EXPECT_EQ(plain[1].user, "u");
  EXPECT_EQ(plain[1].credential, "p");

  // With a secret: TURN REST credentials valid for an hour from the (fixed) clock.
  quarn::test::FakeClock clock;
  // The REST user name is the expiry time in Unix seconds: 1,700,000,000 + 3,600 = 1,700,003,600.
  // A fixed clock is what makes the name, and the credential computed from it, predictable.
  clock.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  set_app_clock(&clock);
  // The blanks around the secret must be trimmed before it is used as the HMAC key, or the
  // credential below would differ. QUARN_TURN_USER and QUARN_TURN_PASS are still set here, which
  // shows that the secret takes precedence over them.
  ScopedEnv secret("QUARN_TURN_SECRET", " s3cret ");
  auto rest = build_connect_options(ConnArgs{}, AppSettings{}, SecurityOptions{}).connect.turn_servers;
  ASSERT_EQ(rest.size(), 2u);
  for (const auto& server : rest) {
    EXPECT_EQ(server.user, "1700003600");
    // base64(HMAC-SHA1("s3cret", "1700003600"))
    EXPECT_EQ(server.credential, "hkWr/Y02IvUHEP0B3TZF73W598P=");
  }
}

TEST(HubSignalUrl, OptionElseSettingElseBuiltIn) {
  ConnArgs args;
  // An option equal to the built-in address counts as not given, which is why a saved setting can
  // still replace it further down.
  args.signal = DEFAULT_SIGNAL_URL;
  AppSettings settings;
  EXPECT_EQ(hub_signal_url(args, std::nullopt), DEFAULT_SIGNAL_URL);
  EXPECT_EQ(hub_signal_url(args, settings), DEFAULT_SIGNAL_URL);
  // A setting of blanks only is treated as unset.
  settings.signal = "   ";
  EXPECT_EQ(hub_signal_url(args, settings), DEFAULT_SIGNAL_URL);
  settings.signal = "ws://hub.example:8080/ws";
  EXPECT_EQ(hub_signal_url(args, settings), "ws://hub.example:8080/ws");
  args.signal = "ws://other.example/ws";
  EXPECT_EQ(hub_signal_url(args, settings), "ws://other.example/ws");
}

}  // namespace
}  // namespace quarn::cli
