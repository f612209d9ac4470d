/*
 * Opens the streams a speed test measures on and carries their small protocol. A stream is dialled
 * over TLS or opened on an existing QUIC connection, then sends a length-prefixed JSON header
 * naming the direction and duration; the hub's status byte is left for the caller to read. During
 * an upload the hub's acknowledgements are turned into counts in the shared `SpeedtestCounters`.
 * QUIC connections are made beforehand, one for each usable link, and have to be closed together
 * by the caller when the direction ends.
 */
#include "agent/speedtest/speedtest_stream.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "agent/speedtest/speedtest_info.hpp"
#include "agent/speedtest/speedtest_wait.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/speedtest_filler.hpp"
#include "transport/https/dial.hpp"
#include "transport/https/tcp.hpp"
#include "transport/https/tls_stream.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using speedtest_detail::within;

namespace {

// Applies to each step by itself: a TLS stream may spend this long on the TCP connection and again
// on the handshake, and each QUIC link gets its own.
constexpr auto CONNECT_LIMIT = 10s;
constexpr std::string_view DONE_REASON = "done";

asio::awaitable<IoResult<void>> write_all(DataStream& out, ByteView data) {
  while (!data.empty()) {
    auto n = co_await out.write(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A write that takes nothing is made an error, since the loop would otherwise spin without
    // progress.
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "write zero");
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

// Exactly `n` bytes; the end of the stream first is an error.
asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_exact(std::shared_ptr<DataRecvStream> in, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await in->read(std::span<std::uint8_t>(out).subspan(got));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "early eof");
    got += *r;
  }
  co_return out;
}

asio::awaitable<Result<void>> send_header(DataStream& out, std::string_view op, std::uint64_t secs) {
  const auto header = speedtest_op_header(op, secs);
  auto written = co_await write_all(out, header);
  if (!written) co_return std::unexpected(to_error(written.error()).context("header"));
  // The caller goes on to wait for the hub's status byte; a header still held in a local buffer
  // would leave both sides waiting.
  auto flushed = co_await out.flush();
  if (!flushed) co_return std::unexpected(to_error(flushed.error()).context("header"));
  co_return Result<void>{};
}

asio::awaitable<Result<TcpSocket>> dial_tcp(SocketAddress address, std::optional<LocalInterface> local) {
  co_return co_await connect_tcp(address, local);
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> dial_tls(TcpSocket socket, std::string server_name,
                                                             std::string pin, CipherPolicy cipher) {
  auto handshake = tcp_tls_connect(std::move(socket), std::move(server_name), std::move(pin), cipher,
                                   std::string(SPEEDTEST_TLS_ALPN));
  co_return co_await std::move(handshake);
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> dial_quic(std::shared_ptr<QuicEndpoint> ep,
                                                                  SocketAddress address,
                                                                  std::shared_ptr<const QuicClientConfig> config) {
  auto connecting = ep->connect(address, std::move(config));
  co_return co_await std::move(connecting);
}

}  // namespace

// Four length bytes, highest first, then the JSON text. The length leaves out the prefix itself:
// 23 bytes of text give 0, 0, 0, 23 and 27 bytes in all.
std::vector<std::uint8_t> speedtest_op_header(std::string_view op, std::uint64_t secs) {
  std::string text;
  json::Writer(text).begin_object().key("op").string(op).key("secs").integer(secs).end_object();
  const auto n = static_cast<std::uint32_t>(text.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::span<const std::uint8_t> garbage_payload() { return speedtest_filler(); }

// Phase and rate change under one lock, so a reader that holds it cannot see the new phase with
// the old phase's rate.
void set_speedtest_phase(SpeedtestProgress& progress, std::uint8_t phase) {
  std::lock_guard lock(progress.mutex);
  progress.phase = phase;
  progress.live_bps = 0;
}

// Does nothing without a callback. Call it without holding the mutex, which the callback may want
// to take.
void report_speedtest_stage(const SpeedtestProgress& progress, const jobs::JobEvent& event) {
  if (progress.report) progress.report(event);
}

// Relaxed order is enough because the counters are plain sums and no other data is published
// through them. A link out of range still counts in the total.
void SpeedtestCounters::add(std::size_t link, std::uint64_t n) {
  total.fetch_add(n, std::memory_order_relaxed);
  if (link < per_link.size()) per_link[link].fetch_add(n, std::memory_order_relaxed);
}

std::string SpeedtestLink::label() const {
  if (!local) return "default";
  if (local->label && !local->label->empty()) return *local->label;
  return local->address.ip_string();
}

// Opens one stream on a connection that others may share, so closing the connection is left to its
// owner.
asio::awaitable<Result<SpeedtestStream>> open_quic_test_stream(std::shared_ptr<QuicConnection> conn, std::string op,
                                                               std::uint64_t secs) {
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()).context("open"));
  SpeedtestStream s;
  s.send = std::move(bi->send);
  s.recv = std::move(bi->recv);
  s.quic = true;
  auto sent = co_await send_header(*s.send, op, secs);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  s.header_sent = std::chrono::steady_clock::now();
  co_return s;
}

asio::awaitable<Result<SpeedtestStream>> open_tls_test_stream(
    SocketAddress address, std::string pin, std::string server_name, CipherPolicy cipher, std::string op,
    std::uint64_t secs, std::optional<SpeedtestLink> link) {
  std::optional<LocalInterface> local;
  // A link of the other address family is ignored here and the socket stays unbound, so the stream
  // still runs over the system's route. `connect_quic_links` skips such a link instead.
  if (link && link->local && link->local->address.family() == address.family()) local = link->local;
  auto dial = dial_tcp(address, local);
  auto sock = co_await within(CONNECT_LIMIT, std::move(dial));
  if (!sock) co_return fail(ErrorKind::Timeout, "connect: timeout");
  if (!*sock) co_return std::unexpected(std::move(sock->error()).context("connect"));
  tune_tcp_socket(sock->value().fd(), false);
  auto handshake = dial_tls(std::move(**sock), std::move(server_name), std::move(pin), cipher);
  auto tls = co_await within(CONNECT_LIMIT, std::move(handshake));
  if (!tls) co_return fail(ErrorKind::Timeout, "tls: timeout");
  if (!*tls) co_return std::unexpected(std::move(tls->error()));
  SpeedtestStream s;
  // Both halves are made from the same TLS stream, one for each direction.
  s.send = make_tls_send_half(**tls);
  s.recv = make_tls_recv_half(**tls);
  auto sent = co_await send_header(*s.send, op, secs);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  s.header_sent = std::chrono::steady_clock::now();
  co_return s;
}

// Each acknowledgement is a running total in eight bytes, highest first, and only its growth is
// added. Totals of 1000, 1500 and 1500 add 1000, then 500, then nothing.
asio::awaitable<void> read_speedtest_acks(std::shared_ptr<DataRecvStream> recv,
                                          std::shared_ptr<SpeedtestCounters> counters, std::size_t link,
                                          std::chrono::steady_clock::duration limit) {
  std::uint64_t last = 0;
  for (;;) {
    auto read = read_exact(recv, 8);
    // The limit starts afresh for each acknowledgement, so it bounds silence, not the whole
    // upload.
    auto got = co_await within(limit, std::move(read));
    // Timeout, error and end of stream all just end the reader; what was counted so far stands.
    if (!got || !*got) co_return;
    std::uint64_t value = 0;
    for (const std::uint8_t b : **got) value = (value << 8) | b;
    // Repeated or smaller totals are skipped, which also keeps the unsigned difference from
    // wrapping.
    if (value > last) {
      counters->add(link, value - last);
      last = value;
    }
  }
}

// Closes every connection with code 0 before letting go of the endpoints they run on. The lists
// end up empty, so calling it again does nothing.
void close_connections_done(QuicLinkConns& links) {
  const auto reason = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(DONE_REASON.data()),
                                                    DONE_REASON.size());
  for (auto& [conn, index] : links.conns) conn->close(0, reason);
  links.conns.clear();
  links.endpoints.clear();
}

// Tries the links one after another and succeeds if at least one connects. Each connection keeps
// its position in `links`: when the second of three fails, the result holds 0 and 2, which still
// match the per-link counters.
asio::awaitable<Result<QuicLinkConns>> connect_quic_links(
    SocketAddress address, std::vector<SpeedtestLink> links, std::shared_ptr<const QuicClientConfig> config,
    std::shared_ptr<SpeedtestProgress> progress) {
  const auto ex = co_await asio::this_coro::executor;
  QuicLinkConns out;
  std::optional<Error> last_error;
  for (std::size_t i = 0; i < links.size(); ++i) {
    // Looked at before each link, so a cancel during a dial takes effect once that dial ends or
    // times out. Connections already made are closed first.
    if (progress->cancel.load()) {
      close_connections_done(out);
      co_return speedtest_cancelled();
    }
    const auto& link = links[i];
    // Records no error, so when every link is skipped this way the caller gets "no usable
    // interface for this server".
    if (link.local && link.local->address.family() != address.family()) continue;
    auto ep = make_quic_endpoint(ex, link.local);
    if (!ep) {
      last_error = std::move(ep.error()).context("udp bind");
      continue;
    }
    auto dial = dial_quic(*ep, address, config);
    auto conn = co_await within(CONNECT_LIMIT, std::move(dial));
    if (!conn) {
      (*ep)->close();  // ends the attempt still in its handshake
      last_error = Error(ErrorKind::Timeout, "connect: timeout");
      continue;
    }
    if (!*conn) {
      last_error = std::move(conn->error()).context("connect");
      continue;
    }
    // The endpoint is kept beside its connection, so it lives until `close_connections_done`
    // clears both.
    out.conns.emplace_back(std::move(**conn), i);
    out.endpoints.push_back(std::move(*ep));
  }
  if (out.conns.empty()) {
    // Only the latest failure is reported; those of earlier links are overwritten.
    co_return std::unexpected(last_error.value_or(Error(ErrorKind::NotFound, "no usable interface for this server")));
  }
  co_return out;
}

Result<std::shared_ptr<QuicClientConfig>> hub_quic_client_config(std::string_view pin, std::string_view pin_mismatch_text,
                                                                 const CipherPolicy& cipher) {
  // The hub asks for no client certificate, but the configuration wants an identity: a throwaway one.
  static const Result<TlsIdentity> identity = make_self_signed_cert();
  // The identity is made once, on the first call, and shared by all later ones. A failure is kept
  // in the same way and returned each time.
  if (!identity) return std::unexpected(identity.error());
  auto cfg = quic_client_config(*identity, pin, build_crypto_provider(cipher));
  if (!cfg) return cfg;
  (*cfg)->alpn = std::string(SPEEDTEST_QUIC_ALPN);
  (*cfg)->server_name = std::string(SPEEDTEST_SERVER_NAME);
  (*cfg)->pin_mismatch_text = std::string(pin_mismatch_text);
  return cfg;
}

Result<std::shared_ptr<QuicClientConfig>> speedtest_quic_client_config(const std::string& pin,
                                                                       const CipherPolicy& cipher) {
  return hub_quic_client_config(pin, PIN_MISMATCH_TEXT, cipher);
}

// Deals streams out in turn: with 3 links, streams 0 to 3 go to links 0, 1, 2 and 0. Without links
// it gives 0, the single counter of the unbound route, and avoids a division by zero.
std::size_t speedtest_stream_link(std::size_t stream, std::size_t links) { return links == 0 ? 0 : stream % links; }

}  // namespace quarn
