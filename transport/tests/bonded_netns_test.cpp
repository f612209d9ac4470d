// A dialer bond over two real network paths: two veth pairs between test-created namespaces.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/random.hpp"
#include "transport/bonded_quic_conn.hpp"
#include "transport/tests/netns_paths.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;

// Reads every data stream the listener accepts and adds up the bytes (and checks the pattern).
asio::awaitable<void> drain(std::shared_ptr<BondedQuicConn> lst, std::size_t streams,
                            std::shared_ptr<std::atomic<std::uint64_t>> received) {
  // Takes the streams one after another, reading each to its end before accepting the next.
  for (std::size_t i = 0; i < streams; ++i) {
    auto bi = co_await lst->accept_bi();
    if (!bi) {
      // The ASSERT_ macros contain a plain return, which a coroutine may not have, so the failure
      // is recorded and the coroutine left by hand.
      ADD_FAILURE() << bi.error().message;
      co_return;
    }
    const auto got = co_await read_all(*bi->recv);
    for (std::size_t k = 0; k < got.size(); ++k) {
      // Each stream carries a prefix of the same pattern, so the check restarts at k = 0 for each
      // one. The cast keeps the low 8 bits: k = 37 gives 259, stored as 3.
      if (got[k] != static_cast<std::uint8_t>(k * 7)) {
        ADD_FAILURE() << "byte " << k << " differs";
        break;
      }
    }
    received->fetch_add(got.size());
  }
}

TEST(BondedNetns, DialerBondCarriesDataOverBothPathsAndCountsItPerLabel) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NetnsPaths paths(2);
  Runtime rt{4};
  const Identities ids = Identities::make();
  auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
  ASSERT_TRUE(scfg && ccfg);
  // Baselines are read before connecting, because the checks at the end use only the growth of
  // these counters.
  const std::uint64_t tx_before[] = {paths.counter(paths.a, paths.if_a[0], "tx_bytes"),
                                     paths.counter(paths.a, paths.if_a[1], "tx_bytes")};

  std::vector<std::uint8_t> pattern(3 * 1024 * 1024);
  for (std::size_t k = 0; k < pattern.size(); ++k) pattern[k] = static_cast<std::uint8_t>(k * 7);
  // Shared ownership keeps the counter alive for as long as the detached reader holds it.
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t written = 0;
  std::vector<SubflowInfo> flows;

  run_on(rt, [&]() -> asio::awaitable<void> {
    PathSubflows s = co_await paths.connect(rt.executor(), *scfg, *ccfg);
    CO_ASSERT_TRUE(s.clients.size() == 2);
    auto bond = *bond_quic_dialer(s.clients, s.client_eps, s.labels);
    auto lst = *bond_quic_listener(rt.executor(), s.servers, s.server_eps);

    auto control = co_await bond->open_bi();
    CO_ASSERT_TRUE(control);
    // A QUIC peer learns of a stream from the first frame that arrives for it, so the write comes
    // before the accept. Accepting this stream here also keeps it out of the three that the reader
    // counts.
    CO_ASSERT_TRUE(co_await send_all(*control->send, bytes("hello")));
    auto accepted = co_await lst->accept_bi();
    CO_ASSERT_TRUE(accepted);

    // Streams on both paths: one on each chosen slot, one more by the round robin (path 1).
    auto reader = drain(lst, 3, received);
    asio::co_spawn(rt.executor(), std::move(reader), asio::detached);
    // 3,145,728, 1,572,864 and 1,048,576 bytes. The first goes to slot 0 and the other two to slot
    // 1, which should therefore report 2,621,440; the unequal totals would expose swapped slots.
    const std::size_t sizes[] = {pattern.size(), pattern.size() / 2, pattern.size() / 3};
    std::vector<PlacedBiStream> out;
    for (std::size_t slot = 0; slot < 2; ++slot) {
      auto on = co_await bond->open_bi_on(slot);
      CO_ASSERT_TRUE(on);
      out.push_back(std::move(*on));
    }
    auto any = co_await bond->open_bi_any();
    CO_ASSERT_TRUE(any);
    EXPECT_EQ(any->slot, 1u);
    out.push_back(std::move(*any));
    for (std::size_t i = 0; i < out.size(); ++i) {
      CO_ASSERT_TRUE(co_await send_all(*out[i].send, ByteView(pattern).first(sizes[i])));
      CO_ASSERT_TRUE(co_await out[i].send->finish());
      written += sizes[i];
    }
    // Polls for about ten seconds at most and stops early once everything has arrived; a shortfall
    // then shows up in the comparison with `written` below.
    for (int i = 0; i < 1000 && received->load() < written; ++i) co_await sleep_for(std::chrono::milliseconds(10));
    // The figures are taken while the bond is still open.
    flows = bond->subflows();
    bond->close(0, bytes("done"));
  }());

  EXPECT_EQ(received->load(), written);
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].label, paths.if_a[0]);
  EXPECT_EQ(flows[1].label, paths.if_a[1]);
  EXPECT_EQ(flows[0].bytes_sent, pattern.size());
  // Exact equality also means that the five bytes of the control stream must not appear in either
  // figure.
  EXPECT_EQ(flows[1].bytes_sent, pattern.size() / 2 + pattern.size() / 3);
  EXPECT_EQ(flows[0].bytes_sent + flows[1].bytes_sent, written);
  // The bytes really left through each veth.
  EXPECT_GE(paths.counter(paths.a, paths.if_a[0], "tx_bytes") - tx_before[0], flows[0].bytes_sent);
  // Only a lower bound holds for the interface counters, which also include packet headers, the
  // handshake and retransmissions.
  EXPECT_GE(paths.counter(paths.a, paths.if_a[1], "tx_bytes") - tx_before[1], flows[1].bytes_sent);
}

}  // namespace
}  // namespace quarn
