// The sender's HTTPS dial: the candidate list of a `tcp` text, NAT64 twins from scripted resolver
// answers, the probe schedule and the dial order, and the one final error text.

#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/session/nat64.hpp"
#include "agent/session/tests/https_env.hpp"
#include "signal/tests/client_support.hpp"
#include "tests/support/ports.hpp"
#include "transport/https/channel.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

SocketAddress addr(std::string_view ip, std::uint16_t port) { return *SocketAddress::parse(ip, port); }

// IP literals resolve to themselves, names from `names`; anything else is the resolver's error.
struct ScriptedResolver {
  std::map<std::string, std::vector<std::string>> names;
  std::shared_ptr<std::atomic<int>> nat64_lookups = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> asked =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();

  HostResolver seam() const {
    return [self = *this](std::string host, std::string port) -> asio::awaitable<Result<std::vector<SocketAddress>>> {
      self.asked->emplace_back(host, port);
      if (host == NAT64_DISCOVERY_NAME) ++*self.nat64_lookups;
      const auto p = static_cast<std::uint16_t>(std::stoi(port));
      if (auto literal = SocketAddress::parse(host, p)) co_return std::vector<SocketAddress>{*literal};
      auto it = self.names.find(host);
      if (it == self.names.end()) co_return fail(ErrorKind::Other, "Name or service not known");
      std::vector<SocketAddress> out;
      for (const auto& ip : it->second) out.push_back(addr(ip, p));
      co_return out;
    };
  }
};

// Probes and connects that record what they were asked; `answering` probes succeed, the rest fail,
// and a probe in `silent` waits until it is cancelled.
struct Recorder {
  struct Probe {
    SocketAddress peer;
    std::size_t position;
    std::chrono::milliseconds stagger;
  };
  std::mutex mu;
  std::vector<Probe> probes;
  std::vector<SocketAddress> connects;
  std::vector<SocketAddress> answering;
  std::vector<SocketAddress> silent;
  std::atomic<int> cancelled{0};

  HttpsDialSeams seams(HostResolver resolve, Nat64Cell& cell) {
    HttpsDialSeams s;
    s.resolve = std::move(resolve);
    s.nat64 = &cell;
    s.probe = [this](SocketAddress peer, std::size_t position, DialTiming timing) -> asio::awaitable<Result<SocketAddress>> {
      {
        std::lock_guard lock(mu);
        probes.push_back({peer, position, timing.stagger});
      }
      if (std::find(silent.begin(), silent.end(), peer) != silent.end()) {
        asio::steady_timer forever(co_await asio::this_coro::executor, 60s);
        try {
          co_await forever.async_wait(asio::use_awaitable);
        } catch (...) {
          ++cancelled;
          throw;
        }
      }
      if (std::find(answering.begin(), answering.end(), peer) != answering.end()) co_return peer;
      co_return fail(ErrorKind::Other, fmt::format("https connect {}: Connection refused", peer.to_string()));
    };
    s.connect = [this](SocketAddress peer) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
      {
        std::lock_guard lock(mu);
        connects.push_back(peer);
      }
      co_return fail(ErrorKind::Other, fmt::format("https tls: refused by {}", peer.to_string()));
    };
    return s;
  }
};

class HttpsDialTable : public ::testing::Test {
 protected:
  Runtime rt{2};
  ScriptedResolver resolver;
  Nat64Cell cell;
  Recorder rec;
  https_test::EnvGuard redial{"QUARN_HTTPS_FULL_REDIAL", nullptr};

  Result<HttpsDialed> dial(const std::string& tcp) {
    auto op = https_dial(tcp, PairingToken{}, std::string(64, 'a'), TlsIdentity{}, {}, rec.seams(resolver.seam(), cell));
    return testing::run(rt, std::move(op));
  }
  std::vector<SocketAddress> candidates(const std::string& tcp, std::string& last) {
    auto op = https_candidates(tcp, resolver.seam(), last);
    return testing::run(rt, std::move(op));
  }
  std::vector<SocketAddress> probed() {
    std::vector<SocketAddress> out;
    for (const auto& p : rec.probes) out.push_back(p.peer);
    return out;
  }
};

TEST_F(HttpsDialTable, BlankPieceBetweenTwoAddressesIsSkipped) {
  std::string last(NO_CANDIDATES_TEXT);
  const auto list = candidates("127.0.0.1:7001,   ,[::1]:7002", last);
  EXPECT_EQ(list, (std::vector{addr("127.0.0.1", 7001), addr("::1", 7002)}));
  EXPECT_EQ(last, NO_CANDIDATES_TEXT);
}

TEST_F(HttpsDialTable, NonRoutableAddressesAreRefusedAndLoopbackIsKept) {
  struct Case {
    std::string piece;
    std::string refusal;  // empty: kept
  };
  const std::vector<Case> cases = {
      {"169.254.3.4:9", "https: refusing to dial non-routable peer address 169.254.3.4:9"},
      {"0.0.0.0:9", "https: refusing to dial non-routable peer address 0.0.0.0:9"},
      {"224.0.0.1:9", "https: refusing to dial non-routable peer address 224.0.0.1:9"},
      {"[fe80::1]:9", "https: refusing to dial non-routable peer address [fe80::1]:9"},
      {"127.0.0.1:9", ""},
      {"[::1]:9", ""},
  };
  for (const auto& c : cases) {
    std::string last(NO_CANDIDATES_TEXT);
    const auto list = candidates(c.piece, last);
    if (c.refusal.empty()) {
      EXPECT_EQ(list.size(), 1u) << c.piece;
      EXPECT_EQ(last, NO_CANDIDATES_TEXT) << c.piece;
    } else {
      EXPECT_TRUE(list.empty()) << c.piece;
      EXPECT_EQ(last, c.refusal);
    }
  }
}

TEST_F(HttpsDialTable, DuplicateAddressIsDialledOnce) {
  rec.answering = {addr("127.0.0.1", 7001)};
  (void)dial("127.0.0.1:7001, 127.0.0.1:7001");
  EXPECT_EQ(probed(), std::vector{addr("127.0.0.1", 7001)});
  EXPECT_EQ(rec.connects, std::vector{addr("127.0.0.1", 7001)});
}

TEST_F(HttpsDialTable, OnlyCommasFailWithNoCandidates) {
  auto r = dial(",,,");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "https: could not reach the receiver at any advertised address [,,,] — make sure both machines are on the "
            "same LAN and the firewall allows quarn (last: no candidate addresses)");
  EXPECT_TRUE(rec.probes.empty());
}

TEST_F(HttpsDialTable, EveryPieceRefusedRunsNoProbeAndEndsWithTheLastRefusal) {
  const std::string tcp = " 169.254.3.4:9 ,unknown.invalid:9, 224.0.0.1:9";
  auto r = dial(tcp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rec.probes.empty());
  EXPECT_EQ(r.error().message, "https: could not reach the receiver at any advertised address [" + tcp +
                                   "] — make sure both machines are on the same LAN and the firewall allows quarn "
                                   "(last: https: refusing to dial non-routable peer address 224.0.0.1:9)");
}

TEST_F(HttpsDialTable, UnresolvableLastPieceLeavesTheResolverText) {
  auto r = dial("224.0.0.1:9,unknown.invalid:9");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("(last: https: cannot resolve unknown.invalid:9: Name or service not known)"),
            std::string::npos)
      << r.error().message;
}

TEST_F(HttpsDialTable, SecondAnsweringFirstIsDialledFirstThenTheOthersInOrder) {
  const auto a = addr("127.0.0.1", 7001), b = addr("127.0.0.2", 7002), c = addr("127.0.0.3", 7003);
  rec.answering = {b};
  rec.silent = {a, c};  // still probing when b answers: cancelled
  auto r = dial("127.0.0.1:7001,127.0.0.2:7002,127.0.0.3:7003");
  ASSERT_FALSE(r);
  EXPECT_EQ(rec.connects, (std::vector{b, a, c}));
  EXPECT_NE(r.error().message.find("(last: https tls: refused by 127.0.0.3:7003)"), std::string::npos);
}

TEST_F(HttpsDialTable, ProbesAreStaggeredByPosition) {
  (void)dial("127.0.0.1:7001,127.0.0.2:7002,127.0.0.3:7003");
  ASSERT_EQ(rec.probes.size(), 3u);
  std::map<std::string, Recorder::Probe> by_peer;
  for (const auto& p : rec.probes) by_peer.emplace(p.peer.to_string(), p);
  const std::vector<std::string> order = {"127.0.0.1:7001", "127.0.0.2:7002", "127.0.0.3:7003"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& p = by_peer.at(order[i]);
    EXPECT_EQ(p.position, i);
    // https_dial_attempt sleeps position × stagger before it connects.
    EXPECT_GE(p.stagger * static_cast<long>(p.position), 300ms * static_cast<long>(i));
  }
}

TEST_F(HttpsDialTable, FailedProbesEndTheDialUnlessFullRedialIsOn) {
  const std::string tcp = "127.0.0.1:7001,127.0.0.2:7002";
  auto r = dial(tcp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rec.connects.empty());
  EXPECT_NE(r.error().message.find("(last: https connect 127.0.0.") , std::string::npos);

  https_test::EnvGuard on("QUARN_HTTPS_FULL_REDIAL", " 1 ");
  r = dial(tcp);
  ASSERT_FALSE(r);
  EXPECT_EQ(rec.connects, (std::vector{addr("127.0.0.1", 7001), addr("127.0.0.2", 7002)}));

  rec.connects.clear();
  https_test::EnvGuard other("QUARN_HTTPS_FULL_REDIAL", "true");
  (void)dial(tcp);
  EXPECT_TRUE(rec.connects.empty());
}

TEST_F(HttpsDialTable, ConnectPastItsLimitNamesTheAddress) {
  HttpsDialSeams s = rec.seams(resolver.seam(), cell);
  s.probe = [](SocketAddress peer, std::size_t, DialTiming) -> asio::awaitable<Result<SocketAddress>> { co_return peer; };
  s.connect = [](SocketAddress) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
    asio::steady_timer forever(co_await asio::this_coro::executor, 60s);
    co_await forever.async_wait(asio::use_awaitable);
    co_return fail(ErrorKind::Other, "unreachable");
  };
  s.connect_limit = 50ms;
  auto op = https_dial("127.0.0.1:7001", PairingToken{}, std::string(64, 'a'), TlsIdentity{}, {}, s);
  auto r = testing::run(rt, std::move(op));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("(last: https connect 127.0.0.1:7001: no response (timed out))"), std::string::npos)
      << r.error().message;
}

TEST_F(HttpsDialTable, RealProbeOfAClosedPortReportsTheSystemText) {
  const auto port = testing::free_tcp_port();
  HttpsDialSeams s;
  s.resolve = resolver.seam();
  s.nat64 = &cell;
  auto op = https_dial(fmt::format("127.0.0.1:{}", port), PairingToken{}, std::string(64, 'a'), TlsIdentity{}, {}, s);
  auto r = testing::run(rt, std::move(op));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(fmt::format("(last: https connect 127.0.0.1:{}: Connection refused)", port)),
            std::string::npos)
      << r.error().message;
}

TEST(ResolveHttpsHost, StripsBracketsAndNamesTheText) {
  Runtime rt{1};
  ScriptedResolver resolver;
  resolver.names["empty.test"] = {};
  auto r = testing::run(rt, resolve_https_host("[::1]:8443", resolver.seam()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, addr("::1", 8443));
  EXPECT_EQ(resolver.asked->back(), std::make_pair(std::string("::1"), std::string("8443")));

  r = testing::run(rt, resolve_https_host("empty.test:1", resolver.seam()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "https: no address for empty.test:1");
  r = testing::run(rt, resolve_https_host("nowhere.test:1", resolver.seam()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "https: cannot resolve nowhere.test:1: Name or service not known");
  r = testing::run(rt, resolve_https_host("localhost", resolver.seam()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("https: cannot resolve localhost: ")) << r.error().message;
}

TEST(ResolveHttpsHost, SystemResolverReadsLiterals) {
  Runtime rt{1};
  auto r = testing::run(rt, resolve_https_host("[::1]:8443"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, addr("::1", 8443));
}

// ---- NAT64 ----

class Nat64 : public HttpsDialTable {
 protected:
  std::vector<SocketAddress> dialled_with(const std::string& tcp) {
    rec.probes.clear();
    (void)dial(tcp);
    return probed();
  }
};

TEST_F(Nat64, PublicIpv4GainsItsSynthesisedTwin) {
  resolver.names[std::string(NAT64_DISCOVERY_NAME)] = {"2001:db8::1", "64:ff9b::c000:aa"};
  EXPECT_EQ(dialled_with("203.0.113.9:7000"), (std::vector{addr("203.0.113.9", 7000), addr("64:ff9b::cb00:7109", 7000)}));
  EXPECT_EQ(dialled_with("192.168.1.5:7000"), std::vector{addr("192.168.1.5", 7000)});
}

TEST_F(Nat64, OtherPrefixIsTakenFromTheWellKnownSuffix) {
  resolver.names[std::string(NAT64_DISCOVERY_NAME)] = {"2001:db8:64::c000:ab"};
  EXPECT_EQ(dialled_with("203.0.113.9:7000, 10.0.0.1:7000"),
            (std::vector{addr("203.0.113.9", 7000), addr("10.0.0.1", 7000), addr("2001:db8:64::cb00:7109", 7000)}));
}

TEST_F(Nat64, ResolverErrorOrNoWellKnownAnswerLeavesTheListUnchanged) {
  EXPECT_EQ(dialled_with("203.0.113.9:7000"), std::vector{addr("203.0.113.9", 7000)});  // lookup failed
  EXPECT_EQ(*resolver.nat64_lookups, 1);

  Nat64Cell other;
  ScriptedResolver plain;
  plain.names[std::string(NAT64_DISCOVERY_NAME)] = {"192.0.0.170", "2001:db8::1"};
  auto prefix = testing::run(rt, other.get(plain.seam()));
  EXPECT_FALSE(prefix.has_value());
  // The outcome holds for the process: no second lookup.
  (void)testing::run(rt, other.get(plain.seam()));
  EXPECT_EQ(*plain.nat64_lookups, 1);
}

TEST_F(Nat64, ConcurrentFirstCallersShareOneLookup) {
  Runtime wide{4};
  auto [release_tx, release_rx] = make_channel<int>(1);
  auto release = std::make_shared<ChannelReceiver<int>>(std::move(release_rx));
  auto lookups = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::promise<void>>();
  HostResolver slow = [=](std::string, std::string) -> asio::awaitable<Result<std::vector<SocketAddress>>> {
    if (++*lookups == 1) started->set_value();
    auto wait = release->receive();
    (void)co_await std::move(wait);
    co_return std::vector<SocketAddress>{addr("64:ff9b::c000:aa", 0)};
  };
  std::vector<std::future<std::optional<Nat64Prefix>>> callers;
  for (int i = 0; i < 6; ++i) callers.push_back(testing::start(wide, cell.get(slow)));
  ASSERT_EQ(started->get_future().wait_for(20s), std::future_status::ready);
  release_tx.reset();
  for (auto& f : callers) {
    const auto prefix = testing::finish(f);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(*prefix, (Nat64Prefix{0x00, 0x64, 0xff, 0x9b}));
  }
  EXPECT_EQ(*lookups, 1);
}

}  // namespace
}  // namespace quarn
