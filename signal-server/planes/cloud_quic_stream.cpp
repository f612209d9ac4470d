// One cloud QUIC stream: the framed header, then a speed test or an upload, and the JSON replies.

#include <boost/asio/this_coro.hpp>

#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/planes/detail/pending_io.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/planes/speedtest.hpp"

namespace quarn::hub {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t MAX_STREAM_HEADER = 65536;

asio::awaitable<IoResult<void>> read_exact(std::shared_ptr<DataRecvStream> r,
                                           std::shared_ptr<std::vector<std::uint8_t>> buf) {
  std::size_t got = 0;
  while (got < buf->size()) {
    auto n = co_await r->read(std::span<std::uint8_t>(buf->data() + got, buf->size() - got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "early eof");
    got += *n;
  }
  co_return IoResult<void>{};
}

// Reads exactly buf.size() bytes by `limit`; the failure text carries `step`.
asio::awaitable<Result<void>> read_framed(std::shared_ptr<DataRecvStream> r,
                                          std::shared_ptr<std::vector<std::uint8_t>> buf, Clock::time_point limit,
                                          std::string_view step) {
  auto ex = co_await asio::this_coro::executor;
  PendingOp<IoResult<void>> op(ex, read_exact(std::move(r), std::move(buf)));
  auto done = co_await op.wait_until(limit);
  if (!done) co_return fail(ErrorKind::Timeout, std::string(step) + ": timeout");
  if (!*done) co_return std::unexpected(to_error(done->error()).context(step));
  co_return Result<void>{};
}

}  // namespace

Result<StreamHeader> decode_stream_header(std::string_view bytes) {
  static constexpr std::array<std::string_view, 5> names = {"op", "secs", "token", "path", "size"};
  StreamHeader h;
  const std::array<HeaderField, 5> fields = {header_text_field(h.op), header_uint_field(h.secs),
                                             header_text_field(h.token), header_text_field(h.path),
                                             header_uint_field(h.size)};
  if (auto read = read_json_header(bytes, names, fields, 0); !read) {
    return std::unexpected(std::move(read.error()).context("header json"));
  }
  return h;
}

asio::awaitable<Result<void>> write_json_reply(QuicSendStream& send, const json::Value& value) {
  const std::string text = json::to_string(value);
  ByteView rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!rest.empty()) {
    auto n = co_await send.write(rest);
    if (!n) co_return std::unexpected(to_error(n.error()).context("reply"));
    rest = rest.subspan(*n);
  }
  auto done = co_await send.finish();
  if (!done) co_return std::unexpected(to_error(done.error()).context("finish"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> reply_error(QuicSendStream& send, std::uint16_t status, std::string_view message,
                                          json::Object o) {
  o.set("error", std::string(message));
  o.set("ok", false);
  o.set("status", status);
  const json::Value v(std::move(o));
  co_return co_await write_json_reply(send, v);
}

asio::awaitable<Result<void>> reply_error(QuicSendStream& send, std::uint16_t status, std::string_view message) {
  json::Object none;
  co_return co_await reply_error(send, status, message, std::move(none));
}

asio::awaitable<Result<void>> cloud_quic_stream(QuicBiStream stream, std::shared_ptr<HubState> state, IpAddr client) {
  const auto& t = state->speedtest_limits->timings;
  std::shared_ptr<QuicRecvStream> recv = std::move(stream.recv);
  std::shared_ptr<QuicSendStream> send = std::move(stream.send);
  auto len = std::make_shared<std::vector<std::uint8_t>>(4);
  auto read_len = read_framed(recv, len, Clock::now() + t.header_limit, "header len");
  if (auto read = co_await std::move(read_len); !read) co_return read;
  const std::uint32_t n = (std::uint32_t{(*len)[0]} << 24) | (std::uint32_t{(*len)[1]} << 16) |
                          (std::uint32_t{(*len)[2]} << 8) | std::uint32_t{(*len)[3]};
  if (n == 0 || n > MAX_STREAM_HEADER) co_return co_await reply_error(*send, 400, "bad header length");
  auto body = std::make_shared<std::vector<std::uint8_t>>(n);
  auto read_body = read_framed(recv, body, Clock::now() + t.header_limit, "header");
  if (auto read = co_await std::move(read_body); !read) co_return read;
  auto header = decode_stream_header(std::string_view(reinterpret_cast<const char*>(body->data()), n));
  if (!header) co_return std::unexpected(std::move(header.error()));
  if (header->op) {
    std::weak_ptr<QuicSendStream> weak = send;
    SpeedtestStream s{recv, send, [weak] {
                        if (auto w = weak.lock()) w->reset(0);
                      }};
    auto op = std::move(*header->op);
    auto run = run_speedtest_op(std::move(op), header->secs, s, client, state->speedtest_limits);
    co_return co_await std::move(run);
  }
  if (!header->token || !header->path || !header->size)
    co_return co_await reply_error(*send, 400, "missing token/path/size");
  auto upload = cloud_quic_upload(std::move(*header->token), std::move(*header->path), *header->size, *send,
                                  std::move(recv), *state);
  co_return co_await std::move(upload);
}

}  // namespace quarn::hub
