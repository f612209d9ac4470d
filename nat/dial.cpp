/*
 * Both dials race one awaited operation against a steady timer and read the winner from the
 * variant's index: 0 for the operation, 1 for the timer. Failures come back as values in the
 * Result. The TCP probe awaits its connect directly, while the QUIC dial awaits a one-slot channel
 * that a separately spawned connect task fills.
 */
#include "nat/dial.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/error_class.hpp"
#include "core/on_strand.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

tcp::endpoint to_endpoint(const SocketAddress& a) {
  tcp::endpoint ep;
  // The address family travels inside the copied sockaddr bytes, so one copy serves IPv4 and IPv6.
  std::memcpy(ep.data(), a.data(), a.size());
  ep.resize(a.size());
  return ep;
}

using DialResult = Result<std::shared_ptr<QuicConnection>>;
// Room for the one result, so the dial never waits for a reader that may have gone.
using DialChannel = asio::experimental::concurrent_channel<void(error_code, DialResult)>;

}  // namespace

asio::awaitable<Result<SocketAddress>> https_dial_attempt(SocketAddress peer, std::size_t position,
                                                          DialTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  if (position > 0) {
    // With the default timing, position 2 waits 600 ms. The connect limit starts only after this
    // pause, so that probe can end as late as 4.6 s after its start.
    asio::steady_timer pause(ex, timing.stagger * static_cast<long>(position));
    co_await pause.async_wait(asio::use_awaitable);
  }
  tcp::socket socket(ex);
  asio::steady_timer expiry(ex, timing.tcp_connect);
  error_code ec;
  // The error goes into `ec` because `||` waits for the first operation that succeeds: a refused
  // connect that threw would leave the race running until the timer and be reported as a timeout.
  auto connect = socket.async_connect(to_endpoint(peer), asio::redirect_error(asio::use_awaitable, ec));
  auto limit = expiry.async_wait(asio::use_awaitable);
  auto raced = on_strand(std::move(connect) || std::move(limit));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1)
    co_return fail(ErrorKind::Timeout, fmt::format("https connect {}: no response (timed out)", peer.to_string()));
  if (ec) co_return fail(ErrorKind::Io, fmt::format("https connect {}: {}", peer.to_string(), ec.message()));
  error_code ignored;
  // An opened connection already answers the probe, so an error on closing doesn't change the
  // result.
  socket.close(ignored);
  co_return peer;
}

asio::awaitable<Result<std::optional<QuicDialed>>> quic_dial(SocketAddress peer, LocalInterface local,
                                                             std::shared_ptr<const QuicClientConfig> config,
                                                             DialTiming timing, SocketPlace place) {
  auto ex = co_await asio::this_coro::executor;
  // Taken before the endpoint is made, so the time spent making it counts against the handshake
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + timing.quic_handshake;
  std::string label = local.label ? *local.label : local.address.ip_string();
  auto endpoint = made_in(place, [&] { return make_quic_endpoint(ex, local); });
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));

  // The endpoint's connect cannot be cancelled, so it runs as its own task and reports here; when
  // the limit passes first it is left to finish on its own.
  auto channel = std::make_shared<DialChannel>(ex, 1);
  auto connect = (*endpoint)->connect(peer, std::move(config));
  // The handler shares ownership of the channel, since it may run after this coroutine has
  // returned on the timeout.
  asio::co_spawn(ex, std::move(connect), [channel](std::exception_ptr e, DialResult r) {
    if (e) r = std::unexpected(Error(ErrorKind::Other, WireErrorKind::Quic, "quic: dial failed"));
    // The channel's own error code stays clear and a dial failure travels inside `r`, so a failed
    // dial also wins the race at once.
    channel->try_send(error_code{}, std::move(r));
  });

  asio::steady_timer expiry(ex, deadline);
  auto receive = channel->async_receive(asio::use_awaitable);
  auto limit = expiry.async_wait(asio::use_awaitable);
  auto raced = on_strand(std::move(receive) || std::move(limit));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) {
    // The endpoint serves this one dial: closing it ends the handshake still under way at once.
    (*endpoint)->close();
    // A timeout is a successful Result holding an empty optional, which lets the caller tell it
    // from a dial error.
    co_return std::optional<QuicDialed>{};
  }
  auto& dialed = std::get<0>(outcome);
  if (!dialed) co_return std::unexpected(std::move(dialed.error()));
  co_return QuicDialed{std::move(label), std::move(*dialed)};
}

}  // namespace quarn
