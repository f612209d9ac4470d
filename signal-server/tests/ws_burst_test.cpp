// A burst of frames as the hub writes it, and the socket layer under the WebSocket that keeps
// writes whole and in the order they were started.
#include "signal-server/signalling/detail/ws_burst.hpp"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/httpd/read_ahead_stream.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::RawWs;

std::string joined(const std::vector<asio::const_buffer>& buffers) {
  std::string out;
  for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

// Each length on both sides of where the header grows, and the empty frame.
TEST(WsBurst, LaysOutEachFrameAsTheServerSendsIt) {
  const auto shared = std::make_shared<const std::string>(300, 's');
  std::vector<OutFrame> frames{OutFrame::text(""), OutFrame::binary(std::string(125, 'a')),
                               OutFrame::text(std::string(126, 'b')), OutFrame::shared_text(shared),
                               OutFrame::binary(std::string(65535, 'c')), OutFrame::text(std::string(65536, 'd')),
                               OutFrame::binary("\x01\x02")};
  std::string expected;
  for (const auto& f : frames)
    expected += RawWs::frame_bytes(f.kind == OutFrame::Kind::Text ? 1 : 2, f.bytes(), true, false);
  WsBurst burst;
  EXPECT_EQ(joined(burst.lay_out(frames)), expected);
  // Laid out again after a smaller burst: nothing of the first is left.
  EXPECT_EQ(joined(burst.lay_out(std::span(frames).subspan(6))), RawWs::frame_bytes(2, "\x01\x02", true, false));
  burst.clear();
  EXPECT_EQ(joined(burst.lay_out(std::span(frames).first(1))), RawWs::frame_bytes(1, "", true, false));
}

// Writes started while one runs against a peer that has not read yet (so the first goes out in
// pieces) wait their turn: the peer gets each whole, in the order started, and each reports all
// its bytes.
TEST(ReadAheadStream, WritesStartedTogetherLandWholeInTheOrderStarted) {
  Runtime rt(2);
  tcp::acceptor acceptor(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(rt.context());
  client.connect(acceptor.local_endpoint());
  httpd::ReadAheadStream stream(acceptor.accept(asio::make_strand(rt.context())));

  const std::vector<std::string> parts{std::string(8 << 20, 'x'), "small", std::string(1 << 20, 'y'), "end"};
  // The first as a burst is written: many more buffers than one system call takes.
  std::vector<asio::const_buffer> pieces;
  const std::size_t piece = parts[0].size() / 256;
  for (std::size_t at = 0; at < parts[0].size(); at += piece) pieces.push_back(asio::buffer(parts[0].data() + at, piece));
  std::vector<std::promise<std::size_t>> written(parts.size());
  const auto report = [&](std::size_t i) {
    return [&, i](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec) << i;
      written[i].set_value(n);
    };
  };
  asio::post(stream.get_executor(), [&] {
    stream.async_write_some(pieces, report(0));
    for (std::size_t i = 1; i < parts.size(); ++i) stream.async_write_some(asio::buffer(parts[i]), report(i));
  });

  std::string expected;
  for (const auto& p : parts) expected += p;
  std::string got(expected.size(), '\0');
  asio::read(client, asio::buffer(got));
  EXPECT_TRUE(got == expected);
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(written[i].get_future().get(), parts[i].size()) << i;
}

}  // namespace
}  // namespace quarn::hub
