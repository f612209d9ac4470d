// Lanes on real interfaces: in a namespace with two veth links and a default route over the first,
// each lane's stream connections leave through their own interface; and the egress-pin warning is
// shared with the UDP side.

#include <net/if.h>

#include <gtest/gtest.h>

#include "core/tests/notice_capture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "transport/https/dial.hpp"
#include "transport/tests/https_fixture.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
namespace asio = boost::asio;

TEST(HttpsLanePin, RefusedTcpPinAfterARefusedUdpPinPrintsNothing) {
  detail::reset_egress_pin_warning();
  Runtime rt(1);
  const LocalInterface ghost{999'999, "ghost0", *SocketAddress::parse("127.0.0.1", 0)};
  quarn::test::NoticeCapture notices;
  ASSERT_TRUE(bind_udp_on_interface(ghost).has_value());
  const std::string udp_err = notices.take();
  EXPECT_EQ(udp_err.find("[multiconnect] egress pin failed for ghost0 ("), 0u) << udp_err;

  auto listener = listen_tcp_dual_stack(0);
  ASSERT_TRUE(listener.has_value());
  const auto target = *SocketAddress::parse("127.0.0.1", listener->local_address().port());
  auto connected = run_sync(rt, connect_tcp(target, ghost));
  const std::string tcp_err = notices.take();
  EXPECT_TRUE(connected.has_value()) << connected.error().message;  // the pin is only a wish
  EXPECT_EQ(tcp_err, "");
}

TEST(HttpsLanePin, InterfaceOfTheOtherFamilyConnectsUnbound) {
  Runtime rt(1);
  auto listener = listen_tcp_dual_stack(0);
  ASSERT_TRUE(listener.has_value());
  const auto target = *SocketAddress::parse("127.0.0.1", listener->local_address().port());
  const LocalInterface v6{std::nullopt, "v6", *SocketAddress::parse("::1", 0)};
  auto s = run_sync(rt, connect_tcp(target, v6));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->local_address().family(), AF_INET);
}

std::uint64_t tx_bytes(NetNamespaces& ns, const std::string& name, const std::string& dev) {
  const auto r = ns.exec(name, {"cat", "/sys/class/net/" + dev + "/statistics/tx_bytes"});
  return r.exit_code == 0 ? std::stoull(r.output) : 0;
}

TEST(HttpsLanePin, EachLanesStreamsLeaveThroughItsInterface) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NetNamespaces ns;
  const std::string a = ns.add("ha");
  const std::string b = ns.add("hb");
  const auto [a1, b1] = ns.link(a, "10.99.1.1/24", b, "10.99.1.2/24");
  const auto [a2, b2] = ns.link(a, "10.99.2.1/24", b, "10.99.2.2/24");
  ASSERT_EQ(ns.exec(b, {"ip", "addr", "add", "10.99.3.3/32", "dev", "lo"}).exit_code, 0);
  ASSERT_EQ(ns.exec(a, {"ip", "route", "add", "default", "via", "10.99.1.2"}).exit_code, 0);
  ASSERT_EQ(ns.exec(a, {"ip", "route", "add", "default", "via", "10.99.2.2", "metric", "100"}).exit_code, 0);

  // Threads inherit the namespace of the thread that starts them: each side gets a runtime there.
  auto rt_a = on_sandboxed_thread([&] { return enter_netns(a); }, [] { return std::make_unique<Runtime>(2); });
  auto rt_b = on_sandboxed_thread([&] { return enter_netns(b); }, [] { return std::make_unique<Runtime>(2); });
  const auto [index_a1, index_a2] = on_sandboxed_thread([&] { return enter_netns(a); }, [&] {
    return std::pair<unsigned, unsigned>(if_nametoindex(a1.c_str()), if_nametoindex(a2.c_str()));
  });
  const int listen_fd = on_sandboxed_thread([&] { return enter_netns(b); }, [] {
    auto l = listen_tcp_dual_stack(0);
    return l ? l->release() : -1;
  });
  ASSERT_GE(listen_fd, 0);
  TcpSocket listen_sock(listen_fd);
  const std::uint16_t port = listen_sock.local_address().port();

  const Peers peers = Peers::make();
  const PairingToken token = token_of(11);
  auto rig = ListenerRig::make(*rt_b, peers, token);
  rig->tasks.spawn(rt_b->executor(), https_path_task(std::move(listen_sock), rig->ctx));

  std::vector<LocalInterface> lanes{{index_a1, a1, *SocketAddress::parse("10.99.1.1", 0)},
                                    {index_a2, a2, *SocketAddress::parse("10.99.2.1", 0)}};
  auto go = [](std::vector<LocalInterface> l, SocketAddress t, TlsIdentity id, std::string fp,
               PairingToken tok) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
    co_return co_await https_connect(std::move(l), t, id, std::move(fp), tok, false);
  };
  auto dialer = run_sync(*rt_a, go(lanes, *SocketAddress::parse("10.99.3.3", port), peers.dialer,
                                   peers.listener.fingerprint, token));
  ASSERT_TRUE(dialer.has_value()) << dialer.error().message;
  ASSERT_TRUE(receive_within(*rt_b, rig->control));

  constexpr std::size_t bulk = 4 * 1024 * 1024;
  const std::vector<std::uint8_t> data(bulk, 0x5a);
  const auto send_on = [&](std::size_t slot) {
    auto s = run_sync(*rt_a, (*dialer)->open_bi_on(slot));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    auto accepted = receive_within(*rt_b, rig->bi);
    ASSERT_TRUE(accepted);
    auto write = [](DataStream& out, const std::vector<std::uint8_t>& d) -> asio::awaitable<bool> {
      ByteView rest(d);
      while (!rest.empty()) {
        auto n = co_await out.write(rest);
        if (!n) co_return false;
        rest = rest.subspan(*n);
      }
      co_return (co_await out.finish()).has_value();
    };
    auto read = [](DataRecvStream& in) -> asio::awaitable<std::size_t> {
      std::vector<std::uint8_t> buf(1 << 16);
      std::size_t total = 0;
      for (;;) {
        auto n = co_await in.read(buf);
        if (!n || *n == 0) co_return total;
        total += *n;
      }
    };
    std::promise<std::size_t> got;
    asio::co_spawn(rt_b->executor(), read(*accepted->recv), [&](std::exception_ptr, std::size_t n) { got.set_value(n); });
    EXPECT_TRUE(run_sync(*rt_a, write(*s->send, data)));
    EXPECT_EQ(got.get_future().get(), bulk);
  };

  const std::uint64_t before_a1 = tx_bytes(ns, a, a1);
  const std::uint64_t before_a2 = tx_bytes(ns, a, a2);
  send_on(1);
  EXPECT_GE(tx_bytes(ns, a, a2) - before_a2, bulk);
  EXPECT_LT(tx_bytes(ns, a, a1) - before_a1, bulk / 4);  // acknowledgements at most

  const std::uint64_t mid_a1 = tx_bytes(ns, a, a1);
  const std::uint64_t mid_a2 = tx_bytes(ns, a, a2);
  send_on(0);
  EXPECT_GE(tx_bytes(ns, a, a1) - mid_a1, bulk);
  EXPECT_LT(tx_bytes(ns, a, a2) - mid_a2, bulk / 4);
  EXPECT_GE((*dialer)->subflows()[1].bytes_sent, bulk);
}

}  // namespace
}  // namespace quarn
