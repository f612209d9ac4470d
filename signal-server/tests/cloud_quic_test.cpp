// The cloud QUIC endpoint: start-up lines and records, real clients over loopback, admission caps
// and the stream hand-over.

#include "signal-server/planes/cloud_quic.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/digest.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/hub/lib.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tests/quic_loopback.hpp"
#include "transport/tests/quic_peer_params.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using quarn::testing::run_on;

// Stands in for the process environment and console. Both lambdas hold `this`, so the object must
// stay in place while anything can still call them. Lines from the first console callback are kept
// with a newline each, those from the second are dropped.
struct Captured {
  std::string err;
  std::map<std::string, std::string> vars;
  Console console() {
    return Console{[this](std::string_view l) { err.append(l).append("\n"); }, [](std::string_view) {}};
  }
  EnvLookup env() {
    // An absent name gives nullopt and a blank value gives the blank text, so tests can tell unset
    // from blank.
    return [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
};

const DataPlaneIdentity& identity() {
  // Made once per process, so each hub started here serves the same certificate that the clients
  // pin.
  static const DataPlaneIdentity id = [] {
    auto made = make_data_plane_identity();
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }();
  return id;
}

// Expected in front of the other output of a start with an address set, even when that address
// turns out to be bad.
constexpr std::string_view STORAGE_OFF =
    "quarn-signal: cloud QUIC: cloud storage is off \u2014 uploads will 503, speedtest stays up\n";

// One hub start-up step with its output captured.
struct Hub {
  // Declared first and so destroyed last: the endpoint, state and captured text go while the
  // runtime still exists.
  Runtime rt{2};
  Captured c;
  std::shared_ptr<HubState> state;

  Hub() {
    // Building the state writes to a throwaway capture, so c.err holds just what start() prints
    // and can be compared whole.
    Captured quiet;
    state = build_hub_state(HubConfig{}, quiet.env(), quiet.console());
  }
  std::shared_ptr<QuicEndpoint> endpoint;

  ~Hub() {
    // The accept loop holds the endpoint for good: closing it lets every task end.
    if (endpoint) endpoint->close();
  }
  // Fill c.vars before this call, since the start-up takes its address from them.
  void start(CloudQuicOptions options = {}) {
    endpoint = start_cloud_quic_endpoint(rt.executor(), identity(), state, c.env(), c.console(), std::move(options));
  }
  SocketAddress address() const {
    const auto* info = state->cloud_quic_info.get();
    EXPECT_TRUE(info);
    const auto colon = info->advertise.rfind(':');
    return *SocketAddress::parse("127.0.0.1", static_cast<std::uint16_t>(std::stoi(info->advertise.substr(colon + 1))));
  }
};

// The line shows the first 16 characters of the certificate's hex fingerprint, not all of it.
std::string enabled_line(const std::string& local, const std::string& advertise) {
  return fmt::format("quarn-signal: cloud QUIC upload ENABLED on {} (advertise {}, cert {})\n", local, advertise,
                     identity().cert_sha256.substr(0, 16));
}

TEST(CloudQuicStart, PortOnlyFormBindsTheIpv6WildcardAndAdvertisesTheRealPort) {
  Hub h;
  // The blanks around ":0" must be trimmed, and port 0 asks the system for a free port.
  h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", " :0 "}};
  h.start();
  const auto* info = h.state->cloud_quic_info.get();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->advertise.starts_with("[::]:")) << info->advertise;
  EXPECT_NE(info->advertise, "[::]:0");
  EXPECT_EQ(info->cert_sha256, identity().cert_sha256);
  // With no public address set, the bound address appears twice: as the local one and as the
  // advertised one.
  EXPECT_EQ(h.c.err, std::string(STORAGE_OFF) + enabled_line(info->advertise, info->advertise));
}

TEST(CloudQuicStart, PublicAddressIsAdvertisedAsGivenAndBlankFallsBack) {
  // An all-blank public address counts as unset and yields the bound address. The other one is
  // trimmed and advertised with its own port 4433, whatever port was really bound.
  for (const std::string pub : {"   ", " cloud.example:4433 "}) {
    SCOPED_TRACE(pub);
    Hub h;
    h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}, {"QUARN_CLOUD_QUIC_PUBLIC", pub}};
    h.start();
    const auto* info = h.state->cloud_quic_info.get();
    ASSERT_TRUE(info);
    // Cuts the bound address out from between " on " and " (". The storage line printed before it
    // has neither marker, so the first match is in the ENABLED line; the 4 is the length of " on
    // ".
    const std::string local = h.c.err.substr(h.c.err.find(" on ") + 4, h.c.err.find(" (") - h.c.err.find(" on ") - 4);
    EXPECT_TRUE(local.starts_with("127.0.0.1:")) << local;
    EXPECT_EQ(info->advertise, pub == "   " ? local : "cloud.example:4433");
    EXPECT_EQ(h.c.err, std::string(STORAGE_OFF) + enabled_line(local, info->advertise));
  }
}

TEST(CloudQuicStart, BadAddressesAreRefusedWithTheTrimmedText) {
  // In turn: a negative port, an empty one, one above 65535, no colon at all, and a host name
  // where an IP address is needed.
  for (const std::string text : {":-1", ":", ":65536", "4433", "localhost:4433"}) {
    SCOPED_TRACE(text);
    Hub h;
    h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", " " + text + "\t"}};
    h.start();
    EXPECT_EQ(h.c.err, std::string(STORAGE_OFF) + "quarn-signal: cloud QUIC: bad QUARN_CLOUD_QUIC_ADDR '" + text + "'\n");
    EXPECT_EQ(h.state->cloud_quic_info.get(), nullptr);
  }
}

TEST(CloudQuicStart, UnsetOrBlankAddressDoesNothing) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    Hub h;
    if (value) h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", *value}};
    h.start();
    // Not even the storage line appears, so the address is looked at before anything is printed.
    EXPECT_EQ(h.c.err, "");
    EXPECT_EQ(h.state->cloud_quic_info.get(), nullptr);
  }
}

TEST(CloudQuicStart, PortInUseGivesOneBindLine) {
  // This hub lives to the end of the test and keeps its port bound, so the second hub's bind to
  // the same address must fail.
  Hub first;
  first.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  first.start();
  const std::string taken = first.state->cloud_quic_info.get()->advertise;
  Hub second;
  second.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", taken}};
  second.start();
  EXPECT_EQ(second.c.err, std::string(STORAGE_OFF) + "quarn-signal: cloud QUIC: bind " + taken + ": Address already in use\n");
  EXPECT_EQ(second.state->cloud_quic_info.get(), nullptr);
}

// A client of the cloud endpoint: any identity, the hub's certificate pinned, our ALPN unless told.
struct Client {
  CipherPolicy cipher;
  std::shared_ptr<QuicEndpoint> ep;
  // Starts as an error, so a client that has not dialed tests as not connected; the retry loop in
  // the admission test depends on that.
  Result<std::shared_ptr<QuicConnection>> conn = fail(ErrorKind::Other, "not dialed");

  // Each call makes a new endpoint and certificate and replaces `ep` and `conn`, so a client may
  // dial again after a refusal. `rt` and `to` are references held across suspension: await the
  // call in the same statement that makes a temporary address.
  asio::awaitable<void> dial(Runtime& rt, const SocketAddress& to, std::string alpn = std::string(CLOUD_QUIC_ALPN)) {
    ep = make_quic_endpoint_on(rt.executor(), quarn::testing::loopback_socket(rt));
    auto me = make_self_signed_cert();
    auto cfg = quic_client_config(*me, identity().cert_sha256, build_crypto_provider(cipher));
    (*cfg)->alpn = std::move(alpn);
    conn = co_await ep->connect(to, *cfg);
  }
};

// One request on a stream of its own, with the reply read to its end. An empty result means no
// reply bytes, or a stream that could not be opened, which is also recorded as a test failure.
asio::awaitable<std::vector<std::uint8_t>> request(QuicConnection& conn, std::string_view body) {
  auto bi = co_await conn.open_bi();
  EXPECT_TRUE(bi);
  // EXPECT_TRUE records a failure but goes on, so this check keeps an empty result from being
  // dereferenced below.
  if (!bi) co_return std::vector<std::uint8_t>{};
  EXPECT_TRUE(co_await quarn::testing::send_all(*bi->send, quarn::testing::bytes(body)));
  // A handler that answers without reading stops the request half: finishing it may then fail.
  (void)co_await bi->send->finish();
  co_return co_await quarn::testing::read_all(*bi->recv);
}

TEST(CloudQuicServe, ClientOnOurAlpnSeesTheIdentityAndEveryStreamIsServed) {
  Hub h;
  h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  h.start();
  // The lambda is a temporary and captures by reference. That holds because run_on finishes the
  // coroutine within this statement.
  run_on(h.rt, [&]() -> asio::awaitable<void> {
    Client cl;
    co_await cl.dial(h.rt, h.address());
    // The plain ASSERT macros contain a `return`, which a coroutine may not use.
    CO_ASSERT_TRUE(cl.conn);
    EXPECT_EQ(quarn::fingerprint_hex((*cl.conn)->peer_certificates().at(0)), identity().cert_sha256);
    // "head" read as a length is far too long: each stream gets the refusal.
    const std::string refusal = R"({"error":"bad header length","ok":false,"status":400})";
    // The length is four bytes, highest first, so "head" reads as 0x68656164, about 1.75 billion.
    // Three rounds on one connection show that a refusal ends its stream and not the connection.
    for (int i = 0; i < 3; ++i) {
      const auto reply = co_await request(**cl.conn, "header");
      EXPECT_EQ(std::string(reply.begin(), reply.end()), refusal);
    }
    // A second connection makes a full handshake of its own.
    Client again;
    co_await again.dial(h.rt, h.address());
    CO_ASSERT_TRUE(again.conn);
    const auto short_one = co_await request(**again.conn, "x");  // ends inside the length: no reply
    EXPECT_TRUE(short_one.empty());
  }());
}

// Two hubs of one process serve the suites of their own configuration, and each client is held to
// its own: a handshake succeeds exactly where the two share a suite.
TEST(CloudQuicServe, EachHubAndEachClientKeepTheirOwnCipherPolicy) {
  // Both hubs are up at the same time, so a cipher setting shared by the whole process would break
  // at least one row below.
  Hub chacha_hub, aes_hub;
  for (Hub* h : {&chacha_hub, &aes_hub}) h->c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  CloudQuicOptions chacha_only, aes_only;
  chacha_only.cipher = CipherPolicy{CipherChoice::ChaCha20Poly1305};
  aes_only.cipher = CipherPolicy{CipherChoice::Aes256Gcm};
  chacha_hub.start(std::move(chacha_only));
  aes_hub.start(std::move(aes_only));
  ASSERT_TRUE(chacha_hub.endpoint && aes_hub.endpoint);
  struct Row {
    Hub* hub;
    CipherChoice client;
    bool connects;
  };
  // Equal suites connect and crossed ones do not. Auto must reach both hubs, so it has to offer
  // the suite of each.
  const Row rows[] = {
      {&chacha_hub, CipherChoice::ChaCha20Poly1305, true}, {&chacha_hub, CipherChoice::Aes256Gcm, false},
      {&aes_hub, CipherChoice::Aes256Gcm, true},           {&aes_hub, CipherChoice::ChaCha20Poly1305, false},
      {&chacha_hub, CipherChoice::Auto, true},             {&aes_hub, CipherChoice::Auto, true},
  };
  for (const Row& row : rows) {
    run_on(row.hub->rt, [&]() -> asio::awaitable<void> {
      Client cl;
      cl.cipher = CipherPolicy{row.client};
      co_await cl.dial(row.hub->rt, row.hub->address());
      // EXPECT rather than a fatal check, so one wrong pairing does not hide the rows after it.
      EXPECT_EQ(cl.conn.has_value(), row.connects)
          << (row.hub == &chacha_hub ? "chacha hub, client " : "aes hub, client ") << static_cast<int>(row.client);
      if (cl.conn) (*cl.conn)->close(0, {});
    }());
  }
}

// Collects the hub's log lines as the default logger, at debug level, while it lives; `seen` is
// fulfilled by the first line holding `wanted`.
class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogCapture(std::string wanted) : wanted_(std::move(wanted)) {}
  std::promise<std::string> seen;

 protected:
  // The base sink calls this under its mutex, so `done_` needs no locking of its own. The payload
  // is only a view of the logger's buffer and is copied into a string before it goes to the
  // promise.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    // A promise takes one value and throws on a second, so later matching lines are ignored.
    if (!done_ && line.find(wanted_) != std::string::npos) {
      done_ = true;
      seen.set_value(std::move(line));
    }
  }
  void flush_() override {}

 private:
  std::string wanted_;
  bool done_ = false;
};

TEST(CloudQuicServe, AnotherAlpnFailsTheHandshakeWithADebugEvent) {
  auto capture = std::make_shared<LogCapture>("cloud_quic_handshake");
  auto seen = capture->seen.get_future();
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", capture);
  logger->set_level(spdlog::level::debug);
  // Installed before the hub starts, so its handshake event cannot go to the earlier logger.
  spdlog::set_default_logger(logger);
  Hub h;
  h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  h.start();
  run_on(h.rt, [&]() -> asio::awaitable<void> {
    Client cl;
    co_await cl.dial(h.rt, h.address(), "quarn/1");
    CO_ASSERT_TRUE(!cl.conn);
    EXPECT_NE(cl.conn.error().message.find("No supported application protocol"), std::string::npos)
        << cl.conn.error().message;
  }());
  // The hub logs on its own threads, perhaps after the client has already seen the failure, hence
  // a bounded wait.
  const bool logged = seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Put back before the next ASSERT, which could otherwise return and leave the capture installed
  // for later tests.
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(logged);
  const std::string line = seen.get();
  EXPECT_NE(line.find(std::string(CLOUD_QUIC_LOG_TARGET)), std::string::npos) << line;
  EXPECT_NE(line.find("\"reason\":\"TLS handshake failed: No supported application protocol"), std::string::npos) << line;
}

TEST(CloudQuicServe, AStreamHandlersErrorClosesNeitherItsConnectionNorOtherStreams) {
  Hub h;
  h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  CloudQuicOptions options;
  // The first byte picks the behaviour: 'e' returns an error without finishing or resetting the
  // stream, other input is answered with the client's address.
  options.handler = [](QuicBiStream s, std::shared_ptr<HubState>, IpAddr client) -> asio::awaitable<Result<void>> {
    std::vector<std::uint8_t> buf(64);
    auto n = co_await s.recv->read(buf);
    if (!n || *n == 0) co_return fail(ErrorKind::Invalid, "no header");
    if (buf[0] == 'e') co_return fail(ErrorKind::Other, "handler failed");  // leaves the stream as it is
    const std::string reply = client.to_string();
    (void)co_await s.send->write(quarn::testing::bytes(reply));
    (void)co_await s.send->finish();
    co_return Result<void>{};
  };
  h.start(std::move(options));
  run_on(h.rt, [&]() -> asio::awaitable<void> {
    Client cl;
    co_await cl.dial(h.rt, h.address());
    CO_ASSERT_TRUE(cl.conn);
    // This stream is never finished and stays in scope while the second request runs, so both are
    // on the connection together.
    auto failing = co_await (*cl.conn)->open_bi();
    CO_ASSERT_TRUE(failing);
    CO_ASSERT_TRUE(co_await quarn::testing::send_all(*failing->send, quarn::testing::bytes("e")));
    const auto got = co_await request(**cl.conn, "ok");
    EXPECT_EQ(std::string(got.begin(), got.end()), "127.0.0.1");
    // No close reason means the connection is still open after the handler's error.
    EXPECT_FALSE((*cl.conn)->close_reason());
  }());
}

TEST(CloudQuicServe, AdmissionCapsRefuseBeforeTheHandshakeAndFreeOnClose) {
  Hub h;
  h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  CloudQuicOptions options;
  options.max_conns = 2;
  h.start(std::move(options));
  run_on(h.rt, [&]() -> asio::awaitable<void> {
    // All of them live to the end of the coroutine, so a and b go on holding the two permits while
    // c dials.
    Client a, b, c;
    co_await a.dial(h.rt, h.address());
    co_await b.dial(h.rt, h.address());
    CO_ASSERT_TRUE(a.conn && b.conn);
    co_await c.dial(h.rt, h.address());
    CO_ASSERT_TRUE(!c.conn);
    // 0x2 is QUIC's CONNECTION_REFUSED: c is turned away at transport level and never gets a
    // usable connection.
    EXPECT_EQ(c.conn.error().message, "aborted by peer: transport error 0x2");
    const auto served = co_await request(**a.conn, "still served");
    EXPECT_EQ(std::string(served.begin(), served.end()), R"({"error":"bad header length","ok":false,"status":400})");
    (*a.conn)->close(0, quarn::testing::bytes("bye"));
    // The hub lets go of the permit once it has read the close; until then attempts are refused.
    Client d;
    // Stops at the first success, or after 200 dials so that a permit never returned fails the
    // test instead of hanging it.
    for (int i = 0; i < 200 && !d.conn; ++i) co_await d.dial(h.rt, h.address());
    EXPECT_TRUE(d.conn) << d.conn.error().message;
  }());
}

// What the endpoint announced in its transport parameters, as the client's stack recorded them.
TEST(CloudQuicServe, ClientSeesTheEndpointsIdleTimeAndStreamLimits) {
  Hub h;
  h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  h.start();
  run_on(h.rt, [&]() -> asio::awaitable<void> {
    Client cl;
    co_await cl.dial(h.rt, h.address());
    CO_ASSERT_TRUE(cl.conn);
    const auto params = quarn::testing::remote_transport_params(**cl.conn);
    CO_ASSERT_TRUE(params);
    // ngtcp2 keeps durations in nanoseconds, so this product is 30 seconds.
    EXPECT_EQ(params->max_idle_timeout, 30'000 * NGTCP2_MILLISECONDS);
    EXPECT_EQ(params->initial_max_streams_bidi, 16u);
    // Zero means a client may open no unidirectional streams at all.
    EXPECT_EQ(params->initial_max_streams_uni, 0u);
    // "Remote" is seen from the hub, which announces the value: it covers streams the client
    // opens. Each may have 16 MiB in flight, and the 64 MiB for the connection equals four such
    // streams.
    EXPECT_EQ(params->initial_max_stream_data_bidi_remote, 16u * 1024 * 1024);
    EXPECT_EQ(params->initial_max_data, 64u * 1024 * 1024);
  }());
}

// Twenty requests at once against a limit of sixteen: every handler holds its stream until sixteen
// have arrived, no more than sixteen are ever open together, and the stream credit the hub gives
// back as streams end lets the other four through.
TEST(CloudQuicServe, TwentyStreamsAtOnceAreAllServedWithinTheSixteenStreamLimit) {
  struct Seen {
    // Handlers run on a runtime with two threads, so the counters are atomic.
    std::atomic<int> arrived{0}, open{0}, most{0};
  };
  auto seen = std::make_shared<Seen>();
  Hub h;
  h.c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  CloudQuicOptions options;
  options.handler = [seen](QuicBiStream s, std::shared_ptr<HubState>, IpAddr) -> asio::awaitable<Result<void>> {
    const int now = seen->open.fetch_add(1) + 1;
    // Raises the maximum without a lock. A failed exchange reloads `m`: with now 5 and most 3 it
    // stores 5, but if another handler stored 7 first, `m` becomes 7 and the loop ends.
    for (int m = seen->most.load(); now > m && !seen->most.compare_exchange_weak(m, now);) {
    }
    seen->arrived.fetch_add(1);
    // Gives up after 6000 waits of 5 ms, about 30 seconds, so a stream limit below sixteen shows
    // up as a failed check on `most` and not as a hang.
    for (int i = 0; i < 6000 && seen->arrived.load() < 16; ++i) co_await quarn::testing::sleep_for(std::chrono::milliseconds(5));
    // Lowered before the stream can end. The client gets credit for another stream only after
    // that, so a replacement cannot arrive while this one still counts and push the peak to 17.
    seen->open.fetch_sub(1);
    // A stream uses up the limit until both directions are done, so the request is read to its end
    // as well as answered.
    const auto rest = co_await quarn::testing::read_all(*s.recv);
    (void)co_await s.send->write(quarn::testing::bytes("done"));
    (void)co_await s.send->finish();
    co_return Result<void>{};
  };
  h.start(std::move(options));
  // Declared after the hub and outside the coroutine, so the connection lasts through all the
  // requests and goes before the hub does.
  Client cl;
  run_on(h.rt, [&]() -> asio::awaitable<void> { co_await cl.dial(h.rt, h.address()); }());
  ASSERT_TRUE(cl.conn) << cl.conn.error().message;
  std::vector<std::future<std::string>> replies;
  // All twenty share one connection, so the last four must wait for stream credit.
  for (int i = 0; i < 20; ++i) {
    // Shared with the coroutine, which can still set the value if a failed ASSERT has already left
    // this function.
    auto reply = std::make_shared<std::promise<std::string>>();
    replies.push_back(reply->get_future());
    // Parameters, not captures: the coroutine outlives this loop's lambda object.
    auto one = [](std::shared_ptr<QuicConnection> conn, std::shared_ptr<std::promise<std::string>> out) -> asio::awaitable<void> {
      const auto got = co_await request(*conn, "r");
      out->set_value(std::string(got.begin(), got.end()));
    };
    asio::co_spawn(h.rt.executor(), one(*cl.conn, reply), asio::detached);
  }
  for (auto& r : replies) {
    // Longer than the 30 seconds a handler may wait, so a handler that gave up still gets to
    // answer.
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(r.get(), "done");
  }
  EXPECT_EQ(seen->arrived.load(), 20);
  EXPECT_GE(seen->most.load(), 16);
  // Together with the check above this pins the peak to exactly sixteen: the limit is reached and
  // never passed.
  EXPECT_LE(seen->most.load(), 16);
}

// Dropping what the start-up left running closes the cloud endpoint and every connection on it.
TEST(DataPlanesOwner, DroppingThePlanesClosesTheCloudEndpointsConnections) {
  Runtime rt{2};
  Captured quiet;
  auto state = build_hub_state(HubConfig{}, quiet.env(), quiet.console());
  Captured c;
  c.vars = {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  // The identity comes through a callback; returning the shared one makes the hub's certificate
  // match the pin used by Client.
  auto planes = start_data_planes(rt.executor(), state, c.env(), c.console(),
                                  [] { return Result<DataPlaneIdentity>(identity()); });
  const auto* info = state->cloud_quic_info.get();
  ASSERT_TRUE(info) << c.err;
  const auto port = static_cast<std::uint16_t>(std::stoi(info->advertise.substr(info->advertise.rfind(':') + 1)));
  Client cl;
  run_on(rt, [&]() -> asio::awaitable<void> { co_await cl.dial(rt, *SocketAddress::parse("127.0.0.1", port)); }());
  ASSERT_TRUE(cl.conn) << cl.conn.error().message;
  // The client has an endpoint of its own on the same runtime, which keeps running, so its
  // connection can end only through the close the hub sends.
  planes.reset();
  auto ended = std::make_shared<std::promise<void>>();
  auto fut = ended->get_future();
  auto wait = [](std::shared_ptr<QuicConnection> conn, std::shared_ptr<std::promise<void>> out) -> asio::awaitable<void> {
    co_await conn->closed();
    out->set_value();
  };
  // Waiting in a coroutine while this thread blocks on the future puts a 30-second bound on
  // closed(), which has no time limit here.
  asio::co_spawn(rt.executor(), wait(*cl.conn, ended), asio::detached);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Right after the handshake the stack may carry the close as a transport-level frame.
  const auto why = (*cl.conn)->close_reason();
  ASSERT_TRUE(why);
  // Both forms are accepted: an application close with code 0, or a close carried at transport
  // level.
  EXPECT_TRUE(why->starts_with("closed by peer: 0") || why->starts_with("aborted by peer")) << *why;
}

}  // namespace
}  // namespace quarn::hub
