// A TLS channel's read given up by its caller: the cancellation reaches the socket wait and the read
// ends, as it does on Asio's own stream. Before, the read waited on until the socket closed, and
// held its caller's handler (and what that owns, the channel's owner among it) that long.

#include <future>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <gtest/gtest.h>

#include "core/detail/tls_channel.hpp"
#include "core/runtime.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::testing {
namespace {

namespace tls_end_asio = boost::asio;

// A channel handshaken with the server, which answers nothing until asked.
std::unique_ptr<http::detail::TlsChannel> handshaken_channel(Runtime& rt, const RecordingServer& server) {
  tls_end_asio::ssl::context ctx(tls_end_asio::ssl::context::tls_client);
  ctx.set_verify_mode(tls_end_asio::ssl::verify_none);
  boost::beast::ssl_stream<boost::beast::tcp_stream> s(tls_end_asio::make_strand(rt.executor()), ctx);
  s.next_layer().socket().connect({tls_end_asio::ip::make_address("127.0.0.1"), server.port()});
  s.handshake(tls_end_asio::ssl::stream_base::client);
  return std::make_unique<http::detail::TlsChannel>(std::move(s));
}

TEST(TlsChannelCancel, AReadItsCallerGaveUpEndsAsAborted) {
  RecordingServer server([](const RecordedRequest&) { return RecordedReply{}; }, {"b.h"});
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt(2);
  auto channel = handshaken_channel(rt, server);
  tls_end_asio::cancellation_signal cancel;
  std::promise<boost::system::error_code> ended;
  auto read_ended = ended.get_future();
  char buf[64];
  auto* c = channel.get();
  tls_end_asio::dispatch(c->get_executor(), [c, &buf, &cancel, &ended] {
    c->async_read_some(tls_end_asio::buffer(buf),
                       tls_end_asio::bind_cancellation_slot(
                           cancel.slot(), [&ended](boost::system::error_code ec, std::size_t) { ended.set_value(ec); }));
  });
  tls_end_asio::dispatch(c->get_executor(), [&cancel] { cancel.emit(tls_end_asio::cancellation_type::all); });
  EXPECT_EQ(read_ended.get(), tls_end_asio::error::operation_aborted);
  // The channel goes on its own strand, where the read's last steps ran.
  std::promise<void> gone;
  tls_end_asio::post(c->get_executor(), [&channel, &gone] {
    channel.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

}  // namespace
}  // namespace quarn::testing
