/*
 * Runs the raw speed-test accept loop: `speedtest_tcp_serve` adopts the bound socket into an asio
 * acceptor and spawns a detached coroutine, which takes each connection and closes it unread. The
 * TLS context and hub state travel with the coroutine but are not used by it.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signal-server/hub_state.hpp"
#include "signal-server/speedtest_listener.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> accept_and_close(asio::ip::tcp::acceptor acceptor, SslCtxPtr tls,
                                       std::shared_ptr<HubState> state) {
  (void)tls;
  (void)state;
  for (;;) {
    boost::system::error_code ec;
    auto peer = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Either error means the acceptor was cancelled or closed, so retrying could never succeed.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      // Out of descriptors or memory: wait a moment rather than spin on the same failure.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // The `ec` overload keeps a failing close from throwing, which would end the whole accept
    // loop.
    peer.close(ec);
  }
}

}  // namespace

void speedtest_tcp_serve(asio::any_io_executor ex, ListenSocket socket, SslCtxPtr tls,
                         std::shared_ptr<HubState> state) {
  // asio must be told the family of an adopted descriptor.
  const auto protocol = socket.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(protocol, socket.release(), ec);
  if (ec) return;
  asio::co_spawn(ex, accept_and_close(std::move(acceptor), std::move(tls), std::move(state)), asio::detached);
}

}  // namespace quarn::hub
