// STUN and TURN URLs as the ICE connect reads them, and the server list it builds from them.

#include <gtest/gtest.h>

#include "nat/connect.hpp"
#include "nat/ice_url.hpp"
#include "signal/tests/client_support.hpp"

namespace quarn {
namespace {

// Covers the way from URL text to the server list ICE gathers with. parse_ice_url splits one URL
// into scheme, host, port and transport, the environment readers supply the STUN URL and the
// timeouts, and build_ice_servers combines a STUN URL with TURN grants into a plan. The plan tests
// run that builder to its end on a Runtime of their own and collect what it reports, so plan and
// lines are checked together. A malformed STUN URL fails the whole call, while a bad TURN URL or a
// STUN name that does not resolve costs only that server and one line.
TEST(IceUrl, ParsesTheForms) {
  struct Case {
    std::string url;
    IceServerUrl want;
  };
  // The rows fix the defaults: no port means 3478 for stun: and 5349 for stuns: and turns:. With
  // no transport query only turns: becomes TCP; stuns: stays UDP. The scheme matches in either
  // case, and an IPv6 host loses its brackets, so "[2001:db8::1]" is stored as "2001:db8::1".
  const std::vector<Case> cases = {
      {"stun:stun.example.org", {IceUrlScheme::Stun, "stun.example.org", 3478, IceUrlTransport::Udp}},
      {"STUN:10.0.0.1:19302", {IceUrlScheme::Stun, "10.0.0.1", 19302, IceUrlTransport::Udp}},
      {"stuns:[2001:db8::1]", {IceUrlScheme::Stuns, "2001:db8::1", 5349, IceUrlTransport::Udp}},
      {"turn:turn.example.org:3479?transport=udp", {IceUrlScheme::Turn, "turn.example.org", 3479, IceUrlTransport::Udp}},
      {"turn:[::1]:3478?transport=tcp", {IceUrlScheme::Turn, "::1", 3478, IceUrlTransport::Tcp}},
      {"turns:turn.example.org", {IceUrlScheme::Turns, "turn.example.org", 5349, IceUrlTransport::Tcp}},
  };
  for (const auto& c : cases) {
    auto got = parse_ice_url(c.url);
    // Stops at the first row that fails to parse, since the comparison below dereferences the
    // result.
    ASSERT_TRUE(got) << c.url << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(IceUrl, RefusesMalformedUrlsWithAReason) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The order of the checks decides the reason: in "turn::3478" nothing stands before the colon,
  // so the host is reported and not the port. Ports must lie in 1 to 65535 and be digits
  // throughout, so "34x" is not read as 34. turns: refuses the udp transport that turn: accepts.
  const std::vector<Case> cases = {
      {"stun.example.org", "missing scheme"},
      {"http://example.org", "unknown scheme \"http\""},
      {"turn:", "missing host"},
      {"turn::3478", "missing host"},
      {"turn://host:3478", "unexpected \"//\" after the scheme"},
      {"turn:user@host", "user information is not allowed"},
      {"turn:host:0", "invalid port \"0\""},
      {"turn:host:70000", "invalid port \"70000\""},
      {"turn:host:34x", "invalid port \"34x\""},
      {"turn:host:", "empty port"},
      {"turn:[::1", "unterminated IPv6 literal"},
      {"turn:[nope]:3478", "invalid IPv6 literal \"nope\""},
      {"turn:host?transport=sctp", "unsupported transport \"sctp\""},
      {"turns:host?transport=udp", "unsupported transport \"udp\""},
      {"turn:host?foo=bar", "unknown query \"foo=bar\""},
      {"stun:host?transport=udp", "a query is not allowed in a STUN URL"},
      {"turn:bad host", "invalid host \"bad host\""},
  };
  for (const auto& c : cases) {
    auto got = parse_ice_url(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message, c.want) << c.url;
    // The kind is the same for every refusal; only the message tells them apart.
    EXPECT_EQ(got.error().kind, ErrorKind::Invalid) << c.url;
  }
}

TEST(IceUrl, StunUrlFromTheEnvironmentFallsBackToTheBuiltIn) {
  {
    // The inner scope ends this setting before the next one changes the same variable.
    testing::ScopedEnv env("QUARN_STUN_URL", "  stun:10.1.2.3:3478 ");
    EXPECT_EQ(stun_url_from_env(), "stun:10.1.2.3:3478");
  }
  // A value of blanks alone counts as unset and gives the built-in URL.
  testing::ScopedEnv blank("QUARN_STUN_URL", "   ");
  const auto builtin = stun_url_from_env();
  // The built-in is held to its form, not its text: it must parse and be plain stun:, because
  // build_ice_servers refuses other schemes and would then fail by default.
  auto parsed = parse_ice_url(builtin);
  ASSERT_TRUE(parsed) << builtin;
  EXPECT_EQ(parsed->scheme, IceUrlScheme::Stun);
}

TEST(IceServers, NoneAsksForNoStunServerAndKeepsTheRelays) {
  Runtime rt{2};
  std::vector<std::string> lines;
  auto report = [&lines](const std::string& l) { lines.push_back(l); };
  testing::ScopedEnv env("QUARN_STUN_URL", " none ");
  // The reader only trims the word and passes it on; it is build_ice_servers that takes "none" as
  // a wish for no STUN server instead of a URL without a scheme.
  ASSERT_EQ(stun_url_from_env(), "none");
  auto plan = testing::run(rt, build_ice_servers(stun_url_from_env(), {{"turn:10.0.0.2:3479", "u1", "c1"}}, report));
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->stun);
  ASSERT_EQ(plan->relays.size(), 1u);
  EXPECT_EQ(plan->relays[0].address, "10.0.0.2");
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST(IceServers, BadStunFailsAndBadTurnIsSkippedWithALine) {
  Runtime rt{2};
  std::vector<std::string> lines;
  auto report = [&lines](const std::string& l) { lines.push_back(l); };
  // The parser's own reason follows the "ice stun url: " prefix.
  auto bad_stun = testing::run(rt, build_ice_servers("stun:", {}, report));
  ASSERT_FALSE(bad_stun);
  EXPECT_EQ(bad_stun.error().message, "ice stun url: missing host");
  // This URL is well formed, so the refusal comes from the scheme check and not from the parser.
  auto turn_as_stun = testing::run(rt, build_ice_servers("turn:10.0.0.1", {}, report));
  ASSERT_FALSE(turn_as_stun);
  EXPECT_EQ(turn_as_stun.error().message, "ice stun url: only stun: URLs are supported");

  // The second grant fails in the parser and the fourth parses but has the wrong scheme. The first
  // and third stay in their order, so relays[1] is the grant of u3.
  std::vector<TurnServer> turn = {{"turn:10.0.0.2:3479", "u1", "c1"},
                                  {"turn://10.0.0.3", "u2", "c2"},
                                  {"turns:[fd00::1]", "u3", "c3"},
                                  {"stun:10.0.0.4", "u4", "c4"}};
  auto plan = testing::run(rt, build_ice_servers("stun:10.0.0.1:19302", turn, report));
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->stun, (std::pair<std::string, std::uint16_t>{"10.0.0.1", 19302}));
  ASSERT_EQ(plan->relays.size(), 2u);
  EXPECT_EQ(plan->relays[0].address, "10.0.0.2");
  EXPECT_EQ(plan->relays[0].port, 3479);
  EXPECT_EQ(plan->relays[0].username, "u1");
  EXPECT_EQ(plan->relays[0].credential, "c1");
  // turn: without a transport query means UDP, hence neither flag.
  EXPECT_FALSE(plan->relays[0].tcp || plan->relays[0].tls);
  EXPECT_EQ(plan->relays[1].address, "fd00::1");
  EXPECT_TRUE(plan->relays[1].tls);
  // One line for each skipped grant, in grant order and with its newline. It shows the URL and the
  // reason, but neither username nor credential.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[turn] ignoring bad TURN url turn://10.0.0.3: unexpected \"//\" after the scheme\n",
                       "[turn] ignoring bad TURN url stun:10.0.0.4: not a turn: or turns: URL\n"}));
}

// The grant comes from the hub: control characters in its URLs reach the line only escaped, so a
// hostile hub can neither clear the screen nor forge lines of its own.
TEST(IceServers, BadTurnUrlsAreShownEscaped) {
  Runtime rt{2};
  std::vector<std::string> lines;
  auto report = [&lines](const std::string& l) { lines.push_back(l); };
  // Each fails to parse, so no name is looked up.
  std::vector<TurnServer> turn = {{"turn://\x1b[2J\x1b]0;pwned\x07", "u", "c"},
                                  {"turn://x\nverification code (SAS): 12345678", "u", "c"},
                                  {"turn://h\xc2\x9b" "31m\xe2\x80\xae" "evil", "u", "c"}};
  auto plan = testing::run(rt, build_ice_servers("stun:10.0.0.1:19302", turn, report));
  ASSERT_TRUE(plan) << plan.error().message;
  // Losing every relay is no error: the call still succeeds with the STUN server alone.
  EXPECT_TRUE(plan->relays.empty());
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\x1b\x07\r"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line, its own end only
    // These two bytes are U+009B in UTF-8, a control character that some terminals treat like ESC
    // followed by "[". Escaping bytes below 0x20 alone would let it through.
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    // U+202E reverses the display order of the text after it.
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
  }
  EXPECT_EQ(lines[0], "[turn] ignoring bad TURN url turn://\\u{1b}[2J\\u{1b}]0;pwned\\u{7}: unexpected \"//\" after the scheme\n");
  EXPECT_NE(lines[1].find("turn://x\\u{a}verification code"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("h\\u{9b}31m\\u{202e}evil"), std::string::npos) << lines[2];
}

TEST(IceServers, StunHostThatDoesNotResolveIsLeftOutWithALine) {
  // Offline (or with a hub on the local network only) the built-in STUN name cannot resolve; ICE
  // must still gather host and relay candidates rather than fail the whole QUIC path.
  Runtime rt{2};
  std::vector<std::string> lines;
  std::vector<LineLevel> levels;
  // Taking the level as well lets the test check it; the text comes as a view and is copied to
  // outlast the call.
  auto report = [&](LineLevel level, std::string_view l) {
    lines.emplace_back(l);
    levels.push_back(level);
  };
  std::vector<TurnServer> turn = {{"turn:10.0.0.2:3479", "u1", "c1"}};
  // The .invalid top-level domain is reserved and never resolves, so the lookup fails with or
  // without a network.
  auto plan = testing::run(rt, build_ice_servers("stun:stun.example.invalid:3478", turn, report));
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->stun);
  ASSERT_EQ(plan->relays.size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  // Only the start and the end are compared, because the resolver's message between them differs
  // by system.
  EXPECT_TRUE(lines[0].starts_with("[ice] STUN server stun.example.invalid unavailable (resolve stun.example.invalid: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); gathering without it\n")) << lines[0];
  // A hint: it matters only if the transfer then fails.
  EXPECT_EQ(levels, std::vector<LineLevel>{LineLevel::Hint});
}

TEST(IceTimeouts, ReadFromTheEnvironment) {
  using std::chrono::milliseconds;
  {
    // A null value leaves the variable unset, so the defaults of 5000 and 13000 ms are what is
    // read.
    testing::ScopedEnv d("QUARN_ICE_DISCONNECTED_MS", nullptr);
    testing::ScopedEnv f("QUARN_ICE_FAILED_MS", nullptr);
    auto t = ice_timeouts_from_env();
    EXPECT_EQ(t.disconnected, milliseconds(5000));
    EXPECT_EQ(t.failed, milliseconds(13000));
  }
  {
    testing::ScopedEnv d("QUARN_ICE_DISCONNECTED_MS", " 2500 ");
    // Zero switches the limit off: the result is an empty optional, not a duration of 0 ms.
    testing::ScopedEnv f("QUARN_ICE_FAILED_MS", "0");
    auto t = ice_timeouts_from_env();
    EXPECT_EQ(t.disconnected, milliseconds(2500));
    EXPECT_EQ(t.failed, std::nullopt);
  }
  {
    testing::ScopedEnv d("QUARN_ICE_DISCONNECTED_MS", "junk");
    // The whole text must be a number: "2.5s" is not cut to 2 but replaced by the default.
    testing::ScopedEnv f("QUARN_ICE_FAILED_MS", "2.5s");
    auto t = ice_timeouts_from_env();
    EXPECT_EQ(t.disconnected, milliseconds(5000));
    EXPECT_EQ(t.failed, milliseconds(13000));
  }
}

}  // namespace
}  // namespace quarn
