// A runtime deleted while its QUIC connections are still open: the tasks waiting on them, the
// connections and their endpoints all go with it. An open connection holds its endpoint and the
// endpoint it, and a task waiting on one is held only by the connection's wait lists, so before,
// all of them were left behind.

#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/one_thread_executor.hpp"
#include "transport/bonded_quic_conn.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn::testing {
namespace {

TEST(QuicRuntimeEnd, OpenConnectionsAndTheTasksWaitingOnThemGoWithTheRuntime) {
  std::optional<Runtime> rt(std::in_place, 2);
  auto [server_ep, client_ep, server, client] =
      connect_quic_ends(*rt, Identities::make(), loopback_socket(*rt), loopback_socket(*rt));
  ASSERT_TRUE(client && server);

  // Each waiting task holds its connection and endpoint; one waits for a stream that never comes,
  // one for bytes on a stream it opened, then for the end.
  std::weak_ptr<QuicConnection> client_seen = client, server_seen = server;
  std::weak_ptr<QuicEndpoint> client_ep_seen = client_ep, server_ep_seen = server_ep;
  std::promise<void> reading;
  auto read_started = reading.get_future();
  asio::co_spawn(
      rt->executor(),
      [](std::shared_ptr<QuicConnection> c, std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<void> {
        auto s = co_await c->accept_uni();
        (void)s;
        (void)ep;
      }(std::move(client), std::move(client_ep)),
      asio::detached);
  asio::co_spawn(
      rt->executor(),
      [](std::shared_ptr<QuicConnection> c, std::shared_ptr<QuicEndpoint> ep,
         std::promise<void>& started) -> asio::awaitable<void> {
        auto s = co_await c->open_bi();
        if (!s) {
          started.set_value();
          co_return;
        }
        // The open reaches the peer only with bytes; one byte makes the peer's stream exist.
        auto wrote = co_await s->send->write(bytes("x"));
        (void)wrote;
        started.set_value();
        std::vector<std::uint8_t> buf(16);
        auto n = co_await s->recv->read(buf);
        (void)n;
        auto end = c->closed();
        co_await std::move(end);
        (void)ep;
      }(std::move(server), std::move(server_ep), reading),
      asio::detached);
  read_started.wait();

  rt.reset();
  EXPECT_TRUE(client_seen.expired());
  EXPECT_TRUE(server_seen.expired());
  EXPECT_TRUE(client_ep_seen.expired());
  EXPECT_TRUE(server_ep_seen.expired());
}

// The listener's bond: its accept tasks wait on the subflow, and a task waiting for the control
// stream waits on them. Those accept tasks are destroyed, not run, when the runtime goes; the
// waiting task, the bond and what it holds must go too. A task on a strand (as a session's are) is
// destroyed as soon as the gone accept task wakes it, and it holds the last reference to the bond:
// the bond then goes while the accept task's count is being taken down.
class BondAtRuntimeEnd : public ::testing::TestWithParam<bool> {};

TEST_P(BondAtRuntimeEnd, ABondStillAcceptingGoesWithTheRuntime) {
  const bool on_strand = GetParam();
  std::optional<Runtime> rt(std::in_place, 2);
  auto [server_ep, client_ep, server, client] =
      connect_quic_ends(*rt, Identities::make(), loopback_socket(*rt), loopback_socket(*rt));
  ASSERT_TRUE(client && server);
  auto bond = bond_quic_listener(rt->executor(), {server}, {server_ep});
  ASSERT_TRUE(bond);

  std::weak_ptr<BondedQuicConn> bond_seen = *bond;
  std::weak_ptr<QuicConnection> server_seen = server;
  std::weak_ptr<QuicEndpoint> server_ep_seen = server_ep;
  server.reset();
  server_ep.reset();
  // The dialer never opens the control stream; it waits for the end, and goes with the runtime.
  asio::co_spawn(
      rt->executor(),
      [](std::shared_ptr<QuicConnection> c, std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<void> {
        auto end = c->closed();
        co_await std::move(end);
        (void)ep;
      }(std::move(client), std::move(client_ep)),
      asio::detached);
  std::promise<void> waiting;
  auto wait_started = waiting.get_future();
  asio::co_spawn(
      on_strand ? asio::any_io_executor(asio::make_strand(rt->executor())) : asio::any_io_executor(rt->executor()),
      [](std::shared_ptr<BondedQuicConn> b, std::promise<void>& started) -> asio::awaitable<void> {
        started.set_value();
        auto s = co_await b->accept_bi();
        (void)s;
      }(std::move(*bond), waiting),
      asio::detached);
  wait_started.wait();

  rt.reset();
  EXPECT_TRUE(bond_seen.expired());
  EXPECT_TRUE(server_seen.expired());
  EXPECT_TRUE(server_ep_seen.expired());
}

// A task on a pinned thread's strand waits on the listener's subflow and holds the last reference
// to the bond. The pinned threads' contexts are shut down before the runtime's own, so when the
// endpoint ends its connections the task's resumption goes to a strand that is already shut down and
// is destroyed at once: the bond then goes, and closes its subflow, while the endpoint is ending.
TEST(QuicRuntimeEnd, ABondHeldByATaskOnAPinnedThreadGoesWithTheRuntime) {
  std::optional<Runtime> rt(std::in_place, 2);
  auto [server_ep, client_ep, server, client] =
      connect_quic_ends(*rt, Identities::make(), loopback_socket(*rt), loopback_socket(*rt));
  ASSERT_TRUE(client && server);
  auto bond = bond_quic_listener(rt->executor(), {server}, {server_ep});
  ASSERT_TRUE(bond);
  const auto lane = one_thread_executor(rt->executor());
  if (&asio::query(lane, asio::execution::context) == &asio::query(rt->executor(), asio::execution::context)) {
    GTEST_SKIP() << "a machine of one processor has no pinned threads";
  }

  std::weak_ptr<BondedQuicConn> bond_seen = *bond;
  std::weak_ptr<QuicEndpoint> server_ep_seen = server_ep;
  server_ep.reset();
  asio::co_spawn(
      rt->executor(),
      [](std::shared_ptr<QuicConnection> c, std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<void> {
        auto end = c->closed();
        co_await std::move(end);
        (void)ep;
      }(std::move(client), std::move(client_ep)),
      asio::detached);
  std::promise<void> waiting;
  auto wait_started = waiting.get_future();
  asio::co_spawn(
      asio::make_strand(lane),
      [](std::shared_ptr<BondedQuicConn> b, std::shared_ptr<QuicConnection> c,
         std::promise<void>& started) -> asio::awaitable<void> {
        started.set_value();
        auto end = c->closed();
        co_await std::move(end);
        (void)b;
      }(std::move(*bond), std::move(server), waiting),
      asio::detached);
  wait_started.wait();

  rt.reset();
  EXPECT_TRUE(bond_seen.expired());
  EXPECT_TRUE(server_ep_seen.expired());
}

INSTANTIATE_TEST_SUITE_P(Waiters, BondAtRuntimeEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnAStrand" : "OnTheRuntime"; });

}  // namespace
}  // namespace quarn::testing
