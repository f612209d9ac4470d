// A request's body read as a stream of chunks, for handlers that pass it on without holding it.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/large_buffer.hpp"
#include "core/chunked_framing.hpp"
#include "core/httpd/exchange.hpp"

namespace quarn::httpd {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// The most one call yields: what a socket read usually brings, so a chunk goes on as it arrives.
constexpr std::size_t READ_CHUNK = 256 * 1024;
// What one read for a chunked body's framing asks for: a size line and a little more. Data that
// comes with it is copied; the rest is read straight into the chunk.
constexpr std::size_t FRAMING_READ = 4096;

Error body_too_large() { return fail(ErrorKind::Invalid, "request body too large").error(); }

// A read that failed within the body; an end of stream is a body cut short, in the words a
// general HTTP parser uses for it.
Error cut_short(const boost::system::error_code& ec) {
  const auto why = ec == asio::error::eof ? http::make_error_code(http::error::partial_message) : ec;
  return fail(ErrorKind::Io, "request body: " + why.message()).error();
}

}  // namespace

awaitable<Result<void>> HttpExchange::continue_if_expected() {
  if (continued_) co_return Result<void>{};
  continued_ = true;
  if (!expects_continue()) co_return Result<void>{};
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
    // A body is read straight from the socket into the chunk, by its declared length or by its
    // chunked framing.
    std::optional<std::uint64_t> remaining;
    quarn::http::ChunkedFraming framing;
    std::uint64_t taken = 0;  // chunked: data bytes so far, against the limit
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
      if (len) st.remaining = *len;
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
          st.failed = cut_short(ec);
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
    // Chunked: framing from what is buffered, data from the buffer and then the socket. A call
    // goes on while bytes are at hand and the chunk has room, and returns what it has rather
    // than wait for more.
    resize_for_overwrite(chunk, READ_CHUNK);
    std::size_t filled = 0;
    auto& buffer = ex.buffer_;
    auto at_hand = [&ex] {
      boost::system::error_code ec;
      const auto n = ex.stream_.socket().available(ec);
      return !ec && n > 0;
    };
    auto failed = [&st](Error e) {
      st.failed = std::move(e);
      return std::unexpected(*st.failed);
    };
    while (true) {
      const auto* head = static_cast<const char*>(buffer.data().data());
      auto used = st.framing.take(std::string_view(head, buffer.size()));
      if (!used) co_return failed(fail(ErrorKind::Io, "request body: " + used.error().message).error());
      buffer.consume(*used);
      if (st.framing.done()) {
        st.ended = true;
        ex.body_done_ = true;
        break;
      }
      if (st.framing.in_data()) {
        if (st.framing.data_left() > st.limit - st.taken) co_return failed(body_too_large());
        if (filled == chunk.size()) break;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(st.framing.data_left(), chunk.size() - filled));
        std::size_t got = 0;
        if (buffer.size() > 0) {
          got = asio::buffer_copy(asio::buffer(chunk.data() + filled, want), buffer.data());
          buffer.consume(got);
        } else {
          if (filled > 0 && !at_hand()) break;
          auto [ec, n] = co_await ex.stream_.async_read_some(asio::buffer(chunk.data() + filled, want), as_result);
          if (ec) co_return failed(cut_short(ec));
          got = n;
        }
        st.framing.took_data(got);
        st.taken += got;
        filled += got;
        continue;
      }
      // Within a framing line: more of it from the socket.
      if (filled > 0 && !at_hand()) break;
      auto [ec, n] = co_await ex.stream_.async_read_some(buffer.prepare(FRAMING_READ), as_result);
      if (ec) co_return failed(cut_short(ec));
      buffer.commit(n);
    }
    chunk.resize(filled);
    co_return chunk;
  };
}

}  // namespace quarn::httpd
