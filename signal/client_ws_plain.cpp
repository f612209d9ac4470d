// The signalling client's WebSocket upgrade in clear (ws://, loopback and tests).

#include "signal/detail/ws_upgrade.hpp"

namespace quarn::detail {

boost::asio::awaitable<Result<std::shared_ptr<Connection<PlainWs>>>> open_plain_ws(boost::asio::ip::tcp::socket socket,
                                                                                 UpgradeRequest request) {
  auto conn = std::make_shared<Connection<PlainWs>>();
  conn->ws = std::make_unique<PlainWs>(boost::beast::tcp_stream(std::move(socket)));
  auto up = upgrade(*conn->ws, std::move(request));
  auto done = co_await std::move(up);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return conn;
}

}  // namespace quarn::detail
