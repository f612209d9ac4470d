#include "core/httpd/exchange.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace quarn::httpd {

namespace asio = boost::asio;
using asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// An unread body up to this size is read and dropped before the answer, given this time to come;
// a larger one closes the connection after the answer, and its bytes go to the lingering close.
constexpr std::uint64_t UNREAD_BODY_LIMIT = 64 * 1024;
constexpr auto UNREAD_BODY_TIMEOUT = std::chrono::seconds(5);
}  // namespace

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  std::optional<std::string> joined;
  for (auto [it, end] = header_.equal_range(name); it != end; ++it) {
    if (joined)
      joined->append(", ").append(it->value());
    else
      joined.emplace(it->value());
  }
  return joined;
}

awaitable<Result<std::string>> HttpExchange::read_body(std::size_t limit) {
  if (body_done_) co_return std::string();
  http::request_parser<http::string_body> body_parser(std::move(parser_));
  // The length was read with the header, before this limit existed; chunked bodies are checked as
  // they arrive.
  if (auto len = body_parser.content_length(); len && *len > limit)
    co_return fail(ErrorKind::Invalid, "request body too large");
  if (auto go_on = co_await continue_if_expected(); !go_on) co_return std::unexpected(go_on.error());
  body_parser.body_limit(limit);
  auto [ec, n] = co_await http::async_read(stream_, buffer_, body_parser, as_result);
  (void)n;
  if (ec == http::error::body_limit) co_return fail(ErrorKind::Invalid, "request body too large");
  if (ec) co_return fail(ErrorKind::Io, "request body: " + ec.message());
  body_done_ = true;
  co_return std::move(body_parser.get().body());
}

bool HttpExchange::expects_continue() const {
  return header_.version() >= 11 && beast::iequals(header_[http::field::expect], "100-continue");
}

bool HttpExchange::unread_body_droppable() const {
  if (body_done_ || continued_ || raw_parts_out_ || expects_continue()) return false;
  return declared_length_ && *declared_length_ <= UNREAD_BODY_LIMIT;
}

awaitable<void> HttpExchange::drop_unread_body() {
  // Bytes that came in with the header are in the buffer first; no read goes past the body, so
  // a request sent behind it stays on the socket for the next header read.
  std::uint64_t left = *declared_length_;
  const auto buffered = std::min<std::uint64_t>(left, buffer_.size());
  buffer_.consume(static_cast<std::size_t>(buffered));
  left -= buffered;
  // Bounded by a timer of its own: the stream's expiry is the handler's, for the answer's write.
  std::array<char, 16 * 1024> scratch;
  asio::steady_timer deadline(stream_.get_executor(), UNREAD_BODY_TIMEOUT);
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
    auto got = co_await (stream_.async_read_some(asio::buffer(scratch.data(), want), as_result) ||
                         deadline.async_wait(as_result));
    if (got.index() == 1) co_return;  // not in time
    const auto [ec, n] = std::get<0>(got);
    if (ec) co_return;
    left -= n;
  }
  body_done_ = true;
}

awaitable<Result<void>> HttpExchange::respond(StringResponse res) {
  // A small body the handler left unread is taken before the answer: the answer then follows the
  // whole request, as a front that forwards the body while it comes expects, and the connection
  // can serve the next one. Any other unread body leaves it unusable for the next request.
  if (unread_body_droppable()) co_await drop_unread_body();
  keep_alive_ = wants_keep_alive_ && body_done_;
  res.version(header_.version());
  res.keep_alive(keep_alive_);
  res.prepare_payload();
  responded_ = true;
  beast::error_code ec;
  if (header_.method() == http::verb::head) {
    // The GET handler answered; a HEAD answer is its status and headers, the length included.
    http::response_serializer<http::string_body> sr(res);
    auto [hec, hn] = co_await http::async_write_header(stream_, sr, as_result);
    (void)hn;
    ec = hec;
  } else {
    auto [wec, wn] = co_await http::async_write(stream_, res, as_result);
    (void)wn;
    ec = wec;
  }
  if (ec) {
    keep_alive_ = false;
    co_return fail(ErrorKind::Io, "response: " + ec.message());
  }
  co_return Result<void>{};
}

}  // namespace quarn::httpd
