#include "core/httpd/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace quarn::httpd {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
}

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

awaitable<Result<void>> HttpExchange::respond(StringResponse res) {
  // A body nobody read leaves the connection unusable for the next request.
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
