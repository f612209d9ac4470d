// A request's body read as a stream of chunks, for handlers that pass it on without holding it.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/large_buffer.hpp"
#include "core/parser_room.hpp"
#include "signal-server/detail/http.hpp"

namespace quarn::hub {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// The most one call yields: what a socket read usually brings, so a chunk goes on as it arrives.
constexpr std::size_t READ_CHUNK = 256 * 1024;

Error body_too_large() { return fail(ErrorKind::Invalid, "request body too large").error(); }

}  // namespace

awaitable<Result<void>> HttpExchange::continue_if_expected() {
  if (continued_) co_return Result<void>{};
  continued_ = true;
  const auto expect = header_[http::field::expect];
  if (header_.version() < 11 || !beast::iequals(expect, "100-continue")) co_return Result<void>{};
  http::response<http::empty_body> go_on{http::status::continue_, header_.version()};
  auto [ec, n] = co_await http::async_write(stream_, go_on, as_result);
  (void)n;
  if (ec) co_return fail(ErrorKind::Io, "request body: " + ec.message());
  co_return Result<void>{};
}

quarn::http::BodySource request_body_source(HttpExchange& ex, std::uint64_t limit) {
  struct State {
    State(HttpExchange& e, std::uint64_t l) : ex(e), limit(l), ended(e.body_done_) {}
    HttpExchange& ex;
    std::uint64_t limit;
    std::optional<http::request_parser<http::buffer_body>> parser;
    // A body of declared length is read straight from the socket into the chunk: the parser
    // would read it through its buffer 64 KiB at a time and copy it once more.
    std::optional<std::uint64_t> remaining;
    bool started = false;
    std::optional<Error> failed;  // repeated on every later call
    bool ended = false;
  };
  auto state = std::make_shared<State>(ex, limit);
  return [state]() -> awaitable<Result<std::string>> {
    auto& st = *state;
    if (st.failed) co_return std::unexpected(*st.failed);
    if (st.ended) co_return std::string();
    auto& ex = st.ex;
    if (!st.started) {
      st.started = true;
      // A declared length over the limit is refused before the client is told to send.
      const auto len = ex.parser_.content_length();
      if (len && *len > st.limit) {
        st.failed = body_too_large();
        co_return std::unexpected(*st.failed);
      }
      if (auto go_on = co_await ex.continue_if_expected(); !go_on) {
        st.failed = go_on.error();
        co_return std::unexpected(*st.failed);
      }
      if (len) {
        st.remaining = *len;
      } else {
        st.parser.emplace(std::move(ex.parser_));
        st.parser->body_limit(st.limit);
      }
    }
    // Uninitialised: a read often fills a small part of it, and zeroing it on every call cost
    // more than the body's copy.
    std::string chunk;
    if (st.remaining) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*st.remaining, READ_CHUNK));
      resize_for_overwrite(chunk, want);
      // Bytes that came in with the header are in the buffer first.
      std::size_t got = asio::buffer_copy(asio::buffer(chunk), ex.buffer_.data());
      ex.buffer_.consume(got);
      if (got == 0) {
        auto [ec, n] = co_await ex.stream_.async_read_some(asio::buffer(chunk), as_result);
        if (ec) {
          // The parser's own words for a body cut short, as on the chunked path.
          const auto why = ec == asio::error::eof ? http::make_error_code(http::error::partial_message) : ec;
          st.failed = fail(ErrorKind::Io, "request body: " + why.message()).error();
          co_return std::unexpected(*st.failed);
        }
        got = n;
      }
      *st.remaining -= got;
      if (*st.remaining == 0) {
        st.ended = true;
        ex.body_done_ = true;
      }
      chunk.resize(got);
      co_return chunk;
    }
    auto& parser = *st.parser;
    resize_for_overwrite(chunk, READ_CHUNK);
    quarn::http::make_parser_room(ex.buffer_);
    // A read can end on framing alone (a chunk's size line): go on until bytes or the end come.
    while (true) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read_some(ex.stream_, ex.buffer_, parser, as_result);
      (void)n;
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (ec && ec != http::error::need_buffer) {
        st.failed = ec == http::error::body_limit ? body_too_large()
                                                  : fail(ErrorKind::Io, "request body: " + ec.message()).error();
        co_return std::unexpected(*st.failed);
      }
      if (parser.is_done()) {
        st.ended = true;
        ex.body_done_ = true;
      }
      if (got > 0 || st.ended) {
        chunk.resize(got);
        co_return chunk;
      }
    }
  };
}

}  // namespace quarn::hub
