// The session routes' records: each as an object and as an array, absent switches kept apart from
// false ones, and the faults that reach the page; the connect options a join or host derives.
#include <gtest/gtest.h>

#include <string>

#include "core/env.hpp"
#include "core/settings/security_profile.hpp"
#include "webd/api/sessions/session_requests.hpp"

namespace quarn::webd::sessions {
namespace {

TEST(SessionRequests, JoinSwitchesPresentAbsentAndArrayForm) {
  auto full = JoinReq::read(
      R"({"code":"c","dest":"/d","signalUrl":"ws://h","lan":false,"relay":true,"forceTurn":false,)"
      R"("noFallback":true,"multiconnect":false,"transport":"https","interfaces":["10.0.0.1","eth0"]})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->code, "c");
  EXPECT_EQ(full->dest, "/d");
  EXPECT_EQ(full->signal_url, "ws://h");
  EXPECT_EQ(full->switches.lan, false);
  EXPECT_EQ(full->switches.relay, true);
  EXPECT_EQ(full->switches.force_turn, false);
  EXPECT_EQ(full->switches.no_fallback, true);
  EXPECT_EQ(full->switches.multiconnect, false);
  EXPECT_EQ(full->switches.transport, "https");
  EXPECT_EQ(full->switches.interfaces, (std::vector<std::string>{"10.0.0.1", "eth0"}));

  auto bare = JoinReq::read(R"({"code":"c","dest":"/d"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->switches.lan || bare->switches.relay || bare->switches.force_turn ||
               bare->switches.no_fallback || bare->switches.multiconnect || bare->switches.transport ||
               bare->switches.interfaces);

  auto array = JoinReq::read(R"(["c","/d","",true])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->switches.lan, true);
  EXPECT_FALSE(array->switches.relay);
}

TEST(SessionRequests, RecordsRead) {
  auto host = HostReq::read(R"({"paths":["/a","/b"]})");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->code, "");
  EXPECT_EQ(host->paths, (std::vector<std::string>{"/a", "/b"}));

  auto add = HostAddReq::read(R"({"transferId":"t1","paths":["/x"]})");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->transfer_id, "t1");

  auto remove = HostRemoveReq::read(R"({"transferId":"t1","index":4294967295})");
  ASSERT_TRUE(remove) << remove.error().text();
  EXPECT_EQ(remove->index, 4294967295u);
  auto remove_array = HostRemoveReq::read(R"(["t1",3])");
  ASSERT_TRUE(remove_array) << remove_array.error().text();
  EXPECT_EQ(remove_array->index, 3u);

  auto download = DownloadReq::read(R"({"transferId":"t1","indices":[0,2]})");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->indices, (std::vector<std::uint32_t>{0, 2}));
}

TEST(SessionRequests, Faults) {
  struct Case {
    const char* name;
    std::expected<bool, RecordFault> (*read)(std::string_view);
    const char* body;
    bool malformed;
    const char* description;
  };
  const auto join = [](std::string_view b) -> std::expected<bool, RecordFault> {
    auto r = JoinReq::read(b);
    if (!r) return std::unexpected(r.error());
    return true;
  };
  const auto remove = [](std::string_view b) -> std::expected<bool, RecordFault> {
    auto r = HostRemoveReq::read(b);
    if (!r) return std::unexpected(r.error());
    return true;
  };
  const auto download = [](std::string_view b) -> std::expected<bool, RecordFault> {
    auto r = DownloadReq::read(b);
    if (!r) return std::unexpected(r.error());
    return true;
  };
  const Case cases[] = {
      {"join without dest", join, R"({"code":"c"})", false, "missing field `dest`"},
      {"join switch of the wrong type", join, R"({"code":"c","dest":"/d","relay":"yes"})", false, "relay: invalid type"},
      {"join not JSON", join, R"({"code":)", true, ""},
      {"remove without index", remove, R"({"transferId":"t"})", false, "missing field `index`"},
      {"remove negative index", remove, R"({"transferId":"t","index":-1})", false, "index: invalid type"},
      {"remove index past 32 bits", remove, R"({"transferId":"t","index":4294967296})", false, "index: invalid value"},
      {"remove short array", remove, R"(["t"])", false, "invalid length 1"},
      {"remove id not text", remove, R"({"transferId":7,"index":0})", false, "transferId: invalid type"},
      {"download index past 32 bits", download, R"({"transferId":"t","indices":[4294967296]})", false, ""},
  };
  for (const Case& c : cases) {
    auto r = c.read(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().malformed, c.malformed) << c.name;
    EXPECT_NE(r.error().description.find(c.description), std::string::npos) << c.name << ": " << r.error().description;
  }
}

TEST(SessionRequests, ConnectOptionsTakeTheRequestThenTheSettings) {
  EnvOverride turn({{"QUARN_TURN_URL", "turn:127.0.0.1:3478"}, {"QUARN_TURN_SECRET", std::nullopt}});
  AppSettings settings;
  settings.relay = true;
  settings.multiconnect = true;
  settings.transport = "quic";
  settings.selected_ifaces = std::vector<std::string>{"192.0.2.7", "wlan0"};

  RouteSwitches none;
  auto from_settings = session_connect_options(none, settings, std::chrono::seconds(600));
  EXPECT_EQ(from_settings.signal_timeout, std::chrono::milliseconds(600'000));
  EXPECT_TRUE(from_settings.force_relay);
  EXPECT_TRUE(from_settings.multiconnect);
  EXPECT_FALSE(from_settings.no_fallback);
  EXPECT_EQ(from_settings.transport, TransportKind::Quic);
  ASSERT_EQ(from_settings.interfaces.size(), 1u);
  EXPECT_EQ(from_settings.interfaces[0], *IpAddress::parse("192.0.2.7"));
  EXPECT_EQ(from_settings.turn_servers.size(), 1u);

  RouteSwitches given;
  given.relay = false;
  given.no_fallback = true;
  given.lan = true;
  given.transport = "https";
  given.interfaces = std::vector<std::string>{};
  auto from_request = session_connect_options(given, settings, std::chrono::seconds(600));
  EXPECT_FALSE(from_request.force_relay);
  EXPECT_TRUE(from_request.no_fallback);
  EXPECT_TRUE(from_request.lan);
  EXPECT_TRUE(from_request.multiconnect);
  EXPECT_EQ(from_request.transport, TransportKind::Https);
  EXPECT_TRUE(from_request.interfaces.empty());
  EXPECT_EQ(from_request.security, SecurityOptions{});  // standard, no switch: nothing saved
}

// Each session carries the saved level and switch.
TEST(SessionRequests, ConnectOptionsCarryTheSavedSecurityLevel) {
  struct Case {
    std::optional<std::string> level;
    std::optional<bool> enforce;
    SecurityOptions want;
  };
  const Case cases[] = {
      {"paranoid", std::nullopt, {SecurityProfile::Paranoid, false}},
      {"simple", true, {SecurityProfile::Simple, true}},
      {"Paranoid ", false, {SecurityProfile::Standard, false}},  // names no level
  };
  for (const Case& c : cases) {
    AppSettings settings;
    settings.security_profile = c.level;
    settings.enforce_verification = c.enforce;
    EXPECT_EQ(session_connect_options({}, settings, std::chrono::seconds(600)).security, c.want)
        << c.level.value_or("none");
  }
}

TEST(SessionRequests, TheCipherIsTheSettingsChoiceWithTheStartUpRates) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<CipherFigures> figures;
    CipherPolicy expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {CipherChoice::Auto, 0, 0}},
      {"chacha20", CipherFigures{4e9, 1e9}, {CipherChoice::ChaCha20Poly1305, 4e9, 1e9}},
      {" AES256 ", CipherFigures{4e9, 1e9}, {CipherChoice::Aes256Gcm, 4e9, 1e9}},
      {"rot13", CipherFigures{4e9, 0}, {CipherChoice::Auto, 0, 0}},  // a rate of 0 keeps neither
  };
  for (const auto& c : cases) {
    AppSettings settings;
    settings.cipher = c.setting;
    const auto got = session_connect_options({}, settings, std::chrono::seconds(600), c.figures).cipher;
    EXPECT_EQ(got, c.expected) << c.setting.value_or("(none)");
  }
}

}  // namespace
}  // namespace quarn::webd::sessions
