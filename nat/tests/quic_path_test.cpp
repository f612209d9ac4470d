// The QUIC path without network namespaces: its settings and switches, the handshake over in-memory
// links handed in through the ICE-connect seam (pins, the listener's wait, the missing security
// code), and the signalling relay through the stub hub, up to its loss.

#include <gtest/gtest.h>

#include "core/settings/security_profile.hpp"
#include "nat/quic_path.hpp"
#include "nat/route.hpp"
#include "nat/tests/link_support.hpp"
#include "nat/tests/quic_path_support.hpp"
#include "nat/tests/relay_support.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::relay;
using namespace testing::quic_path;
using testing::eventually;
using testing::ScopedEnv;
using testing::StubHub;

// Every rejected or missing value comes back as 0, and bind_subflow_socket takes 0 as a request
// for an ephemeral port. A bad setting therefore costs the fixed port, not the socket.
TEST(QuicPathSettings, McUdpPortTakesAPlainDecimalUpTo65535) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t port;
  };
  // Blanks around the number and one leading plus are accepted, so " 70 " gives 70, but a sign
  // without digits or a trailing letter rejects the whole text. The twenty nines exceed any 64-bit
  // integer and must give 0 as 65536 does, not a wrapped or clamped port.
  const Case cases[] = {{"+4000", 4000}, {" 70 ", 70},  {"65535", 65535}, {"65536", 0}, {"-1", 0}, {"-", 0},
                        {"+", 0},        {"", 0},       {"  ", 0},        {"abc", 0},   {"12a", 0}, {std::nullopt, 0},
                        {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(mc_udp_port_setting(c.value), c.port) << (c.value ? *c.value : "<unset>");
}

TEST(QuicPathSettings, DirectUpgradeIsOffOnlyForFalseOffAndZero) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  // The value is compared as text after trimming and case folding, not read as a number or a
  // general boolean: "0" turns the upgrade off, while "00" and "no" leave it on. Unset and empty
  // both mean on.
  const Case cases[] = {{std::nullopt, true}, {" Off ", false}, {"OFF", false}, {"false", false}, {"FaLsE", false},
                        {"0", false},         {"no", true},      {"", true},     {"1", true},       {"00", true}};
  for (const auto& c : cases) EXPECT_EQ(direct_upgrade_setting(c.value), c.on) << (c.value ? *c.value : "<unset>");
}

// The sender dials and the receiver listens, so each switch belongs to one role. The upgrade and
// multiconnect exclude each other, and a forced relay turns both off.
TEST(QuicPathSettings, SwitchesFollowRoleModeAndRelay) {
  ConnectOptions plain, multi, relay, multi_relay;
  multi.multiconnect = true;
  relay.force_relay = true;
  multi_relay.multiconnect = multi_relay.force_relay = true;
  // Raw variable text, blanks and capitals included: quic_path_switches does the parsing itself.
  const std::optional<std::string_view> off = " Off ";

  auto s = quic_path_switches(Role::Sender, plain, std::nullopt);
  EXPECT_TRUE(s.dialer && s.upgrade_dialer && !s.upgrade_listener && !s.multiconnect_dialer);
  auto v = quic_path_switches(Role::Receiver, plain, std::nullopt);
  // Extra subflows are dialled towards the receiver, so it is the one that needs a UDP socket of
  // its own. With the upgrade off and no multiconnect, nobody would dial that socket and none is
  // wanted.
  EXPECT_TRUE(!v.dialer && v.upgrade_listener && v.needs_subflow_socket());
  EXPECT_FALSE(quic_path_switches(Role::Receiver, plain, off).needs_subflow_socket());
  EXPECT_FALSE(quic_path_switches(Role::Sender, plain, off).upgrade_dialer);
  EXPECT_TRUE(quic_path_switches(Role::Sender, plain, "no").upgrade_dialer);

  // Multiconnect and a forced relay make the variable irrelevant.
  for (auto env : {std::optional<std::string_view>(), off}) {
    auto md = quic_path_switches(Role::Sender, multi, env);
    EXPECT_TRUE(md.multiconnect_dialer && !md.upgrade_dialer);
    auto ml = quic_path_switches(Role::Receiver, multi, env);
    EXPECT_TRUE(ml.multiconnect_listener && !ml.upgrade_listener && ml.needs_subflow_socket());
    // multi_relay sets both options, which shows that the forced relay wins over multiconnect for
    // either role.
    for (const auto& o : {relay, multi_relay}) {
      for (auto role : {Role::Sender, Role::Receiver}) {
        auto r = quic_path_switches(role, o, env);
        EXPECT_FALSE(r.multiconnect_dialer || r.multiconnect_listener || r.upgrade_dialer || r.upgrade_listener);
      }
    }
  }
}

TEST(QuicPathSettings, TurnGrantReplacesTheCallersListWhenItHasUrls) {
  const std::vector<TurnServer> caller = {{"turn:caller", "cu", "cc"}};
  EXPECT_EQ(turn_servers_for(std::nullopt, caller), caller);
  // A grant without URLs counts as no grant: its "gu" and "gc" are dropped and the caller's server
  // stays.
  EXPECT_EQ(turn_servers_for(TurnConfig{{}, "gu", "gc"}, caller), caller);
  // One grant with two URLs unfolds into two servers in the same order, each repeating the grant's
  // user and credential. The caller's entry is replaced, not appended to.
  const std::vector<TurnServer> granted = {{"turn:a", "gu", "gc"}, {"turns:b", "gu", "gc"}};
  EXPECT_EQ(turn_servers_for(TurnConfig{{"turn:a", "turns:b"}, "gu", "gc"}, caller), granted);
  EXPECT_EQ(turn_servers_for(TurnConfig{{"turn:a", "turns:b"}, "gu", "gc"}, {}), granted);
}

// A namespace of our own, so fixed ports cannot collide with anything.
TEST(QuicPathSettings, SubflowSocketBindsTheConfiguredPort) {
  if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  testing::NetNamespaces net;
  const std::string ns = net.add("qp");
  for (auto [text, port] : {std::pair{"+4000", 4000}, std::pair{" 70 ", 70}}) {
    const std::uint16_t wanted = mc_udp_port_setting(text);
    // A socket belongs to the network namespace its thread is in when it is created, so the thread
    // enters the namespace first and binds second. Doing this on a separate thread leaves the
    // test's own thread where it was.
    auto bound = testing::on_sandboxed_thread([&] { return testing::enter_netns(ns); },
                                              [&]() -> std::uint16_t {
                                                auto s = bind_subflow_socket(wanted);
                                                // Zero marks a failed bind; it can equal neither
                                                // 4000 nor 70, so the comparison below fails.
                                                if (!s) return 0;
                                                sockaddr_in6 a{};
                                                socklen_t len = sizeof a;
                                                ::getsockname(s->fd(), reinterpret_cast<sockaddr*>(&a), &len);
                                                return ntohs(a.sin6_port);
                                              });
    EXPECT_EQ(bound, port);
  }
  // This loop runs in the test's ordinary namespace. That is no risk of collision, because each
  // text parses to port 0 and the kernel picks a free one.
  for (const char* text : {"65536", "-1", "-", "", "x"}) {
    auto s = bind_subflow_socket(mc_udp_port_setting(text));
    ASSERT_TRUE(s);
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    ::getsockname(s->fd(), reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_NE(ntohs(a.sin6_port), 0) << text;  // an ephemeral port
  }
}

TEST(QuicPathSettings, IceInputCarriesTheDerivedValues) {
  StubHub hub;
  Runtime rt{2};
  Room r{hub, rt, "qp-input"};
  QuicPathInput in;
  in.client = r.join(Role::Receiver);
  in.identity.fingerprint = std::string(64, 'f');
  in.options.no_fallback = true;
  in.options.force_turn = true;
  in.options.mobile = true;
  in.options.turn_servers = {{"turn:caller", "u", "c"}};
  in.options.security.enforce_verification = true;
  {
    // A variable holding only blanks is treated as unset: the result must be a default STUN URL,
    // not the blanks and not an empty string.
    ScopedEnv stun("QUARN_STUN_URL", "   ");
    auto ice = ice_input_for(in, quic_path_switches(Role::Receiver, in.options, std::nullopt), 3);
    EXPECT_NE(ice.stun_url, "");
    EXPECT_NE(ice.stun_url.find_first_not_of(' '), std::string::npos);
    EXPECT_TRUE(ice.stun_url.starts_with("stun:")) << ice.stun_url;
    EXPECT_EQ(ice.turn_servers, in.options.turn_servers);
    // The option is stored the other way round: no_fallback = true becomes relay_fallback = false.
    EXPECT_FALSE(ice.relay_fallback);
    EXPECT_TRUE(ice.force_turn && ice.mobile && ice.require_verify);
    EXPECT_FALSE(ice.direct_only);
    // The 3 passed as the last argument to ice_input_for arrives here unchanged.
    EXPECT_EQ(ice.mc_paths, 3);
    EXPECT_EQ(ice.local_fingerprint, std::string(64, 'f'));
  }
  // The transfer's own level and switch decide.
  struct Case {
    SecurityOptions security;
    bool require_verify, direct_only;
  };
  // Verification is required when either the switch or the Paranoid profile asks for it, so Simple
  // with the switch on requires it and Paranoid does so with the switch off. Only Paranoid also
  // restricts the transfer to direct paths.
  for (const Case& c : {Case{{SecurityProfile::Standard, false}, false, false},
                        Case{{SecurityProfile::Simple, true}, true, false},
                        Case{{SecurityProfile::Paranoid, false}, true, true}}) {
    in.options.security = c.security;
    const auto ice = ice_input_for(in, {}, 0);
    EXPECT_EQ(ice.require_verify, c.require_verify) << static_cast<int>(c.security.profile);
    EXPECT_EQ(ice.direct_only, c.direct_only) << static_cast<int>(c.security.profile);
  }
  {
    // Blanks around a real URL are trimmed before use.
    ScopedEnv stun("QUARN_STUN_URL", " stun:10.99.1.1:3478 ");
    EXPECT_EQ(ice_input_for(in, {}, 0).stun_url, "stun:10.99.1.1:3478");
  }
}

// Two peers whose ICE connect is replaced by crossed in-memory links.
struct SeamedPath : HubFixture {
  Pair ids;
  // The fixture's own references to the two ends; TearDown counts on there being exactly one for
  // each.
  std::shared_ptr<testing::ScriptedLink> sender_link, receiver_link;

  void SetUp() override { std::tie(sender_link, receiver_link) = testing::crossed_links(); }
  // The pumps hold the links until their sockets are gone, and those go with the connections.
  void TearDown() override {
    // A count of 1 means that only the fixture still holds the link. The sessions are locals of
    // the test body and already gone by now, but the pumps end asynchronously, so the count is
    // polled. A test that leaves a connection open elsewhere fails here.
    EXPECT_TRUE(eventually([&] { return sender_link.use_count() == 1 && receiver_link.use_count() == 1; }));
    HubFixture::TearDown();
  }

  // What the seam of one side gives back.
  static IceConnectResult result_over(std::shared_ptr<PacketLink> link, std::string peer_fp, std::string code) {
    IceConnectResult r;
    r.link = std::move(link);
    r.peer_fingerprint = std::move(peer_fp);
    r.security_code = std::move(code);
    // Relayed with turn left unset is what route_label names "ws-relay"; with turn set it would be
    // "quic-turn". No addresses are filled in, so the session's ipv6 is None.
    r.relayed = true;
    r.relay_limited = std::make_shared<std::atomic<bool>>(false);
    return r;
  }

  QuicPathSeams seams_giving(IceConnectResult result) {
    QuicPathSeams s;
    s.timing.listener_wait = 30s;
    // The lambda holds its own copy of the result, link included, and returns a copy on each call.
    // The coroutine reads that capture through the closure, so the closure must live until the
    // coroutine has finished.
    s.ice_connect = [result](asio::any_io_executor, IceConnectInput, IceConnectSeams)
        -> asio::awaitable<Result<IceConnectResult>> { co_return result; };
    return s;
  }

  // `id` is the certificate this side presents, while the one it expects from its peer comes from
  // the seam's result. Tests make the two disagree to provoke a pin failure. The call returns at
  // once: start both sides before finishing either, as a handshake needs both.
  std::future<Result<EstablishedSession>> start(Room& r, Role role, const TlsIdentity& id, QuicPathSeams seams) {
    QuicPathInput in;
    in.client = r.join(role);
    in.identity = id;
    return testing::start(rt, connect_quic_path(rt.executor(), std::move(in), std::move(seams)));
  }

  // Gives a failed comparison something readable when the connection unexpectedly succeeded, where
  // reading error() would be wrong.
  static std::string error_of(Result<EstablishedSession>& r) { return r ? std::string("<success>") : r.error().message; }
};

TEST_F(SeamedPath, RelayedLinkGivesOneConnectionThatMovesStreams) {
  auto r = room("qp-relayed");
  // Each side's result names the other's fingerprint, as the exchanged offers would.
  auto sf = start(r, Role::Sender, ids.sender, seams_giving(result_over(sender_link, ids.receiver.fingerprint, "01234567")));
  auto vf = start(r, Role::Receiver, ids.receiver, seams_giving(result_over(receiver_link, ids.sender.fingerprint, "01234567")));
  auto s = testing::finish(sf, 60s);
  auto v = testing::finish(vf, 60s);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(s->sas, "01234567");
  EXPECT_EQ(s->peer_fingerprint, ids.receiver.fingerprint);
  EXPECT_EQ(v->peer_fingerprint, ids.sender.fingerprint);
  EXPECT_EQ(s->role, Role::Sender);
  EXPECT_EQ(v->role, Role::Receiver);
  EXPECT_EQ(s->ipv6, PathIpv6::None);
  EXPECT_EQ(route_label(*s), "ws-relay");
  EXPECT_EQ(s->conn->subflow_count(), 1u);
  EXPECT_TRUE(s->conn->subflows().empty());  // a single connection, never a bond
  EXPECT_EQ(s->conn->peer_fingerprint(), ids.receiver.fingerprint);
  EXPECT_EQ(v->conn->peer_fingerprint(), ids.sender.fingerprint);
  // The payloads are 300,000 and 300,001 bytes. move_streams stops at the first stream that fails,
  // so two slots back mean both arrived intact.
  auto slots = testing::run(rt, move_streams(*s->conn, *v->conn, 2, 300'000), 60s);
  EXPECT_EQ(slots.size(), 2u);
  s->conn->close(0, {});
  v->conn->close(0, {});
  // The connections go in as parameters, which the coroutine's frame keeps alive; captures would
  // belong to the temporary lambda.
  testing::run(rt, [](std::shared_ptr<const DataConn> a, std::shared_ptr<const DataConn> b) -> asio::awaitable<bool> {
    co_await a->closed();
    co_await b->closed();
    co_return true;
  }(s->conn, v->conn));
}

TEST_F(SeamedPath, ACertificateOtherThanTheOffersFailsBothHandshakes) {
  auto r = room("qp-pin");
  auto stranger = make_self_signed_cert();
  ASSERT_TRUE(stranger);
  // The receiver presents a certificate its offer did not name.
  auto sf = start(r, Role::Sender, ids.sender, seams_giving(result_over(sender_link, ids.receiver.fingerprint, "01234567")));
  auto vf = start(r, Role::Receiver, *stranger, seams_giving(result_over(receiver_link, ids.sender.fingerprint, "01234567")));
  auto s = testing::finish(sf, 60s);
  auto v = testing::finish(vf, 60s);
  EXPECT_TRUE(error_of(s).starts_with("quic dial: ")) << error_of(s);
  EXPECT_TRUE(error_of(v).starts_with("quic accept: ")) << error_of(v);
}

// The receiver refuses the sender's certificate after the sender's side of the handshake is done:
// the dial still fails rather than handing out a connection the peer never accepted.
TEST_F(SeamedPath, ADialerCertificateOtherThanTheOffersFailsBothHandshakes) {
  auto r = room("qp-pin-dialer");
  auto stranger = make_self_signed_cert();
  ASSERT_TRUE(stranger);
  // The receiver's certificate matches here, so the dialer has nothing to object to; the mismatch
  // is seen only by the listener.
  auto sf = start(r, Role::Sender, *stranger, seams_giving(result_over(sender_link, ids.receiver.fingerprint, "01234567")));
  auto vf = start(r, Role::Receiver, ids.receiver, seams_giving(result_over(receiver_link, ids.sender.fingerprint, "01234567")));
  auto s = testing::finish(sf, 90s);
  auto v = testing::finish(vf, 90s);
  EXPECT_TRUE(error_of(s).starts_with("quic dial: ")) << error_of(s);
  EXPECT_TRUE(error_of(v).starts_with("quic accept: ")) << error_of(v);
}

TEST_F(SeamedPath, ListenerWhosePeerNeverDialsGivesTheWaitingText) {
  auto r = room("qp-silent");
  auto seams = seams_giving(result_over(receiver_link, ids.sender.fingerprint, "01234567"));
  // Only the receiver is started, on a working link, so this wait is what ends the attempt. It
  // must stay well below the 60 s allowed to finish.
  seams.timing.listener_wait = 100ms;
  auto vf = start(r, Role::Receiver, ids.receiver, std::move(seams));
  auto v = testing::finish(vf, 60s);
  EXPECT_EQ(error_of(v), PEER_NEVER_DIALED_TEXT);
}

// The side without a code fails; its peer may see the connection refused or closed, whatever it is.
TEST_F(SeamedPath, MissingSecurityCodeFailsAfterASuccessfulHandshake) {
  for (const bool sender_lacks : {true, false}) {
    SCOPED_TRACE(sender_lacks ? "sender" : "receiver");
    // The second round needs unused links. Reassigning drops the fixture's hold on the first pair,
    // so TearDown checks only the last one.
    std::tie(sender_link, receiver_link) = testing::crossed_links();
    auto r = room(sender_lacks ? "qp-nosas-s" : "qp-nosas-r");
    // Both fingerprints are right in either round, so the handshake itself can complete and the
    // empty code is the one thing wrong.
    auto sf = start(r, Role::Sender, ids.sender,
                    seams_giving(result_over(sender_link, ids.receiver.fingerprint, sender_lacks ? "" : "01234567")));
    auto vf = start(r, Role::Receiver, ids.receiver,
                    seams_giving(result_over(receiver_link, ids.sender.fingerprint, sender_lacks ? "01234567" : "")));
    auto s = testing::finish(sf, 60s);
    auto v = testing::finish(vf, 60s);
    EXPECT_EQ(error_of(sender_lacks ? s : v), NO_COMMITTED_SAS_TEXT);
    // The side that had a code may hold a live connection; closing it lets its link go before
    // TearDown counts references.
    for (auto* ok : {&s, &v})
      if (*ok) (*ok)->conn->close(0, {});
  }
}

TEST_F(SeamedPath, ForcedRelayThroughTheHubEndsWithLinkClosedWhenTheRelayIsDisabled) {
  auto r = room("qp-ws");
  QuicPathInput s_in, v_in;
  s_in.client = r.join(Role::Sender);
  v_in.client = r.join(Role::Receiver);
  ASSERT_TRUE(hub.wait_for_joins(2));
  s_in.identity = ids.sender;
  v_in.identity = ids.receiver;
  s_in.options.force_relay = v_in.options.force_relay = true;
  // No seams are passed, so the real connect runs through the stub hub and the fixture's in-memory
  // links stay unused.
  auto sf = testing::start(rt, connect_quic_path(rt.executor(), s_in));
  auto vf = testing::start(rt, connect_quic_path(rt.executor(), v_in));
  auto s = testing::finish(sf, 120s);
  auto v = testing::finish(vf, 120s);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(v) << v.error().message;
  // Neither code is injected here: both sides arrive at theirs through the signalling, and they
  // must agree.
  EXPECT_EQ(s->sas, v->sas);
  EXPECT_EQ(route_label(*s), "ws-relay");
  EXPECT_EQ(route_label(*v), "ws-relay");
  EXPECT_EQ(s->ipv6, PathIpv6::None);
  EXPECT_TRUE(s->relayed && !s->turn);
  // Neither side advertised extra paths or a subflow port (zero values are left out).
  std::size_t reveals = 0;
  for (const auto& f : hub.frames()) {
    // Binary frames and other rooms' frames are skipped. The search below works on the raw JSON
    // text, so it depends on there being no space after the colon.
    if (f.code != r.code || f.binary) continue;
    if (f.data.find("\"type\":\"offer\"") == std::string::npos && f.data.find("\"type\":\"answer\"") == std::string::npos)
      continue;
    ++reveals;
    EXPECT_EQ(f.data.find("mc_udp_port"), std::string::npos) << f.data;
    EXPECT_EQ(f.data.find("mc_paths"), std::string::npos) << f.data;
  }
  // Exactly one offer and one answer; without this count the checks in the loop could pass by
  // matching no frame at all.
  EXPECT_EQ(reveals, 2u);
  auto slots = testing::run(rt, move_streams(*s->conn, *v->conn, 1, 200'000), 120s);
  EXPECT_EQ(slots.size(), 1u);

  // The hub stops relaying for the receiver: its pump ends, and the watch closes the connection.
  r.to(Role::Receiver, StubHub::error_frame(r.code, "data relay disabled"));
  testing::run(rt, [](std::shared_ptr<const DataConn> c) -> asio::awaitable<bool> {
    co_await c->closed();
    co_return true;
  }(v->conn), 60s);
  // A connection closed from its own side reports plain "closed"; the code and reason appear only
  // at the peer.
  EXPECT_EQ(v->conn->quic_connection()->close_reason(), std::optional<std::string>("closed"));
  // The close still goes out through the hub, so the sender learns the code and the reason.
  testing::run(rt, [](std::shared_ptr<const DataConn> c) -> asio::awaitable<bool> {
    co_await c->closed();
    co_return true;
  }(s->conn), 90s);
  // Reads as the prefix for a remote close, then code 0, then the reason "link closed" given by
  // the receiver's watch.
  EXPECT_EQ(s->conn->quic_connection()->close_reason(), std::optional<std::string>("closed by peer: 0: link closed"));
  s->conn->close(0, {});
}

}  // namespace
}  // namespace quarn
