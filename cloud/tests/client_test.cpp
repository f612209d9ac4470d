// Building a cloud client: the storage API root, the lane, the switches, the daemon's settings on
// top, and the protocol label the status lines show.

#include "cloud/client.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

using testing::ScopedEnv;

// The rows expect wss to become https and ws to become http, and surrounding spaces, trailing
// slashes and one final /ws to go before /storage is added. With /ws/ws the first one therefore
// stays. Scheme matching is case-sensitive, so WSS passes through unchanged.
TEST(CloudBaseUrl, FromTheSignallingUrl) {
  // An override in the environment of whoever runs the tests would replace every expected root, so
  // the variable is unset first.
  ScopedEnv no_override("QUARN_CLOUD_URL", nullptr);
  const std::pair<const char*, const char*> rows[] = {
      {"wss://hub.example/ws", "https://hub.example/storage"},
      {"ws://hub.example:8080/ws", "http://hub.example:8080/storage"},
      {"https://hub.example", "https://hub.example/storage"},
      {"  wss://hub.example/ws/ ", "https://hub.example/storage"},
      {"WSS://hub.example/ws", "WSS://hub.example/storage"},
      {"wss://hub.example/ws//", "https://hub.example/storage"},
      {"wss://hub.example/ws/ws", "https://hub.example/ws/storage"},
      {"/ws", "/storage"},
  };
  for (auto [signal, base] : rows) EXPECT_EQ(cloud_base_url(signal), base) << signal;
}

// An override is used as given, without /storage added, once spaces and trailing slashes are
// trimmed. A value with nothing left after that, such as "/" or blanks, falls back to the
// signalling URL, and so does one that is not valid UTF-8.
TEST(CloudBaseUrl, OverrideReplacesTheRootWhole) {
  const std::pair<const char*, const char*> rows[] = {
      {"  https://hub.example/api// ", "https://hub.example/api"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
      {"/", "https://hub.example/storage"},
      {"   ", "https://hub.example/storage"},
      {"", "https://hub.example/storage"},
      {"\xff\xfe", "https://hub.example/storage"},
  };
  for (auto [over, base] : rows) {
    ScopedEnv env("QUARN_CLOUD_URL", over);
    EXPECT_EQ(cloud_base_url("wss://hub.example/ws"), base) << over;
  }
}

// Blank text is a valid choice and means Http1, while unknown text gives no mode at all, which
// lets callers tell the two apart. A hyphen or an underscore may join "h2" and "adaptive", but a
// space may not.
TEST(CloudHttpLane, Texts) {
  using M = CloudHttpMode;
  const std::pair<const char*, std::optional<M>> rows[] = {
      {"", M::Http1},          {"  ", M::Http1},       {"default", M::Http1},   {"HTTP/1.1", M::Http1},
      {"h1", M::Http1},        {"http1", M::Http1},    {"http1.1", M::Http1},   {"H2", M::H2Adaptive},
      {"http2", M::H2Adaptive}, {" h2-adaptive ", M::H2Adaptive}, {"h2_adaptive", M::H2Adaptive},
      {"HTTP2-Adaptive", M::H2Adaptive}, {"auto", M::Auto}, {"AUTO", M::Auto},
      {"http3", std::nullopt}, {"h2 adaptive", std::nullopt}, {"1", std::nullopt},
  };
  for (auto [text, mode] : rows) EXPECT_EQ(parse_cloud_http_mode(text), mode) << text;
}

// Building a client needs some lane, so "http3", for which the parser gives none, ends as Http1
// here, as do an unset variable and bytes that are not UTF-8.
TEST(CloudHttpLane, FromTheEnvironment) {
  const std::pair<const char*, CloudHttpMode> rows[] = {
      {nullptr, CloudHttpMode::Http1}, {"", CloudHttpMode::Http1},     {"H2", CloudHttpMode::H2Adaptive},
      {"auto", CloudHttpMode::Auto},   {"http3", CloudHttpMode::Http1}, {"\xff", CloudHttpMode::Http1},
  };
  for (auto [text, mode] : rows) {
    ScopedEnv env("QUARN_CLOUD_HTTP", text);
    const auto c = new_cloud_client("wss://hub.example/ws");
    EXPECT_EQ(c.http_mode, mode) << (text ? text : "unset");
    EXPECT_NE(c.http, nullptr);
  }
}

// Case and surrounding spaces do not matter, but near misses such as "y", "enabled" and "2" count
// as off, so a mistyped switch does not turn a feature on.
TEST(EnvFlag, Words) {
  const std::pair<const char*, bool> rows[] = {
      {" YES ", true}, {"On", true}, {"1", true},      {"true", true},  {"TRUE", true},
      {"y", false},    {"enabled", false}, {"2", false}, {"", false},    {"0", false},
      {"\xff", false}, {nullptr, false},
  };
  for (auto [text, on] : rows) {
    ScopedEnv env("QUARN_TEST_FLAG", text);
    EXPECT_EQ(env_flag("QUARN_TEST_FLAG"), on) << (text ? text : "unset");
  }
}

TEST(NewCloudClient, DefaultsAndSwitches) {
  ScopedEnv quic("QUARN_CLOUD_QUIC", "yes");
  ScopedEnv force("QUARN_CLOUD_QUIC_FORCE", nullptr);
  ScopedEnv budget("QUARN_INFLIGHT_BUDGET_MB", nullptr);
  auto c = new_cloud_client("wss://hub.example/ws");
  EXPECT_EQ(c.base_url, "https://hub.example/storage");
  // The budget is set in MiB and kept in bytes: 64 shifted left by 20 is 67108864.
  EXPECT_EQ(c.inflight_budget, 64u << 20);
  EXPECT_EQ(c.parallel, 4u);
  EXPECT_FALSE(c.parallel_fixed);
  EXPECT_TRUE(c.quic);
  EXPECT_FALSE(c.quic_force);
  EXPECT_EQ(last_protocol(c), std::nullopt);
  // Sets the variable that budget cleared above. Locals are destroyed in reverse order, so this
  // one goes first and the outer guard last.
  ScopedEnv small("QUARN_INFLIGHT_BUDGET_MB", "8");
  EXPECT_EQ(new_cloud_client("wss://hub.example/ws").inflight_budget, 8u << 20);
}

// Each row sets the environment and the settings against each other. A setting wins in both
// directions, even false over "1". An unknown lane name leaves the environment's choice in place,
// whereas an empty one is valid text for Http1 and so overrides "auto".
TEST(MakeCloudClient, SettingsOverTheEnvironment) {
  struct Row {
    const char* env_lane;
    std::optional<std::string> setting_lane;
    const char* env_quic;
    std::optional<bool> setting_quic;
    CloudHttpMode lane;
    bool quic;
  };
  const Row rows[] = {
      {"h1", "h2-adaptive", "1", false, CloudHttpMode::H2Adaptive, false},
      {"auto", "carrier-pigeon", "1", std::nullopt, CloudHttpMode::Auto, true},
      {"auto", "", nullptr, true, CloudHttpMode::Http1, true},
      {"h2", std::nullopt, nullptr, std::nullopt, CloudHttpMode::H2Adaptive, false},
  };
  for (const auto& row : rows) {
    ScopedEnv lane("QUARN_CLOUD_HTTP", row.env_lane);
    ScopedEnv quic("QUARN_CLOUD_QUIC", row.env_quic);
    AppSettings settings;
    settings.cloud_http_mode = row.setting_lane;
    settings.cloud_quic = row.setting_quic;
    const auto c = make_cloud_client("wss://hub.example/ws", settings);
    EXPECT_EQ(c.http_mode, row.lane) << row.env_lane << " / " << row.setting_lane.value_or("(none)");
    EXPECT_EQ(c.quic, row.quic) << row.env_lane;
    EXPECT_EQ(last_protocol(c), std::nullopt);
  }
}

TEST(SetHttpMode, ANewLaneGetsANewClientAndAnEmptySlot) {
  ScopedEnv lane("QUARN_CLOUD_HTTP", "h1");
  auto c = new_cloud_client("wss://hub.example/ws");
  // Copied before any label is recorded, so finding the label here shows that the slot itself is
  // shared and not just its content at the time of copying.
  const auto copy = c;
  record_protocol(c, "HTTPS \u00b7 HTTP/1.1 [http1]");
  EXPECT_EQ(last_protocol(copy), "HTTPS \u00b7 HTTP/1.1 [http1]");  // copies share the slot

  const auto before = c.http;
  // Choosing the lane already in use must change nothing: the same HTTP client stays and the label
  // survives.
  set_http_mode(c, CloudHttpMode::Http1);
  EXPECT_EQ(c.http, before);
  EXPECT_EQ(last_protocol(c), "HTTPS \u00b7 HTTP/1.1 [http1]");

  // A real change gives this client a new slot instead of emptying the shared one, so the copy
  // still shows the label of the lane it goes on using.
  set_http_mode(c, CloudHttpMode::H2Adaptive);
  EXPECT_NE(c.http, before);
  EXPECT_EQ(last_protocol(c), std::nullopt);
  EXPECT_EQ(last_protocol(copy), "HTTPS \u00b7 HTTP/1.1 [http1]");
}

// Versions are written as tens and units, so 11 reads as 1.1 and 20 as 2. The bracketed lane
// appears for Http1 and H2Adaptive but not for Auto. A base that begins with lower-case "https" is
// labelled HTTPS even with nothing after it, while the upper-case spelling comes out as HTTP.
TEST(ProtocolLabel, SchemeVersionAndLane) {
  struct Row {
    const char* base;
    unsigned version;
    CloudHttpMode mode;
    const char* label;
  };
  const Row rows[] = {
      {"https://hub.example/storage", 20, CloudHttpMode::H2Adaptive, "HTTPS \u00b7 HTTP/2 [h2-adaptive]"},
      {"http://127.0.0.1/storage", 11, CloudHttpMode::Auto, "HTTP \u00b7 HTTP/1.1"},
      {"https://hub.example/storage", 11, CloudHttpMode::Http1, "HTTPS \u00b7 HTTP/1.1 [http1]"},
      {"https://hub.example/storage", 10, CloudHttpMode::Auto, "HTTPS \u00b7 HTTP/1.0"},
      {"https://hub.example/storage", 30, CloudHttpMode::Auto, "HTTPS \u00b7 HTTP/3 (QUIC)"},
      {"https://hub.example/storage", 9, CloudHttpMode::Auto, "HTTPS \u00b7 HTTP/0.9"},
      {"https", 20, CloudHttpMode::Auto, "HTTPS \u00b7 HTTP/2"},
      {"http", 20, CloudHttpMode::Auto, "HTTP \u00b7 HTTP/2"},
      {"HTTPS://hub.example", 20, CloudHttpMode::Auto, "HTTP \u00b7 HTTP/2"},
  };
  for (const auto& r : rows) EXPECT_EQ(protocol_label(r.base, r.version, r.mode), r.label) << r.base << " " << r.version;
}

}  // namespace
}  // namespace quarn::cloud
