// QuicConn and QuicConnection over real loopback QUIC connections.

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <numeric>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/async/doorbell.hpp"
#include "core/async/limit.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "transport/detail/quic_engine.hpp"
#include "transport/frame.hpp"
#include "transport/quic_conn.hpp"
#include "transport/sas.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace std::chrono_literals;

// The receive buffer gives back exactly the bytes appended, in order, whatever the sizes of the
// appends and the reads, across its blocks and their reuse.
TEST(QuicRecvBuffer, ReadsGiveTheAppendedBytesInOrder) {
  detail::RecvBuffer rb;
  std::vector<std::uint8_t> in(1 << 20);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::vector<std::uint8_t> out;
  std::size_t appended = 0;
  const std::size_t append_sizes[] = {1, 1452, 0, 3000, 70'000, 17, 65'536, 1200};
  const std::size_t read_sizes[] = {5, 100'000, 1452, 1, 65'536, 3, 200'000};
  std::size_t ai = 0, ri = 0;
  while (out.size() < in.size()) {
    // Several appends, then one read, so bytes pile up over several blocks at times.
    for (int k = 0; k < 3 && appended < in.size(); ++k) {
      const std::size_t n = std::min(append_sizes[ai++ % std::size(append_sizes)], in.size() - appended);
      rb.append(in.data() + appended, n);
      appended += n;
    }
    ASSERT_EQ(rb.size(), appended - out.size());
    std::vector<std::uint8_t> buf(read_sizes[ri++ % std::size(read_sizes)]);
    const std::size_t got = rb.read(buf);
    ASSERT_EQ(got, std::min(buf.size(), appended - out.size()));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  }
  EXPECT_TRUE(rb.empty());
  EXPECT_TRUE(out == in);
  std::uint8_t one = 0;
  EXPECT_EQ(rb.read({&one, 1}), 0u);
  rb.append(in.data(), 10);
  rb.clear();
  EXPECT_TRUE(rb.empty());
  EXPECT_EQ(rb.read({&one, 1}), 0u);
}

struct Ends {
  std::shared_ptr<QuicEndpoint> server_ep;
  std::shared_ptr<QuicEndpoint> client_ep;
  std::shared_ptr<QuicConnection> server;
  std::shared_ptr<QuicConnection> client;
  Result<std::shared_ptr<QuicConnection>> client_result = fail(ErrorKind::Other, "not dialed");
  Result<std::shared_ptr<QuicConnection>> server_result = fail(ErrorKind::Other, "not accepted");
};

// Tells when a server admits one attempt and when that attempt's admission is let go.
struct AdmissionWatch {
  std::shared_ptr<std::promise<void>> admitted = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> released = std::make_shared<std::promise<void>>();
  std::shared_future<void> admitted_f = admitted->get_future().share();
  std::future<void> released_f = released->get_future();
};

class QuicLoopback : public ::testing::Test {
 protected:
  Runtime rt{4};
  Identities ids = Identities::make();
  std::shared_ptr<ControlledSocket::Switches> client_switches = std::make_shared<ControlledSocket::Switches>();

  std::shared_ptr<QuicServerConfig> server_config(std::string_view pin) {
    auto cfg = quic_server_config(ids.server, pin, build_crypto_provider(CipherPolicy{}));
    EXPECT_TRUE(cfg);
    return *cfg;
  }
  std::shared_ptr<QuicClientConfig> client_config(std::string_view pin) {
    auto cfg = quic_client_config(ids.client, pin, build_crypto_provider(CipherPolicy{}));
    EXPECT_TRUE(cfg);
    return *cfg;
  }

  // A server endpoint whose answers are all lost, so no handshake with it can finish; `watch` sees
  // its one attempt come and go.
  std::shared_ptr<QuicEndpoint> mute_server(AdmissionWatch& watch) {
    auto scfg = server_config(ids.client.fingerprint);
    scfg->admit = [admitted = watch.admitted, released = watch.released](const SocketAddress&) -> std::shared_ptr<void> {
      admitted->set_value();
      return std::shared_ptr<void>(new int(0), [released](void* p) {
        delete static_cast<int*>(p);
        released->set_value();
      });
    };
    auto sw = std::make_shared<ControlledSocket::Switches>();
    sw->drop = true;
    return make_quic_endpoint_on(rt.executor(), std::make_unique<ControlledSocket>(loopback_socket(rt), sw), scfg);
  }

  // Dials the server from a fresh client endpoint, then takes the server's outcome.
  asio::awaitable<Ends> connect(std::shared_ptr<QuicServerConfig> scfg, std::shared_ptr<QuicClientConfig> ccfg) {
    Ends e;
    e.server_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt), scfg);
    auto controlled = std::make_unique<ControlledSocket>(loopback_socket(rt), client_switches);
    e.client_ep = make_quic_endpoint_on(rt.executor(), std::move(controlled));
    const SocketAddress to = e.server_ep->local_address();
    e.client_result = co_await e.client_ep->connect(to, ccfg);
    e.server_result = co_await e.server_ep->accept();
    if (e.client_result) e.client = *e.client_result;
    if (e.server_result) e.server = *e.server_result;
    co_return e;
  }

  // Pinned, with these send and stream windows on both ends.
  asio::awaitable<Ends> connect_with_windows(std::uint64_t send_window, std::uint64_t stream_window) {
    auto scfg = server_config(ids.client.fingerprint);
    auto ccfg = client_config(ids.server.fingerprint);
    for (QuicTransportConfig* t : {&scfg->transport, &ccfg->transport}) {
      t->send_window = send_window;
      t->stream_receive_window = stream_window;
    }
    co_return co_await connect(scfg, ccfg);
  }

  asio::awaitable<Ends> connect_pinned() {
    auto scfg = server_config(ids.client.fingerprint);
    auto ccfg = client_config(ids.server.fingerprint);
    co_return co_await connect(scfg, ccfg);
  }
};

// Background tasks take their state as parameters: lambda captures would not outlive the first
// suspension of a spawned coroutine.
asio::awaitable<void> open_bi_then_flag(std::shared_ptr<QuicConnection> conn, std::shared_ptr<std::atomic<bool>> done) {
  auto bi = co_await conn->open_bi();
  EXPECT_TRUE(bi);
  done->store(true);
}

asio::awaitable<void> send_datagrams_counting(std::shared_ptr<QuicConnection> conn,
                                              std::shared_ptr<std::atomic<std::size_t>> sent,
                                              std::vector<std::uint8_t> data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto r = co_await conn->send_datagram(data);
    if (!r) {
      ADD_FAILURE() << r.error().message;
      co_return;
    }
    sent->fetch_add(1);
  }
}

TEST_F(QuicLoopback, PinnedHandshakeCarriesStreamsBothWays) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    const QuicConn client(e.client, e.client_ep);
    const QuicConn server(e.server, e.server_ep);
    EXPECT_EQ(client.peer_fingerprint(), ids.server.fingerprint);
    EXPECT_EQ(server.peer_fingerprint(), ids.client.fingerprint);
    EXPECT_EQ(fingerprint_hex(e.client->peer_certificates().at(0)), ids.server.fingerprint);

    // 3 MiB each way on one bidirectional stream, then a unidirectional stream opened by the server.
    std::vector<std::uint8_t> up(3 * 1024 * 1024 + 17);
    random_bytes(up);
    auto bi = co_await client.open_bi();
    CO_ASSERT_TRUE(bi);
    CO_ASSERT_TRUE(co_await send_all(*bi->send, up));
    CO_ASSERT_TRUE(co_await bi->send->finish());
    auto accepted = co_await server.accept_bi();
    CO_ASSERT_TRUE(accepted);
    const auto got = co_await read_all(*accepted->recv);
    EXPECT_TRUE(got == up);
    CO_ASSERT_TRUE(co_await send_all(*accepted->send, got));
    CO_ASSERT_TRUE(co_await accepted->send->finish());
    EXPECT_TRUE(co_await read_all(*bi->recv) == up);

    auto uni = co_await server.open_uni();
    CO_ASSERT_TRUE(uni);
    CO_ASSERT_TRUE(co_await send_all(**uni, bytes("from the server")));
    CO_ASSERT_TRUE(co_await (*uni)->finish());
    auto in = co_await client.accept_uni();
    CO_ASSERT_TRUE(in);
    const auto text = co_await read_all(**in);
    EXPECT_EQ(std::string(text.begin(), text.end()), "from the server");
  }());
}

asio::awaitable<void> read_uni_into(std::shared_ptr<QuicConnection> conn, std::shared_ptr<std::vector<std::uint8_t>> got,
                                    std::shared_ptr<std::promise<void>> done) {
  auto in = co_await conn->accept_uni();
  if (in) {
    *got = co_await read_all(**in);
  } else {
    ADD_FAILURE() << "accept: " << in.error().message;
  }
  done->set_value();
}

// Path-MTU discovery settles on the largest size the path confirmed, which stays below a raised
// ceiling; a flush still sends as many of those packets per burst as under the default ceiling,
// and the bytes arrive whole.
TEST_F(QuicLoopback, ARaisedMtuCeilingKeepsFullBurstsOfThePathsPackets) {
  std::vector<std::uint8_t> data(12 * 1024 * 1024);
  random_bytes(data);
  std::map<std::uint16_t, std::size_t> most_packets;
  for (const std::uint16_t ceiling : {QUIC_DEFAULT_MTU_CEIL, std::uint16_t{9000}}) {
    client_switches = std::make_shared<ControlledSocket::Switches>();
    run_on(rt, [&]() -> asio::awaitable<void> {
      auto scfg = server_config(ids.client.fingerprint);
      auto ccfg = client_config(ids.server.fingerprint);
      ccfg->transport.mtu_discovery = MtuDiscoveryConfig{.upper_bound = ceiling};
      Ends e = co_await connect(scfg, ccfg);
      CO_ASSERT_TRUE(e.client && e.server);
      auto got = std::make_shared<std::vector<std::uint8_t>>();
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      asio::co_spawn(co_await asio::this_coro::executor, read_uni_into(e.server, got, done), asio::detached);
      auto out = co_await e.client->open_uni();
      CO_ASSERT_TRUE(out);
      CO_ASSERT_TRUE(co_await send_all(**out, data));
      CO_ASSERT_TRUE(co_await (*out)->finish());
      while (finished.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
      EXPECT_TRUE(*got == data) << "ceiling " << ceiling;
    }());
    EXPECT_LT(client_switches->largest_packet.load(), ceiling);
    most_packets[ceiling] = client_switches->most_packets.load();
  }
  EXPECT_GT(most_packets[QUIC_DEFAULT_MTU_CEIL], 1u);
  EXPECT_GE(2 * most_packets[9000], most_packets[QUIC_DEFAULT_MTU_CEIL])
      << "largest send: " << most_packets[9000] << " packets under the raised ceiling, "
      << most_packets[QUIC_DEFAULT_MTU_CEIL] << " under the default";
}

// Writes `data` in calls of at most `step` bytes, then finishes; counts the stream as done.
asio::awaitable<void> send_in_steps(std::unique_ptr<QuicSendStream> out, std::vector<std::uint8_t> data,
                                    std::size_t step, std::shared_ptr<std::atomic<int>> done) {
  for (ByteView rest = data; !rest.empty();) {
    auto n = co_await out->write(rest.first(std::min(step, rest.size())));
    if (!n) {
      ADD_FAILURE() << "write: " << n.error().message;
      co_return;
    }
    rest = rest.subspan(*n);
  }
  EXPECT_TRUE(co_await out->finish());
  done->fetch_add(1);
}

asio::awaitable<void> receive_into(std::shared_ptr<QuicConnection> conn,
                                   std::shared_ptr<std::vector<std::vector<std::uint8_t>>> got,
                                   std::shared_ptr<std::atomic<int>> done) {
  auto in = co_await conn->accept_uni();
  if (!in) {
    ADD_FAILURE() << "accept: " << in.error().message;
    co_return;
  }
  // Streams are accepted in the order they were opened, which is the order of `got`.
  const std::size_t slot = static_cast<std::size_t>((*in)->id() / 4);
  got->at(slot) = co_await read_all(**in);
  done->fetch_add(1);
}

// Eight streams written at once through send windows far smaller than what they carry: the writers
// wait for room again and again, woken together, and every byte of every stream arrives in order.
TEST_F(QuicLoopback, BusyStreamsThroughSmallSendWindowsDeliverEveryByte) {
  struct Case {
    std::uint64_t send_window;
    std::uint64_t stream_window;
    std::size_t write_step;
  };
  const Case cases[] = {
      {256 * 1024, 64 * 1024, 100'000},    // the stream window binds; writes larger than it
      {96 * 1024, 1024 * 1024, 1 << 20},   // the connection's window binds, shared by all
      {8 << 20, 128 * 1024, 3'000},        // small writes, each fitting
  };
  constexpr int streams = 8;
  for (const Case& k : cases) {
    run_on(rt, [&]() -> asio::awaitable<void> {
      Ends e = co_await connect_with_windows(k.send_window, k.stream_window);
      CO_ASSERT_TRUE(e.client && e.server);
      const auto ex = co_await asio::this_coro::executor;
      auto got = std::make_shared<std::vector<std::vector<std::uint8_t>>>(streams);
      auto sent = std::make_shared<std::atomic<int>>(0);
      auto received = std::make_shared<std::atomic<int>>(0);
      std::vector<std::vector<std::uint8_t>> data(streams);
      for (int i = 0; i < streams; ++i) asio::co_spawn(ex, receive_into(e.server, got, received), asio::detached);
      for (int i = 0; i < streams; ++i) {
        data[i].resize(400 * 1024 + 1111 * static_cast<std::size_t>(i));
        random_bytes(data[i]);
        auto out = co_await e.client->open_uni();
        CO_ASSERT_TRUE(out);
        asio::co_spawn(ex, send_in_steps(std::move(*out), data[i], k.write_step, sent), asio::detached);
      }
      // A writer counts itself once its finish returns, which may be after the reader saw the end.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while ((received->load() < streams || sent->load() < streams) && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(5ms);
      }
      EXPECT_EQ(sent->load(), streams) << "send window " << k.send_window << ", stream window " << k.stream_window;
      CO_ASSERT_TRUE(received->load() == streams);
      for (int i = 0; i < streams; ++i) EXPECT_TRUE(got->at(i) == data[i]) << "stream " << i;
    }());
  }
}

// Kept writes are sent from the caller's memory: copied small writes and kept large ones mix on a
// stream in order, also when the windows take a kept write in parts, and every kept buffer is let
// go once its bytes are acknowledged, or when the connection ends with them still in flight.
TEST_F(QuicLoopback, KeptWritesArriveInOrderAndAreLetGoOnceAcknowledged) {
  struct Case {
    const char* what;
    std::uint64_t send_window;
    std::uint64_t stream_window;
    bool close_at_once;  // the server never reads; the client closes right after its writes
  };
  const Case cases[] = {
      {"wide windows", 8 << 20, 4 << 20, false},
      {"windows that take each kept write in parts", 96 * 1024, 64 * 1024, false},
      {"closed with kept bytes still held", 8 << 20, 4 << 20, true},
  };
  for (const Case& k : cases) {
    run_on(rt, [&]() -> asio::awaitable<void> {
      Ends e = co_await connect_with_windows(k.send_window, k.stream_window);
      CO_ASSERT_TRUE(e.client && e.server);
      auto got = std::make_shared<std::vector<std::vector<std::uint8_t>>>(1);
      auto received = std::make_shared<std::atomic<int>>(0);
      if (!k.close_at_once)
        asio::co_spawn(co_await asio::this_coro::executor, receive_into(e.server, got, received), asio::detached);
      auto out = co_await e.client->open_uni();
      CO_ASSERT_TRUE(out);

      // Pieces: small ones copied, large ones kept (one under the size worth keeping is copied).
      const std::size_t sizes[] = {45, 300 * 1024, 45, 200 * 1024 + 7, 100, 1 << 20};
      auto released = std::make_shared<std::atomic<int>>(0);
      int kept_count = 0;
      std::vector<std::uint8_t> want;
      for (std::size_t size : sizes) {
        auto piece = std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(size),
                                                                [released](std::vector<std::uint8_t>* v) {
                                                                  released->fetch_add(1);
                                                                  delete v;
                                                                });
        random_bytes(*piece);
        want.insert(want.end(), piece->begin(), piece->end());
        if (size < 1000) {
          CO_ASSERT_TRUE(co_await send_all(**out, *piece));
        } else {
          ++kept_count;
          CO_ASSERT_TRUE(co_await write_all_kept(**out, ByteView(*piece), piece));
        }
      }
      if (k.close_at_once) {
        e.client->close(0, bytes("gone"));
      } else {
        CO_ASSERT_TRUE(co_await (*out)->finish());
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (received->load() < 1 && std::chrono::steady_clock::now() < until) co_await sleep_for(5ms);
        CO_ASSERT_TRUE(received->load() == 1);
        EXPECT_TRUE(got->at(0) == want) << k.what;
      }
      // The pieces of small writes went at once; the kept ones go with their acknowledgements
      // (or with the connection).
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      const int all = static_cast<int>(std::size(sizes));
      while (released->load() < all && std::chrono::steady_clock::now() < deadline) co_await sleep_for(5ms);
      EXPECT_EQ(released->load(), all) << k.what << " (" << kept_count << " kept)";
    }());
  }
}

TEST_F(QuicLoopback, FramesTravelOverQuicStreams) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    auto bi = co_await e.client->open_bi();
    CO_ASSERT_TRUE(bi);
    ControlFrame sent{3, {'{', '}'}};
    auto w = co_await write_frame(*bi->send, sent.kind, sent.body);
    CO_ASSERT_TRUE(w);
    auto accepted = co_await e.server->accept_bi();
    CO_ASSERT_TRUE(accepted);
    auto got = co_await read_frame(*accepted->recv);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, 3);
    EXPECT_EQ(got->body, sent.body);
  }());
}

TEST_F(QuicLoopback, WrongPinFailsOnTheClientSide) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    const std::string wrong(64, 'a');
    Ends e = co_await connect(server_config(ids.client.fingerprint), client_config(wrong));
    CO_ASSERT_TRUE(!e.client_result);
    EXPECT_NE(e.client_result.error().message.find(PIN_MISMATCH_TEXT), std::string::npos)
        << e.client_result.error().message;
    CO_ASSERT_TRUE(!e.server_result);
    EXPECT_NE(e.server_result.error().message.find("aborted by peer"), std::string::npos)
        << e.server_result.error().message;
  }());
}

TEST_F(QuicLoopback, WrongPinFailsOnTheServerSide) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    std::string wrong = ids.client.fingerprint;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    Ends e = co_await connect(server_config(wrong), client_config(ids.server.fingerprint));
    CO_ASSERT_TRUE(!e.server_result);
    EXPECT_NE(e.server_result.error().message.find(PIN_MISMATCH_TEXT), std::string::npos)
        << e.server_result.error().message;
    // TLS 1.3 clients finish before the server has checked their certificate: the refusal may come
    // as a failed dial or as the end of the connection just made.
    if (e.client_result) {
      co_await e.client->closed();
      EXPECT_NE(e.client->close_reason()->find("aborted by peer"), std::string::npos) << *e.client->close_reason();
    } else {
      EXPECT_NE(e.client_result.error().message.find("aborted by peer"), std::string::npos);
    }
  }());
}

TEST_F(QuicLoopback, KeyingMaterialIsEqualOnBothEndsAndDiffersBetweenConnections) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends a = co_await connect_pinned();
    Ends b = co_await connect_pinned();
    CO_ASSERT_TRUE(a.client && a.server && b.client && b.server);
    const QuicConn ac(a.client, a.client_ep), as(a.server, a.server_ep), bc(b.client, b.client_ep);
    auto km_ac = ac.sas_keying_material();
    auto km_as = as.sas_keying_material();
    auto km_bc = bc.sas_keying_material();
    CO_ASSERT_TRUE(km_ac && km_as && km_bc);
    EXPECT_EQ(*km_ac, *km_as);
    EXPECT_NE(*km_ac, *km_bc);

    auto code_client = derive_lan_sas(*a.client, bytes("ctx"), bytes("value-of-a"), bytes("value-of-b"));
    auto code_server = derive_lan_sas(*a.server, bytes("ctx"), bytes("value-of-b"), bytes("value-of-a"));
    CO_ASSERT_TRUE(code_client && code_server);
    EXPECT_EQ(*code_client, *code_server);
    EXPECT_EQ(code_client->size(), 8u);
    auto other = derive_lan_sas(*b.client, bytes("ctx"), bytes("value-of-a"), bytes("value-of-b"));
    CO_ASSERT_TRUE(other);
    EXPECT_NE(*other, *code_client);
  }());
}

TEST_F(QuicLoopback, InterfaceDefaultsOfASingleConnection) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    const QuicConn client(e.client, e.client_ep);
    EXPECT_TRUE(client.subflows().empty());
    EXPECT_EQ(client.subflow_count(), 1u);
    client.prepare_lanes(8);
    EXPECT_EQ(client.quic_connection(), e.client);
    auto placed = co_await client.open_bi_on(5);
    CO_ASSERT_TRUE(placed);
    EXPECT_EQ(placed->slot, 0u);
    auto any = co_await client.open_bi_any();
    CO_ASSERT_TRUE(any);
    EXPECT_EQ(any->slot, 0u);
  }());
}

TEST_F(QuicLoopback, FinishingTwiceFailsWithClosedStream) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    auto bi = co_await e.client->open_bi();
    CO_ASSERT_TRUE(bi);
    EXPECT_TRUE(co_await bi->send->finish());
    auto again = co_await bi->send->finish();
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error().kind, IoErrorKind::Other);
    EXPECT_EQ(again.error().message, "closed stream");
    auto shut = co_await bi->send->shutdown();
    CO_ASSERT_TRUE(!shut);
    EXPECT_EQ(shut.error().kind, IoErrorKind::NotConnected);
    EXPECT_EQ(shut.error().message, "closed stream");

    // A vectored write takes only the first non-empty buffer.
    auto vec = co_await e.client->open_bi();
    CO_ASSERT_TRUE(vec);
    const ByteView bufs[] = {ByteView{}, bytes("abc"), bytes("def")};
    auto n = co_await vec->send->write_vectored(bufs);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_FALSE(vec->send->is_write_vectored());
    CO_ASSERT_TRUE(co_await vec->send->finish());
    // The server sees both streams, in either order: the one finished above empty, this one "abc".
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto peer = co_await e.server->accept_bi();
      CO_ASSERT_TRUE(peer);
      const auto got = co_await read_all(*peer->recv);
      seen.emplace_back(got.begin(), got.end());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"", "abc"}));

    auto other = co_await e.client->open_bi();
    CO_ASSERT_TRUE(other);
    EXPECT_TRUE(co_await other->send->shutdown());
    auto after = co_await other->send->finish();
    CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error().message, "closed stream");
    auto write = co_await other->send->write(bytes("late"));
    EXPECT_FALSE(write);
  }());
}

TEST_F(QuicLoopback, CloseEndsTheConnectionOnBothSides) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    const QuicConn client(e.client, e.client_ep);
    client.close(0, bytes("done"));
    co_await client.closed();
    auto uni = co_await client.open_uni();
    CO_ASSERT_TRUE(!uni);
    EXPECT_EQ(uni.error().message, "closed");
    client.close(1, bytes("again"));  // no further effect
    EXPECT_EQ(e.client->close_reason(), "closed");

    co_await e.server->closed();
    EXPECT_EQ(e.server->close_reason(), "closed by peer: 0: done");
    auto accept = co_await e.server->accept_bi();
    CO_ASSERT_TRUE(!accept);
    EXPECT_EQ(accept.error().message, "closed by peer: 0: done");
    EXPECT_EQ(accept.error().wire, std::nullopt);  // a reason that settles nothing names no kind
    // The finished handshake still answers.
    EXPECT_EQ(peer_fingerprint(*e.server), ids.client.fingerprint);
    EXPECT_TRUE(export_sas_keying(*e.server));
  }());
}

// A peer's close reason that settles a transfer gives every later failure of the connection its
// wire kind, read once where the close arrived; the text stays the transport's.
TEST_F(QuicLoopback, APeersSettlingCloseReasonGivesTheFailuresItsKind) {
  struct Case {
    std::string_view reason;
    std::optional<WireErrorKind> kind;
  };
  const Case cases[] = {
      {"SAS not confirmed", WireErrorKind::SasRejected},
      {"version mismatch", WireErrorKind::VersionMismatch},
      {"transfer failed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    run_on(rt, [&]() -> asio::awaitable<void> {
      Ends e = co_await connect_pinned();
      CO_ASSERT_TRUE(e.client && e.server);
      auto bi = co_await e.client->open_bi();
      CO_ASSERT_TRUE(bi);
      CO_ASSERT_TRUE(co_await send_all(*bi->send, bytes("x")));
      auto accepted = co_await e.server->accept_bi();
      CO_ASSERT_TRUE(accepted);
      std::vector<std::uint8_t> buf(1);
      CO_ASSERT_TRUE(co_await accepted->recv->read(buf));
      e.client->close(0, bytes(c.reason));
      co_await e.server->closed();

      const std::string text = fmt::format("closed by peer: 0: {}", c.reason);
      const std::optional<Error> closed = e.server->close_error();
      CO_ASSERT_TRUE(closed.has_value());
      EXPECT_EQ(closed->message, text);
      EXPECT_EQ(closed->wire, c.kind);
      auto accept = co_await e.server->accept_bi();
      CO_ASSERT_TRUE(!accept);
      EXPECT_EQ(accept.error().wire, c.kind);
      auto read = co_await accepted->recv->read(buf);
      CO_ASSERT_TRUE(!read);
      EXPECT_EQ(read.error().message, text);
      EXPECT_EQ(read.error().wire, c.kind);
      EXPECT_EQ(to_error(read.error()).wire, c.kind);
      // This side's own close names no kind.
      EXPECT_EQ(e.client->close_error()->wire, std::nullopt);
    }());
  }
}

TEST_F(QuicLoopback, OpenBiWaitsForThePeersStreamLimit) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    std::vector<QuicBiStream> open;
    for (int i = 0; i < 36; ++i) {
      auto bi = co_await e.client->open_bi();
      CO_ASSERT_TRUE(bi);
      CO_ASSERT_TRUE(co_await send_all(*bi->send, bytes("x")));
      open.push_back(std::move(*bi));
    }
    auto opened37 = std::make_shared<std::atomic<bool>>(false);
    auto conn = e.client;
    auto task = open_bi_then_flag(conn, opened37);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    co_await sleep_for(300ms);
    EXPECT_FALSE(opened37->load());

    // The server ends the client's first stream both ways; the client does the same.
    std::vector<QuicBiStream> accepted;
    for (int i = 0; i < 36; ++i) {
      auto bi = co_await e.server->accept_bi();
      CO_ASSERT_TRUE(bi);
      accepted.push_back(std::move(*bi));
    }
    auto first = std::find_if(accepted.begin(), accepted.end(),
                              [&](const QuicBiStream& b) { return b.send->id() == open.front().send->id(); });
    CO_ASSERT_TRUE(first != accepted.end());
    CO_ASSERT_TRUE(co_await first->send->finish());
    CO_ASSERT_TRUE(co_await open.front().send->finish());
    const auto got = co_await read_all(*first->recv);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE((co_await read_all(*open.front().recv)).empty());
    for (int i = 0; i < 200 && !opened37->load(); ++i) co_await sleep_for(20ms);
    EXPECT_TRUE(opened37->load());
  }());
}

TEST_F(QuicLoopback, DatagramsRoundTrip) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    for (int i = 0; i < 5; ++i) {
      const std::string msg = "datagram " + std::to_string(i);
      CO_ASSERT_TRUE(co_await e.client->send_datagram(bytes(msg)));
      auto got = co_await e.server->read_datagram();
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got->begin(), got->end()), msg);
    }
    CO_ASSERT_TRUE(co_await e.server->send_datagram(bytes("back")));
    auto back = co_await e.client->read_datagram();
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "back");

    const auto max = e.client->max_datagram_size();
    CO_ASSERT_TRUE(max && *max > 1000);
    // Path MTU discovery may raise the limit meanwhile, so go past anything a UDP packet holds.
    std::vector<std::uint8_t> big(65536, 7);
    auto too_large = co_await e.client->send_datagram(big);
    CO_ASSERT_TRUE(!too_large);
    EXPECT_EQ(too_large.error().message, "datagram too large");
  }());
}

TEST_F(QuicLoopback, DatagramsToAPeerThatTakesNoneFail) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto scfg = server_config(ids.client.fingerprint);
    scfg->transport.datagram_receive_buffer = 0;
    Ends e = co_await connect(scfg, client_config(ids.server.fingerprint));
    CO_ASSERT_TRUE(e.client && e.server);
    EXPECT_FALSE(e.client->max_datagram_size());
    auto sent = co_await e.client->send_datagram(bytes("nobody listens"));
    CO_ASSERT_TRUE(!sent);
    EXPECT_EQ(sent.error().message, "datagrams not supported by peer");
  }());
}

TEST_F(QuicLoopback, DatagramSendWaitsWhileTheOutgoingBufferIsFull) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    client_switches->hold = true;  // the socket takes nothing: datagrams pile up in the outgoing buffer
    const std::vector<std::uint8_t> payload(1000, 1);
    const std::size_t fits = 8 * 1024 * 1024 / payload.size();
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    auto task = send_datagrams_counting(e.client, sent, payload, fits + 50);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    co_await sleep_for(500ms);
    const std::size_t stalled = sent->load();
    EXPECT_LT(stalled, fits + 50);
    EXPECT_GE(stalled, fits - 10);  // a few went into packets the held socket kept
    ControlledSocket::release(*client_switches);
    for (int i = 0; i < 500 && sent->load() < fits + 50; ++i) co_await sleep_for(20ms);
    EXPECT_EQ(sent->load(), fits + 50);
  }());
}

// A run of datagrams takes those the outgoing buffer holds up to one too large, which it refuses
// only when it comes first, and the peer gets every datagram in order.
TEST_F(QuicLoopback, DatagramsGoInRuns) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    constexpr std::size_t COUNT = 300;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < COUNT; ++i) texts.push_back("datagram " + std::to_string(i));
    std::vector<ByteView> views;
    for (const auto& t : texts) views.push_back(bytes(t));
    const std::vector<std::uint8_t> big(65536, 7);

    const std::vector<ByteView> big_first = {ByteView(big), views[0]};
    auto refused = co_await e.client->send_datagrams(big_first);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message, "datagram too large");
    const std::vector<ByteView> big_third = {views[0], views[1], ByteView(big)};
    auto two = co_await e.client->send_datagrams(big_third);
    CO_ASSERT_TRUE(two);
    EXPECT_EQ(*two, 2u);
    for (std::size_t i = 2; i < COUNT;) {
      auto sent = co_await e.client->send_datagrams(std::span<const ByteView>(views).subspan(i));
      CO_ASSERT_TRUE(sent);
      CO_ASSERT_TRUE(*sent >= 1);
      i += *sent;
    }

    std::vector<std::string> got;
    while (got.size() < COUNT) {
      auto d = co_await quarn::detail::with_limit(60s, e.server->read_datagram());
      CO_ASSERT_TRUE(d && *d);
      got.emplace_back((*d)->begin(), (*d)->end());
    }
    EXPECT_EQ(got, texts);
  }());
}

// With the socket holding everything, one run fills the outgoing buffer and stops there.
TEST_F(QuicLoopback, ADatagramRunStopsWhereTheOutgoingBufferIsFull) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    client_switches->hold = true;
    const std::vector<std::uint8_t> payload(1000, 1);
    const std::size_t fits = 8 * 1024 * 1024 / payload.size();
    const std::vector<ByteView> run(fits + 50, ByteView(payload));
    auto taken = co_await e.client->send_datagrams(run);
    CO_ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, fits);
    ControlledSocket::release(*client_switches);
  }());
}

// The outgoing queue: datagrams pushed ahead go before all that wait without it, in the order
// they came, also after some have left.
TEST(QuicDatagramQueue, AheadOnesGoFirstInTheirOwnOrder) {
  quarn::detail::DatagramQueue q;
  auto push = [&](std::uint8_t id, bool ahead) { q.push(std::vector<std::uint8_t>(10u + id, id), ahead); };
  push(1, false);
  push(2, false);
  push(10, true);
  push(3, false);
  push(11, true);
  EXPECT_EQ(q.bytes, 5 * 10u + 1 + 2 + 10 + 3 + 11);
  std::vector<int> order;
  order.push_back(q.front()[0]);
  q.pop();
  push(12, true);  // behind 11, the only ahead one still waiting
  while (!q.empty()) {
    order.push_back(q.front()[0]);
    q.pop();
  }
  EXPECT_EQ(order, (std::vector<int>{10, 11, 12, 1, 2, 3}));
  EXPECT_EQ(q.bytes, 0u);
  EXPECT_TRUE(q.fits(1u << 30, 100));  // an empty queue takes any one datagram
  push(0, false);
  EXPECT_TRUE(q.fits(90, 100));
  EXPECT_FALSE(q.fits(91, 100));
}

// Datagrams given up to a run are moved out of it, and the peer gets those sent ahead and the
// others each in their order.
TEST_F(QuicLoopback, DatagramsGivenUpAreMovedAndArrive) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    auto make = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    constexpr std::size_t WAITING = 50, AHEAD = 3;
    std::vector<std::vector<std::uint8_t>> waiting, ahead;
    for (std::size_t i = 0; i < WAITING; ++i) waiting.push_back(make("waiting " + std::to_string(i)));
    for (std::size_t i = 0; i < AHEAD; ++i) ahead.push_back(make("ahead " + std::to_string(i)));
    auto queued = co_await e.client->send_datagrams(std::span(waiting));
    CO_ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, WAITING);
    auto first = co_await e.client->send_datagrams(std::span(ahead), true);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, AHEAD);
    EXPECT_TRUE(std::all_of(waiting.begin(), waiting.end(), [](const auto& d) { return d.empty(); }));
    EXPECT_TRUE(std::all_of(ahead.begin(), ahead.end(), [](const auto& d) { return d.empty(); }));

    std::vector<std::string> got_waiting, got_ahead;
    while (got_waiting.size() + got_ahead.size() < WAITING + AHEAD) {
      auto d = co_await quarn::detail::with_limit(60s, e.server->read_datagram());
      CO_ASSERT_TRUE(d && *d);
      std::string text((*d)->begin(), (*d)->end());
      (text.starts_with("ahead") ? got_ahead : got_waiting).push_back(std::move(text));
    }
    std::vector<std::string> want_waiting, want_ahead;
    for (std::size_t i = 0; i < WAITING; ++i) want_waiting.push_back("waiting " + std::to_string(i));
    for (std::size_t i = 0; i < AHEAD; ++i) want_ahead.push_back("ahead " + std::to_string(i));
    EXPECT_EQ(got_waiting, want_waiting);
    EXPECT_EQ(got_ahead, want_ahead);
  }());
}

// A burst read takes what waits, up to its limit and in order; a reader that is no longer wanted
// takes nothing when it wakes, so the datagrams stay for the next reader.
TEST_F(QuicLoopback, DatagramBurstReadsAndAReaderNoLongerWanted) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    auto stale = std::make_shared<std::optional<Result<std::vector<std::vector<std::uint8_t>>>>>();
    auto bell = std::make_shared<Doorbell>();
    auto server = e.server;
    auto stale_read = [server, wanted, stale, bell]() -> asio::awaitable<void> {
      auto op = server->read_datagrams(100, [wanted] { return wanted->load(); });
      *stale = co_await std::move(op);
      bell->ring();
    };
    auto stale_task = stale_read();
    asio::co_spawn(co_await asio::this_coro::executor, std::move(stale_task), asio::detached);
    wanted->store(false);

    constexpr std::size_t COUNT = 40, MAX = 7;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < COUNT; ++i) texts.push_back("burst " + std::to_string(i));
    for (const auto& t : texts) CO_ASSERT_TRUE(co_await e.client->send_datagram(bytes(t)));
    auto rung = [bell]() -> asio::awaitable<bool> {
      co_await bell->wait();
      co_return true;
    };
    while (!stale->has_value()) CO_ASSERT_TRUE(co_await quarn::detail::with_limit(60s, rung()));
    CO_ASSERT_TRUE(!**stale);
    EXPECT_EQ((**stale).error().kind, ErrorKind::Cancelled);

    std::vector<std::string> got;
    while (got.size() < COUNT) {
      auto d = co_await quarn::detail::with_limit(60s, e.server->read_datagrams(MAX));
      CO_ASSERT_TRUE(d && *d);
      CO_ASSERT_TRUE(!(*d)->empty() && (*d)->size() <= MAX);
      for (const auto& one : **d) got.emplace_back(one.begin(), one.end());
    }
    EXPECT_EQ(got, texts);
  }());
}

TEST_F(QuicLoopback, KeepAlivesHoldASilentConnectionAndASilentPeerTimesOut) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto scfg = server_config(ids.client.fingerprint);
    auto ccfg = client_config(ids.server.fingerprint);
    for (QuicTransportConfig* t : {&scfg->transport, &ccfg->transport}) {
      t->idle_timeout = 1200ms;
      t->keep_alive_interval = 200ms;
    }
    Ends e = co_await connect(scfg, ccfg);
    CO_ASSERT_TRUE(e.client && e.server);
    co_await sleep_for(3000ms);  // well past the idle limit, with nothing to send
    EXPECT_FALSE(e.client->close_reason());
    EXPECT_FALSE(e.server->close_reason());

    client_switches->drop = true;  // the client vanishes without a word
    co_await e.server->closed();
    EXPECT_EQ(e.server->close_reason(), "timed out");
  }());
}

}  // namespace

// Dropping a stream's halves, the read half first while the peer still has its half open, still
// ends the write half with a FIN the peer reads as the end of the stream.
TEST_F(QuicLoopback, DroppedHalvesEndTheStreamForThePeer) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    for (int round = 0; round < 20; ++round) {
      auto bi = co_await e.client->open_bi();
      CO_ASSERT_TRUE(bi);
      CO_ASSERT_TRUE(co_await send_all(*bi->send, bytes("cat")));
      auto peer = co_await e.server->accept_bi();
      CO_ASSERT_TRUE(peer);
      std::array<std::uint8_t, 3> got{};
      CO_ASSERT_TRUE(co_await read_exact(*peer->recv, got));
      CO_ASSERT_TRUE(co_await send_all(*peer->send, bytes("sel")));
      CO_ASSERT_TRUE(co_await read_exact(*bi->recv, got));
      bi->recv.reset();
      bi->send.reset();
      const auto rest = co_await read_all(*peer->recv);
      EXPECT_TRUE(rest.empty());
    }
  }());
}

// Streams the peer opens to send only give their place in its stream limit back once their
// reader lets them go, read to the end or not: many more of them than the limit, one after the
// other, all go through.
TEST_F(QuicLoopback, StreamsThePeerOpensToSendOnlyGiveTheirPlaceBackWhenLetGo) {
  for (const bool to_the_end : {true, false}) {
    run_on(rt, [&]() -> asio::awaitable<void> {
      Ends e = co_await connect_pinned();
      CO_ASSERT_TRUE(e.client && e.server);
      const auto limit = client_config(ids.server.fingerprint)->transport.max_concurrent_uni_streams;
      for (std::uint64_t i = 0; i < 3 * limit; ++i) {
        auto out = co_await e.client->open_uni();
        CO_ASSERT_TRUE(out);
        CO_ASSERT_TRUE(co_await send_all(**out, bytes("xy")));
        CO_ASSERT_TRUE(co_await (*out)->finish());
        auto in = co_await e.server->accept_uni();
        CO_ASSERT_TRUE(in);
        if (to_the_end) {
          const auto got = co_await read_all(**in);
          CO_ASSERT_TRUE(got.size() == 2 && got[0] == 'x' && got[1] == 'y');
        } else {
          std::array<std::uint8_t, 1> first{};
          CO_ASSERT_TRUE(co_await read_exact(**in, first));
        }
      }
    }());
  }
}

// Races `op` with a 20 ms timer on a task of its own: true once the race has ended with the timer
// first. A wait that ignored the cancellation would keep the race from ending; after 20 s this
// gives false rather than hang.
template <class T>
asio::awaitable<bool> timer_wins(asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto ended = std::make_shared<std::atomic<int>>(-1);
  auto race = [](asio::awaitable<T> op, std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
    auto timer = sleep_for(20ms);
    auto both = std::move(op) || std::move(timer);
    auto r = co_await std::move(both);
    ended->store(static_cast<int>(r.index()));
  };
  asio::co_spawn(ex, race(std::move(op), ended), asio::detached);
  for (int i = 0; i < 2000 && ended->load() < 0; ++i) co_await sleep_for(10ms);
  co_return ended->load() == 1;
}

// A connection's waits (for a stream the peer opens, a datagram, a place in the peer's stream
// limit) give way when the awaiting task is cancelled, and take nothing: what they waited for
// goes to the next call.
TEST_F(QuicLoopback, ConnectionWaitsGiveWayToACancellationAndTakeNothing) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    Ends e = co_await connect_pinned();
    CO_ASSERT_TRUE(e.client && e.server);
    CO_ASSERT_TRUE(co_await timer_wins(e.server->accept_bi()));
    CO_ASSERT_TRUE(co_await timer_wins(e.server->accept_uni()));
    CO_ASSERT_TRUE(co_await timer_wins(e.server->read_datagram()));

    auto bi = co_await e.client->open_bi();
    CO_ASSERT_TRUE(bi);
    CO_ASSERT_TRUE(co_await send_all(*bi->send, bytes("b")));
    CO_ASSERT_TRUE(co_await bi->send->finish());
    auto in_bi = co_await e.server->accept_bi();
    CO_ASSERT_TRUE(in_bi);
    const std::vector<std::uint8_t> got_bi = co_await read_all(*in_bi->recv);
    EXPECT_EQ(got_bi, std::vector<std::uint8_t>(1, 'b'));
    CO_ASSERT_TRUE(co_await e.client->send_datagram(bytes("d")));
    auto dgram = co_await e.server->read_datagram();
    CO_ASSERT_TRUE(dgram);
    EXPECT_EQ(*dgram, std::vector<std::uint8_t>(1, 'd'));

    // Every place in the server's limit of send-only streams taken: the next open waits.
    const auto limit = client_config(ids.server.fingerprint)->transport.max_concurrent_uni_streams;
    for (std::uint64_t i = 0; i < limit; ++i) {
      auto out = co_await e.client->open_uni();
      CO_ASSERT_TRUE(out);
      CO_ASSERT_TRUE(co_await send_all(**out, bytes("u")));
      CO_ASSERT_TRUE(co_await (*out)->finish());
    }
    CO_ASSERT_TRUE(co_await timer_wins(e.client->open_uni()));
    for (std::uint64_t i = 0; i < limit; ++i) {
      auto in = co_await e.server->accept_uni();
      CO_ASSERT_TRUE(in);
      const std::vector<std::uint8_t> got = co_await read_all(**in);
      EXPECT_EQ(got, std::vector<std::uint8_t>(1, 'u'));
    }
    auto again = co_await e.client->open_uni();
    EXPECT_TRUE(again) << again.error().message;
  }());
}

// One byte on a new stream from the client, read by the server: whatever the client sent before
// it has arrived by then. (A bidirectional stream: each round takes one, and the test's rounds
// stay within the server's limit of those.)
asio::awaitable<bool> byte_behind(std::shared_ptr<QuicConnection> client, std::shared_ptr<QuicConnection> server) {
  auto out = co_await client->open_bi();
  if (!out || !co_await send_all(*out->send, bytes("x")) || !co_await out->send->finish()) co_return false;
  auto in = co_await server->accept_bi();
  if (!in) co_return false;
  const auto got = co_await read_all(*in->recv);
  co_return got.size() == 1 && got[0] == 'x';
}

// Awaits `op` for at most 20 s. A step that stalls fails the test, saying which it was, and closes
// both connections, so that the step (a stream's read or write does not heed a cancellation) ends
// too and the test goes on to its end instead of hanging.
asio::awaitable<void> stalled_after_20s(const Ends& e, std::string step) {
  co_await sleep_for(20s);
  ADD_FAILURE() << step << ": no outcome in 20 s";
  e.client->close(0, bytes("stalled"));
  e.server->close(0, bytes("stalled"));
}

template <class T>
asio::awaitable<std::optional<T>> within_20s(const Ends& e, asio::awaitable<T> op, std::string step) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || stalled_after_20s(e, std::move(step)));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Bytes that arrived on a stream the peer then reset, and that nobody read, still count against
// the connection's window until they are handed back. Dropping such a stream must hand them back,
// or a connection whose peer resets streams now and then stalls for good once they add up to
// its window.
TEST_F(QuicLoopback, BytesLeftUnreadOnAStreamThePeerResetGoBackToTheConnectionsWindow) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    constexpr std::uint64_t window = 256 * 1024;
    auto scfg = server_config(ids.client.fingerprint);
    auto ccfg = client_config(ids.server.fingerprint);
    scfg->transport.receive_window = window;
    Ends e = co_await connect(scfg, ccfg);
    CO_ASSERT_TRUE(e.client && e.server);
    // Four windows' worth in all, each stream well within one. A piece this large is kept as it is
    // rather than copied, so it goes once acknowledged (a copied one would go at once).
    constexpr std::size_t piece_bytes = 64 * 1024;
    for (std::size_t round = 0; round * piece_bytes < 4 * window; ++round) {
      const std::string at = fmt::format("round {}: ", round);
      auto bi = co_await within_20s(e, e.client->open_bi(), at + "open_bi");
      CO_ASSERT_TRUE(bi && *bi);
      auto acked = std::make_shared<std::atomic<bool>>(false);
      auto piece = std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(piece_bytes),
                                                              [acked](std::vector<std::uint8_t>* v) {
                                                                acked->store(true);
                                                                delete v;
                                                              });
      random_bytes(*piece);
      auto wrote = co_await within_20s(e, write_all_kept(*(*bi)->send, ByteView(*piece), piece), at + "write_all_kept");
      CO_ASSERT_TRUE(wrote && *wrote);
      piece.reset();
      // Acknowledged: the bytes wait at the server for a reader.
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!acked->load() && std::chrono::steady_clock::now() < until) co_await sleep_for(2ms);
      EXPECT_TRUE(acked->load()) << at << "the connection's window ran out";
      if (!acked->load()) co_return;
      auto peer = co_await within_20s(e, e.server->accept_bi(), at + "accept_bi");
      CO_ASSERT_TRUE(peer && *peer);
      (*bi)->send->reset(7);
      // A stream opened after the reset: once its byte is read, the reset has come before it. A
      // stalled byte means the connection's window ran out.
      auto passed = co_await within_20s(e, byte_behind(e.client, e.server), at + "a byte behind the reset");
      CO_ASSERT_TRUE(passed);
      EXPECT_TRUE(*passed);
      // The server drops the reset stream without reading it.
    }
  }());
}

}  // namespace quarn

namespace quarn {
namespace {

// The same bytes, where nobody lets the reset stream go: a reader that is held but never reads
// again, or a stream nobody accepted. The reset itself hands them back, so the connection flows on.
TEST_F(QuicLoopback, BytesOfAResetStreamGoBackWhileItsReaderIsHeldOrItWasNeverAccepted) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "held reader" : "never accepted");
    run_on(rt, [&]() -> asio::awaitable<void> {
      constexpr std::uint64_t window = 256 * 1024;
      auto scfg = server_config(ids.client.fingerprint);
      auto ccfg = client_config(ids.server.fingerprint);
      scfg->transport.receive_window = window;
      Ends e = co_await connect(scfg, ccfg);
      CO_ASSERT_TRUE(e.client && e.server);
      std::vector<QuicBiStream> held;
      // Kept as they are until acknowledged, as above. Past four windows' worth, and past the
      // server's limit of the client's send-only streams: reset streams nobody accepted give
      // their places back too.
      constexpr std::size_t piece_bytes = 64 * 1024;
      const std::size_t rounds =
          std::max<std::size_t>(4 * window / piece_bytes, scfg->transport.max_concurrent_uni_streams) + 4;
      for (std::size_t round = 0; round < rounds; ++round) {
        const std::string at = fmt::format("round {}: ", round);
        // Reset streams are send-only when never accepted, so the marker's accept_bi takes the marker.
        std::unique_ptr<QuicSendStream> out;
        if (accepted) {
          auto bi = co_await within_20s(e, e.client->open_bi(), at + "open_bi");
          CO_ASSERT_TRUE(bi && *bi);
          out = std::move((*bi)->send);
        } else {
          auto uni = co_await within_20s(e, e.client->open_uni(), at + "open_uni");
          CO_ASSERT_TRUE(uni && *uni);
          out = std::move(**uni);
        }
        auto acked = std::make_shared<std::atomic<bool>>(false);
        auto piece = std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(piece_bytes),
                                                                [acked](std::vector<std::uint8_t>* v) {
                                                                  acked->store(true);
                                                                  delete v;
                                                                });
        random_bytes(*piece);
        auto wrote = co_await within_20s(e, write_all_kept(*out, ByteView(*piece), piece), at + "write_all_kept");
        CO_ASSERT_TRUE(wrote && *wrote);
        piece.reset();
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!acked->load() && std::chrono::steady_clock::now() < until) co_await sleep_for(2ms);
        EXPECT_TRUE(acked->load()) << at << "the connection's window ran out";
        if (!acked->load()) co_return;
        if (accepted) {
          auto peer = co_await within_20s(e, e.server->accept_bi(), at + "accept_bi");
          CO_ASSERT_TRUE(peer && *peer);
          held.push_back(std::move(**peer));
        }
        out->reset(7);
        // A stalled byte here means the connection's window ran out.
        auto passed = co_await within_20s(e, byte_behind(e.client, e.server), at + "a byte behind the reset");
        CO_ASSERT_TRUE(passed);
        EXPECT_TRUE(*passed);
      }
      // A held reader learns of the reset: its bytes are gone with it.
      for (std::size_t i = 0; i < held.size(); ++i) {
        std::array<std::uint8_t, 16> buf{};
        auto r = co_await within_20s(e, held[i].recv->read(buf), fmt::format("held reader {}: read", i));
        CO_ASSERT_TRUE(r);
        CO_ASSERT_TRUE(!*r);
        EXPECT_EQ(r->error().kind, IoErrorKind::ConnectionReset) << r->error().message;
      }
    }());
  }
}

// A stream the peer resets before sending a byte still reaches accept, in the peer's order, but the
// stack keeps nothing of it: our writes to it fail with a reset instead of vanishing unsent. A
// stream reset after its first bytes stays open our way, and what we write reaches the peer.
TEST_F(QuicLoopback, WritesToAStreamThePeerResetBeforeItsFirstByteFailWithAReset) {
  for (const bool bytes_first : {true, false}) {
    SCOPED_TRACE(bytes_first ? "bytes before the reset" : "reset before any byte");
    run_on(rt, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      Ends e = co_await connect_pinned();
      CO_ASSERT_TRUE(e.client && e.server);
      auto bi = co_await e.client->open_bi();
      CO_ASSERT_TRUE(bi);
      if (bytes_first) {
        CO_ASSERT_TRUE(co_await send_all(*bi->send, bytes("hi")));
      } else {
        bi->send->reset(9);
      }
      auto peer = co_await e.server->accept_bi();
      CO_ASSERT_TRUE(peer);
      std::array<std::uint8_t, 8> buf{};
      if (bytes_first) {
        CO_ASSERT_TRUE(co_await read_exact(*peer->recv, std::span<std::uint8_t>(buf).first(2)));
        bi->send->reset(9);
      }
      auto r = co_await peer->recv->read(buf);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().kind, IoErrorKind::ConnectionReset) << r.error().message;
      auto w = co_await peer->send->write(bytes("reply"));
      if (bytes_first) {
        CO_ASSERT_TRUE(w);
        CO_ASSERT_TRUE(co_await peer->send->finish());
        const auto got = co_await read_all(*bi->recv);
        EXPECT_EQ(std::string(got.begin(), got.end()), "reply");
      } else {
        EXPECT_FALSE(w) << "a write to a stream the stack dropped took " << *w << " bytes";
        CO_ASSERT_TRUE(!w);
        EXPECT_EQ(w.error().kind, IoErrorKind::ConnectionReset) << w.error().message;
        auto finished = co_await peer->send->finish();
        EXPECT_FALSE(finished);
      }
      // The connection goes on.
      auto passed = co_await (byte_behind(e.client, e.server) || sleep_for(20s));
      CO_ASSERT_TRUE(passed.index() == 0);
      EXPECT_TRUE(std::get<0>(passed));
    }());
  }
}

// Writes `data` until a write fails; the failure, or nothing when every byte was taken.
asio::awaitable<void> write_until_failure(std::unique_ptr<QuicSendStream> out, std::vector<std::uint8_t> data,
                                          std::size_t rounds, std::shared_ptr<std::optional<IoError>> failed,
                                          std::shared_ptr<std::atomic<bool>> done) {
  for (std::size_t i = 0; i < rounds && !*failed; ++i) {
    for (ByteView rest = data; !rest.empty();) {
      auto n = co_await out->write(rest);
      if (!n) {
        *failed = n.error();
        break;
      }
      rest = rest.subspan(*n);
    }
  }
  done->store(true);
}

asio::awaitable<void> read_all_flagged(std::unique_ptr<QuicRecvStream> in, std::shared_ptr<std::size_t> got,
                                       std::shared_ptr<std::atomic<bool>> done) {
  *got = (co_await read_all(*in)).size();
  done->store(true);
}

asio::awaitable<bool> wait_flag(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!flag.load() && std::chrono::steady_clock::now() < until) co_await sleep_for(5ms);
  co_return flag.load();
}

// The peer stops reading a stream while our bytes on it wait for its credit. The stack does not
// report the peer's request, yet the writer learns of it, with a reset, instead of waiting for
// credit that never comes; and the bytes it left unacknowledged, nearly the connection's whole send
// window, no longer hold that window: more than a window's worth then goes through another stream.
TEST_F(QuicLoopback, AWriterWaitingForCreditLearnsThatThePeerStoppedReadingAndFreesTheWindow) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    constexpr std::size_t peer_window = 64 * 1024, send_window = 512 * 1024;
    auto scfg = server_config(ids.client.fingerprint);
    auto ccfg = client_config(ids.server.fingerprint);
    scfg->transport.stream_receive_window = peer_window;
    ccfg->transport.send_window = send_window;
    ccfg->transport.stream_receive_window = send_window;
    Ends e = co_await connect(scfg, ccfg);
    CO_ASSERT_TRUE(e.client && e.server);
    // However the test ends, the connection's end wakes a writer that still waits, so the test
    // fails instead of hanging on it.
    struct CloseAtEnd {
      std::shared_ptr<QuicConnection> conn;
      ~CloseAtEnd() { conn->close(0, {}); }
    } close_at_end{e.client};
    auto bi = co_await e.client->open_bi();
    CO_ASSERT_TRUE(bi);
    // The peer's window's worth, acknowledged: the stream has no credit left.
    auto acked = std::make_shared<std::atomic<bool>>(false);
    auto piece = std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(peer_window),
                                                            [acked](std::vector<std::uint8_t>* v) {
                                                              acked->store(true);
                                                              delete v;
                                                            });
    random_bytes(*piece);
    CO_ASSERT_TRUE(co_await write_all_kept(*bi->send, ByteView(*piece), piece));
    piece.reset();
    CO_ASSERT_TRUE(co_await wait_flag(*acked));
    // Nearly a send window more, which waits for credit.
    std::vector<std::uint8_t> waiting(send_window - 32 * 1024);
    random_bytes(waiting);
    CO_ASSERT_TRUE(co_await send_all(*bi->send, waiting));
    auto peer = co_await e.server->accept_bi();
    CO_ASSERT_TRUE(peer);
    // Once a later stream's byte is read, the waiting bytes have been tried and found no credit.
    auto passed = co_await (byte_behind(e.client, e.server) || sleep_for(20s));
    CO_ASSERT_TRUE(passed.index() == 0 && std::get<0>(passed));
    peer->recv.reset();  // stops reading; its sending half stays open

    auto ex = co_await asio::this_coro::executor;
    auto failed = std::make_shared<std::optional<IoError>>();
    auto wrote = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ex, write_until_failure(std::move(bi->send), std::vector<std::uint8_t>(64 * 1024, 7), 64, failed, wrote),
                   asio::detached);
    EXPECT_TRUE(co_await wait_flag(*wrote)) << "the writer still waits for credit from a peer that stopped reading";
    CO_ASSERT_TRUE(wrote->load());
    CO_ASSERT_TRUE(failed->has_value());
    EXPECT_EQ((*failed)->kind, IoErrorKind::ConnectionReset) << (*failed)->message;

    // Another stream carries twice the send window while the stopped one is still open both ways.
    auto next = co_await e.client->open_uni();
    CO_ASSERT_TRUE(next);
    auto sent = std::make_shared<std::optional<IoError>>();
    auto sending = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ex, write_until_failure(std::move(*next), std::vector<std::uint8_t>(send_window, 3), 2, sent, sending),
                   asio::detached);
    // Nothing of it leaves while the stopped stream's bytes hold the window, so the server would
    // wait for it for good.
    auto in = co_await quarn::detail::with_limit(60s, e.server->accept_uni());
    EXPECT_TRUE(in) << "the stopped stream's bytes still hold the send window";
    CO_ASSERT_TRUE(in && *in);
    auto got = std::make_shared<std::size_t>(0);
    auto read = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ex, read_all_flagged(std::move(**in), got, read), asio::detached);
    EXPECT_TRUE(co_await wait_flag(*read)) << "the stopped stream's bytes still hold the send window";
    EXPECT_TRUE(sending->load());
    EXPECT_FALSE(sent->has_value()) << (*sent)->message;
    EXPECT_EQ(*got, 2 * send_window);
  }());
}

// A wait for the peer's next stream ends with the connection, on either side's close, and holds
// nothing of it after.
TEST_F(QuicLoopback, AcceptBiEndsWhenTheConnectionEnds) {
  for (const bool peer_closes : {true, false}) {
    SCOPED_TRACE(peer_closes ? "peer closes" : "closed here");
    run_on(rt, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      Ends e = co_await connect_pinned();
      CO_ASSERT_TRUE(e.client && e.server);
      auto ex = co_await asio::this_coro::executor;
      auto result = std::make_shared<std::optional<Result<QuicBiStream>>>();
      auto waiting = [](std::shared_ptr<QuicConnection> conn,
                        std::shared_ptr<std::optional<Result<QuicBiStream>>> out) -> asio::awaitable<void> {
        *out = co_await conn->accept_bi();
      };
      std::weak_ptr<QuicConnection> watched = e.server;
      asio::co_spawn(ex, waiting(e.server, result), asio::detached);
      co_await sleep_for(50ms);
      if (peer_closes) e.client->close(0, bytes("bye"));
      else e.server->close(0, bytes("bye"));
      for (int i = 0; i < 2000 && !*result; ++i) co_await sleep_for(10ms);
      EXPECT_TRUE(result->has_value()) << "accept_bi still waits after the close";
      CO_ASSERT_TRUE(result->has_value());
      CO_ASSERT_TRUE(!**result);
      EXPECT_EQ((**result).error().kind, ErrorKind::Closed) << (**result).error().message;
      result->reset();
      e.server.reset();
      e.server_result = {};
      // The ended wait keeps no handle: the connection goes with the last of them.
      for (int i = 0; i < 2000 && !watched.expired(); ++i) co_await sleep_for(10ms);
      EXPECT_TRUE(watched.expired());
    }());
  }
}

TEST_F(QuicLoopback, AnAlpnTheServerDoesNotSpeakFailsTheHandshake) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto scfg = server_config(ids.client.fingerprint);
    scfg->alpn = "quarn-cloud/1";
    Ends e = co_await connect(scfg, client_config(ids.server.fingerprint));
    CO_ASSERT_TRUE(!e.client_result && !e.server_result);
    EXPECT_NE(e.server_result.error().message.find("TLS handshake failed: No supported application protocol"),
              std::string::npos)
        << e.server_result.error().message;
    EXPECT_NE(e.client_result.error().message.find("aborted by peer: TLS alert: No supported application protocol"),
              std::string::npos)
        << e.client_result.error().message;
  }());
}

TEST_F(QuicLoopback, AServerThatAsksNoClientCertificateTakesAnyClientOnItsAlpn) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto scfg = server_config(std::string(64, 'a'));  // a pin no client matches: it must not be checked
    scfg->alpn = "quarn-cloud/1";
    scfg->require_client_certificate = false;
    auto ccfg = client_config(ids.server.fingerprint);
    ccfg->alpn = "quarn-cloud/1";
    Ends e = co_await connect(scfg, ccfg);
    CO_ASSERT_TRUE(e.client && e.server);
    EXPECT_TRUE(e.server->peer_certificates().empty());
    EXPECT_EQ(fingerprint_hex(e.client->peer_certificates().at(0)), ids.server.fingerprint);
  }());
}

TEST_F(QuicLoopback, AdmissionRefusesBeforeTheHandshakeAndHoldsWhatItGaveUntilTheEnd) {
  struct Ledger {
    std::mutex mu;
    int asked = 0, live = 0;
    bool refuse = true;
  };
  auto ledger = std::make_shared<Ledger>();
  auto scfg = server_config(ids.client.fingerprint);
  scfg->admit = [ledger](const SocketAddress& from) -> std::shared_ptr<void> {
    std::lock_guard lock(ledger->mu);
    ++ledger->asked;
    EXPECT_EQ(from.to_string().rfind("127.0.0.1:", 0), 0u) << from.to_string();
    if (ledger->refuse) return nullptr;
    ++ledger->live;
    return std::shared_ptr<void>(new int(0), [ledger](void* p) {
      delete static_cast<int*>(p);
      std::lock_guard lock(ledger->mu);
      --ledger->live;
    });
  };
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto server_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt), scfg);
    auto client_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt));
    auto refused = co_await client_ep->connect(server_ep->local_address(), client_config(ids.server.fingerprint));
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message, "aborted by peer: transport error 0x2") << refused.error().message;
    {
      std::lock_guard lock(ledger->mu);
      EXPECT_GE(ledger->asked, 1);
      EXPECT_EQ(ledger->live, 0);
      ledger->refuse = false;
    }
    auto client = co_await client_ep->connect(server_ep->local_address(), client_config(ids.server.fingerprint));
    auto server = co_await server_ep->accept();
    CO_ASSERT_TRUE(client && server);
    {
      std::lock_guard lock(ledger->mu);
      EXPECT_EQ(ledger->live, 1);
    }
    (*client)->close(0, bytes("done"));
    co_await (*server)->closed();
    std::lock_guard lock(ledger->mu);
    EXPECT_EQ(ledger->live, 0);
  }());
}

// A server endpoint dropped while an attempt is still in its handshake (the server's answers are
// lost) ends that attempt at once: nothing it holds, the endpoint included, outlives the handle.
TEST_F(QuicLoopback, DroppingTheServerEndsAttemptsStillInTheirHandshake) {
  AdmissionWatch watch;
  auto server_ep = mute_server(watch);
  auto admitted_f = watch.admitted_f;
  auto released_f = std::move(watch.released_f);
  auto client_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt));
  auto to = server_ep->local_address();
  auto dial = [](std::shared_ptr<QuicEndpoint> ep, SocketAddress peer,
                 std::shared_ptr<const QuicClientConfig> cfg) -> asio::awaitable<void> {
    auto c = co_await ep->connect(peer, std::move(cfg));
    EXPECT_FALSE(c);
  };
  asio::co_spawn(rt.executor(), dial(client_ep, to, client_config(ids.server.fingerprint)), asio::detached);
  ASSERT_EQ(admitted_f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  server_ep.reset();
  EXPECT_EQ(released_f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  client_ep->close();
}

// A dial that loses a race (here to a short timer) ends its attempt: the server, whose answers are
// lost so the handshake can never finish, hears the close and lets go of its own attempt.
TEST_F(QuicLoopback, CancellingADialEndsItsAttempt) {
  using namespace asio::experimental::awaitable_operators;
  AdmissionWatch watch;
  auto server_ep = mute_server(watch);
  auto admitted_f = watch.admitted_f;
  auto released_f = std::move(watch.released_f);
  auto client_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt));
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto peer = server_ep->local_address();
    auto cfg = client_config(ids.server.fingerprint);
    auto raced = co_await (client_ep->connect(peer, cfg) || [](std::shared_future<void> seen) -> asio::awaitable<void> {
      // Lose the race only once the server holds an attempt, so there is one to end.
      while (seen.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
    }(admitted_f));
    EXPECT_EQ(raced.index(), 1u);
  }());
  EXPECT_EQ(released_f.wait_for(30s), std::future_status::ready);
  client_ep->close();
  server_ep->close();
}

// An accept that loses a race takes nothing: the next accept still gets the next connection.
TEST_F(QuicLoopback, CancelledAcceptTakesNoConnection) {
  using namespace asio::experimental::awaitable_operators;
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto server_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt), server_config(ids.client.fingerprint));
    auto client_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt));
    auto raced = co_await (server_ep->accept() || sleep_for(20ms));
    EXPECT_EQ(raced.index(), 1u);
    auto client = co_await client_ep->connect(server_ep->local_address(), client_config(ids.server.fingerprint));
    auto server = co_await server_ep->accept();
    CO_ASSERT_TRUE(client && server);
    (*client)->close(0, bytes("done"));
    co_await (*server)->closed();
    client_ep->close();
    server_ep->close();
  }());
}

// A wait for the connection's end that loses a race gives up and leaves the connection open; a
// later wait still sees the end.
TEST_F(QuicLoopback, CancelledCloseWaitLeavesTheConnectionOpen) {
  using namespace asio::experimental::awaitable_operators;
  Ends e;
  run_on(rt, [&]() -> asio::awaitable<void> { e = co_await connect_pinned(); }());
  ASSERT_TRUE(e.client && e.server);
  auto race = [](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<std::size_t> {
    auto end = conn->closed();
    auto timer = sleep_for(20ms);
    auto raced = co_await (std::move(end) || std::move(timer));
    co_return raced.index();
  };
  std::promise<std::size_t> raced;
  asio::co_spawn(rt.executor(), race(e.server), [&raced](std::exception_ptr, std::size_t i) { raced.set_value(i); });
  auto winner = raced.get_future();
  const bool gave_up = winner.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(gave_up) << "the wait ignored its cancellation";
  if (gave_up) {
    EXPECT_EQ(winner.get(), 1u);
  }
  EXPECT_FALSE(e.server->close_reason());
  e.client->close(0, bytes("done"));
  run_on(rt, [&]() -> asio::awaitable<void> { co_await e.server->closed(); }());
  EXPECT_TRUE(e.server->close_reason());
  if (!gave_up) winner.wait();  // the end lets the stuck race finish before its frame goes
  e.client_ep->close();
  e.server_ep->close();
}

}  // namespace
}  // namespace quarn
