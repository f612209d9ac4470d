// TURN REST credentials: the HMAC against RFC 2202, the settings as read from the environment, and
// a real coturn accepting what the hub grants.
#include "signal-server/signalling/turn.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "tests/support/coturn.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub {
namespace {

// The tests go up the credential chain: hmac_sha1 against known vectors, then
// turn_rest_credentials and parse_turn_ttl, then turn_grant, which joins them with the settings,
// and turn_frame, which writes a grant as JSON. Settings come through a lookup that env_of builds
// from a map, and the time is an argument, so results are fixed without touching the process
// environment. The last test differs: it uses the real clock and a running coturn.
std::string hex(const std::array<std::uint8_t, 20>& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

TEST(TurnHmac, MatchesTheRfc2202Vectors) {
  std::string key4;
  // The bytes 0x01 to 0x19 in order, 25 in all.
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  struct Case {
    std::string key, data, mac;
  };
  // The 80-byte keys exceed SHA-1's 64-byte block, so they are hashed before use; the shorter ones
  // are padded with zeros.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha1(c.key, c.data)), c.mac) << c.data;
}

TEST(TurnCredentials, UserNameIsTheExpiryAndTheCredentialItsBase64Mac) {
  // One secret shorter and one longer than the HMAC block.
  for (const std::string& secret : {std::string("s"), std::string(200, 'k')}) {
    const auto c = turn_rest_credentials(secret, 3600, 1'700'000'000);
    EXPECT_EQ(c.username, "1700003600");
    // A 20-byte MAC always takes 28 characters: 18 bytes give 24, and the last two give three more
    // and one "=", at index 27.
    ASSERT_EQ(c.credential.size(), 28u);
    EXPECT_EQ(c.credential.find('='), 27u);
    // The MAC is taken over the user name's decimal text, so changing the expiry invalidates the
    // credential.
    const auto mac = hmac_sha1(secret, c.username);
    EXPECT_EQ(c.credential, base64_encode(mac));
  }
  EXPECT_EQ(turn_rest_credentials("s", 0, 42).username, "42");
  // Past the 64-bit range the expiry stays at its largest value.
  EXPECT_EQ(turn_rest_credentials("s", UINT64_MAX, 5).username, "18446744073709551615");
}

TEST(TurnCredentials, TtlSettingFallsBackTo3600UnlessItIsPlainDigits) {
  // White space around the number and a single leading plus are allowed. Zero is a value of its
  // own, not a reason to fall back. One above the 64-bit maximum falls back to 3600 instead of
  // being clamped.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 3600}, {"", 3600},       {"  ", 3600},    {"abc", 3600},  {"-1", 3600},
      {"+", 3600},          {"1 2", 3600},    {"1_000", 3600}, {"1,000", 3600}, {"18446744073709551616", 3600},
      {"++5", 3600},        {"+5", 5},        {" 7 ", 7},      {"0", 0},        {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_turn_ttl(text), want) << text.value_or("(unset)");
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup can outlive the call. An unset name gives nullopt,
  // which stays distinct from a variable set to an empty string.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TurnGrant, UrlsAreTrimmedAndEmptyPiecesDropped) {
  auto g = turn_grant(env_of({{"QUARN_TURN_URL", " a , ,b,"}, {"QUARN_TURN_SECRET", "x"}}), 100);
  ASSERT_TRUE(g);
  // The setting splits into " a ", " ", "b" and ""; trimming leaves two that are not empty.
  EXPECT_EQ(g->urls, (std::vector<std::string>{"a", "b"}));
  // No TTL is set, so the default applies: 100 + 3600.
  EXPECT_EQ(g->username, "3700");
  // A secret with white space around it signs like the bare one.
  auto padded = turn_grant(env_of({{"QUARN_TURN_URL", "a"}, {"QUARN_TURN_SECRET", " x\t"}, {"QUARN_TURN_TTL", "+5"}}), 100);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->username, "105");
  EXPECT_EQ(padded->credential, turn_rest_credentials("x", 5, 100).credential);
}

TEST(TurnGrant, NoGrantWithoutUrlsOrSecret) {
  // A list made only of blanks and commas counts as no URL, just as a blank secret below counts as
  // none.
  EXPECT_FALSE(turn_grant(env_of({{"QUARN_TURN_URL", " , ,"}, {"QUARN_TURN_SECRET", "x"}}), 1));
  EXPECT_FALSE(turn_grant(env_of({{"QUARN_TURN_URL", "a"}}), 1));
  EXPECT_FALSE(turn_grant(env_of({{"QUARN_TURN_URL", "a"}, {"QUARN_TURN_SECRET", " \t "}}), 1));
  EXPECT_FALSE(turn_grant(env_of({{"QUARN_TURN_SECRET", "x"}}), 1));
}

TEST(TurnGrant, FrameListsItsMembersInByteOrder) {
  TurnConfig g{{"turn:a"}, "10", "Y3JlZA=="};
  // Comparing the whole string pins the payload's order (credential, urls, username) as well as
  // the outer one (type, code, payload).
  EXPECT_EQ(turn_frame("K", g),
            R"({"type":"turn","code":"K","payload":{"credential":"Y3JlZA==","urls":["turn:a"],"username":"10"}})");
}

TEST(TurnGrant, CoturnWithTheSameSecretAcceptsTheGrant) {
  testing::Coturn turn("shared-secret-for-grants");
  ASSERT_TRUE(turn.ok()) << turn.error();
  // coturn judges the expiry by real time, so a made-up time would not do here.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto g = turn_grant(env_of({{"QUARN_TURN_URL", turn.url()}, {"QUARN_TURN_SECRET", turn.secret()}}), now);
  ASSERT_TRUE(g);
  // The user name is fixed and only the password varies, so the two runs differ in nothing else.
  auto allocate = [&](const std::string& password) {
    return testing::run_command({"turnutils_uclient", "-y", "-n", "1", "-u", g->username, "-w", password, "-p",
                                 std::to_string(turn.port()), "127.0.0.1"},
                                {}, std::chrono::seconds(30));
  };
  auto ok = allocate(g->credential);
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  // The same user name with another secret's credential is turned away.
  auto bad = allocate(turn_rest_credentials("another secret", 0, std::stoull(g->username)).credential);
  // A TTL of 0 added to the expiry gives the same user name again, so the refusal comes from the
  // secret alone.
  EXPECT_NE(bad.exit_code, 0) << bad.output;
}

}  // namespace
}  // namespace quarn::hub
