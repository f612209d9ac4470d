// What a QUIC connection keeps of the streams its peer opens, whatever the peer does: real
// connections over loopback, the peer being our own stack pushed past what we keep.

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/async/limit.hpp"
#include "core/random.hpp"
#include "transport/detail/quic_engine.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace std::chrono_literals;

// A pinned connection whose server end has the transport settings the test gives, over a server
// socket whose sends the test can hold back.
struct PeerPair {
  Runtime rt{4};
  Identities ids = Identities::make();
  std::shared_ptr<ControlledSocket::Switches> server_sw = std::make_shared<ControlledSocket::Switches>();
  std::shared_ptr<QuicEndpoint> server_ep, client_ep;
  std::shared_ptr<QuicConnection> server, client;

  ~PeerPair() {
    if (server_sw->hold) ControlledSocket::release(*server_sw);
    if (server_ep) server_ep->close();
    if (client_ep) client_ep->close();
  }

  bool connect(const std::function<void(QuicTransportConfig&)>& server_transport) {
    auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
    auto ccfg = quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
    if (!scfg || !ccfg) return false;
    server_transport((*scfg)->transport);
    server_ep = make_quic_endpoint_on(rt.executor(), std::make_unique<ControlledSocket>(loopback_socket(rt), server_sw),
                                      *scfg);
    client_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt));
    run_on(rt, [&]() -> asio::awaitable<void> {
      auto c = co_await client_ep->connect(server_ep->local_address(), *ccfg);
      auto s = co_await server_ep->accept();
      if (c && s) {
        client = *c;
        server = *s;
      }
    }());
    return server && client;
  }
};

template <class F>
auto with_engine_state(const QuicConnection& conn, F f) {
  const auto& st = conn.state();
  std::lock_guard lock(st->ep->mu);
  return f(*st);
}

// The peer's streams of one kind the connection keeps state for, wherever it keeps it.
std::size_t peer_streams_kept(const QuicConnection& conn, bool bidi) {
  return with_engine_state(conn, [bidi](detail::ConnState& c) {
    std::set<const detail::StreamState*> kept;
    for (const auto& [id, s] : c.streams)
      if (!s->local && s->bidi == bidi) kept.insert(s.get());
    for (const auto& s : bidi ? c.incoming_bi : c.incoming_uni) kept.insert(s.get());
    for (const auto& [id, s] : c.parked)
      if (s->bidi == bidi) kept.insert(s.get());
    return kept.size();
  });
}

asio::awaitable<void> drain_datagrams(std::shared_ptr<QuicConnection> conn) {
  for (;;) {
    auto got = co_await conn->read_datagram();
    if (!got) co_return;
  }
}

// Every packet that opens with a datagram raises the peer's limit of send-only streams by one: the
// server sends datagrams until the client may open `wanted` such streams.
asio::awaitable<bool> give_client_stream_room(PeerPair& p, std::uint64_t wanted) {
  asio::co_spawn(co_await asio::this_coro::executor, drain_datagrams(p.client), asio::detached);
  const std::vector<std::uint8_t> payload(1000, 0x5a);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t left =
        with_engine_state(*p.client, [](detail::ConnState& c) { return ngtcp2_conn_get_streams_uni_left(c.conn); });
    if (left >= wanted) co_return true;
    for (int i = 0; i < 32; ++i) {
      auto sent = co_await p.server->send_datagram(payload);
      if (!sent) co_return false;
    }
    co_await sleep_for(2ms);
  }
  co_return false;
}

// One byte from `from` on a new stream, read by `to`: what `from` sent before it has arrived.
asio::awaitable<bool> byte_after(std::shared_ptr<QuicConnection> from, std::shared_ptr<QuicConnection> to) {
  auto out = co_await from->open_bi();
  if (!out || !co_await send_all(*out->send, bytes("x")) || !co_await out->send->finish()) co_return false;
  auto in = co_await to->accept_bi();
  if (!in) co_return false;
  const auto got = co_await read_all(*in->recv);
  co_return got.size() == 1 && got[0] == 'x';
}

asio::awaitable<bool> comes_true(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < deadline) co_await sleep_for(5ms);
  co_return done();
}

// The peer was given room for far more send-only streams than our limit (by the datagrams we
// sent) and opens them all, with more bytes in all than our connection's window, while nobody here
// accepts any. We keep as many as the limit; the rest are refused, their bytes go back to the
// window, and their writers learn of it from a reset. The kept ones then read whole, and once let
// go the peer's next stream carries more than the window.
TEST(QuicPeerStreams, SendOnlyStreamsPastOurLimitAreRefusedAndThePeerGoesOn) {
  constexpr std::uint64_t window = 512 * 1024;
  constexpr std::size_t opened = 216, piece = 4096;
  PeerPair p;
  std::uint64_t limit = 0;
  ASSERT_TRUE(p.connect([&](QuicTransportConfig& t) {
    t.receive_window = window;
    limit = t.max_concurrent_uni_streams;
  }));
  ASSERT_LT(limit, opened);
  run_on(p.rt, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await give_client_stream_room(p, opened));
    std::vector<std::vector<std::uint8_t>> sent(opened, std::vector<std::uint8_t>(piece));
    std::vector<std::unique_ptr<QuicSendStream>> outs;
    for (auto& first : sent) {
      random_bytes(first);
      auto out = co_await p.client->open_uni();
      CO_ASSERT_TRUE(out);
      CO_ASSERT_TRUE(co_await send_all(**out, first));
      outs.push_back(std::move(*out));
    }
    CO_ASSERT_TRUE(opened * piece > window);
    // Every stream has reached the server, the refused ones' bytes through the window they left.
    const bool all_seen = co_await comes_true([&] {
      return with_engine_state(*p.server, [&](detail::ConnState& c) {
        return c.next_peer_uni == static_cast<std::int64_t>(outs.back()->id()) + 4;
      });
    });
    EXPECT_TRUE(all_seen) << "the refused streams' bytes still hold the connection's window";
    EXPECT_EQ(peer_streams_kept(*p.server, false), limit);

    // Once the server's stops have reached the client (a stream behind them), a write there meets
    // the stack's reset, and a write after that fails. (Rounds, in case a packet of stops was lost.)
    std::vector<bool> refused(opened, false);
    std::vector<std::size_t> extra(opened, 0);
    const auto refusals = [&] { return std::count(refused.begin(), refused.end(), true); };
    for (int round = 0; round < 20 && refusals() < static_cast<std::ptrdiff_t>(opened - limit); ++round) {
      CO_ASSERT_TRUE(co_await byte_after(p.server, p.client));
      for (std::size_t i = 0; i < outs.size(); ++i) {
        if (refused[i]) continue;
        auto n = co_await outs[i]->write(bytes("y"));
        if (n) {
          extra[i] += *n;
        } else {
          refused[i] = true;
          EXPECT_EQ(n.error().kind, IoErrorKind::ConnectionReset) << n.error().message;
        }
      }
      CO_ASSERT_TRUE(co_await byte_after(p.client, p.server));
    }
    EXPECT_EQ(refusals(), static_cast<std::ptrdiff_t>(opened - limit));

    // The kept ones are the peer's streams whose writes went on, in the peer's order.
    for (std::size_t i = 0; i < outs.size(); ++i) {
      if (refused[i]) continue;
      CO_ASSERT_TRUE(co_await outs[i]->finish());
      auto in = co_await detail::with_limit(60s, p.server->accept_uni());
      CO_ASSERT_TRUE(in && *in);
      std::unique_ptr<QuicRecvStream> r = std::move(**in);
      EXPECT_EQ(r->id(), outs[i]->id());
      const auto got = co_await read_all(*r);
      CO_ASSERT_TRUE(got.size() == piece + extra[i]);
      EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), got.begin()));
    }

    std::vector<std::uint8_t> big(2 * window);
    random_bytes(big);
    auto next = co_await p.client->open_uni();
    CO_ASSERT_TRUE(next);
    CO_ASSERT_TRUE(co_await send_all(**next, big));
    CO_ASSERT_TRUE(co_await (*next)->finish());
    auto in = co_await detail::with_limit(60s, p.server->accept_uni());
    CO_ASSERT_TRUE(in && *in);
    std::unique_ptr<QuicRecvStream> r = std::move(**in);
    const auto got = co_await detail::with_limit(60s, read_all(*r));
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE(*got == big);
  }());
}

// A connection that carries one short send-only stream after another (a chunk or a probe each)
// keeps no state for those already read and let go, on either side: the stack never reports the
// close of a peer's send-only stream, so each one once stayed in the receiver's table for good.
TEST(QuicPeerStreams, ManyShortSendOnlyStreamsLeaveTheStreamTablesBounded) {
  constexpr std::size_t streams = 1200;
  PeerPair p;
  std::uint64_t limit = 0;
  ASSERT_TRUE(p.connect([&](QuicTransportConfig& t) { limit = t.max_concurrent_uni_streams; }));
  const auto table = [](const QuicConnection& conn) {
    return with_engine_state(conn, [](detail::ConnState& c) { return c.streams.size(); });
  };
  run_on(p.rt, [&]() -> asio::awaitable<void> {
    std::size_t most_kept = 0, most_in_table = 0;
    for (std::size_t done = 0; done < streams;) {
      // As many at once as the server lets the client open, each read whole and dropped.
      const std::size_t batch = std::min<std::size_t>(limit, streams - done);
      std::vector<std::vector<std::uint8_t>> sent(batch, std::vector<std::uint8_t>(1 + done % 300));
      for (auto& piece : sent) {
        random_bytes(piece);
        auto out = co_await detail::with_limit(60s, p.client->open_uni());
        CO_ASSERT_TRUE(out && *out);
        CO_ASSERT_TRUE(co_await send_all(***out, piece));
        CO_ASSERT_TRUE(co_await (**out)->finish());
      }
      for (const auto& piece : sent) {
        auto in = co_await detail::with_limit(60s, p.server->accept_uni());
        CO_ASSERT_TRUE(in && *in);
        const auto got = co_await detail::with_limit(60s, read_all(***in));
        CO_ASSERT_TRUE(got);
        CO_ASSERT_TRUE(*got == piece);
      }
      done += batch;
      most_kept = std::max(most_kept, peer_streams_kept(*p.server, false));
      most_in_table = std::max(most_in_table, table(*p.server));
    }
    EXPECT_LE(most_kept, limit);
    EXPECT_LE(most_in_table, limit);
    // The client's own streams go once the server has acknowledged their ends.
    const bool emptied = co_await comes_true([&] { return table(*p.server) == 0 && table(*p.client) == 0; });
    EXPECT_TRUE(emptied) << "server keeps " << table(*p.server) << ", client " << table(*p.client);
    // And the connection still carries a stream after them all.
    CO_ASSERT_TRUE(co_await byte_after(p.client, p.server));
  }());
}

// A peer that leaves the streams we refused open (here: our stops never reach it) may not make the
// stack keep more and more of them: past a bound the connection ends with a stream-limit error.
// (The stack keeps a send-only stream of the peer's until the connection ends, even once the peer
// has answered the stop with a reset, so this bound counts every refusal of one.)
TEST(QuicPeerStreams, APeerThatLeavesRefusedStreamsOpenLosesTheConnection) {
  PeerPair p;
  std::uint64_t bound = 0;
  ASSERT_TRUE(p.connect([&](QuicTransportConfig& t) {
    t.max_concurrent_uni_streams = 2;
    t.max_concurrent_bidi_streams = 2;
    bound = detail::ConnState::REFUSED_PER_PLACE * 4;
  }));
  const std::uint64_t opened = bound + 8;
  run_on(p.rt, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await give_client_stream_room(p, opened));
    p.server_sw->hold = true;
    std::vector<std::unique_ptr<QuicSendStream>> outs;
    for (std::uint64_t i = 0; i < opened; ++i) {
      auto out = co_await p.client->open_uni();
      CO_ASSERT_TRUE(out);
      CO_ASSERT_TRUE(co_await send_all(**out, bytes("s")));
      outs.push_back(std::move(*out));
    }
    const bool ended = co_await comes_true([&] { return p.server->close_reason().has_value(); });
    CO_ASSERT_TRUE(ended);
    EXPECT_NE(p.server->close_reason()->find("refused streams"), std::string::npos) << *p.server->close_reason();
  }());
}

// A peer may open and reset streams before their first byte as fast as it likes: the stack gives
// each place back by itself. Those nobody accepts wait no more than our limit of them; past that
// they are dropped, and once the waiting ones are taken a stream with data goes through.
TEST(QuicPeerStreams, StreamsResetBeforeTheirFirstByteWaitNoMoreThanTheLimit) {
  PeerPair p;
  std::uint64_t limit = 0;
  ASSERT_TRUE(p.connect([&](QuicTransportConfig& t) { limit = t.max_concurrent_bidi_streams; }));
  run_on(p.rt, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<QuicRecvStream>> held;  // dropping it would tell the server to stop first
    for (std::uint64_t i = 0; i < 4 * limit; ++i) {
      auto bi = co_await detail::with_limit(60s, p.client->open_bi());
      CO_ASSERT_TRUE(bi && *bi);
      (*bi)->send->reset(3);
      held.push_back(std::move((*bi)->recv));
    }
    // A stream the server accepted would be behind them all.
    CO_ASSERT_TRUE(co_await comes_true([&] {
      return with_engine_state(*p.server, [&](detail::ConnState& c) {
        return c.next_peer_bi == static_cast<std::int64_t>(held.back()->id()) + 4;
      });
    }));
    EXPECT_LE(with_engine_state(*p.server, [](detail::ConnState& c) { return c.incoming_bi.size(); }), limit);
    EXPECT_LE(peer_streams_kept(*p.server, true), limit);
    for (std::uint64_t i = 0; i < limit; ++i) {
      auto in = co_await detail::with_limit(60s, p.server->accept_bi());
      CO_ASSERT_TRUE(in && *in);
      std::array<std::uint8_t, 8> buf{};
      auto n = co_await (*in)->recv->read(buf);
      EXPECT_FALSE(n);
    }
    CO_ASSERT_TRUE(co_await byte_after(p.client, p.server));
  }());
}


// A peer's stream of either kind, opened (none when no place in the limit came within the bound)
// with `first` written and finished (reset before its first byte when `first` is empty); the
// receive side of a bidirectional one is kept in `held`, since dropping it would tell the other
// end to stop.
asio::awaitable<std::optional<std::int64_t>> open_peer_stream(QuicConnection& conn, bool bidi, std::string_view first,
                                                              std::vector<std::unique_ptr<QuicSendStream>>& outs,
                                                              std::vector<std::unique_ptr<QuicRecvStream>>& held) {
  std::unique_ptr<QuicSendStream> out;
  if (bidi) {
    auto bi = co_await detail::with_limit(60s, conn.open_bi());
    if (!bi || !*bi) co_return std::nullopt;
    out = std::move((*bi)->send);
    held.push_back(std::move((*bi)->recv));
  } else {
    auto uni = co_await detail::with_limit(60s, conn.open_uni());
    if (!uni || !*uni) co_return std::nullopt;
    out = std::move(**uni);
  }
  const auto id = static_cast<std::int64_t>(out->id());
  if (first.empty()) {
    out->reset(3);
  } else {
    // A refused stream's writes may already meet the stop; what reached the other end is judged there.
    auto sending = send_all(*out, bytes(first));
    if (co_await std::move(sending)) {
      auto finishing = out->finish();
      (void)co_await std::move(finishing);
    }
  }
  outs.push_back(std::move(out));
  co_return id;
}

// A peer whose streams we refused, more of them than our limit, still opens streams once the ones
// we kept are taken: a refused stream keeps nothing here, so it holds no place in the peer's
// stream limit either. (The peer gets the room to be refused from streams it resets before their
// first byte: the stack gives each such place back by itself while the stream waits for accept.)
TEST(QuicPeerStreams, RefusedStreamsGiveTheirPlacesInTheStreamLimitBack) {
  constexpr std::uint64_t limit = 4;
  for (const bool bidi : {true, false}) {
    SCOPED_TRACE(bidi ? "bidirectional" : "send-only");
    PeerPair p;
    ASSERT_TRUE(p.connect([&](QuicTransportConfig& t) {
      t.max_concurrent_bidi_streams = limit;
      t.max_concurrent_uni_streams = limit;
    }));
    run_on(p.rt, [&]() -> asio::awaitable<void> {
      std::vector<std::unique_ptr<QuicSendStream>> outs;
      std::vector<std::unique_ptr<QuicRecvStream>> held;
      const auto waiting = [&] {
        return with_engine_state(*p.server, [&](detail::ConnState& c) {
          return (bidi ? c.incoming_bi : c.incoming_uni).size();
        });
      };
      for (std::uint64_t i = 0; i < limit; ++i) {
        CO_ASSERT_TRUE(co_await open_peer_stream(*p.client, bidi, "", outs, held));
      }
      CO_ASSERT_TRUE(co_await comes_true([&] { return waiting() == limit; }));
      // Our limit's worth wait for accept, so every stream with data after them is refused.
      std::int64_t last = 0;
      for (std::uint64_t i = 0; i < 2 * limit; ++i) {
        auto id = co_await open_peer_stream(*p.client, bidi, "r", outs, held);
        EXPECT_TRUE(id) << "after " << i << " refused streams the peer found no place left in our stream limit";
        CO_ASSERT_TRUE(id);
        last = *id;
      }
      const bool all_seen = co_await comes_true([&] {
        return with_engine_state(*p.server, [&](detail::ConnState& c) {
          return (bidi ? c.next_peer_bi : c.next_peer_uni) == last + 4;
        });
      });
      CO_ASSERT_TRUE(all_seen);
      EXPECT_EQ(waiting(), limit);
      for (std::uint64_t i = 0; i < limit; ++i) {
        std::unique_ptr<QuicRecvStream> in;
        if (bidi) {
          auto got = co_await detail::with_limit(60s, p.server->accept_bi());
          CO_ASSERT_TRUE(got && *got);
          in = std::move((*got)->recv);
        } else {
          auto got = co_await detail::with_limit(60s, p.server->accept_uni());
          CO_ASSERT_TRUE(got && *got);
          in = std::move(**got);
        }
        std::array<std::uint8_t, 8> buf{};
        auto n = co_await in->read(buf);
        EXPECT_FALSE(n);
      }
      // The peer's next stream opens and carries its byte.
      std::vector<std::unique_ptr<QuicSendStream>> good;
      auto opened = co_await open_peer_stream(*p.client, bidi, "g", good, held);
      EXPECT_TRUE(opened) << "the peer found no place left in our stream limit";
      CO_ASSERT_TRUE(opened);
      std::vector<std::uint8_t> got;
      if (bidi) {
        auto in = co_await detail::with_limit(60s, p.server->accept_bi());
        CO_ASSERT_TRUE(in && *in);
        auto all = co_await detail::with_limit(60s, read_all(*(*in)->recv));
        CO_ASSERT_TRUE(all);
        got = *all;
      } else {
        auto in = co_await detail::with_limit(60s, p.server->accept_uni());
        CO_ASSERT_TRUE(in && *in);
        auto all = co_await detail::with_limit(60s, read_all(***in));
        CO_ASSERT_TRUE(all);
        got = *all;
      }
      EXPECT_EQ(got, std::vector<std::uint8_t>{'g'});
    }());
  }
}

}  // namespace
}  // namespace quarn
