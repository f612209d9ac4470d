// The listener's hand-over channels at their ends: a context that is torn down while tasks still
// wait on a channel. Its wake-ups are posted to executors that are already shut down, and such a
// post destroys the waiting task on the spot; that task may hold the last reference to the
// listener-role connection, whose teardown drops its end of the very channel being woken.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "transport/https/https_conn.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run_here(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// Destroys `io` on a thread of its own; false when that did not end within `limit` (the thread is
// then left behind, and the context with it).
bool ends_within(std::unique_ptr<asio::io_context> io, std::chrono::seconds limit) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([io = std::move(io), ended]() mutable {
    io.reset();
    ended->set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

// Nothing arrives on a channel while a task waits on it. `holder` names what the waiting task
// holds besides the channel's receiving end.
struct Waiting {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  ChannelSender<UniHandOver> uni_tx;
  ChannelSender<BiStream> bi_tx;
  std::shared_ptr<HttpsConn> conn;

  Waiting() {
    auto [control_tx, control_rx] = make_channel<ControlHandOver>(4);
    auto [bi_send, bi_rx] = make_channel<BiStream>(4);
    auto [uni_send, uni_rx] = make_channel<UniHandOver>(4);
    EXPECT_TRUE(run_here(*io, control_tx.send(ControlHandOver{})));
    auto accepted = run_here(*io, https_accept_control(std::move(control_rx), std::move(bi_rx), std::move(uni_rx),
                                                       {}, "fp", false));
    EXPECT_TRUE(accepted.has_value());
    if (accepted) conn = *accepted;
    uni_tx = std::move(uni_send);
    bi_tx = std::move(bi_send);
  }
};

TEST(HttpsChannel, AContextTornDownWhileTheLastConnectionWaitsForAStreamEnds) {
  // The task that waits for a peer's send-only stream holds the connection (as the receive
  // session's catalogue reader does); the last sender of that channel belongs to a task that has
  // not run yet (as a relay park task's does). Both go with the context.
  struct Row {
    const char* name;
    bool on_strand;  // the waiting task's executor
    bool bi;         // it waits for a bidirectional stream instead
  };
  const Row rows[] = {{"uni on a strand", true, false}, {"bi on a strand", true, true}, {"uni on the context", false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Waiting w;
    ASSERT_TRUE(w.conn);
    std::weak_ptr<HttpsConn> seen = w.conn;
    auto wait = [](std::shared_ptr<HttpsConn> c, bool bi) -> asio::awaitable<void> {
      if (bi) {
        (void)co_await c->accept_bi();  // the control stream
        (void)co_await c->accept_bi();
      } else {
        (void)co_await c->accept_uni();
      }
    }(std::move(w.conn), row.bi);
    if (row.on_strand) asio::co_spawn(asio::make_strand(*w.io), std::move(wait), asio::detached);
    else asio::co_spawn(*w.io, std::move(wait), asio::detached);
    w.io->restart();
    w.io->poll();  // the waiting task parks on the channel
    ASSERT_FALSE(seen.expired());

    auto park = [](ChannelSender<UniHandOver> uni, ChannelSender<BiStream> bi) -> asio::awaitable<void> {
      co_await asio::post(asio::use_awaitable);
      (void)uni;
      (void)bi;
    }(std::move(w.uni_tx), std::move(w.bi_tx));
    asio::co_spawn(*w.io, std::move(park), asio::detached);  // queued, never run

    ASSERT_TRUE(ends_within(std::move(w.io), 20s));
    EXPECT_TRUE(seen.expired());
  }
}

}  // namespace
}  // namespace quarn
