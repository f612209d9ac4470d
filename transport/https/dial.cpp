/*
 * Opens the dialer's TCP connections, runs TLS over them and sends the preamble that gives each
 * stream connection its kind and index. dial_stream_conn goes straight to the target:
 * dial_tls_stream under a time limit, then send_preamble. dial_relay_stream_conn greets the relay
 * in plain bytes first and has its whole chain, preamble included, under one limit. The limited
 * steps sit in coroutines of their own, so that with_limit gets a single awaitable.
 * tcp_tls_connect stands apart: it takes a connected socket, sets no limit and sends no preamble.
 */
#include "transport/https/dial.hpp"

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/async/limit.hpp"
#include "core/error_class.hpp"
#include "core/proto.hpp"
#include "transport/io_error.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

// A dial step's failure over its cause's text; a path that broke or timed out under it stays one.
std::unexpected<Error> step_failed(std::string message, const Error& cause) {
  // The kind becomes Other whatever the cause had; the wire kind is what still tells a broken or
  // timed-out path from other failures.
  Error e(ErrorKind::Other, std::move(message));
  if (const WireErrorKind w = step_wire_kind(cause, WireErrorKind::Unknown); w != WireErrorKind::Unknown) e.wire = w;
  return std::unexpected(std::move(e));
}

}  // namespace

asio::awaitable<Result<void>> write_plain(TcpSocket& socket, ByteView data) {
  // send may take part of the data: of 40 bytes with 15 taken, the view shrinks to the last 25 and
  // the loop goes on. Empty data succeeds without a call.
  while (!data.empty()) {
    // With MSG_NOSIGNAL a connection closed by the peer shows up as an EPIPE error here; without
    // it the process would get SIGPIPE.
    const ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) co_return fail(ErrorKind::Io, "write zero");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(ErrorKind::Io, std::system_category().message(errno));
    // Wait for room through the reactor without giving up the descriptor.
    asio::posix::stream_descriptor waiter(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The waiter closes the descriptor it owns when it goes out of scope, so it gets a duplicate.
    // Given socket.fd() itself, it would close the connection after the first wait.
    waiter.assign(::dup(socket.fd()), ec);
    if (ec) co_return fail(ErrorKind::Io, ec.message());
    auto [wait_ec] = co_await waiter.async_wait(asio::posix::descriptor_base::wait_write,
                                                asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return fail(ErrorKind::Io, wait_ec.message());
  }
  co_return Result<void>{};
}

namespace {

// Arguments come by value and live in the coroutine frame, so the awaitable does not depend on the
// caller's variables while with_limit runs it.
asio::awaitable<Result<std::shared_ptr<TlsStream>>> tls_dial_steps(SocketAddress target,
                                                                   std::optional<LocalInterface> lane,
                                                                   bool small_send_buffer, TlsContext config,
                                                                   std::string server_name) {
  auto sock = co_await connect_tcp(target, lane);
  if (!sock)
    co_return step_failed(fmt::format("https connect {}: {}", target.to_string(), sock.error().message), sock.error());
  tune_tcp_socket(sock->fd(), small_send_buffer);
  auto tls = co_await TlsStream::handshake(std::move(*sock), config, TlsStream::Role::Client, std::move(server_name));
  if (!tls) co_return step_failed(fmt::format("https tls: {}", tls.error().message), tls.error());
  co_return std::move(*tls);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TlsStream>>> dial_tls_stream(const SocketAddress& target,
                                                                    const std::optional<LocalInterface>& lane,
                                                                    bool small_send_buffer, const TlsContext& config,
                                                                    std::string server_name,
                                                                    std::chrono::milliseconds limit) {
  // A peer that takes the connection and never answers the handshake would hold the dial for good.
  auto steps = tls_dial_steps(target, lane, small_send_buffer, config, std::move(server_name));
  // An empty done means the limit ran out. Otherwise it holds the steps' own Result, success or
  // failure, which is passed on as it is.
  auto done = co_await detail::with_limit(limit, std::move(steps));
  if (!done)
    co_return std::unexpected(Error(ErrorKind::Timeout, WireErrorKind::Timeout,
                                    fmt::format("https connect {}: no response (timed out)", target.to_string())));
  co_return std::move(*done);
}

asio::awaitable<Result<void>> send_preamble(TlsStream& stream, std::uint8_t kind, std::uint16_t index,
                                            const PairingToken& token, bool via_relay) {
  // p lives in the coroutine frame, so the view given to write_all stays valid across the
  // suspension. via_relay changes nothing but the error texts.
  const Preamble p = encode_preamble(kind, index, token);
  auto written = co_await stream.write_all(ByteView(p));
  if (!written)
    co_return step_failed(
        fmt::format("{}: {}", via_relay ? "https relay stream preamble" : "https preamble", written.error().message),
        to_error(written.error()));
  auto flushed = co_await stream.flush();
  if (!flushed)
    co_return step_failed(
        fmt::format("{}: {}", via_relay ? "https relay stream flush" : "https flush", flushed.error().message),
        to_error(flushed.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> dial_stream_conn(const SocketAddress& target,
                                                                     const TlsContext& config, std::string server_name,
                                                                     const PairingToken& token,
                                                                     const std::optional<LocalInterface>& lane,
                                                                     std::uint8_t kind, std::uint16_t index,
                                                                     bool small_send_buffer,
                                                                     std::chrono::milliseconds limit) {
  auto stream = co_await dial_tls_stream(target, lane, small_send_buffer, config, std::move(server_name), limit);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The limit covered the step above; the preamble's write and flush run without one.
  auto sent = co_await send_preamble(**stream, kind, index, token);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(*stream);
}

namespace {

asio::awaitable<Result<std::shared_ptr<TlsStream>>> relay_dial_steps(SocketAddress relay, TlsContext config,
                                                                     std::string server_name, PairingToken token,
                                                                     std::uint8_t kind, std::uint16_t index) {
  // The relay path binds no lane, and its send buffer is not the small one.
  const std::optional<LocalInterface> unbound;
  auto sock = co_await connect_tcp(relay, unbound);
  if (!sock)
    co_return step_failed(fmt::format("https relay connect {}: {}", relay.to_string(), sock.error().message),
                          sock.error());
  tune_tcp_socket(sock->fd(), false);
  // The hello is for the relay, so it goes out before TLS starts; the preamble for the peer
  // follows inside TLS. After the handshake has taken the socket, plain bytes could no longer be
  // written to it here.
  const RelayHandshake hello = encode_relay_handshake(RelayRole::Dialer, token);
  auto wrote = co_await write_plain(*sock, ByteView(hello));
  if (!wrote) co_return step_failed(fmt::format("https relay preamble: {}", wrote.error().message), wrote.error());
  auto tls = co_await TlsStream::handshake(std::move(*sock), config, TlsStream::Role::Client, std::move(server_name));
  if (!tls) co_return step_failed(fmt::format("https relay tls: {}", tls.error().message), tls.error());
  auto sent = co_await send_preamble(**tls, kind, index, token, true);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(*tls);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TlsStream>>> dial_relay_stream_conn(const SocketAddress& relay,
                                                                           const TlsContext& config,
                                                                           std::string server_name,
                                                                           const PairingToken& token, std::uint8_t kind,
                                                                           std::uint16_t index,
                                                                           std::chrono::milliseconds limit) {
  auto steps = relay_dial_steps(relay, config, std::move(server_name), token, kind, index);
  auto done = co_await detail::with_limit(limit, std::move(steps));
  // The limit covers the connect too, so a relay that cannot be reached in time is reported with
  // this same text. A step that fails earlier keeps its own error.
  if (!done) co_return fail(ErrorKind::Timeout, std::string(RELAY_NO_PARTNER_TEXT));
  co_return std::move(*done);
}

bool valid_server_name(std::string_view name) {
  // Port 0 is a filler for the parser: what counts is whether the name reads as an address.
  if (SocketAddress::parse(name, 0)) return true;
  // One trailing dot is dropped before the length is checked, so "host.example." is judged as
  // "host.example", while "." becomes empty and is refused.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The <= lets a name that still ends in a dot reach its empty last label. "a.." is cut to "a.";
  // the first round sets start to 2, equal to the size, and the second finds an empty label and
  // refuses the name. With < the loop would end there and accept it.
  while (start <= name.size()) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.size() - start : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> tcp_tls_connect(TcpSocket socket, std::string server_name,
                                                                    std::string server_fp, CipherPolicy cipher,
                                                                    std::string alpn) {
  auto config = tls_pinned_client_config(server_fp, build_crypto_provider(cipher));
  if (!config) co_return std::unexpected(std::move(config.error()));
  // The ALPN wire form puts one length byte before each name: "h2" becomes the bytes 2, 'h', '2'.
  // A name of 1 to 255 bytes fits; otherwise nothing is offered and the connection goes on without
  // ALPN.
  if (!alpn.empty() && alpn.size() < 256) {
    // SSL_CTX_set_alpn_protos returns 0 on success, the reverse of most OpenSSL calls, hence the
    // != 0 test for failure below.
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    // A fresh context per call, so the protocol list is this connection's alone.
    if (SSL_CTX_set_alpn_protos(config->get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      co_return fail(ErrorKind::Other, "tls: cannot offer ALPN " + alpn);
    }
  }
  if (!valid_server_name(server_name)) co_return fail(ErrorKind::Other, fmt::format("bad SNI label '{}'", server_name));
  // An IP address is not sent as SNI (the extension carries host names only).
  std::optional<std::string> sni;
  if (!SocketAddress::parse(server_name, 0)) sni = server_name;
  auto tls = co_await TlsStream::handshake(std::move(socket), *config, TlsStream::Role::Client, std::move(sni));
  // The kind is Other and the cause's wire kind is not carried over, unlike in step_failed.
  if (!tls) co_return fail(ErrorKind::Other, fmt::format("tls: {}", tls.error().message));
  co_return std::move(*tls);
}

}  // namespace quarn
