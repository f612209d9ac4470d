// The speed test's streams: the op header, the payload block, the rate window, the acknowledgement
// reader and the stream workers against a scripted QUIC server on loopback, and several links
// against the hub's own planes.

#include "agent/speedtest/speedtest_stream.hpp"

#include <blake3.h>

#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "agent/speedtest/tests/speedtest_fixture.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing::speedtest;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> ack(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

asio::awaitable<bool> send_all(DataStream& out, const std::vector<std::uint8_t>& data) {
  ByteView rest(data);
  while (!rest.empty()) {
    auto n = co_await out.write(rest);
    if (!n || *n == 0) co_return false;
    rest = rest.subspan(*n);
  }
  co_return true;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_n(DataRecvStream& in, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await in.read(std::span<std::uint8_t>(out).subspan(got));
    if (!r || *r == 0) co_return std::nullopt;
    got += *r;
  }
  co_return out;
}

// A QUIC server that answers each stream's op header with a script.
class ScriptServer {
 public:
  // The stream after its header, the header's JSON text, and the connection.
  using Script = std::function<asio::awaitable<void>(QuicBiStream, std::string, std::shared_ptr<QuicConnection>)>;

  explicit ScriptServer(Script script) : script_(std::move(script)) {
    auto id = make_self_signed_cert();
    pin_ = id->fingerprint;
    auto cfg = quic_server_config(*id, "", build_crypto_provider(CipherPolicy{}));
    (*cfg)->alpn = std::string(SPEEDTEST_QUIC_ALPN);
    (*cfg)->require_client_certificate = false;
    auto sock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
    endpoint_ = *prepare_udp_socket(rt_.executor(), std::move(*sock), *cfg);
    address_ = endpoint_->local_address();
    asio::co_spawn(rt_.executor(), accept_loop(endpoint_, script_), asio::detached);
  }
  ~ScriptServer() {
    endpoint_->close();
    rt_.stop();
  }
  const SocketAddress& address() const { return address_; }
  SpeedtestQuicPlane plane(std::vector<SpeedtestLink> links = {SpeedtestLink{}}) const {
    return {std::move(links), address_, *speedtest_quic_client_config(pin_, CipherPolicy{})};
  }
  std::vector<std::string> headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<QuicEndpoint> ep, Script script) {
    for (;;) {
      auto conn = co_await ep->accept();
      if (!conn) co_return;
      asio::co_spawn(rt_.executor(), serve_conn(*conn, script), asio::detached);
    }
  }
  asio::awaitable<void> serve_conn(std::shared_ptr<QuicConnection> conn, Script script) {
    for (;;) {
      auto s = co_await conn->accept_bi();
      if (!s) co_return;
      asio::co_spawn(rt_.executor(), serve_stream(std::move(*s), conn, script), asio::detached);
    }
  }
  asio::awaitable<void> serve_stream(QuicBiStream s, std::shared_ptr<QuicConnection> conn, Script script) {
    auto len = co_await read_n(*s.recv, 4);
    if (!len) co_return;
    const std::size_t n = (std::size_t{(*len)[0]} << 24) | (std::size_t{(*len)[1]} << 16) |
                          (std::size_t{(*len)[2]} << 8) | (*len)[3];
    auto text = co_await read_n(*s.recv, n);
    if (!text) co_return;
    std::string header(text->begin(), text->end());
    {
      std::lock_guard lock(mu_);
      headers_.push_back(header);
    }
    auto scripted = script(std::move(s), std::move(header), std::move(conn));
    co_await std::move(scripted);
  }

  Script script_;
  Runtime rt_{2};
  std::shared_ptr<QuicEndpoint> endpoint_;
  SocketAddress address_;
  std::string pin_;
  std::mutex mu_;
  std::vector<std::string> headers_;
};

// Scripts.
ScriptServer::Script refuse_with(std::string body) {
  return [body](QuicBiStream s, std::string, std::shared_ptr<QuicConnection>) -> asio::awaitable<void> {
    auto out = bytes_of(std::string(1, '\0') + body);
    co_await send_all(*s.send, out);
    (void)co_await s.send->finish();
  };
}

// Holds the stream open and silent until the connection ends.
asio::awaitable<void> silent(QuicBiStream s, std::string, std::shared_ptr<QuicConnection> conn) {
  co_await conn->closed();
  (void)s;
}

// Status 1, then reads the upload to its end without a single acknowledgement.
asio::awaitable<void> never_ack(QuicBiStream s, std::string, std::shared_ptr<QuicConnection>) {
  std::vector<std::uint8_t> status{1};
  co_await send_all(*s.send, status);
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s.recv->read(buf);
    if (!n || *n == 0) break;
  }
  (void)co_await s.send->finish();
}

// Status 1, then 4 MiB of data and the end.
asio::awaitable<void> send_some(QuicBiStream s, std::string, std::shared_ptr<QuicConnection>) {
  std::vector<std::uint8_t> status{1};
  co_await send_all(*s.send, status);
  for (int i = 0; i < 4; ++i) {
    std::vector<std::uint8_t> data(1 << 20, 7);
    co_await send_all(*s.send, data);
  }
  (void)co_await s.send->finish();
}

// The acknowledgements given, then the end (or silence until the connection ends).
ScriptServer::Script acks(std::vector<std::uint64_t> values, bool then_silent) {
  return [values, then_silent](QuicBiStream s, std::string, std::shared_ptr<QuicConnection> conn) -> asio::awaitable<void> {
    for (auto v : values) {
      auto bytes = ack(v);
      co_await send_all(*s.send, bytes);
    }
    if (then_silent) co_await conn->closed();
    (void)co_await s.send->finish();
  };
}

class SpeedtestStreams : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = 120s) {
    return run_on(rt_, std::move(op), limit);
  }
  Result<SpeedtestDirectionResult> direction(const SpeedtestPlane& plane, bool upload) {
    return run(run_speedtest_direction(1, plane, progress_, upload));
  }
  // One connection to `server` and a stream with `op` on it.
  std::pair<QuicLinkConns, SpeedtestStream> open(ScriptServer& server, std::string op) {
    auto plane = server.plane();
    auto conns = run(connect_quic_links(plane.address, plane.links, plane.config, progress_));
    if (!conns) throw std::runtime_error(conns.error().message);
    auto s = run(open_quic_test_stream(conns->conns.front().first, op, 0));
    if (!s) throw std::runtime_error(s.error().message);
    return {std::move(*conns), std::move(*s)};
  }

  Runtime rt_{4};
  std::shared_ptr<SpeedtestProgress> progress_ = std::make_shared<SpeedtestProgress>();
};

TEST(SpeedtestHeader, DownForTenSecondsIsByteExact) {
  const std::string json = R"({"op":"down","secs":10})";
  std::vector<std::uint8_t> want{0, 0, 0, static_cast<std::uint8_t>(json.size())};
  want.insert(want.end(), json.begin(), json.end());
  EXPECT_EQ(speedtest_op_header("down", 10), want);
  EXPECT_EQ(want.size(), 4u + 23u);
}

TEST(SpeedtestPayload, IsTheBlake3OutputComputedOnce) {
  std::vector<std::uint8_t> want(1 << 20);
  blake3_hasher h;
  blake3_hasher_init(&h);
  const std::string_view input = "quarn-speedtest-garbage";
  blake3_hasher_update(&h, input.data(), input.size());
  blake3_hasher_finalize(&h, want.data(), want.size());
  std::vector<const std::uint8_t*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = garbage_payload().data(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen.front());
  const auto block = garbage_payload();
  ASSERT_EQ(block.size(), want.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), want.begin()));
}

TEST(SpeedtestSampler, WindowsAndFirstRates) {
  EXPECT_EQ(speedtest_window(false, 1), 6u);
  EXPECT_EQ(speedtest_window(true, 1), 16u);
  EXPECT_EQ(speedtest_window(false, 2), 16u);
  struct Case {
    std::size_t window;
    int first_rate_at;  // the sample (100 ms apart) that publishes first
  };
  for (const auto& c : {Case{6, 5}, Case{16, 12}}) {
    SpeedtestRateWindow w(c.window);
    const auto t0 = Clock::now();
    for (int i = 0; i <= c.first_rate_at; ++i) {
      auto rate = w.sample(t0 + i * 100ms, static_cast<std::uint64_t>(i) * 1000);
      if (i < c.first_rate_at) {
        EXPECT_FALSE(rate) << "window " << c.window << " sample " << i;
      } else {
        ASSERT_TRUE(rate);
        EXPECT_DOUBLE_EQ(*rate, 10'000.0);
      }
    }
  }
}

TEST(SpeedtestSampler, PeakOfAFastSecondThenAStall) {
  SpeedtestRateWindow w(6);
  const auto t0 = Clock::now();
  std::uint64_t bytes = 0;
  std::optional<double> last;
  for (int i = 0; i <= 30; ++i) {
    if (i > 0 && i <= 10) bytes += 10'000'000;  // 100 MB/s for a second, then nothing
    if (auto r = w.sample(t0 + i * 100ms, bytes)) last = r;
  }
  EXPECT_DOUBLE_EQ(w.peak(), 100'000'000.0);
  ASSERT_TRUE(last);
  EXPECT_LT(*last, w.peak());  // nothing new is published while the total stands still
}

TEST(SpeedtestLinks, TlsStreamsGoRoundTheLinks) {
  std::vector<std::size_t> got;
  for (std::size_t i = 0; i < 8; ++i) got.push_back(speedtest_stream_link(i, 3));
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0, 1}));
  EXPECT_EQ(speedtest_stream_link(5, 0), 0u);
}

TEST_F(SpeedtestStreams, RefusalsGiveTheReason) {
  struct Case {
    std::string body;
    std::string want;
  };
  for (const auto& c : {Case{R"({"error":"busy","ok":false})", "server refused: busy"},
                        Case{"not json", "server refused: refused"},
                        Case{R"({"error":5})", "server refused: refused"}}) {
    ScriptServer server(refuse_with(c.body));
    EXPECT_EQ(direction(server.plane(), false).error().message, c.want);
  }
}

TEST_F(SpeedtestStreams, MissingStatusTimesOut) {
  ScriptServer server(silent);
  EXPECT_EQ(direction(server.plane(), false).error().message, "status: timeout");
}

TEST_F(SpeedtestStreams, UploadWithoutAcknowledgementsIsRateZero) {
  ScriptServer server(never_ack);
  auto r = direction(server.plane(), true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bps, 0.0);
  ASSERT_EQ(server.headers().size(), 1u);
  EXPECT_EQ(server.headers().front(), R"({"op":"up","secs":1})");
}

TEST_F(SpeedtestStreams, AcknowledgementsCountOnlyWhatGrows) {
  ScriptServer server(acks({1000, 500, 3000}, false));
  auto [conns, s] = open(server, "up");
  auto counters = std::make_shared<SpeedtestCounters>(2);
  run(read_speedtest_acks(s.recv, counters, 1));
  EXPECT_EQ(counters->total.load(), 3000u);
  EXPECT_EQ(counters->per_link[1].load(), 3000u);
  EXPECT_EQ(counters->per_link[0].load(), 0u);
  close_connections_done(conns);
}

TEST_F(SpeedtestStreams, SilenceEndsTheAcknowledgementReader) {
  ScriptServer server(acks({1000}, true));
  auto [conns, s] = open(server, "up");
  auto counters = std::make_shared<SpeedtestCounters>(1);
  run(read_speedtest_acks(s.recv, counters, 0, 300ms));  // returns: the silence ended it
  EXPECT_EQ(counters->total.load(), 1000u);
  close_connections_done(conns);
}

TEST_F(SpeedtestStreams, OpeningOnAClosedConnectionFails) {
  ScriptServer server(silent);
  auto plane = server.plane();
  auto conns = run(connect_quic_links(plane.address, plane.links, plane.config, progress_));
  ASSERT_TRUE(conns) << conns.error().message;
  auto conn = conns->conns.front().first;
  close_connections_done(*conns);
  auto s = run(open_quic_test_stream(conn, "down", 1));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("open: ")) << s.error().message;
}

TEST_F(SpeedtestStreams, QuicLinksOfTheOtherFamilyAreSkipped) {
  ScriptServer server(send_some);
  const SpeedtestLink v4{LocalInterface{std::nullopt, "lo-v4", *SocketAddress::parse("127.0.0.1", 0)}};
  const SpeedtestLink v6{LocalInterface{std::nullopt, "lo-v6", *SocketAddress::parse("::1", 0)}};
  auto only_v6 = server.plane({v6});
  auto none = run(connect_quic_links(only_v6.address, only_v6.links, only_v6.config, progress_));
  EXPECT_EQ(none.error().message, "no usable interface for this server");

  auto r = direction(server.plane({v4, v6}), false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GT(r->bps, 0);
  ASSERT_EQ(r->link_bps.size(), 2u);
  EXPECT_GT(r->link_bps[0], 0);
  EXPECT_EQ(r->link_bps[1], 0.0);
}

TEST_F(SpeedtestStreams, CancelledLinksGiveCancelled) {
  ScriptServer server(silent);
  progress_->cancel.store(true);
  auto plane = server.plane();
  auto stopped = run(connect_quic_links(plane.address, plane.links, plane.config, progress_));
  EXPECT_EQ(stopped.error().message, "cancelled");
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
}

TEST_F(SpeedtestStreams, TlsStreamsSpreadOverThreeLinks) {
  HubPlanes hub;
  std::vector<SpeedtestLink> links;
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    links.push_back(SpeedtestLink{LocalInterface{std::nullopt, std::nullopt, *SocketAddress::parse(ip, 0)}});
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(hub.tcp().substr(hub.tcp().rfind(':') + 1)));
  SpeedtestTlsPlane plane{hub.pin(), "quarn-cloud", links, *SocketAddress::parse("127.0.0.1", port), 8};
  auto r = direction(plane, false);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->link_bps.size(), 3u);
  for (double bps : r->link_bps) EXPECT_GT(bps, 0);
  EXPECT_EQ(links[2].label(), "127.0.0.3");
  EXPECT_EQ(SpeedtestLink{}.label(), "default");
}

}  // namespace
}  // namespace quarn
