/*
 * Meters body bytes around an HTTP exchange: reads of an answer count down an optional limit,
 * while pulls from a request body count up to a declared length. In both, an empty piece or a zero
 * count means the end. The Content-Range helpers turn an answer's header into a byte count that
 * can serve as such a limit.
 */
#include "s3/detail/response_body.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/large_buffer.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> ResponseChunks::next() {
  if (left_ && *left_ == 0) co_return std::string();
  auto piece = co_await r_.next_chunk();
  if (!piece) co_return piece;
  if (left_) {
    if (piece->empty()) co_return fail(ErrorKind::Io, "get: the answer ended before the range did");
    // With 10 bytes left, pieces of 6 and 6 come out as 6 and 4; cutting first keeps the
    // subtraction from wrapping.
    if (piece->size() > *left_) piece->resize(static_cast<std::size_t>(*left_));
    *left_ -= piece->size();
  }
  co_return piece;
}

// The most one next_into() asks of the connection; the client reads at most its buffer's size.
constexpr std::size_t NEXT_INTO_MAX = 1 << 20;

asio::awaitable<Result<std::size_t>> ResponseChunks::next_into(std::string& out) {
  if (left_ && *left_ == 0) co_return 0;
  const std::size_t want = left_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*left_, NEXT_INTO_MAX)) : NEXT_INTO_MAX;
  const std::size_t before = out.size();
  // Sized without zero-filling: the read writes what it gives, and the rest is cut off again.
  resize_for_overwrite(out, before + want);
  auto n = co_await r_.read_into(out.data() + before, want);
  // Cuts back to what was read; after a failed read the caller's earlier bytes remain and nothing
  // is added.
  out.resize(before + (n ? *n : 0));
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (left_) {
    if (*n == 0) co_return fail(ErrorKind::Io, "get: the answer ended before the range did");
    *left_ -= *n;
  }
  co_return *n;
}

http::BodySource exact_length(http::BodySource source, std::uint64_t length) {
  struct State {
    http::BodySource source;
    std::uint64_t length;
    std::uint64_t sent = 0;
  };
  auto st = std::make_shared<State>(State{std::move(source), length});
  return [st]() -> asio::awaitable<Result<std::string>> {
    const auto wrong = [&] { return fail(ErrorKind::Invalid, fmt::format("the body is not {} bytes long", st->length)); };
    if (st->sent == st->length) co_return std::string();
    auto piece = co_await st->source();
    if (!piece) co_return piece;
    if (piece->empty() || piece->size() > st->length - st->sent) co_return wrong();
    st->sent += piece->size();
    if (st->sent == st->length) {
      // Looks one piece past the end before handing out the last one, so an overlong body fails
      // while its final piece is still held back.
      auto after = co_await st->source();
      if (!after) co_return std::unexpected(after.error());
      if (!after->empty()) co_return wrong();
    }
    co_return piece;
  };
}

std::optional<std::array<std::uint64_t, 3>> parse_content_range(const std::string& value) {
  std::array<std::uint64_t, 3> v{};
  char slash = 0;
  if (std::sscanf(value.c_str(), "bytes %" SCNu64 "-%" SCNu64 "%c%" SCNu64, &v[0], &v[1], &slash, &v[2]) != 4 ||
      slash != '/' || v[1] < v[0]) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::uint64_t> range_answer_length(const std::string& content_range, const GetRange& asked) {
  const auto got = parse_content_range(content_range);
  // A size of zero is refused because the subtraction below would wrap.
  if (!got || (*got)[0] != asked.first || (*got)[2] == 0) return std::nullopt;
  // Asked for 100-199 of a 150-byte object: min(199, 149) - 100 + 1 = 50. An open end leaves size
  // - 1 as the smaller.
  return std::min(asked.last.value_or(UINT64_MAX - 1), (*got)[2] - 1) - asked.first + 1;
}

}  // namespace quarn::s3
