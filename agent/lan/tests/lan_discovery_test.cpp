// LAN discovery: the code-strength rule, the advertised list and interface choice, and discovery
// runs inside a network namespace the test creates (the multicast socket never opens on this
// machine's own interfaces).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/lan/lan_beacon.hpp"
#include "agent/lan/lan_discovery.hpp"
#include "agent/lan/lan_socket.hpp"
#include "core/runtime.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::NetNamespaces;

// Dereferences the parse result unchecked, so pass it only literals that are valid addresses.
IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// ---- code strength ----

TEST(LanCode, StrengthRule) {
  struct Row {
    std::string code;
    bool accepted;
  } rows[] = {
      {"abcdefghijklmnopqrstuvwxy", false},                 // 25 distinct characters: too short anyway
      {std::string(30, 'a'), false},                        // 0 bits
      {"ababababababababababababab", false},                // 26 characters, 26 bits
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", true},             // 30 distinct base32 characters
      {"AABBCCDDEEFFGGHHIIJJKKLLMMNNOO", true},             // none more than twice: 117 bits
      {"abb-abb-abb-abb-abb-abb-abb-abb-abb-abb-abb-abb", true},  // 47 characters, about 70 bits
      {"üüüüüüüüüüüüüüüüüüüü", false},                     // 40 bytes but 20 characters
  };
  // The rows check the length floor and the bit floor apart: 25 distinct characters fail on
  // length, while 30 times the same letter is long enough and fails with 0 bits.
  for (const auto& r : rows) {
    const auto got = check_lan_code(r.code);
    EXPECT_EQ(got.has_value(), r.accepted) << r.code;
    // A refused code must also carry the shared text; an accepted one has no error to read.
    if (!got) {
      EXPECT_EQ(got.error().message, LAN_WEAK_CODE_TEXT);
    }
  }
  // The rows above compare with the constant, so its wording is pinned here once, spelled out in
  // full.
  EXPECT_EQ(LAN_WEAK_CODE_TEXT,
            "LAN code is too weak — use a generated code or a 12-word phrase (it is the only secret protecting a "
            "LAN transfer)");
  // 13 of each letter make 1 bit per character, and 26 characters make 26 bits.
  EXPECT_DOUBLE_EQ(lan_code_strength_bits("ababababababababababababab"), 26.0);
  // 12 a's, 24 b's and 11 hyphens come to about 1.49 bits per character, and 47 characters to
  // about 69.95 bits, inside the tolerance of 1.
  EXPECT_NEAR(lan_code_strength_bits("abb-abb-abb-abb-abb-abb-abb-abb-abb-abb-abb-abb"), 70.0, 1.0);
  // Bytes that are not UTF-8 count one character each rather than breaking the count.
  EXPECT_DOUBLE_EQ(lan_code_strength_bits("\xff\xfe"), 2.0);
}

// ---- advertised list and interface ----

TEST(LanAdvertise, ListFromTheSettingOrTheMachine) {
  // The IPv6 address sits in the middle, so the expected lists also show that it is left out
  // without disturbing the order of the others.
  const std::vector<IpAddress> machine = {ip("192.168.1.20"), ip("2001:db8::1"), ip("10.0.0.1")};
  const IpAddress lan_if = ip("192.168.1.20");
  struct Row {
    // An unset value and a blank one both give the machine's own list. A value with text but no
    // usable address gives the LAN interface alone, as the "word" row shows.
    std::optional<std::string_view> env;
    std::vector<IpAddress> machine;
    std::string want;
  } rows[] = {
      {" 10.0.0.5 , word , 192.168.1.9 ", machine, "10.0.0.5:4242,192.168.1.9:4242"},
      {"   ", machine, "192.168.1.20:4242,10.0.0.1:4242"},
      {std::nullopt, machine, "192.168.1.20:4242,10.0.0.1:4242"},
      {"word", machine, "192.168.1.20:4242"},
      {"10.0.0.5:80,2001:db8::5", machine, "192.168.1.20:4242"},  // ports and IPv6 are not taken
      {std::nullopt, {ip("2001:db8::1")}, "192.168.1.20:4242"},
  };
  for (const auto& r : rows) EXPECT_EQ(lan_advertised_list(r.env, r.machine, lan_if, 4242), r.want) << r.env.value_or("(unset)");

  // A long setting is cut at a whole entry before the beacon's 255 bytes.
  std::string many;
  for (int i = 100; i < 130; ++i) many += fmt::format("10.0.0.{},", i);
  const std::string got = lan_advertised_list(many, machine, lan_if, 65535);
  EXPECT_LE(got.size(), 255u);
  EXPECT_TRUE(got.starts_with("10.0.0.100:65535,10.0.0.101:65535"));
  EXPECT_TRUE(got.ends_with(":65535"));
}

TEST(LanInterface, FirstIpv4OfTheListThenAUsablePhysicalOne) {
  const auto iface = [](std::string name, std::string_view addr, bool reachable, bool is_virtual) {
    return NetInterface{1, std::move(name), ip(addr), reachable, is_virtual};
  };
  // The IPv6 address in front is passed over, and the empty second argument shows that the
  // interface list is not needed once the first list has an IPv4 address.
  EXPECT_EQ(*choose_lan_interface({ip("2001:db8::1"), ip("10.0.0.7"), ip("192.168.0.2")}, {}), ip("10.0.0.7"));
  // Each of the first three interfaces fails for its own reason: lo is not reachable, docker0 is
  // virtual, eth0 has only an IPv6 address. That leaves wlan0.
  const std::vector<NetInterface> fallback = {iface("lo", "127.0.0.1", false, false),
                                              iface("docker0", "172.17.0.1", true, true),
                                              iface("eth0", "2001:db8::2", true, false),
                                              iface("wlan0", "10.1.2.3", true, false)};
  EXPECT_EQ(*choose_lan_interface({ip("2001:db8::1")}, fallback), ip("10.1.2.3"));
  const auto none = choose_lan_interface({}, {iface("lo", "127.0.0.1", false, false)});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no reachable LAN IPv4 interface for --lan discovery");
}

// ---- discovery inside a namespace ----

constexpr std::string_view CODE = "correct-horse-battery-staple-ab";
// Must differ from CODE and still pass the strength rule, because its test expects a discovery
// timeout and not the weak-code text.
constexpr std::string_view OTHER_CODE = "tricky-walrus-seventeen-lamps";

// A namespace with a veth pair between two of its own addresses; the first is the LAN interface.
struct LanNamespace {
  NetNamespaces nets;
  std::string ns;
  // Pass false to get a namespace without the veth pair, which the tests of early refusals need.
  explicit LanNamespace(bool with_link = true) {
    ns = nets.add("lan");
    if (with_link) nets.link(ns, "10.99.72.1/24", ns, "10.99.72.2/24");
  }
  // Runs `body` with a runtime whose threads (and so every socket they open) live in the namespace.
  template <class F>
  auto run(F body) {
    // The runtime is built inside the sandboxed thread after it has entered the namespace, because
    // on Linux a new thread starts in the network namespace of the thread that creates it. A
    // runtime made outside and passed in would open its sockets on the machine's own network.
    return testing::on_sandboxed_thread([this] { return testing::enter_netns(ns); }, [&] {
      Runtime rt{2};
      return body(rt);
    });
  }
};

// Awaits a task on the runtime with a bound that fails the test instead of hanging it.
template <class T>
std::optional<T> finish(Runtime& rt, asio::awaitable<T> task) {
  // The calling thread blocks on the future, so call this from outside the runtime's threads. An
  // exception thrown in the task comes out of the get() at the end.
  auto done = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    // The task is still pending here; stopping the runtime keeps it from running on while the test
    // unwinds with an empty result.
    rt.stop();
    return std::nullopt;
  }
  return done.get();
}

// A failed certificate is recorded as a test failure, and the test goes on with an empty identity.
TlsIdentity identity() {
  auto id = make_self_signed_cert();
  EXPECT_TRUE(id);
  return id.value_or(TlsIdentity{});
}

// Folds the three outcomes into one string, so a single comparison covers them. The bracketed
// words stand for "no error to show" and make an unexpected success or a hang visible in the
// failure output.
std::string error_of(const std::optional<Result<EstablishedSession>>& r) {
  if (!r) return "(unfinished)";
  if (*r) return "(connected)";
  return r->error().message;
}

// Sends `beacon` (window refreshed) every 100 ms until `stop` is set.
asio::awaitable<void> keep_announcing(std::shared_ptr<LanSocket> socket, LanBeaconKey key, LanBeacon beacon,
                                      std::shared_ptr<std::atomic<bool>> stop) {
  // Runs detached, so its parameters are taken by value: the shared pointers keep the socket and
  // the flag alive until the loop has seen the flag, which can be up to one pause after it was
  // set.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!*stop) {
    // Set again on each round, because readers check a beacon against the window of their own
    // current time and a run may cross from one window into the next.
    beacon.window = lan_time_window(std::chrono::system_clock::now());
    (void)socket->send(build_lan_beacon(key, beacon));
    pause.expires_after(100ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// lan_connect while a beacon of the test's own making goes out.
asio::awaitable<Result<EstablishedSession>> connect_while_announcing(std::shared_ptr<LanSocket> socket,
                                                                    LanBeaconKey key, LanBeacon beacon, Role role,
                                                                    std::chrono::milliseconds limit) {
  // Shared and not a local variable, since the announcer may still be in its 100 ms pause when
  // this coroutine has returned.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  // Spawned before the connect is awaited, so beacons go out while lan_connect listens. An
  // awaitable does not start until it is awaited, so creating `connecting` below begins nothing
  // yet.
  asio::co_spawn(ex, keep_announcing(socket, key, std::move(beacon), stop), asio::detached);
  auto connecting = lan_connect(limit, std::string(CODE), identity(), role);
  auto got = co_await std::move(connecting);
  *stop = true;
  co_return got;
}

// GTEST_SKIP returns from the function it stands in, so use this directly in a test body; inside a
// helper it would leave the helper alone.
#define SKIP_WITHOUT_NAMESPACES()                                                              \
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why

TEST(LanDiscovery, TwoSocketsShareThePortAndHearEachOther) {
  SKIP_WITHOUT_NAMESPACES();
  LanNamespace lan;
  const auto heard = lan.run([](Runtime& rt) {
    // Both sockets use the same address on purpose: the second could not open if the port were not
    // shared.
    auto a = lan_udp_socket(rt.executor(), ip("10.99.72.1"));
    auto b = lan_udp_socket(rt.executor(), ip("10.99.72.1"));
    // If a opened, the failure lies with b, so b's message is shown, and otherwise a's. The
    // message is evaluated only when the expectation fails, when one of the two does hold an
    // error.
    EXPECT_TRUE(a && b) << (a ? b.error().message : a.error().message);
    if (!a || !b) return std::vector<std::string>{};
    // Each sends a datagram naming itself and listens until it hears the other's.
    const auto hears = [](LanSocket& self, std::string me, std::string other) -> asio::awaitable<std::string> {
      const std::vector<std::uint8_t> hello(me.begin(), me.end());
      // Sending is repeated after each 200 ms of listening, so one lost datagram does not decide
      // the test.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        (void)self.send(hello);
        auto receiving = self.receive(200ms);
        auto got = co_await std::move(receiving);
        // Multicast loop-back can also bring a socket its own datagram, so text other than the
        // awaited name is passed over and the loop goes on.
        if (got && std::string(got->begin(), got->end()) == other) co_return other;
      }
      co_return std::string("nothing from ") + other;
    };
    // Socket a talks in the background while finish() blocks on socket b; run one after the other,
    // neither would have a partner. Both sockets outlive the coroutines that refer to them, as
    // this frame waits for both.
    auto from_b = asio::co_spawn(rt.executor(), hears(*a, "socket a", "socket b"), asio::use_future);
    auto from_a = finish(rt, hears(*b, "socket b", "socket a"));
    std::string heard_b = "(unfinished)";
    if (from_b.wait_for(60s) == std::future_status::ready) heard_b = from_b.get();
    return std::vector<std::string>{heard_b, from_a.value_or("")};
  });
  // The first entry is what a heard, so it names b, and the second is the reverse.
  EXPECT_EQ(heard, (std::vector<std::string>{"socket b", "socket a"}));
}

TEST(LanDiscovery, OversizedDatagramIsNotReturned) {
  SKIP_WITHOUT_NAMESPACES();
  LanNamespace lan;
  const auto got = lan.run([](Runtime& rt) {
    auto s = lan_udp_socket(rt.executor(), ip("10.99.72.1"));
    EXPECT_TRUE(s);
    if (!s) return std::vector<std::size_t>{};
    // One byte over the buffer against exactly the buffer size, so the limit itself is tested on
    // both sides.
    const std::vector<std::uint8_t> big(LAN_RECEIVE_BUFFER + 1, 7), fits(LAN_RECEIVE_BUFFER, 8);
    (void)s->send(big);
    (void)s->send(fits);
    // The long one is consumed and dropped; the next is the one that fits.
    auto sizes = finish(rt, [](LanSocket& sock) -> asio::awaitable<std::vector<std::size_t>> {
      std::vector<std::size_t> out;
      // 100 tries of 300 ms bound the wait at about 30 s, inside the 60 s of finish(). The loop
      // ends at the first datagram returned, so if the long one got through, its size would be the
      // one reported.
      for (int i = 0; i < 100 && out.size() < 1; ++i) {
        auto receiving = sock.receive(300ms);
        auto d = co_await std::move(receiving);
        if (d) out.push_back(d->size());
      }
      co_return out;
    }(*s));
    return sizes.value_or(std::vector<std::size_t>{});
  });
  EXPECT_EQ(got, (std::vector<std::size_t>{LAN_RECEIVE_BUFFER}));
}

TEST(LanDiscovery, WeakCodeRefusedBeforeAnythingElse) {
  SKIP_WITHOUT_NAMESPACES();
  LanNamespace lan(false);  // no interface either: the code is judged first
  const auto got = lan.run([](Runtime& rt) {
    return finish(rt, lan_connect(2s, std::string(30, 'a'), identity(), Role::Receiver));
  });
  // With the checks in the other order the interface error would appear here instead.
  EXPECT_EQ(error_of(got), LAN_WEAK_CODE_TEXT);
}

TEST(LanDiscovery, NoIpv4InterfaceIsRefused) {
  SKIP_WITHOUT_NAMESPACES();
  LanNamespace lan(false);  // loopback only
  const auto got = lan.run([](Runtime& rt) {
    // CODE passes the strength rule, so the run gets as far as the search for an interface.
    return finish(rt, lan_connect(2s, std::string(CODE), identity(), Role::Sender));
  });
  EXPECT_EQ(error_of(got), "no reachable LAN IPv4 interface for --lan discovery");
}

TEST(LanDiscovery, AnotherRoomCodeTimesOutWithThePlainText) {
  SKIP_WITHOUT_NAMESPACES();
  LanNamespace lan;
  const auto got = lan.run([](Runtime& rt) {
    // The receiver is spawned first and runs beside the sender, so both are on the network
    // together and the differing codes are what keeps them apart.
    auto receiving = asio::co_spawn(rt.executor(), lan_connect(2s, std::string(CODE), identity(), Role::Receiver),
                                    asio::use_future);
    auto sending = finish(rt, lan_connect(2s, std::string(OTHER_CODE), identity(), Role::Sender));
    std::optional<Result<EstablishedSession>> received;
    if (receiving.wait_for(60s) == std::future_status::ready) received = receiving.get();
    return std::pair{error_of(received), error_of(sending)};
  });
  // The text tells the roles apart: a receiver reports that no peer answered, a sender that it
  // found no host.
  EXPECT_EQ(got.first, "LAN discovery timed out — no peer answered on this network");
  EXPECT_EQ(got.second, "LAN discovery timed out — no host found on this network");
}

std::string version_text() {
  // The address is joined to the text by the preprocessor, so the build has to define the macro as
  // a string literal.
  return "LAN discovery timed out — a peer is here but running a different quarn version; both devices need a "
         "compatible version (update at " QUARN_DOWNLOAD_URL_FOR_TESTS ")";
}

TEST(LanDiscovery, PeerOfAnotherVersionChangesTheTimeoutText) {
  SKIP_WITHOUT_NAMESPACES();
  LanNamespace lan;
  // The same code as lan_connect uses, so the beacons can be read and the revision range is what
  // stands in the way.
  const LanBeaconKey key = lan_beacon_tag(CODE);
  struct Case {
    Role role;
    LanBeacon peer;
  };
  LanBeacon newer_sender;  // revisions 2..3 from a sender
  newer_sender.advertises = 0;
  newer_sender.compat_level = 2;
  newer_sender.capability = 3;
  newer_sender.cert_fingerprint = std::string(64, 'b');
  LanBeacon broken_receiver;  // revisions 0..0 from a receiver
  broken_receiver.advertises = 1;
  broken_receiver.compat_level = 0;
  broken_receiver.capability = 0;
  broken_receiver.cert_fingerprint = std::string(64, 'c');
  // It advertises an address, so the sender's refusal cannot be put down to an empty list.
  broken_receiver.addr_list = "10.99.72.2:9";
  // Each beacon meets the opposite role, as a peer of the same role would not be a match to begin
  // with.
  for (const Case& c : {Case{Role::Receiver, newer_sender}, Case{Role::Sender, broken_receiver}}) {
    // Read after the test has derived its own key, and compared as a difference because the count
    // carries on from one case to the next.
    const std::uint64_t derived_before = detail::lan_key_derivations();
    const auto got = lan.run([&](Runtime& rt) {
      auto socket = lan_udp_socket(rt.executor(), ip("10.99.72.1"));
      EXPECT_TRUE(socket);
      if (!socket) return std::string("no socket");
      auto shared = std::make_shared<LanSocket>(std::move(*socket));
      return error_of(finish(rt, connect_while_announcing(shared, key, c.peer, c.role, 2s)));
    });
    EXPECT_EQ(got, version_text());
    // One derivation for the whole run, however many beacons it read.
    EXPECT_EQ(detail::lan_key_derivations() - derived_before, 1u);
  }
}

TEST(LanDiscovery, ReceiverWithOnlyUnparsableAddressesLeavesNothingToDial) {
  SKIP_WITHOUT_NAMESPACES();
  LanNamespace lan;
  const LanBeaconKey key = lan_beacon_tag(CODE);
  LanBeacon receiver;
  receiver.advertises = 1;
  receiver.cert_fingerprint = std::string(64, 'd');
  // Each entry fails in its own way: no address at all, no port, IPv6 without brackets, and a port
  // above 65535.
  receiver.addr_list = "word, 10.0.0.1 ,::1:80,10.0.0.1:99999";
  // Made here and not inside the call, because its fingerprint is needed later to pick this
  // sender's beacons out of the traffic.
  const TlsIdentity me = identity();
  struct Outcome {
    std::string error;
    int own_beacons = 0;
  };
  const auto got = lan.run([&](Runtime& rt) {
    // Opened before lan_connect starts, so the sender's beacons queue up on this socket while
    // nobody reads it and can be counted afterwards.
    auto socket = lan_udp_socket(rt.executor(), ip("10.99.72.1"));
    EXPECT_TRUE(socket);
    if (!socket) return Outcome{"no socket"};
    auto shared = std::make_shared<LanSocket>(std::move(*socket));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(rt.executor(), keep_announcing(shared, key, receiver, stop), asio::detached);
    Outcome out;
    out.error = error_of(finish(rt, lan_connect(20s, std::string(CODE), me, Role::Sender)));
    *stop = true;
    // The sender's beacons were all sent before it gave up; collect them.
    auto counted = finish(rt, [](std::shared_ptr<LanSocket> s, LanBeaconKey k, std::string fp) -> asio::awaitable<int> {
      int n = 0;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // Leaves at five beacons or after 30 s. A quiet 200 ms merely starts the next round.
      while (n < 5 && std::chrono::steady_clock::now() < deadline) {
        auto receiving = s->receive(200ms);
        auto d = co_await std::move(receiving);
        if (!d) continue;
        auto b = parse_lan_beacon(k, *d, lan_time_window(std::chrono::system_clock::now()));
        // The socket can also hold the test's own receiver beacons, so a beacon counts only if it
        // comes from a sender, has this identity's fingerprint and advertises no address.
        if (b && b->advertises == 0 && b->cert_fingerprint == fp && b->addr_list.empty()) ++n;
      }
      // Reads on until 300 ms pass in silence. The announcer has to be told to stop before this,
      // or its beacon every 100 ms could keep the loop from ending.
      for (;;) {  // and no sixth
        auto receiving = s->receive(300ms);
        auto d = co_await std::move(receiving);
        if (!d) break;
        auto b = parse_lan_beacon(k, *d, lan_time_window(std::chrono::system_clock::now()));
        if (b && b->advertises == 0 && b->cert_fingerprint == fp) ++n;
      }
      co_return n;
    }(shared, key, me.fingerprint));
    // -1 marks a count that did not finish, which no real count can equal.
    out.own_beacons = counted.value_or(-1);
    return out;
  });
  // The brackets are empty because no address was left to try, so there is no dial error to list.
  EXPECT_EQ(got.error, "LAN QUIC: none of the host's advertised addresses connected ()");
  EXPECT_EQ(got.own_beacons, 5);
}

}  // namespace
}  // namespace quarn
