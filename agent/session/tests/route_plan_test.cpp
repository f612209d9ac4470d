// The route policy table of session establishment, checked on the pure decision.

#include <gtest/gtest.h>

#include "agent/session/route_plan.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using T = TransportSetting;

// The member order matters: some tests fill it by position, so Flags{true, true, false} means
// force_relay and force_turn without no_fallback.
struct Flags {
  bool force_relay = false, force_turn = false, no_fallback = false;
};

// Options not named here, such as lan and multiconnect, keep their defaults until a test sets
// them.
ConnectOptions options_of(T transport, Flags f) {
  ConnectOptions o;
  o.transport = transport;
  o.force_relay = f.force_relay;
  o.force_turn = f.force_turn;
  o.no_fallback = f.no_fallback;
  return o;
}

// Stands in where the decision must not look at the machine's interfaces. A call is recorded as a
// test failure and answered with an empty list, so the test runs on to its other checks.
InterfaceResolver never_called() {
  return [](const std::vector<IpAddress>&) -> std::vector<LocalInterface> {
    ADD_FAILURE() << "interfaces resolved";
    return {};
  };
}

// Leaves out the last argument of plan_route, which turns on direct-only mode. An empty budget
// stands for an unset environment text.
Result<RouteDecision> plan(const ConnectOptions& o, Role role = Role::Sender, InterfaceResolver r = never_called(),
                           std::optional<std::string_view> budget = std::nullopt) {
  return plan_route(o, role, r, budget);
}

// LAN is decided before the other settings: Https with force_turn is an error without it, and
// multiconnect would bring a line or a resolver call, yet here each mix gives the same route.
TEST(RoutePlan, LanRunsOnlyDiscoveryWhateverElseIsSet) {
  for (T t : {T::Auto, T::Quic, T::Https}) {
    for (Flags f : {Flags{}, Flags{true, true, true}, Flags{false, true, false}}) {
      auto o = options_of(t, f);
      o.lan = true;
      o.multiconnect = true;
      auto d = plan(o);
      ASSERT_TRUE(d);
      ASSERT_TRUE(std::holds_alternative<LanRoute>(d->route));
      EXPECT_EQ(std::get<LanRoute>(d->route).limit, 30s);
      EXPECT_TRUE(d->lines.empty());
    }
  }
  auto o = options_of(T::Auto, {});
  o.lan = true;
  // A signal timeout replaces the 30s default as the limit of the discovery.
  o.signal_timeout = 7s;
  EXPECT_EQ(std::get<LanRoute>(plan(o)->route).limit, 7s);
}

struct LadderCase {
  T transport;
  Flags flags;
  std::vector<Rung> rungs;  // empty: the QUIC path with no plan
};

// On Auto, no_fallback drops the two relay rungs, force_turn leaves ICE alone, and force_relay
// leaves the ladder for the QUIC path. On Https the flags pick among the two HTTPS rungs, and the
// Quic rows get no ladder.
TEST(RoutePlan, PolicyTable) {
  using R = Rung;
  const std::vector<Rung> four = {R::Ice, R::Https, R::HttpsRelay, R::Relay};
  const std::vector<LadderCase> cases = {
      {T::Auto, {}, four},
      {T::Auto, {.force_relay = true}, {}},
      {T::Auto, {.force_relay = true, .force_turn = true}, {}},
      {T::Auto, {.force_relay = true, .no_fallback = true}, {}},
      {T::Auto, {.force_turn = true}, {R::Ice}},
      {T::Auto, {.force_turn = true, .no_fallback = true}, {R::Ice}},
      {T::Auto, {.no_fallback = true}, {R::Ice, R::Https}},
      {T::Quic, {}, {}},
      {T::Quic, {.force_turn = true, .no_fallback = true}, {}},
      // TLS over TCP alone: never the WebSocket relay, which carries QUIC.
      {T::Https, {}, {R::Https, R::HttpsRelay}},
      {T::Https, {.force_relay = true}, {R::HttpsRelay}},
      {T::Https, {.force_relay = true, .no_fallback = true}, {R::HttpsRelay}},
      {T::Https, {.no_fallback = true}, {R::Https}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "transport " << int(c.transport) << " relay " << c.flags.force_relay
                                      << " turn " << c.flags.force_turn << " nofb " << c.flags.no_fallback);
    auto d = plan(options_of(c.transport, c.flags));
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_TRUE(d->lines.empty());
    if (c.rungs.empty()) {
      EXPECT_TRUE(std::holds_alternative<QuicRoute>(d->route));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<LadderRoute>(d->route));
    const auto& p = std::get<LadderRoute>(d->route).plan;
    EXPECT_EQ(p.rungs, c.rungs);
    EXPECT_TRUE(p.interfaces.empty());
    // No budget text is passed, so these are the defaults: the HTTPS rung gets 8s when other kinds
    // of path share the ladder and 5s when the transport is Https.
    if (c.transport == T::Auto) {
      EXPECT_EQ(p.label, "auto");
      EXPECT_EQ(p.https_rung_limit, std::optional(8000ms));
    } else {
      EXPECT_EQ(p.label, "https");
      EXPECT_EQ(p.https_rung_limit, std::optional(5000ms));
    }
  }
}

// The paranoid profile: direct rungs only, no TURN (the caller's servers nor the hub's grant), and a
// policy that only relays has no route at all.
TEST(RoutePlan, DirectOnlyStaysOffEveryRelay) {
  using R = Rung;
  // The flags here do not ask for direct paths; the profile does. With no flags set, Auto gives
  // the same two rungs as no_fallback does in the policy table.
  const std::vector<LadderCase> cases = {
      {T::Auto, {}, {R::Ice, R::Https}},
      {T::Auto, {.no_fallback = true}, {R::Ice, R::Https}},
      {T::Quic, {}, {}},
      {T::Https, {}, {R::Https}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "transport " << int(c.transport) << " nofb " << c.flags.no_fallback);
    auto o = options_of(c.transport, c.flags);
    // A TURN server is configured so that the empty list below shows it was removed, not merely
    // absent.
    o.turn_servers = {TurnServer{"turn:turn.example:3478", "u", "p"}};
    auto d = plan_route(o, Role::Sender, never_called(), std::nullopt, true);
    ASSERT_TRUE(d) << d.error().message;
    // The tightened settings come back in the decision's own options, so whoever connects must go
    // on with those and not with the ones passed in. This matters most on the QUIC path, which has
    // no plan to carry direct_only.
    EXPECT_TRUE(d->options.no_fallback);
    EXPECT_TRUE(d->options.no_turn);
    EXPECT_TRUE(d->options.turn_servers.empty());
    if (c.rungs.empty()) {
      EXPECT_TRUE(std::holds_alternative<QuicRoute>(d->route));
      continue;
    }
    const auto& p = std::get<LadderRoute>(d->route).plan;
    EXPECT_EQ(p.rungs, c.rungs);
    EXPECT_TRUE(p.direct_only);
  }

  // Both flags demand a relay, which the profile forbids, so the plan fails on each transport.
  // Https with force_turn gets this text and not HTTPS_TURN_POLICY_TEXT, so the profile's check
  // comes first.
  for (T t : {T::Auto, T::Quic, T::Https}) {
    for (Flags f : {Flags{.force_relay = true}, Flags{.force_turn = true}}) {
      auto d = plan_route(options_of(t, f), Role::Receiver, never_called(), std::nullopt, true);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind, ErrorKind::Invalid);
      EXPECT_EQ(d.error().message, PARANOID_RELAY_POLICY_TEXT);
    }
  }

  // LAN mode meets the peer directly anyway; without the profile the options pass unchanged.
  auto lan = options_of(T::Auto, {});
  lan.lan = true;
  EXPECT_TRUE(std::holds_alternative<LanRoute>(plan_route(lan, Role::Sender, never_called(), std::nullopt, true)->route));
  auto d = plan(options_of(T::Auto, {}));
  EXPECT_FALSE(d->options.no_turn);
  EXPECT_FALSE(std::get<LadderRoute>(d->route).plan.direct_only);
}

TEST(RoutePlan, TurnOnlyHasNoPathOverHttpsBeforeAnyResolving) {
  for (Flags f : {Flags{.force_turn = true}, Flags{true, true, false}, Flags{true, true, true}}) {
    auto o = options_of(T::Https, f);
    // For a sender over HTTPS, multiconnect would call the resolver; with never_called in place,
    // the test also shows that the policy error comes before that.
    o.multiconnect = true;
    auto d = plan(o);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, HTTPS_TURN_POLICY_TEXT);
  }
}

// Plain Auto would give the ladder. With multiconnect it becomes the QUIC route, and the one line
// tells the user about the change.
TEST(RoutePlan, MulticonnectOnAutoTakesTheQuicPath) {
  auto o = options_of(T::Auto, {});
  o.multiconnect = true;
  auto d = plan(o);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<QuicRoute>(d->route));
  EXPECT_EQ(d->lines, std::vector<std::string>{std::string(MULTICONNECT_AUTO_LINE)});
}

TEST(RoutePlan, ReceiverWithMulticonnectOverHttpsBuildsNoInterfaces) {
  auto o = options_of(T::Https, {});
  o.multiconnect = true;
  // Addresses are given, yet a receiver neither resolves them nor puts them in its plan: bonding
  // is set up on the sending side.
  o.interfaces = {*IpAddress::parse("10.0.0.1"), *IpAddress::parse("10.0.1.1")};
  auto d = plan(o, Role::Receiver);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->lines.empty());
  EXPECT_TRUE(std::get<LadderRoute>(d->route).plan.interfaces.empty());
}

// Name and index are optional because the printed list shows their absence: a missing name becomes
// "?" and a missing index drops the "if#" part.
LocalInterface iface(std::optional<std::string> name, std::string_view ip, std::optional<std::uint32_t> index) {
  return LocalInterface{index, std::move(name), *SocketAddress::parse(ip, 0)};
}

TEST(RoutePlan, MulticonnectSenderOverHttpsResolvesItsInterfaces) {
  auto o = options_of(T::Https, {});
  o.multiconnect = true;
  o.interfaces = {*IpAddress::parse("10.0.0.1"), *IpAddress::parse("fd00::7")};
  std::vector<IpAddress> asked;
  std::vector<LocalInterface> give;
  // Captures by reference, so each plan sees the current content of give, and asked holds the
  // latest request.
  InterfaceResolver r = [&](const std::vector<IpAddress>& req) {
    asked = req;
    return give;
  };

  auto none = plan(o, Role::Sender, r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "multiconnect: none of the requested interfaces [10.0.0.1, fd00::7] are usable local addresses right now — "
            "run `quarn interfaces` to see what's available");
  EXPECT_EQ(asked, o.interfaces);

  // One usable link is no error: the plan goes on with it and a line warns that bonding will not
  // help.
  give = {iface("eth0", "10.0.0.1", 2)};
  auto one = plan(o, Role::Sender, r);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->lines, std::vector<std::string>{
                            "[multiconnect] only 1 usable interface(s) resolved — bonding needs ≥2 separate links to "
                            "help; continuing on the available one(s)\n"});
  EXPECT_EQ(std::get<LadderRoute>(one->route).plan.interfaces.size(), 1u);

  give = {iface("eth0", "10.0.0.1", 2), iface(std::nullopt, "fd00::7", std::nullopt), iface("wlan0", "10.9.0.3", {})};
  auto three = plan(o, Role::Sender, r);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->lines, std::vector<std::string>{"[multiconnect] bonding 3 interfaces: eth0 [10.0.0.1 if#2], "
                                                   "? [fd00::7], wlan0 [10.9.0.3]\n"});
  const auto& p = std::get<LadderRoute>(three->route).plan;
  EXPECT_EQ(p.interfaces.size(), 3u);
  EXPECT_EQ(p.rungs, (std::vector<Rung>{Rung::Https, Rung::HttpsRelay}));
}

TEST(RoutePlan, AutoHttpsBudgetFromTheEnvironmentText) {
  const std::optional<std::chrono::milliseconds> eight = 8000ms;
  // Blanks around the number and a single plus sign are accepted. Zero means no limit. Text that
  // is no number, is negative or exceeds 64 bits falls back to 8s. The largest 64-bit value still
  // parses but is cut to 100 years of 365 days, 3153600000000ms, which a signed duration can hold.
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::chrono::milliseconds>>> cases = {
      {"+2500", 2500ms},
      {"0", std::nullopt},
      {" 3000 ", 3000ms},
      {"+0", std::nullopt},
      {"18446744073709551615", std::chrono::milliseconds(100ll * 365 * 24 * 3600 * 1000)},
      {"-5", eight},
      {"+", eight},
      {"12a", eight},
      {"++5", eight},
      {"18446744073709551616", eight},
      {"", eight},
      {"   ", eight},
      {std::nullopt, eight},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(auto_https_budget(text), want) << (text ? *text : "(unset)");

  // Zero must reach the plan as no limit at all; a limit of 0ms would end the HTTPS rung at once.
  auto d = plan(options_of(T::Auto, {}), Role::Sender, never_called(), "0");
  EXPECT_EQ(std::get<LadderRoute>(d->route).plan.https_rung_limit, std::nullopt);
}

}  // namespace
}  // namespace quarn
